#pragma once
// Shared body of the format reader fuzz targets: the tracked allocator runs
// as in the client, and a reader either builds its object or throws Exception.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

template <typename Reader, typename Use>
int fuzz_reader(const uint8_t* data, size_t size, Use use) {
    static const bool started = [] {
        osal_initBase();
        vdalloc_init();
        return true;
    }();
    (void)started;
    if (size > 0xFFFFFFFFu) return 0;
    Reader* reader = nullptr;
    try {
        reader = new Reader(data, static_cast<u32>(size));
    } catch (Exception* e) {
        delete e;
        return 0;
    }
    use(*reader);
    delete reader;
    return 0;
}
