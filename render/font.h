#pragma once
// Bitmap fonts ("RFNT" files): an alpha atlas of 256 glyphs, each drawn by
// its own display list that also advances the pen. Main thread only.
#include "core/types.h"

namespace dnk {

constexpr u32 kFontGlyphs = 256;
constexpr u32 kFontHeaderSize = 8463;

struct font {
    u32 texture;
    u32 listBase;
    u8 widths[kFontGlyphs];
    u8 height;
};

// Null on any failure (logged).
font* font_load(const char* fileName);
// Draws length bytes (0: up to the NUL) at the current modelview position.
void font_drawText(const font* f, const char* text, u32 length);
void font_destroy(font* f);

}  // namespace dnk
