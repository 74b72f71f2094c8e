#pragma once
// A hidden window's GL context for the targets whose code draws or uploads.
#include <GL/glew.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_files.h"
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

// For the targets that run the client's managers: the working folder
// becomes a scratch folder holding the client's shaders (read as loose
// files, as the client reads them: mount with loose files on). False when
// the shaders cannot be copied there.
inline bool fuzz_inClientFolder() {
    static const bool ready = [] {
#ifdef DNK_SOURCE_DIR
        namespace fs = std::filesystem;
        const fs::path folder = fs::path(fuzz_scratchDir()) / "client";
        std::error_code error;
        fs::create_directories(folder / "dnkData", error);
        fs::copy(fs::path(DNK_SOURCE_DIR) / "dnkData" / "shader", folder / "dnkData" / "shader",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
        return !error && chdir(folder.c_str()) == 0;
#else
        return false;
#endif
    }();
    return ready;
}
