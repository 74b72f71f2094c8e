// The picking pass's own framebuffer (see draw_picktarget.h), made or re-made
// for the window's size. Without framebuffer objects, or when one cannot be
// made, the frame goes on without a picked cell and the failure is logged once.
#include "render/draw_picktarget.h"

#include <GL/glew.h>

#include <algorithm>

#include "core/log.h"

namespace dnk {

namespace {

u32 g_framebuffer = 0;
u32 g_colour = 0;
u32 g_depth = 0;
i32 g_width = 0;
i32 g_height = 0;
bool g_failedLogged = false;
GLboolean g_blendWas = GL_FALSE;
GLboolean g_ditherWas = GL_FALSE;

// Logged once: the frame goes on every time without a picked cell.
void logFailure(i32 width, i32 height, u32 status) {
    if (!g_failedLogged)
        log_printf('2', "draw: picking target %dx%d cannot be made (status 0x%x) - nothing is picked\n", width, height,
                   status);
    g_failedLogged = true;
}

// Framebuffer objects come with GL 3.0 or an extension; a GL 2 driver may
// have neither.
bool haveFramebuffers() {
    return glGenFramebuffers && glDeleteFramebuffers && glBindFramebuffer && glFramebufferRenderbuffer &&
           glCheckFramebufferStatus && glGenRenderbuffers && glDeleteRenderbuffers && glBindRenderbuffer &&
           glRenderbufferStorage;
}

bool make(i32 width, i32 height) {
    pickTarget_release();
    if (!haveFramebuffers()) {
        logFailure(width, height, 0);
        return false;
    }
    glGenFramebuffers(1, &g_framebuffer);
    glGenRenderbuffers(1, &g_colour);
    glGenRenderbuffers(1, &g_depth);
    glBindRenderbuffer(GL_RENDERBUFFER, g_colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, g_depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, g_framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, g_colour);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, g_depth);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        logFailure(width, height, status);
        pickTarget_release();
        return false;
    }
    g_width = width;
    g_height = height;
    return true;
}

}  // namespace

bool pickTarget_begin(i32 width, i32 height) {
    if (width < 1 || height < 1) return false;
    if ((width != g_width || height != g_height || !g_framebuffer) && !make(width, height)) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, g_framebuffer);
    g_blendWas = glIsEnabled(GL_BLEND);
    g_ditherWas = glIsEnabled(GL_DITHER);
    glDisable(GL_BLEND);
    glDisable(GL_DITHER);
    // Cleared through the clear values (glClearBuffer needs GL 3.0), which
    // are put back for the window's own clear.
    GLfloat colourWas[4] = {0, 0, 0, 0};
    GLfloat depthWas = 1.0f;
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colourWas);
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depthWas);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(colourWas[0], colourWas[1], colourWas[2], colourWas[3]);
    glClearDepth(depthWas);
    return true;
}

void pickTarget_read(i32 cursorX, i32 cursorY, u8* pixel) {
    const i32 x = std::clamp(cursorX, 0, g_width - 1);
    const i32 y = std::clamp(cursorY, 0, g_height - 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, g_height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
}

void pickTarget_end() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (g_blendWas) glEnable(GL_BLEND);
    if (g_ditherWas) glEnable(GL_DITHER);
}

void pickTarget_release() {
    if (g_framebuffer) glDeleteFramebuffers(1, &g_framebuffer);
    if (g_colour) glDeleteRenderbuffers(1, &g_colour);
    if (g_depth) glDeleteRenderbuffers(1, &g_depth);
    g_framebuffer = g_colour = g_depth = 0;
    g_width = g_height = 0;
}

}  // namespace dnk
