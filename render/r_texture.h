#pragma once
#include "core/types.h"

// Texture parameters shared by every upload on a worker context (the texture
// manager, the ground's lightmap atlas), for the texture bound on
// GL_TEXTURE_2D.
namespace dnk::r {

// "TextureBuildMipMaps" from the configuration (true without one).
bool texture_wantMipmaps();
// Before the upload: below GL 3.0, mipmaps come from GL_GENERATE_MIPMAP where
// GL 1.4 or GL_SGIS_generate_mipmap has it.
void texture_prepareMipmaps(bool mipmaps);
// After the upload: GL 3.0 builds the mipmaps now.
void texture_buildMipmaps(bool mipmaps);
// Magnification filter as given, minification by the mipmaps, and the
// anisotropy of g_AnisotropicSamples when it is not 1.0.
void texture_setFilters(i32 magFilter, bool mipmaps);

}  // namespace dnk::r
