#pragma once
#include <functional>

#include "core/types.h"

struct jpeg_common_struct;

namespace dnk {
// Decodes a JPEG that gives three colour components into a top-down RGBA
// image (alpha 255; free with vdfree). Returns null on any decode error; the
// caller must then not use width and height.
u8* tex_LoadJPEG(const u8* data, u32 size, u32* width, u32* height);

// The same decode row by row, for an upload that never holds the whole
// picture: open reads the header and starts the decompressor with every
// check tex_LoadJPEG makes (logging why it refuses a file); rows decodes
// the next count rows into out (width * 4 RGBA bytes a row, alpha 255);
// finish ends the file after the last row. Each is false once the decode
// failed (its line logged); the file must outlive the object.
//
// A file of several scans (progressive, or sequential one scan a component)
// is decoded through a whole-image buffer of its coefficients, about two
// bytes a sample, which lives until finish returns or the object ends.
// open weighs it from the header, before anything is allocated for it:
// admitWork (when given) gets the picture's size and that buffer's bytes
// (0 for a single scan) and may refuse the file, saying why itself. The
// library's memory is then capped at that buffer and a little working
// space, so it never takes more than was admitted: past the cap the decode
// fails with the library's line ("JPGError: ...").
class JpegRows {
public:
    using WorkAdmission = std::function<bool(u32 width, u32 height, u64 wholeImageBytes)>;
    JpegRows() = default;
    ~JpegRows();
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;
    bool open(const u8* data, u32 size, const WorkAdmission& admitWork = nullptr);
    u32 width() const;
    u32 height() const;
    bool rows(u32 count, u8* out);
    bool finish();

private:
    struct State;
    State* state_ = nullptr;
};
}  // namespace dnk

// libjpeg error-manager callbacks: fatal errors are logged and leave the
// decode; warnings and notes are logged and decoding goes on, except that
// data ending before the image does is fatal.
void jpegErrorExit(jpeg_common_struct* cinfo);
void jpegOutputMessage(jpeg_common_struct* cinfo);
