#include <gtest/gtest.h>

#include "app/vdmain.h"
#include "core/cpuinfo.h"
#include "core/exception.h"
#include "core/fastmath.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

// Every test program runs with the clock, the tracked allocator and the
// fast-math tables started, as the client does after its base start-up, and
// ends on an exception that no caller can take as the client does.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    exception_setUnhandledHandler(quitOnUnhandledException);
    osal_initBase();
    vdalloc_init();
    dnk::cpuInfo_probe();
    dnk::fastmath_init(&dnk::g_cpuFeatures);
    return RUN_ALL_TESTS();
}
