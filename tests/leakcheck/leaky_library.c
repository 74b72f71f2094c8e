/* A shared library that drops a block it allocated, as a GL driver may. */
#include <stdlib.h>

void* volatile g_dnkLeakSink;

__attribute__((noinline)) void dnk_leakfixture_drop(void) {
    g_dnkLeakSink = realloc(NULL, 128);
    g_dnkLeakSink = NULL;
}
