#pragma once
// A sprite file's frames and palette, and their textures once generated.
#include "core/types.h"

namespace dnk {

struct vdSprFrame {
    u32 isRgba;  // 0: palette indices, 1: RGBA as stored
    u16 width;
    u16 height;
    u8* pixels;  // tracked; null for an empty (0-pixel) frame
};

// A sprite file ("SP"): palette frames, true-colour frames and a 256-entry
// palette. Throws Exception pointers on bad input.
class vdSpr {
public:
    static constexpr u32 kPaletteBytes = 1024;

    u32* textures = nullptr;  // one GL name per frame after generateTextures
    u16 version = 0;
    u16 frameCount = 0;
    vdSprFrame* frames = nullptr;
    u8 palette[kPaletteBytes] = {};

    // externalPalette, when given, replaces the file's palette (which the
    // file must still carry).
    vdSpr(const u8* data, u32 size, const u8* externalPalette);
    ~vdSpr();
    vdSpr(const vdSpr&) = delete;
    vdSpr& operator=(const vdSpr&) = delete;

    // One texture per frame on the current GL context; binds only through
    // the uncached bind. Defined with the GL code in render/.
    bool generateTextures();
    void freeTextures();

    // A palette frame's RGBA texels (width x height x 4 bytes into rgba):
    // index 0 transparent black, any other index the palette colour, opaque.
    void expandPalette(const vdSprFrame& frame, u8* rgba) const;

private:
    void freeFrames();
};

}  // namespace dnk
