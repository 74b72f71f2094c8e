#pragma once
// The base start-up every fuzz target needs (clock, tracked allocator), run once
// per process however many inputs follow.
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
