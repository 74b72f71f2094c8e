// The TGA decoder (true colour, grey and run-length true colour). The header
// is checked and the least number of pixel bytes the image needs is compared
// with the file before the image is allocated; run-length packets never write
// past the last row.
#include "data/textgaloader.h"

#include <cstring>

#include "core/log.h"
#include "data/teximage.h"

namespace dnk {

struct targa_header {
    u8 id_length;
    u8 colormap_type;
    u8 image_type;
    u16 colormap_index;
    u16 colormap_length;
    u8 colormap_size;
    u16 x_origin;
    u16 y_origin;
    u16 width;
    u16 height;
    u8 pixel_size;
    u8 attributes;
};

namespace {

constexpr u32 kHeaderSize = 18;
constexpr u8 kTypeTrueColour = 2;
constexpr u8 kTypeGrey = 3;
constexpr u8 kTypeRleTrueColour = 10;
constexpr u8 kTopDown = 0x20;
constexpr u32 kMaxRunLength = 128;

const char* const kTruncated = "tex_loadTGA: file truncated / defect\n";

targa_header readHeader(const u8* d) {
    targa_header h;
    h.id_length = d[0];
    h.colormap_type = d[1];
    h.image_type = d[2];
    h.colormap_index = tex::readU16(d + 3);
    h.colormap_length = tex::readU16(d + 5);
    h.colormap_size = d[7];
    h.x_origin = tex::readU16(d + 8);
    h.y_origin = tex::readU16(d + 10);
    h.width = tex::readU16(d + 12);
    h.height = tex::readU16(d + 14);
    h.pixel_size = d[16];
    h.attributes = d[17];
    return h;
}

bool headerSupported(const targa_header& h) {
    if (h.image_type != kTypeTrueColour && h.image_type != kTypeGrey && h.image_type != kTypeRleTrueColour) {
        log_printf('1', "tex_LoadTGA: Only type 2 (RGB), 3 (gray), and 10 (RGB) TGA images supported\n");
        return false;
    }
    if (h.colormap_type != 0) {
        log_printf('1', "tex_LoadTGA: Color Maps are not supported\n");
        return false;
    }
    if (h.pixel_size != 24 && h.pixel_size != 32 && h.image_type != kTypeGrey) {
        log_printf('1', "tex_LoadTGA: Only 32 or 24 bit images supported (no colormaps)\n");
        return false;
    }
    if (tex::rgbaBytes(h.width, h.height) == 0) {
        log_printf('1', "tex_LoadTGA: invalid image size!\n");
        return false;
    }
    if (!tex::fitsTexture(h.width, h.height)) {
        log_printf('1', "tex_LoadTGA: image too large for a texture (%ux%u, largest %u)\n", h.width, h.height,
                   tex::maxSide());
        return false;
    }
    return true;
}

// Only a grey image can get here with a depth other than 8, 24 or 32 bits;
// it is refused after the id and length checks, as a pixel of it is read.
bool pixelSizeLegal(const targa_header& h) {
    if (h.pixel_size == 8 || h.pixel_size == 24 || h.pixel_size == 32) return true;
    log_printf('1', "tex_loadTGA: illegal pixel_size '%d'\n", h.pixel_size);
    return false;
}

template <u32 B>
inline void convertPixel(const u8* s, u8* d) {
    if constexpr (B == 1) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = 255;
    } else {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = B == 4 ? s[3] : 255;
    }
}

// Where stored row r lands: stored rows run bottom-up unless the top-down bit is set.
struct RowMap {
    u8* image;
    u32 width;
    u32 height;
    bool topDown;
    u8* row(u32 stored) const {
        u32 target = topDown ? stored : height - 1 - stored;
        return image + u64{target} * width * 4;
    }
};

template <u32 B>
void decodeRaw(const u8* src, const RowMap& rows) {
    for (u32 r = 0; r < rows.height; ++r) {
        u8* dst = rows.row(r);
        for (u32 x = 0; x < rows.width; ++x, src += B, dst += 4) convertPixel<B>(src, dst);
    }
}

// Packets may run on across row ends; the last row being full ends decoding,
// even inside a packet.
template <u32 B>
bool decodeRle(const u8* src, const u8* end, const RowMap& rows) {
    u32 row = 0;
    u32 col = 0;
    u8* dst = rows.row(0);
    auto advance = [&]() {
        dst += 4;
        if (++col < rows.width) return true;
        col = 0;
        if (++row == rows.height) return false;
        dst = rows.row(row);
        return true;
    };
    for (;;) {
        if (src >= end) return false;
        u8 head = *src++;
        u32 count = (head & 0x7F) + 1;
        if (head & 0x80) {
            if (static_cast<u64>(end - src) < B) return false;
            u8 pixel[4];
            convertPixel<B>(src, pixel);
            src += B;
            for (u32 i = 0; i < count; ++i) {
                std::memcpy(dst, pixel, 4);
                if (!advance()) return true;
            }
        } else {
            if (static_cast<u64>(end - src) < u64{count} * B) return false;
            for (u32 i = 0; i < count; ++i, src += B) {
                convertPixel<B>(src, dst);
                if (!advance()) return true;
            }
        }
    }
}

template <u32 B>
bool decodePixels(const targa_header& h, const u8* src, const u8* end, const RowMap& rows) {
    if (h.image_type == kTypeRleTrueColour) return decodeRle<B>(src, end, rows);
    decodeRaw<B>(src, rows);
    return true;
}

// Lower bound of the bytes the pixel data needs, checked before allocating so
// that a tiny file cannot ask for a huge image.
u64 minimumPixelBytes(const targa_header& h) {
    u64 pixels = u64{h.width} * h.height;
    if (h.image_type != kTypeRleTrueColour) return pixels * h.pixel_size / 8;
    u64 bytesPerPixel = h.pixel_size / 8;
    u64 packets = (pixels + kMaxRunLength - 1) / kMaxRunLength;
    return packets * (1 + bytesPerPixel);
}

}  // namespace

u8* tex_LoadTGA(const u8* data, u32 size, u32* width, u32* height) {
    *width = 0;
    *height = 0;
    if (!data || size < kHeaderSize) {
        log_printf('1', "tex_LoadTGA: header too short!\n");
        return nullptr;
    }
    targa_header h = readHeader(data);
    if (!headerSupported(h)) return nullptr;
    u64 pixelStart = u64{kHeaderSize} + h.id_length;
    if (pixelStart > size) {
        log_printf('1', "tex_LoadTGA: header too short @ id_lengh\n");
        return nullptr;
    }
    if (size - pixelStart < minimumPixelBytes(h)) {
        log_printf('1', "%s", kTruncated);
        return nullptr;
    }
    if (!pixelSizeLegal(h)) return nullptr;

    u8* image = static_cast<u8*>(vdalloc(static_cast<u32>(tex::rgbaBytes(h.width, h.height))));
    RowMap rows{image, h.width, h.height, (h.attributes & kTopDown) != 0};
    const u8* src = data + pixelStart;
    const u8* end = data + size;
    bool ok = h.pixel_size == 8    ? decodePixels<1>(h, src, end, rows)
              : h.pixel_size == 24 ? decodePixels<3>(h, src, end, rows)
                                   : decodePixels<4>(h, src, end, rows);
    if (!ok) {
        vdfree(image);
        log_printf('1', "%s", kTruncated);
        return nullptr;
    }
    *width = h.width;
    *height = h.height;
    return image;
}

}  // namespace dnk
