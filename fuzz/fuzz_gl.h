#pragma once
// A hidden window's GL context for the targets whose code draws or uploads.
#include <GL/glew.h>

#include <cstdio>

#include "fuzz/fuzz_start.h"
#include "platform/osal.h"

// Made with the first input (as the allocator is started: libFuzzer's own
// first, empty input comes before). False without a display: the target
// then passes every input over.
inline bool fuzz_startGL(const char* target) {
    static const bool haveContext = [target] {
        fuzz_startOnce();
        bool ok = osal_init() == 1 && osal_openWindow(16, 16, 8, 8, 8, 8, 16, 0, OSAL_WINDOW) == 1;
        if (ok) {
            glewExperimental = GL_TRUE;
            ok = glewInit() == GLEW_OK;
            glGetError();
        }
        if (!ok) std::fprintf(stderr, "%s: no GL context - inputs are not loaded\n", target);
        return ok;
    }();
    return haveContext;
}
