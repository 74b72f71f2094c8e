#include <gtest/gtest.h>

#include "core/cpuinfo.h"
#include "core/fastmath.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

// Every test program runs with the clock, the tracked allocator and the
// fast-math tables started, as the client does after its base start-up.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    osal_initBase();
    vdalloc_init();
    dnk::cpuInfo_probe();
    dnk::fastmath_init(&dnk::g_cpuFeatures);
    return RUN_ALL_TESTS();
}
