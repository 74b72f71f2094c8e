#pragma once
#include "core/types.h"

namespace dnk {
// Decodes a TGA of type 2 (true colour, 24/32 bit), 3 (grey, 8 bit) or 10
// (run-length true colour) into a top-down RGBA image (free with vdfree).
// Width and height are set only on success; null on failure.
u8* tex_LoadTGA(const u8* data, u32 size, u32* width, u32* height);
}  // namespace dnk
