#pragma once
#include "core/vdalloc.h"
#include "platform/osal.h"

// Starts the clock and the tracked allocator on the first input only.
inline void fuzz_startOnce() {
    static const bool started = [] {
        osal_initBase();
        vdalloc_init();
        return true;
    }();
    (void)started;
}
