// The GL halves of two readers: the ground's lightmap atlas texture and the
// sprite frames' textures. The readers build the images in data/; the upload
// lives here with the other texture code.
#include <GL/glew.h>

#include <algorithm>

#include "core/globals.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/vdalloc.h"
#include "data/vdgnd.h"
#include "data/vdspr.h"
#include "render/draw_texunit.h"
#include "render/r_glerror.h"
#include "render/r_mipchain.h"
#include "render/r_texture.h"

namespace dnk {

namespace {
// Texel bytes of one upload band of the atlas, at most: a band is a whole
// number of cell rows, at least one.
constexpr u64 kAtlasBandBytes = 1u << 20;
}  // namespace

bool vdGnd::compileLightmap() {
    if (!lightmapAtlasFits()) return false;
    const bool colour = lightmapAtlasHasColour();
    GLint internal;
    if (colour) internal = g_compressTextures ? GL_COMPRESSED_RGBA : GL_RGBA;
    else internal = g_compressTextures ? GL_COMPRESSED_ALPHA : GL_ALPHA8;

    const u64 rowBytes = u64(width) * kLightmapBlock * kLightmapBlock * 4;
    const u32 bandRows = u32(std::clamp<u64>(kAtlasBandBytes / rowBytes, 1, height));
    u8* band = static_cast<u8*>(vdalloc(static_cast<u32>(rowBytes * bandRows)));

    const bool mipmaps = r::texture_wantMipmaps();
    r::glClearErrors();
    glGenTextures(1, &lightmapTexture);
    draw_bindTextureUncached(lightmapTexture);
    r::texture_setFilters(GL_LINEAR, mipmaps);
    {
        // The levels grow band by band, as the rows of level 0 come.
        r::MipChain chain(internal, width * kLightmapBlock, height * kLightmapBlock, mipmaps);
        for (u32 y = 0; y < height; y += bandRows) {
            const u32 rows = std::min(bandRows, height - y);
            buildLightmapAtlasRows(band, y, rows);
            PhaseClock clock(LoadPhase::glUpload);
            chain.addRows(band, rows * kLightmapBlock);
        }
    }
    vdfree(band);

    const GLenum err = glGetError();
    if (err == GL_NO_ERROR) return true;
    log_printf('2', "GND: compileLightmap() failed! (errno %u / %s)\n", err, r::glErrorText(err));
    glDeleteTextures(1, &lightmapTexture);
    draw_textureReleased();
    lightmapTexture = kNoLightmapTexture;
    return false;
}

void vdGnd::freeLightmap() {
    if (lightmapTexture == kNoLightmapTexture) return;
    glDeleteTextures(1, &lightmapTexture);
    draw_textureReleased();
    lightmapTexture = kNoLightmapTexture;
}

namespace {
void uploadRgba(const vdSprFrame& f, const u8* rgba) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, f.width, f.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
}
}  // namespace

bool vdSpr::generateTextures() {
    freeTextures();  // a second call replaces the names instead of leaking them
    if (frameCount == 0) return true;
    textures = static_cast<u32*>(vdalloc(sizeof(u32) * frameCount));
    glGenTextures(frameCount, textures);
    GLint maxSide = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    for (u32 i = 0; i < frameCount; ++i) {
        const vdSprFrame& f = frames[i];
        draw_bindTextureUncached(textures[i]);
        if (!f.pixels) continue;
        const u64 rgbaBytes = u64{f.width} * f.height * 4;
        if (rgbaBytes > kMaxBlockSize || f.width > maxSide || f.height > maxSide) {
            log_printf('2', "SPR: frame %u (%ux%u) is too large for a texture - left empty\n", i, f.width,
                       f.height);
            continue;
        }
        if (f.isRgba) {
            uploadRgba(f, f.pixels);
            continue;
        }
        u8* rgba = static_cast<u8*>(vdalloc(static_cast<u32>(rgbaBytes)));
        expandPalette(f, rgba);
        uploadRgba(f, rgba);
        vdfree(rgba);
    }
    return true;
}

void vdSpr::freeTextures() {
    if (!textures) return;
    glDeleteTextures(frameCount, textures);
    draw_textureReleased();
    vdfree(textures);
    textures = nullptr;
}

}  // namespace dnk
