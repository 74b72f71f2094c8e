// The BMP decoder (uncompressed, 8-bit palette or 24-bit). Every header field
// that decides how much is read or allocated is checked against the file
// first; the colour key becomes transparent black.
#include "data/texbmploader.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "data/teximage.h"

namespace dnk {
namespace {

constexpr u32 kFileHeaderSize = 14;
constexpr u32 kMinFileSize = 54;
constexpr u32 kMinInfoHeaderSize = 40;  // BITMAPINFOHEADER; the older 12-byte header has other fields
constexpr u32 kPaletteEntries = 256;
constexpr u32 kUncompressed = 0;

struct BmpLayout {
    u32 width;
    u32 height;
    u32 bitsPerPixel;
    u32 pixelOffset;
    u64 rowBytes;
    u32 paletteOffset;
};

inline bool isColourKey(u8 r, u8 g, u8 b) { return r >= 240 && g < 11 && b >= 240; }

inline void storeKeyed(u8* out, u8 r, u8 g, u8 b) {
    if (isColourKey(r, g, b)) {
        std::memset(out, 0, 4);
    } else {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = 255;
    }
}

// Checks every header field that decides how much is read or allocated;
// logs and returns false for anything this decoder cannot take.
bool readLayout(const u8* data, u32 size, BmpLayout* layout) {
    if (size < kMinFileSize) {
        log_printf('2', "tex_LoadBMP: header too short.\n");
        return false;
    }
    if (data[0] != 'B' || data[1] != 'M') {
        log_printf('2', "tex_LoadBMP: Magic mismatch\n");
        return false;
    }
    i16 bits = static_cast<i16>(tex::readU16(data + 28));
    if (bits != 8 && bits != 24) {
        // The signed field goes to %u as a promoted int: -1 prints as 4294967295.
        log_printf('2', "tex_LoadBMP: TEXTURE BPP not supported (%u)\n", static_cast<unsigned>(static_cast<int>(bits)));
        return false;
    }
    u32 infoSize = tex::readU32(data + kFileHeaderSize);
    if (infoSize < kMinInfoHeaderSize || u64{kFileHeaderSize} + infoSize > size) {
        log_printf('2', "tex_LoadBMP: unsupported info header size (%u)\n", infoSize);
        return false;
    }
    u32 compression = tex::readU32(data + 30);
    if (compression != kUncompressed) {
        log_printf('2', "tex_LoadBMP: compressed bitmaps not supported (%u)\n", compression);
        return false;
    }
    i32 width = static_cast<i32>(tex::readU32(data + 18));
    i32 height = static_cast<i32>(tex::readU32(data + 22));
    if (width <= 0 || height <= 0 || tex::rgbaBytes(width, height) == 0) {
        log_printf('2', "tex_LoadBMP: invalid image size (%d x %d)\n", width, height);
        return false;
    }
    if (!tex::fitsTexture(static_cast<u32>(width), static_cast<u32>(height))) {
        log_printf('2', "tex_LoadBMP: image too large for a texture (%d x %d, largest %u)\n", width, height,
                   tex::maxSide());
        return false;
    }
    layout->width = static_cast<u32>(width);
    layout->height = static_cast<u32>(height);
    layout->bitsPerPixel = static_cast<u32>(bits);
    layout->pixelOffset = tex::readU32(data + 10);
    layout->rowBytes = (u64{layout->width} * (layout->bitsPerPixel / 8) + 3) & ~u64{3};
    layout->paletteOffset = kFileHeaderSize + infoSize;
    if (u64{layout->pixelOffset} + layout->rowBytes * layout->height > size) {
        log_printf('2', "tex_LoadBMP: pixel data beyond the end of the file\n");
        return false;
    }
    return true;
}

// The palette lies between the info header and the pixel data; entries that
// the file does not hold stay opaque black.
void buildPalette(const u8* data, const BmpLayout& layout, u8 (*rgba)[4]) {
    u32 stored = 0;
    if (layout.pixelOffset > layout.paletteOffset)
        stored = std::min(kPaletteEntries, (layout.pixelOffset - layout.paletteOffset) / 4);
    for (u32 i = 0; i < kPaletteEntries; ++i) {
        if (i < stored) {
            const u8* e = data + layout.paletteOffset + i * 4;
            storeKeyed(rgba[i], e[2], e[1], e[0]);
        } else {
            rgba[i][0] = rgba[i][1] = rgba[i][2] = 0;
            rgba[i][3] = 255;
        }
    }
}

}  // namespace

bool BmpRows::open(const u8* data, u32 size) {
    BmpLayout layout;
    if (!data || !readLayout(data, size, &layout)) return false;
    data_ = data;
    width_ = layout.width;
    height_ = layout.height;
    bits_ = layout.bitsPerPixel;
    pixelOffset_ = layout.pixelOffset;
    rowBytes_ = layout.rowBytes;
    if (bits_ == 8) buildPalette(data, layout, palette_);
    return true;
}

void BmpRows::rows(u32 first, u32 count, u8* out) const {
    const u64 outRow = u64{width_} * 4;
    for (u32 y = first; y < first + count; ++y) {
        // Rows are stored from the bottom of the picture up.
        const u8* src = data_ + pixelOffset_ + rowBytes_ * (height_ - 1 - y);
        u8* dst = out + outRow * (y - first);
        if (bits_ == 24) {
            for (u32 x = 0; x < width_; ++x, src += 3, dst += 4) storeKeyed(dst, src[2], src[1], src[0]);
        } else {
            for (u32 x = 0; x < width_; ++x, dst += 4) std::memcpy(dst, palette_[src[x]], 4);
        }
    }
}

u8* tex_LoadBMP(const u8* data, u32 size, u32* width, u32* height) {
    return tex::decodeWhole<BmpRows>(data, size, width, height);
}

}  // namespace dnk
