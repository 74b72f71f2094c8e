/* A preloaded library that makes the writes to the trace log stall for good,
 * as on a network disk that stopped answering: once the file named by
 * DNK_STALL_TRIGGER exists, every write to a descriptor or stream whose file
 * is ".../Trace.log" (through write, fwrite, fputs, fprintf's stream or
 * fflush) sleeps and never returns; every other file is written as usual.
 * What it keeps true: nothing but the log's writes ever waits here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int isTraceLog(int fd) {
    char link[64], path[4096];
    if (fd < 0) return 0;
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return n >= 10 && strcmp(path + n - 10, "/Trace.log") == 0;
}

static void stallIfLog(int fd) {
    const char* trigger = getenv("DNK_STALL_TRIGGER");
    if (!trigger || access(trigger, F_OK) != 0 || !isTraceLog(fd)) return;
    for (;;) {
        struct timespec hour = {3600, 0};
        nanosleep(&hour, NULL);
    }
}

#define NEXT(name)                          \
    static __typeof__(name)* next_##name; \
    if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* data, size_t size) {
    NEXT(write);
    stallIfLog(fd);
    return next_write(fd, data, size);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    NEXT(fwrite);
    stallIfLog(fileno(stream));
    return next_fwrite(data, size, count, stream);
}

int fputs(const char* text, FILE* stream) {
    NEXT(fputs);
    stallIfLog(fileno(stream));
    return next_fputs(text, stream);
}

int fflush(FILE* stream) {
    NEXT(fflush);
    stallIfLog(fileno(stream));
    return next_fflush(stream);
}

int fprintf(FILE* stream, const char* format, ...) {
    stallIfLog(fileno(stream));
    va_list args;
    va_start(args, format);
    int n = vfprintf(stream, format, args);
    va_end(args);
    return n;
}
