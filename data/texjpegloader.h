#pragma once
#include "core/types.h"

struct jpeg_common_struct;

namespace dnk {
// Decodes a JPEG that gives three colour components into a top-down RGBA
// image (alpha 255; free with vdfree). Returns null on any decode error; the
// caller must then not use width and height.
u8* tex_LoadJPEG(const u8* data, u32 size, u32* width, u32* height);
}  // namespace dnk

// libjpeg error-manager callbacks: fatal errors are logged and leave the
// decode; warnings and notes are logged and decoding goes on, except that
// data ending before the image does is fatal.
void jpegErrorExit(jpeg_common_struct* cinfo);
void jpegOutputMessage(jpeg_common_struct* cinfo);
