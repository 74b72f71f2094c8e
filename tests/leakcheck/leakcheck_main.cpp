// Loads a library that leaks one block, unloads it, and exits: the process's
// exit status tells whether the leak check excused the library's block.
//   leakcheck <library> unload  the library is really unloaded first
//   leakcheck <library> keep    libraries are kept loaded (as the GL tests do)
//   leakcheck <library> own     kept loaded, and the program leaks a block too
//   leakcheck <library> tls     the main thread uses the library's thread-local
//                               storage; nothing leaks
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/osal.h"

void* volatile g_ownSink;

__attribute__((noinline)) static void dropOwnBlock() {
    g_ownSink = std::malloc(96);
    g_ownSink = nullptr;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (std::strcmp(argv[2], "tls") == 0) {
        auto touch = reinterpret_cast<void (*)()>(dlsym(library, "dnk_tlsfixture_touch"));
        if (!touch) return 2;
        touch();
        return 0;
    }
    auto drop = reinterpret_cast<void (*)()>(dlsym(library, "dnk_leakfixture_drop"));
    if (!drop) return 2;
    drop();
    if (std::strcmp(argv[2], "unload") != 0) osal_keepLibrariesLoaded();
    if (std::strcmp(argv[2], "own") == 0) dropOwnBlock();
    dlclose(library);
    return 0;
}
