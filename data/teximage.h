#pragma once
#include <cstring>

#include "core/globals.h"
#include "core/types.h"
#include "core/vdalloc.h"

// Helpers shared by the texture decoders. They return an RGBA image: a
// tracked block of width * height * 4 bytes, rows top-down, freed by the caller.
namespace dnk::tex {

inline u16 readU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 readU32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// Byte count of a width x height RGBA image, or 0 when it is empty or too big
// for one tracked block.
inline u64 rgbaBytes(u64 width, u64 height) {
    if (width == 0 || height == 0) return 0;
    u64 bytes = width * height * 4;  // both below 2^32: cannot wrap 64 bits
    return bytes <= kMaxBlockSize ? bytes : 0;
}

// The largest side an image may have: what the GL driver takes as a texture.
inline u32 maxSide() { return g_maxTextureSize.load(std::memory_order_relaxed); }

inline bool fitsTexture(u32 width, u32 height) { return width <= maxSide() && height <= maxSide(); }

// The whole picture of a row reader (BmpRows, TgaRows: open checks the file,
// rows decodes a band) in one image; null with width and height 0 when the
// reader refuses the file.
template <typename Rows>
u8* decodeWhole(const u8* data, u32 size, u32* width, u32* height) {
    *width = 0;
    *height = 0;
    Rows reader;
    if (!reader.open(data, size)) return nullptr;
    u8* image = static_cast<u8*>(vdalloc(static_cast<u32>(rgbaBytes(reader.width(), reader.height()))));
    reader.rows(0, reader.height(), image);
    *width = reader.width();
    *height = reader.height();
    return image;
}

}  // namespace dnk::tex
