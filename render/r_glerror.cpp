// The texts of GL error codes and the draining of pending GL errors.
#include "render/r_glerror.h"

#include <GL/glew.h>

namespace dnk::r {

const char* glErrorText(u32 code) {
    switch (code) {
        case GL_NO_ERROR: return "no error";
        case GL_INVALID_ENUM: return "invalid enum";
        case GL_INVALID_VALUE: return "invalid value";
        case GL_INVALID_OPERATION: return "invalid operation";
        case GL_STACK_OVERFLOW: return "stack overflow";
        case GL_STACK_UNDERFLOW: return "stack underflow";
        case GL_OUT_OF_MEMORY: return "out of memory";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "invalid framebuffer operation";
        default: return "unknown error";
    }
}

void glClearErrors() {
    // A context without errors returns GL_NO_ERROR at once; the bound keeps a
    // lost context (which may keep reporting) from looping forever.
    for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

}  // namespace dnk::r
