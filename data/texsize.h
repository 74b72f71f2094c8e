#pragma once
// The picture size a texture file declares, read from its header alone, so
// that a texture can be weighed before its file is inflated or decoded.
// Nothing is decoded or allocated; a header that does not say is reported
// as such, and the decoder that reads the whole file has the last word.
#include "core/types.h"

namespace dnk {

// Each: true with the declared width and height when the bytes given (the
// start of the file) hold them, false otherwise.
// A bitmap's header fields (a negative height counts by its magnitude).
bool tex_sizeBMP(const u8* data, u32 size, u32* width, u32* height);
// A TGA's 18-byte header.
bool tex_sizeTGA(const u8* data, u32 size, u32* width, u32* height);
// A JPEG's first start-of-frame segment, found by walking the segments from
// the start of the file; false when the bytes end before it.
bool tex_sizeJPEG(const u8* data, u32 size, u32* width, u32* height);

}  // namespace dnk
