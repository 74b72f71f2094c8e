#include <gtest/gtest.h>

#include "core/vdalloc.h"
#include "platform/osal.h"

// Every test program runs with the clock and the tracked allocator started,
// as the client does after its base start-up.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    osal_initBase();
    vdalloc_init();
    return RUN_ALL_TESTS();
}
