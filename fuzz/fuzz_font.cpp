// Any bytes as a bitmap font file, read as the client reads its fonts: by
// name through the mounted file system (here a loose file in a scratch
// working folder). It loads (and draws) or comes back null with a line.
// Needs a display for its GL context; without one every input is passed over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_gl.h"
#include "fuzz/fuzz_vfs.h"
#include "render/font.h"

namespace {

// Loose names are relative to the working folder: the scratch folder while
// an input runs, libFuzzer's own (for its corpus and artifact paths) between.
class InScratch {
public:
    InScratch() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(fuzz_scratchDir()); }
    ~InScratch() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

bool startOnce() {
    static const bool ready = [] {
        if (!fuzz_startGL("fuzz_font")) return false;
        InScratch scratch;
        std::filesystem::create_directories("dnkdata/font");
        fuzz_mount("", true);
        return true;
    }();
    return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!startOnce()) return 0;
    InScratch scratch;
    fuzz_writeFile("dnkdata/font/fuzz.fnt", data, size);
    if (dnk::font* f = dnk::font_load("dnkData/font/fuzz.fnt")) {
        dnk::font_drawText(f, "Durnak \x01\xff", 0);
        dnk::font_destroy(f);
    }
    return 0;
}
