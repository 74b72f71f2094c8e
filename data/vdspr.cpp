// The reader of sprite files ("SP"): palette and true-colour frames and the
// palette, versions 1.0 to 2.1. The pixel bytes a file may make are bounded by
// its own size, and a frame no texture could take keeps its slot without pixels.
#include "data/vdspr.h"

#include <algorithm>
#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "data/readcursor.h"
#include "data/teximage.h"

namespace dnk {
namespace {

constexpr u16 kMinVersion = 100;
constexpr u16 kMaxVersion = 210;
constexpr u16 kTrueColourCountVersion = 111;
constexpr u16 kRunLengthVersion = 210;
constexpr u32 kMaxFrames = 0xFFFF;
// What a file may make is bounded by what it holds: a stored byte gives one
// pixel byte, and run-length data at most 255 pixels per two bytes (a zero
// and its count). Over a whole file that is below 128 pixel bytes per file
// byte; the palette alone gives every file room for 128 KiB of frames, so a
// short stream that leaves a frame's tail transparent still fits. One total
// per file keeps even the largest file in proportion.
constexpr u64 kMaxPixelBytesPerFileByte = 128;
constexpr u64 kMaxSpritePixelBytes = 256ull << 20;

// The pixel bytes a file may still make; each frame is charged before its
// block is allocated.
struct PixelBudget {
    u64 left;
    void charge(u64 bytes, const vdSprFrame& f, u32 index) {
        if (bytes > left) DNK_THROW("SPR: frame %u too large (%ux%u)", index, f.width, f.height);
        left -= bytes;
    }
};

u16 sprVersion(u8 minor, u8 major) { return static_cast<u16>(minor * 10 + major * 100); }

// Run-length data: a non-zero byte is the next pixel's index, a zero byte and
// a count leave that many pixels at index 0. pixels is zeroed by the caller.
// Each byte is read on its own, so a stream cut short fails at its first
// missing byte.
void decodeRunLength(ReadCursor& c, u32 encodedLength, u8* pixels, u64 pixelCount, u32 frame) {
    u64 out = 0;
    for (u32 i = 0; i < encodedLength; ++i) {
        u8 b = c.readU8();
        if (b != 0) {
            if (out >= pixelCount) DNK_THROW("SPR: frame %u: run-length data past the frame's pixels", frame);
            pixels[out++] = b;
            continue;
        }
        if (i + 1 >= encodedLength) DNK_THROW("SPR: frame %u: run-length data ends inside a run", frame);
        ++i;
        u8 run = c.readU8();
        if (out + run > pixelCount) DNK_THROW("SPR: frame %u: run-length data past the frame's pixels", frame);
        out += run;
    }
}

// A frame without pixels keeps its slot (so frame numbers stay) but no block.
bool emptyFrame(vdSprFrame& f, u32 index) {
    if (f.width != 0 && f.height != 0) return false;
    log_printf('2', "SPR: frame %u is empty (%ux%u), skipped\n", index, f.width, f.height);
    return true;
}

// A frame no texture can take keeps its slot but no block, as an empty one.
bool oversizeFrame(vdSprFrame& f, u32 index) {
    if (tex::fitsTexture(f.width, f.height)) return false;
    log_printf('2', "SPR: frame %u (%ux%u) is too large for a texture - left empty\n", index, f.width, f.height);
    return true;
}

// The pixels of a frame stored as they are (bytes of them): kept unless the
// frame is empty or too large for a texture, which only passes over them.
void readStoredPixels(ReadCursor& c, vdSprFrame& f, u32 index, u64 bytes, PixelBudget& budget) {
    c.require(bytes);
    if (emptyFrame(f, index)) return;
    if (oversizeFrame(f, index)) {
        c.skip(bytes);
        return;
    }
    budget.charge(bytes, f, index);
    f.pixels = static_cast<u8*>(vdalloc(static_cast<u32>(bytes)));
    c.read(f.pixels, bytes);
}

void readPaletteFrame(ReadCursor& c, u16 version, vdSprFrame& f, u32 index, PixelBudget& budget) {
    f.isRgba = 0;
    f.width = c.readU16();
    f.height = c.readU16();
    const u64 count = u64{f.width} * f.height;
    if (version < kRunLengthVersion) return readStoredPixels(c, f, index, count, budget);
    u16 encoded = c.readU16();
    if (emptyFrame(f, index) || oversizeFrame(f, index)) {
        c.skip(encoded);
        return;
    }
    budget.charge(count, f, index);
    f.pixels = static_cast<u8*>(vdalloc(static_cast<u32>(count)));
    std::memset(f.pixels, 0, count);
    decodeRunLength(c, encoded, f.pixels, count, index);
}

void readTrueColourFrame(ReadCursor& c, vdSprFrame& f, u32 index, PixelBudget& budget) {
    f.isRgba = 1;
    f.width = c.readU16();
    f.height = c.readU16();
    readStoredPixels(c, f, index, u64{f.width} * f.height * 4, budget);
}

}  // namespace

vdSpr::vdSpr(const u8* data, u32 size, const u8* externalPalette) {
    if (!data || size < 2 || data[0] != 'S' || data[1] != 'P') DNK_THROW("Invalid SPR Header (magic)");
    ReadCursor c(data, size, "SPR", DNK_FUNC);
    c.skip(2);
    u8 minor = c.readU8();
    u8 major = c.readU8();
    version = sprVersion(minor, major);
    if (version < kMinVersion || version > kMaxVersion) DNK_THROW("SPR: Usupported Version %u\n", version);

    u32 paletteFrames = c.readU16();
    u32 trueColourFrames = version >= kTrueColourCountVersion ? c.readU16() : 0;
    u32 total = paletteFrames + trueColourFrames;
    if (total > kMaxFrames) DNK_THROW("SPR: too many frames (%u)", total);
    frameCount = static_cast<u16>(total);
    log_printf('1', "Ver: %u - %u Frames (%u pal, %u rgb)\n", version, total, paletteFrames, trueColourFrames);

    try {
        if (frameCount) {
            frames = static_cast<vdSprFrame*>(vdalloc(c.arrayBytes(frameCount, sizeof(vdSprFrame))));
            std::memset(frames, 0, sizeof(vdSprFrame) * frameCount);
        }
        PixelBudget budget{std::min(u64{size} * kMaxPixelBytesPerFileByte, kMaxSpritePixelBytes)};
        for (u32 i = 0; i < paletteFrames; ++i) readPaletteFrame(c, version, frames[i], i, budget);
        for (u32 i = paletteFrames; i < total; ++i) readTrueColourFrame(c, frames[i], i, budget);
        if (c.remaining() != kPaletteBytes)
            DNK_THROW("SPR: file corrupt / incompatible? - No space left for embedded pal! (left: %u != 1024)",
                      static_cast<u32>(c.remaining()));
    } catch (Exception*) {
        freeFrames();
        throw;
    }
    std::memcpy(palette, externalPalette ? externalPalette : c.ptr, kPaletteBytes);
    c.skip(kPaletteBytes);
    textures = nullptr;
}

vdSpr::~vdSpr() {
    freeTextures();
    freeFrames();
}

void vdSpr::freeFrames() {
    if (!frames) return;
    for (u32 i = 0; i < frameCount; ++i)
        if (frames[i].pixels) vdfree(frames[i].pixels);
    vdfree(frames);
    frames = nullptr;
}

void vdSpr::expandPalette(const vdSprFrame& f, u8* rgba) const {
    const u64 count = u64{f.width} * f.height;
    for (u64 i = 0; i < count; ++i, rgba += 4) {
        u8 index = f.pixels[i];
        if (index == 0) {
            std::memset(rgba, 0, 4);
            continue;
        }
        std::memcpy(rgba, palette + index * 4, 3);
        rgba[3] = 255;
    }
}

}  // namespace dnk
