/* A shared library with a large thread-local block, as the GL driver has
   thread-local storage. Loaded at run time, its block is allocated from the
   heap by the first thread that uses it. */
__thread char g_dnkTlsBlock[1 << 18];

void dnk_tlsfixture_touch(void) { g_dnkTlsBlock[0] = 1; }
