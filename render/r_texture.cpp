#include "render/r_texture.h"

#include <GL/glew.h>

#include "core/rconf.h"
#include "core/vdmain.h"

namespace dnk::r {

bool texture_wantMipmaps() { return g_rconf ? g_rconf->bGetvar(RCONF_TextureBuildMipMaps) != 0 : true; }

void texture_prepareMipmaps(bool mipmaps) {
    if (mipmaps && !GLEW_VERSION_3_0 && (GLEW_VERSION_1_4 || GLEW_SGIS_generate_mipmap))
        glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
}

void texture_buildMipmaps(bool mipmaps) {
    if (mipmaps && GLEW_VERSION_3_0) glGenerateMipmap(GL_TEXTURE_2D);
}

void texture_setFilters(i32 magFilter, bool mipmaps) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (GLEW_EXT_texture_filter_anisotropic && g_AnisotropicSamples != 1.0f)
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, g_AnisotropicSamples);
}

}  // namespace dnk::r
