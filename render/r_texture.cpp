#include "render/r_texture.h"

#include <GL/glew.h>

#include <cstdio>

#include "core/globals.h"
#include "core/rconf.h"

namespace dnk::r {

namespace {
// The context's own version: with glewExperimental set, the loader's version
// flags only say that the entry points exist, which Mesa exports whatever
// version the context has.
bool glVersionAtLeast(int major, int minor) {
    const char* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    int haveMajor = 0, haveMinor = 0;
    if (!text || std::sscanf(text, "%d.%d", &haveMajor, &haveMinor) != 2) return false;
    return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}
}  // namespace

bool texture_wantMipmaps() { return g_rconf ? g_rconf->bGetvar(RCONF_TextureBuildMipMaps) != 0 : true; }

void texture_prepareMipmaps(bool mipmaps) {
    if (mipmaps && !glVersionAtLeast(3, 0) && (glVersionAtLeast(1, 4) || GLEW_SGIS_generate_mipmap))
        glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
}

void texture_buildMipmaps(bool mipmaps) {
    if (mipmaps && glVersionAtLeast(3, 0)) glGenerateMipmap(GL_TEXTURE_2D);
}

void texture_setFilters(i32 magFilter, bool mipmaps) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (GLEW_EXT_texture_filter_anisotropic && g_AnisotropicSamples != 1.0f)
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, g_AnisotropicSamples);
}

}  // namespace dnk::r
