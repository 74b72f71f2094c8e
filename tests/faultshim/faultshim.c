/* A preloaded library that makes one file call of a program fail, as a full
 * disk or a failing device would: the Nth write to a regular file, the Nth
 * sync or the Nth rename.
 *
 *   DNK_FAULT_CALL   "write", "sync" or "rename"
 *   DNK_FAULT_AT     N (from 1); the call fails with ENOSPC (EIO for a rename)
 *   DNK_FAULT_SIGNAL a signal number: instead of failing, the process sends
 *                    itself that signal just before the Nth call, which then
 *                    runs (a kill or an interruption at exactly that point)
 *   DNK_FAULT_COUNT  a file that gets "write <n> sync <n> rename <n>" at exit,
 *                    the calls made, so that a test can fail each in turn
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { kWrite, kSync, kRename, kKinds };
static const char* const kNames[kKinds] = {"write", "sync", "rename"};
static long g_calls[kKinds];

static int shouldFail(int kind) {
    long n = __atomic_add_fetch(&g_calls[kind], 1, __ATOMIC_SEQ_CST);
    const char* call = getenv("DNK_FAULT_CALL");
    const char* at = getenv("DNK_FAULT_AT");
    if (!call || !at || strcmp(call, kNames[kind]) != 0 || atol(at) != n) return 0;
    const char* sig = getenv("DNK_FAULT_SIGNAL");
    if (!sig) return 1;
    raise(atoi(sig));
    return 0;
}

static int isRegular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* The system's own function of that name. */
#define NEXT(name)                          \
    static __typeof__(name)* next_##name; \
    if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* data, size_t size) {
    NEXT(write);
    if (isRegular(fd) && shouldFail(kWrite)) {
        errno = ENOSPC;
        return -1;
    }
    return next_write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    NEXT(pwrite);
    if (isRegular(fd) && shouldFail(kWrite)) {
        errno = ENOSPC;
        return -1;
    }
    return next_pwrite(fd, data, size, offset);
}

int fsync(int fd) {
    NEXT(fsync);
    if (shouldFail(kSync)) {
        errno = ENOSPC;
        return -1;
    }
    return next_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    if (shouldFail(kSync)) {
        errno = ENOSPC;
        return -1;
    }
    return next_fdatasync(fd);
}

int rename(const char* from, const char* to) {
    NEXT(rename);
    if (shouldFail(kRename)) {
        errno = EIO;
        return -1;
    }
    return next_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    NEXT(renameat);
    if (shouldFail(kRename)) {
        errno = EIO;
        return -1;
    }
    return next_renameat(fromDir, from, toDir, to);
}

__attribute__((destructor)) static void reportCalls(void) {
    const char* path = getenv("DNK_FAULT_COUNT");
    if (!path) return;
    FILE* out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "write %ld sync %ld rename %ld\n", g_calls[kWrite], g_calls[kSync], g_calls[kRename]);
    fclose(out);
}
