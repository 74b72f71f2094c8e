#pragma once
#include <vector>

#include "core/types.h"

namespace dnk {
// Decodes a TGA of type 2 (true colour, 24/32 bit), 3 (grey, 8 bit) or 10
// (run-length true colour) into a top-down RGBA image (free with vdfree).
// On failure null, with width and height 0.
u8* tex_LoadTGA(const u8* data, u32 size, u32* width, u32* height);

// The same decode band by band, for an upload that never holds the whole
// picture (tex_LoadTGA is this reader run over every row): open checks the
// file as tex_LoadTGA does, logging why it refuses one; a run-length file is
// walked once there, packet by packet without writing a pixel, so that a cut
// file is refused before anything is uploaded and each stored row's start
// (its packet and the pixels of it already spent) is known. rows then
// decodes image rows [first, first + count), top-down, into out (width * 4
// bytes a row) in any order, whichever way the file stores its rows. The
// file stays the caller's and must outlive the object.
class TgaRows {
public:
    bool open(const u8* data, u32 size);
    u32 width() const { return width_; }
    u32 height() const { return height_; }
    void rows(u32 first, u32 count, u8* out) const;

private:
    // Where a stored row of a run-length file starts.
    struct RowStart {
        u32 packet;  // offset of its packet's head byte in the file
        u32 spent;   // pixels of that packet that belong to earlier rows
    };
    bool indexPackets(const u8* end);
    void storedRow(u32 stored, u8* out) const;

    const u8* pixels_ = nullptr;
    const u8* data_ = nullptr;
    u32 width_ = 0, height_ = 0, bytesPerPixel_ = 0;
    bool topDown_ = false, runLength_ = false;
    std::vector<RowStart> starts_;
};
}  // namespace dnk
