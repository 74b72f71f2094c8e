// Any bytes as a bitmap font file: it loads (and draws) or comes back null
// with a line. Needs a display for its GL context; without one every input
// is passed over.
#include <GL/glew.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"
#include "platform/osal.h"
#include "render/font.h"

namespace {

// A hidden window's context, made with the first input (as the allocator is
// started: libFuzzer's own first, empty input comes before).
bool startOnce() {
    static const bool haveContext = [] {
        fuzz_startOnce();
        // Loose names are relative to the working folder.
        if (chdir(fuzz_scratchDir()) != 0) std::abort();
        bool ok = osal_init() == 1 && osal_openWindow(16, 16, 8, 8, 8, 8, 16, 0, OSAL_WINDOW) == 1;
        if (ok) {
            glewExperimental = GL_TRUE;
            ok = glewInit() == GLEW_OK;
            glGetError();
        }
        if (!ok) std::fprintf(stderr, "fuzz_font: no GL context - inputs are not loaded\n");
        return ok;
    }();
    return haveContext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!startOnce()) return 0;
    fuzz_writeFile("fuzz.fnt", data, size);
    if (dnk::font* f = dnk::font_load("fuzz.fnt")) {
        dnk::font_drawText(f, "Durnak \x01\xff", 0);
        dnk::font_destroy(f);
    }
    return 0;
}
