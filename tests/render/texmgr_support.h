/*
 * Builds 24-bit BMP and uncompressed TGA files in memory, byte by byte in little-endian order, so
 * texture tests need no image files on disk. bmp24 takes a per-pixel callback in top-down
 * coordinates and writes rows bottom-up, the order BMP stores them in. record is a texture-manager
 * callback: it casts its first user value back to a Delivery and copies every argument into it,
 * together with the calling thread and a call count.
 */
#pragma once
// Shared by the texture manager tests and benchmark: image files written
// byte by byte, and a callback that records what a request delivered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/types.h"

namespace texmgrtest {

struct Rgb {
    u8 r, g, b;
};

// Low byte first: putU32(s, 0x12345678) appends 78 56 34 12.
inline void putU16(std::string& s, u32 v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void putU32(std::string& s, u32 v) {
    putU16(s, v & 0xFFFF);
    putU16(s, v >> 16);
}

// A 24-bit Windows bitmap, rows bottom-up, each padded to 4 bytes.
inline std::string bmp24(u32 width, u32 height, const std::function<Rgb(u32 x, u32 y)>& pixel) {
    // Each row is padded to a multiple of 4 bytes: a width of 3 gives 9 bytes, rounded up to 12.
    const u32 rowBytes = (width * 3 + 3) & ~3u;
    std::string s = "BM";
    // The whole file: the 14-byte file header and 40-byte info header (54), then the padded rows.
    putU32(s, 54 + rowBytes * height);
    putU32(s, 0);
    putU32(s, 54);
    putU32(s, 40);
    putU32(s, width);
    putU32(s, height);
    putU16(s, 1);
    putU16(s, 24);
    // Compression, image size, both resolutions and both colour counts are all zero: an
    // uncompressed image.
    for (int i = 0; i < 6; ++i) putU32(s, 0);
    for (u32 row = 0; row < height; ++row) {
        // The first stored row is the picture's bottom one, so the callback still sees y counting
        // down from the top.
        const u32 y = height - 1 - row;
        std::string line;
        for (u32 x = 0; x < width; ++x) {
            Rgb p = pixel(x, y);
            // BMP stores each pixel as blue, green, red.
            line.push_back(static_cast<char>(p.b));
            line.push_back(static_cast<char>(p.g));
            line.push_back(static_cast<char>(p.r));
        }
        line.resize(rowBytes, '\0');
        s += line;
    }
    return s;
}

inline std::string solidBmp(u32 width, u32 height, Rgb colour) {
    return bmp24(width, height, [=](u32, u32) { return colour; });
}

// An uncompressed 24-bit TGA (type 2), first stored row at the bottom.
inline std::string tga24(u32 width, u32 height, Rgb colour) {
    std::string s(18, '\0');
    s[2] = 2;
    // Width and height are 16-bit fields, so sizes above 65535 lose their upper bits.
    s[12] = static_cast<char>(width & 0xFF);
    s[13] = static_cast<char>(width >> 8);
    s[14] = static_cast<char>(height & 0xFF);
    s[15] = static_cast<char>(height >> 8);
    s[16] = 24;
    for (u32 i = 0; i < width * height; ++i) {
        s.push_back(static_cast<char>(colour.b));
        s.push_back(static_cast<char>(colour.g));
        s.push_back(static_cast<char>(colour.r));
    }
    return s;
}

// What one callback delivered.
struct Delivery {
    std::string name;
    u32 id = 0;
    u32 width = 0;
    u32 height = 0;
    f32 uScale = 0;
    f32 vScale = 0;
    uintptr_t user2 = 0;
    std::thread::id thread;
    // Atomic so a test can poll it while a worker thread calls back.
    std::atomic<int> calls{0};
};

inline void record(const char* name, u32 id, u32 width, u32 height, f32 uScale, f32 vScale, uintptr_t user1,
                   uintptr_t user2) {
    // user1 must be the address of a Delivery that outlives the callback; every call overwrites
    // the fields and adds one to calls.
    auto* d = reinterpret_cast<Delivery*>(user1);
    d->name = name;
    d->id = id;
    d->width = width;
    d->height = height;
    d->uScale = uScale;
    d->vScale = vScale;
    d->user2 = user2;
    d->thread = std::this_thread::get_id();
    d->calls.fetch_add(1);
}

}  // namespace texmgrtest
