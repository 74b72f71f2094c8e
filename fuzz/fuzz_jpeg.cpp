// Any input must decode or come back null: no crash, hang or process end.
#include <cstddef>
#include <cstdint>

#include "core/vdalloc.h"
#include "data/texjpegloader.h"
#include "fuzz/fuzz_jpegframe.h"
#include "fuzz/fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    if (fuzz_asksForHugeFrame(data, size)) return 0;
    u32 width = 0, height = 0;
    u8* image = dnk::tex_LoadJPEG(data, static_cast<u32>(size), &width, &height);
    if (image) vdfree(image);
    return 0;
}
