#pragma once
#include "core/types.h"

namespace dnk {
// Decodes an uncompressed 8-bit (palette) or 24-bit Windows bitmap into a
// top-down RGBA image (free with vdfree). The colour key (red >= 240,
// green < 11, blue >= 240) becomes transparent black. On failure returns
// null with width and height 0.
u8* tex_LoadBMP(const u8* data, u32 size, u32* width, u32* height);

// The same decode band by band, for an upload that never holds the whole
// picture: open checks the file as tex_LoadBMP does (logging why it refuses
// one); rows then decodes image rows [first, first + count), top-down, into
// out (width * 4 bytes a row). The file stays the caller's and must outlive
// the object.
class BmpRows {
public:
    bool open(const u8* data, u32 size);
    u32 width() const { return width_; }
    u32 height() const { return height_; }
    void rows(u32 first, u32 count, u8* out) const;

private:
    const u8* data_ = nullptr;
    u32 width_ = 0, height_ = 0, bits_ = 0, pixelOffset_ = 0;
    u64 rowBytes_ = 0;
    u8 palette_[256][4] = {};
};
}  // namespace dnk
