// Run-time defaults of the AddressSanitizer builds; ASAN_OPTIONS may still
// set any of them.
//
// intercept_tls_get_addr=0: the runtime's own record of dynamic TLS guesses a
// block's bounds from a header it assumes just before the block whenever the
// block starts 16 bytes into a page. Since glibc allocates those blocks with
// malloc, that happens whenever a heap chunk lands there (the GL driver's
// blocks, about one process in a hundred), and the leak check at exit then
// scans the made-up range and dies ("Tracer caught signal 11"), failing a run
// that was clean. Without the record nothing is lost: the blocks come from
// the dynamic linker, and the leak check treats its allocations as roots.
#if defined(__SANITIZE_ADDRESS__)
#define DNK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DNK_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef DNK_ADDRESS_SANITIZER
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif
