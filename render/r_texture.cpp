// The filters and anisotropy every texture upload sets (see r_texture.h).
#include "render/r_texture.h"

#include <GL/glew.h>

#include "core/globals.h"
#include "core/rconf.h"

namespace dnk::r {

// Without a configuration object mipmaps are wanted; with one, any nonzero TextureBuildMipMaps
// value means yes.
bool texture_wantMipmaps() { return g_rconf ? g_rconf->bGetvar(RCONF_TextureBuildMipMaps) != 0 : true; }

void texture_setFilters(i32 magFilter, bool mipmaps) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    // Anisotropy is set only when the extension exists and the sample count is not exactly 1.0, so
    // 1.0 leaves the driver default.
    if (GLEW_EXT_texture_filter_anisotropic && g_AnisotropicSamples != 1.0f)
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, g_AnisotropicSamples);
}

}  // namespace dnk::r
