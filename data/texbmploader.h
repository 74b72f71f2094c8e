#pragma once
#include "core/types.h"

namespace dnk {
// Decodes an uncompressed 8-bit (palette) or 24-bit Windows bitmap into a
// top-down RGBA image (free with vdfree). The colour key (red >= 240,
// green < 11, blue >= 240) becomes transparent black. On failure returns
// null with width and height 0.
u8* tex_LoadBMP(const u8* data, u32 size, u32* width, u32* height);
}  // namespace dnk
