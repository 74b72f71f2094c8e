#include <gtest/gtest.h>

#include <cstdlib>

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
    // Mesa's software renderer starts a drawing thread per processor in
    // every GL process; with several test programs and their clients at
    // once these starve each other's main threads (and a close timed by
    // a test). One each, for this program and the clients it starts,
    // unless the caller chose otherwise.
    setenv("LP_NUM_THREADS", "1", 0);
    testing::InitGoogleTest(&argc, argv);
    exception_setUnhandledHandler(quitOnUnhandledException);
    osal_initBase();
    vdalloc_init();
    dnk::cpuInfo_probe();
    dnk::fastmath_init(&dnk::g_cpuFeatures);
    return RUN_ALL_TESTS();
}
