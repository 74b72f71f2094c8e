// Any input must parse or throw Exception: no crash, hang or process end.
#include "data/vdact.h"
#include "fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_reader<dnk::vdAct>(data, size, [](const dnk::vdAct&) {});
}
