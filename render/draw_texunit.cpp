// The cached texture bindings of the main context (see draw_texunit.h). A
// texture released on any thread bumps a counter, and the main thread forgets
// every cached binding before its next use of the cache, since GL may hand a
// deleted name to a new texture.
#include "render/draw_texunit.h"

#include <GL/glew.h>

#include <atomic>

namespace dnk {
namespace {

// A value no live binding has, so that the next bind after a reset always
// reaches GL (binding 0 included).
constexpr u32 kUnknownBinding = 0xFFFFFFFFu;

// Main-thread state.
u32 g_currentUnit = 0;
u32 g_boundTexture[kCachedTextureUnits] = {};
u32 g_releasesSeen = 0;

// Bumped from any thread when a texture name is released.
std::atomic<u32> g_textureReleases{0};

void forgetBindings() {
    for (u32& id : g_boundTexture) id = kUnknownBinding;
}

void syncWithReleases() {
    u32 releases = g_textureReleases.load(std::memory_order_acquire);
    if (releases == g_releasesSeen) return;
    g_releasesSeen = releases;
    forgetBindings();
}

bool isCached(u32 unitIndex) { return unitIndex < kCachedTextureUnits; }

}  // namespace

void draw_setTextureUnit(u32 unit) {
    u32 index = unit - GL_TEXTURE0;
    if (index == g_currentUnit) return;
    glActiveTexture(unit);
    g_currentUnit = index;
}

void draw_bindTexture(u32 id) {
    syncWithReleases();
    if (isCached(g_currentUnit)) {
        if (g_boundTexture[g_currentUnit] == id) return;
        g_boundTexture[g_currentUnit] = id;
    }
    glBindTexture(GL_TEXTURE_2D, id);
}

void draw_bindTextureOnUnit(u32 unit, u32 id) {
    syncWithReleases();
    u32 index = unit - GL_TEXTURE0;
    if (isCached(index)) {
        if (g_boundTexture[index] == id) return;
        g_boundTexture[index] = id;
    }
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, id);
    glActiveTexture(GL_TEXTURE0 + g_currentUnit);
}

void draw_bindTextureUncached(u32 id) { glBindTexture(GL_TEXTURE_2D, id); }

void draw_textureReleased() { g_textureReleases.fetch_add(1, std::memory_order_acq_rel); }

void draw_resetTextureCache() {
    glActiveTexture(GL_TEXTURE0);
    g_currentUnit = 0;
    forgetBindings();
}

}  // namespace dnk
