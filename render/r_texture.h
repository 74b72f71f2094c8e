#pragma once
#include "core/types.h"

// Texture parameters shared by every upload on a worker context (the texture
// manager, the ground's lightmap atlas), for the texture bound on
// GL_TEXTURE_2D.
namespace dnk::r {

// "TextureBuildMipMaps" from the configuration (true without one). The
// levels themselves come from the uploader (render/r_mipchain.h).
bool texture_wantMipmaps();
// Magnification filter as given, minification by the mipmaps, and the
// anisotropy of g_AnisotropicSamples when it is not 1.0.
void texture_setFilters(i32 magFilter, bool mipmaps);

}  // namespace dnk::r
