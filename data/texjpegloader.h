#pragma once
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
class JpegRows {
public:
    JpegRows() = default;
    ~JpegRows();
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;
    bool open(const u8* data, u32 size);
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
