// Fits the window's sizes to the screen, the window system (16-bit X
// coordinates) and GL's limits, logging each size that does not fit once.
// The limits only ever get smaller during a session; the configuration is
// written only to repair a value no display could use.
#include "app/windowsize.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/rconf.h"
#include "platform/osal.h"

namespace {

// The window system's own bound on a side (X coordinates are 16-bit signed),
// for a screen of unknown size.
constexpr i32 kWindowSystemMax = 32767;

// What no screen can change: the window system's and GL's bounds.
i32 g_hardWidth = kWindowSystemMax;
i32 g_hardHeight = kWindowSystemMax;
// The screen this session runs on (0: unknown).
i32 g_screenWidth = 0;
i32 g_screenHeight = 0;

i32 hardFor(bool horizontal) { return horizontal ? g_hardWidth : g_hardHeight; }
i32 maxFor(bool horizontal) {
    const i32 screen = horizontal ? g_screenWidth : g_screenHeight;
    return screen > 0 ? std::min(screen, hardFor(horizontal)) : hardFor(horizontal);
}

// The value as the owner wrote it: 0.5, not the 0 the key reads as.
std::string foundText(u32 key, i32 found) {
    f64 fromFile = 0;
    if (!g_rconf->fractionFromFile(key, &fromFile)) return std::to_string(found);
    char text[64];
    for (int digits = 1; digits <= 17; ++digits) {  // the shortest text that reads back
        std::snprintf(text, sizeof(text), "%.*g", digits, fromFile);
        if (std::strtod(text, nullptr) == fromFile) break;
    }
    return text;
}

void logFitted(const char* source, u32 key, const std::string& found, const char* problem, i32 used) {
    log_printf('1', "Video: %s '%s' = %s is %s - using %d.\n", source, g_rconf->keyName(key), found.c_str(), problem,
               used);
}

// The size last logged as used for each configured key: the size is fitted
// again once GL's limits are known (after a value beyond the window system's
// was repaired), and a line that changes nothing is said once.
struct Logged {
    u32 key;
    i32 used;
};
Logged g_logged[4];
int g_loggedCount = 0;

bool loggedBefore(u32 key, i32 used) {
    for (int i = 0; i < g_loggedCount; ++i)
        if (g_logged[i].key == key) {
            const bool same = g_logged[i].used == used;
            g_logged[i].used = used;
            return same;
        }
    if (g_loggedCount < 4) g_logged[g_loggedCount++] = {key, used};
    return false;
}

// Lowers limit to value when value is a real limit (GL reports 0 for a name it does not know).
void lower(i32* limit, GLint value) {
    if (value > 0 && value < *limit) *limit = value;
}

}  // namespace

void winsize_startLimits() {
    int width = 0, height = 0;
    osal_getScreenSize(&width, &height);
    g_screenWidth = std::max(width, 0);
    g_screenHeight = std::max(height, 0);
    g_hardWidth = g_hardHeight = kWindowSystemMax;
    g_loggedCount = 0;
}

bool winsize_addGlLimits() {
    const i32 width = maxFor(true), height = maxFor(false);
    GLint viewport[2] = {0, 0}, texture = 0, renderbuffer = 0;
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    if (GLEW_VERSION_3_0 || GLEW_ARB_framebuffer_object) glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetError();  // a name the context does not know leaves an error behind
    lower(&g_hardWidth, viewport[0]);
    lower(&g_hardHeight, viewport[1]);
    for (GLint side : {texture, renderbuffer}) {  // the picking target is a window-sized render target
        lower(&g_hardWidth, side);
        lower(&g_hardHeight, side);
    }
    return maxFor(true) < width || maxFor(false) < height;
}

i32 winsize_maxWidth() { return maxFor(true); }
i32 winsize_maxHeight() { return maxFor(false); }

i32 winsize_fromConfig(u32 key, i32 fallback, bool horizontal) {
    const i32 found = g_rconf->iGetvar(key);
    const i32 max = maxFor(horizontal), hard = hardFor(horizontal);
    i32 used = found, saved = found;
    const char* problem = nullptr;
    if (found < 1) {
        used = std::min(fallback, max);
        saved = std::min(fallback, hard);
        problem = "not a window size";
    } else if (found > max) {
        // This screen's limit holds for this session; the owner's value
        // stays for the next, unless no screen could take it.
        used = max;
        saved = std::min(found, hard);
        problem = "more than the display allows";
    }
    if (problem && !loggedBefore(key, used)) logFitted("cvar", key, foundText(key, found), problem, used);
    if (saved != found) g_rconf->iSetVar(key, saved);
    return used;
}

i32 winsize_fitResize(u32 key, i32 size, bool horizontal) {
    const i32 max = maxFor(horizontal);
    if (size <= max) return size;
    logFitted("resize", key, std::to_string(size), "more than the display allows", max);
    return max;
}
