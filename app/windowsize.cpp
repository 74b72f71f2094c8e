#include "app/windowsize.h"

#include <GL/glew.h>

#include <algorithm>

#include "core/log.h"
#include "core/rconf.h"
#include "platform/osal.h"

namespace {

// The window system's own bound on a side (X coordinates are 16-bit signed),
// for a screen of unknown size.
constexpr i32 kWindowSystemMax = 32767;

i32 g_maxWidth = kWindowSystemMax;
i32 g_maxHeight = kWindowSystemMax;

i32 maxFor(bool horizontal) { return horizontal ? g_maxWidth : g_maxHeight; }

void logFitted(const char* source, u32 key, i32 found, const char* problem, i32 used) {
    log_printf('1', "Video: %s '%s' = %d is %s - using %d.\n", source, g_rconf->keyName(key), found, problem, used);
}

// Lowers limit to value when value is a real limit (GL reports 0 for a name it does not know).
void lower(i32* limit, GLint value) {
    if (value > 0 && value < *limit) *limit = value;
}

}  // namespace

void winsize_startLimits() {
    int width = 0, height = 0;
    osal_getScreenSize(&width, &height);
    g_maxWidth = width > 0 ? std::min(width, kWindowSystemMax) : kWindowSystemMax;
    g_maxHeight = height > 0 ? std::min(height, kWindowSystemMax) : kWindowSystemMax;
}

bool winsize_addGlLimits() {
    const i32 width = g_maxWidth, height = g_maxHeight;
    GLint viewport[2] = {0, 0}, texture = 0, renderbuffer = 0;
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    if (GLEW_VERSION_3_0 || GLEW_ARB_framebuffer_object) glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetError();  // a name the context does not know leaves an error behind
    lower(&g_maxWidth, viewport[0]);
    lower(&g_maxHeight, viewport[1]);
    for (GLint side : {texture, renderbuffer}) {  // the picking target is a window-sized render target
        lower(&g_maxWidth, side);
        lower(&g_maxHeight, side);
    }
    return g_maxWidth < width || g_maxHeight < height;
}

i32 winsize_maxWidth() { return g_maxWidth; }
i32 winsize_maxHeight() { return g_maxHeight; }

i32 winsize_fromConfig(u32 key, i32 fallback, bool horizontal) {
    const i32 found = g_rconf->iGetvar(key);
    const i32 max = maxFor(horizontal);
    i32 used = found;
    if (found < 1) {
        used = std::min(fallback, max);
        logFitted("cvar", key, found, "not a window size", used);
    } else if (found > max) {
        used = max;
        logFitted("cvar", key, found, "more than the display allows", used);
    }
    if (used != found) g_rconf->iSetVar(key, used);
    return used;
}

i32 winsize_fitResize(u32 key, i32 size, bool horizontal) {
    const i32 max = maxFor(horizontal);
    if (size <= max) return size;
    logFitted("resize", key, size, "more than the display allows", max);
    return max;
}
