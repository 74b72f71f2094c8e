// Fuzz target of the world reader: any input parses or throws Exception
// (fuzz_reader), and every record of each kind array is read, so a kind array
// that does not match its count shows under the sanitizer.
#include "data/vdrsw.h"
#include "fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_reader<dnk::vdRsw>(data, size, [](dnk::vdRsw& w) {
        volatile u32 sink = 0;
        for (u32 i = 0; i < w.modelCount; ++i) sink = sink + w.models[i]->file[80];
        for (u32 i = 0; i < w.type2Count; ++i) sink = sink + w.type2[i]->bytes[2];
        for (u32 i = 0; i < w.soundCount; ++i) sink = sink + w.sounds[i]->file[0];
        for (u32 i = 0; i < w.type4Count; ++i) sink = sink + w.type4[i]->value1;
    });
}
