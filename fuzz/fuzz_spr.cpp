// Any input must parse or throw Exception: no crash, hang or process end.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "core/vdalloc.h"
#include "data/vdspr.h"
#include "platform/osal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        osal_initBase();
        vdalloc_init();
        return true;
    }();
    (void)started;
    try {
        dnk::vdSpr parsed(data, static_cast<u32>(size), nullptr);
    } catch (Exception* e) {
        delete e;
    }
    return 0;
}
