// Any input must parse or throw Exception: no crash, hang or process end.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "data/vdspr.h"
#include "fuzz/fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    try {
        dnk::vdSpr parsed(data, static_cast<u32>(size), nullptr);
    } catch (Exception* e) {
        delete e;
    }
    return 0;
}
