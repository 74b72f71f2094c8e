// The TGA decoder (true colour, grey and run-length true colour), one reader
// for the whole picture and for band-by-band uploads. The header is checked
// and the least number of pixel bytes the image needs is compared with the
// file before anything is allocated; a run-length file is walked whole before
// its first row is decoded, so a cut one is refused up front, and packets
// never write past a row's end or the last row.
#include "data/textgaloader.h"

#include <algorithm>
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

// One stored row of an uncompressed file.
template <u32 B>
void convertRow(const u8* src, u32 width, u8* dst) {
    for (u32 x = 0; x < width; ++x, src += B, dst += 4) convertPixel<B>(src, dst);
}

// One stored row of a run-length file from the packet it starts in, having
// skipped the pixels of that packet that earlier rows took. The packets were
// checked against the file's end when it was opened.
template <u32 B>
void expandRow(const u8* src, u32 spent, u32 width, u8* dst) {
    for (u32 col = 0; col < width; spent = 0) {
        const u8 head = *src++;
        const u32 left = (head & 0x7F) + 1 - spent;
        const u32 n = std::min(left, width - col);
        if (head & 0x80) {
            u8 pixel[4];
            convertPixel<B>(src, pixel);
            for (u32 i = 0; i < n; ++i, dst += 4) std::memcpy(dst, pixel, 4);
            src += B;
        } else {
            convertRow<B>(src + u64{spent} * B, n, dst);
            dst += u64{n} * 4;
            src += u64{left + spent} * B;
        }
        col += n;
    }
}

template <u32 B>
void decodeRow(bool runLength, const u8* src, u32 spent, u32 width, u8* dst) {
    if (runLength)
        expandRow<B>(src, spent, width, dst);
    else
        convertRow<B>(src, width, dst);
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

bool TgaRows::open(const u8* data, u32 size) {
    *this = TgaRows{};
    if (!data || size < kHeaderSize) {
        log_printf('1', "tex_LoadTGA: header too short!\n");
        return false;
    }
    targa_header h = readHeader(data);
    if (!headerSupported(h)) return false;
    u64 pixelStart = u64{kHeaderSize} + h.id_length;
    if (pixelStart > size) {
        log_printf('1', "tex_LoadTGA: header too short @ id_lengh\n");
        return false;
    }
    if (size - pixelStart < minimumPixelBytes(h)) {
        log_printf('1', "%s", kTruncated);
        return false;
    }
    if (!pixelSizeLegal(h)) return false;
    data_ = data;
    pixels_ = data + pixelStart;
    width_ = h.width;
    height_ = h.height;
    bytesPerPixel_ = h.pixel_size / 8u;
    topDown_ = (h.attributes & kTopDown) != 0;
    runLength_ = h.image_type == kTypeRleTrueColour;
    if (runLength_ && !indexPackets(data + size)) {
        log_printf('1', "%s", kTruncated);
        *this = TgaRows{};
        return false;
    }
    return true;
}

// Walks the packets in file order as the decode would, noting where each
// stored row starts. Packets may run on across row ends; the last row being
// full ends the walk, even inside a packet. False when the file ends first.
bool TgaRows::indexPackets(const u8* end) {
    starts_.assign(height_, RowStart{});
    starts_[0] = {static_cast<u32>(pixels_ - data_), 0};
    const u8* src = pixels_;
    u32 row = 0, col = 0;
    for (;;) {
        if (src >= end) return false;
        const u8* head = src++;
        const u32 total = (*head & 0x7F) + 1;
        const u64 bytes = (*head & 0x80) ? bytesPerPixel_ : u64{total} * bytesPerPixel_;
        if (static_cast<u64>(end - src) < bytes) return false;
        src += bytes;
        for (u32 spent = 0; spent < total;) {
            const u32 n = std::min(total - spent, width_ - col);
            spent += n;
            col += n;
            if (col < width_) continue;
            col = 0;
            if (++row == height_) return true;
            starts_[row] = spent < total ? RowStart{static_cast<u32>(head - data_), spent}
                                         : RowStart{static_cast<u32>(src - data_), 0};
        }
    }
}

void TgaRows::storedRow(u32 stored, u8* out) const {
    const u8* src = pixels_ + u64{stored} * width_ * bytesPerPixel_;
    u32 spent = 0;
    if (runLength_) {
        src = data_ + starts_[stored].packet;
        spent = starts_[stored].spent;
    }
    switch (bytesPerPixel_) {
    case 1: decodeRow<1>(runLength_, src, spent, width_, out); break;
    case 3: decodeRow<3>(runLength_, src, spent, width_, out); break;
    default: decodeRow<4>(runLength_, src, spent, width_, out); break;
    }
}

void TgaRows::rows(u32 first, u32 count, u8* out) const {
    for (u32 y = first; y < first + count; ++y, out += u64{width_} * 4)
        storedRow(topDown_ ? y : height_ - 1 - y, out);
}

u8* tex_LoadTGA(const u8* data, u32 size, u32* width, u32* height) {
    return tex::decodeWhole<TgaRows>(data, size, width, height);
}

}  // namespace dnk
