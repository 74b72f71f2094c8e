// Declared picture sizes of texture files, from their headers (see texsize.h).
// Every read is checked against the bytes given; nothing here trusts a length
// further than the bytes that hold it.
#include "data/texsize.h"

#include "data/teximage.h"

namespace dnk {

namespace {

u16 readBE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

constexpr u8 kMarker = 0xFF;
constexpr u8 kStartOfImage = 0xD8;
constexpr u8 kEndOfImage = 0xD9;
constexpr u8 kTem = 0x01;

// Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
bool isStartOfFrame(u8 m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
// Markers that stand alone, without a length: TEM, RST0 to RST7.
bool standsAlone(u8 m) { return m == kTem || (m >= 0xD0 && m <= 0xD7); }

}  // namespace

bool tex_sizeBMP(const u8* data, u32 size, u32* width, u32* height) {
    if (size < 26 || data[0] != 'B' || data[1] != 'M') return false;
    const i32 w = static_cast<i32>(tex::readU32(data + 18));
    const i32 h = static_cast<i32>(tex::readU32(data + 22));
    *width = w < 0 ? 0u - static_cast<u32>(w) : static_cast<u32>(w);
    *height = h < 0 ? 0u - static_cast<u32>(h) : static_cast<u32>(h);
    return true;
}

bool tex_sizeTGA(const u8* data, u32 size, u32* width, u32* height) {
    if (size < 18) return false;
    *width = tex::readU16(data + 12);
    *height = tex::readU16(data + 14);
    return true;
}

bool tex_sizeJPEG(const u8* data, u32 size, u32* width, u32* height) {
    if (size < 2 || data[0] != kMarker || data[1] != kStartOfImage) return false;
    u64 at = 2;
    while (at + 2 <= size) {
        if (data[at] != kMarker) return false;  // not a segment: the decoder will say what is wrong
        const u8 marker = data[at + 1];
        if (marker == kMarker) {  // fill byte
            ++at;
            continue;
        }
        if (marker == kEndOfImage) return false;
        if (standsAlone(marker)) {
            at += 2;
            continue;
        }
        if (at + 4 > size) return false;
        const u16 length = readBE16(data + at + 2);
        if (length < 2) return false;
        if (isStartOfFrame(marker)) {
            // Length, precision, then height and width.
            if (at + 9 > size) return false;
            *height = readBE16(data + at + 5);
            *width = readBE16(data + at + 7);
            return true;
        }
        at += 2 + u64(length);
    }
    return false;
}

}  // namespace dnk
