// The emergency report: lines that must get out while the process ends,
// written by threads of this module so that no caller waits on a stuck
// descriptor for longer than the bound (see emergency.h).
#include "platform/emergency.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/osal.h"

namespace {

constexpr std::size_t kBufferSize = 8192;

// One descriptor and the thread that writes to it. `busy` is taken by the
// reporter that hands a text over and given back by the thread once it is
// written; `issued` and `finished` count the texts, so a reporter knows when
// its own one is out even after an earlier reporter gave up waiting.
struct Channel {
    sem_t go;
    sem_t done;
    std::atomic<int> fd{-1};
    std::atomic<bool> busy{false};
    std::atomic<bool> stuck{false};  // a reporter gave up on the write under way
    std::atomic<unsigned> issued{0};
    std::atomic<unsigned> finished{0};
    char buffer[kBufferSize];
    std::size_t length = 0;
};

Channel g_stderr;
Channel g_log;
std::atomic<bool> g_started{false};
// stderr for emergency_stderrNow: a descriptor of its own that does not block
// (pipes and terminals), or stderr itself (a file, a socket).
std::atomic<int> g_stderrNow{STDERR_FILENO};
std::atomic<bool> g_stderrIsSocket{false};

// Writes what the descriptor takes: goes on after a signal and a short
// write, stops at any error (a full non-blocking pipe gives EAGAIN).
void writeAll(int fd, const char* data, std::size_t length, bool socket) {
    while (length > 0) {
        const ssize_t n = socket ? send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void* writer(void* arg) {
    Channel& c = *static_cast<Channel*>(arg);
    for (;;) {
        while (sem_wait(&c.go) != 0) {
        }
        const int fd = c.fd.load();
        if (fd >= 0) writeAll(fd, c.buffer, c.length, &c == &g_stderr && g_stderrIsSocket.load());
        c.finished.fetch_add(1);
        c.stuck = false;
        c.busy.store(false);
        sem_post(&c.done);
    }
    return nullptr;
}

timespec deadlineIn(double seconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long ns = static_cast<long>(seconds * 1e9);
    t.tv_sec += (t.tv_nsec + ns) / 1000000000L;
    t.tv_nsec = (t.tv_nsec + ns) % 1000000000L;
    return t;
}

bool past(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Hands prefix + text to the channel's thread; 0 when it was not handed
// over (no descriptor, the channel stuck, or written here before the start).
unsigned handOver(Channel& c, const char* prefix, const char* text, const timespec& deadline) {
    const int fd = c.fd.load();
    if (fd < 0) return 0;
    if (!g_started.load()) {
        writeAll(fd, prefix, std::strlen(prefix), false);
        writeAll(fd, text, std::strlen(text), false);
        return 0;
    }
    // Another reporter's text is under way: wait for it, unless its write is
    // already known to be stuck.
    while (c.busy.exchange(true)) {
        if (c.stuck.load() || past(deadline)) return 0;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    const std::size_t prefixLength = std::min(std::strlen(prefix), kBufferSize);
    const std::size_t textLength = std::min(std::strlen(text), kBufferSize - prefixLength);
    std::memcpy(c.buffer, prefix, prefixLength);
    std::memcpy(c.buffer + prefixLength, text, textLength);
    c.length = prefixLength + textLength;
    const unsigned ticket = c.issued.fetch_add(1) + 1;
    sem_post(&c.go);
    return ticket;
}

void awaitWritten(Channel& c, unsigned ticket, const timespec& deadline) {
    if (ticket == 0) return;
    while (c.finished.load() < ticket) {
        if (sem_clockwait(&c.done, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) {
            if (c.finished.load() < ticket) c.stuck = true;
            return;
        }
    }
}

// A descriptor of stderr's own that does not block, for a pipe or a
// terminal (reopening the same pipe or terminal leaves stderr's own flags
// alone); a file keeps stderr, whose offset it must share.
void openStderrNow() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return;
    g_stderrIsSocket = S_ISSOCK(st.st_mode);
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) g_stderrNow = fd;
}

bool startWriter(Channel& c) {
    sem_init(&c.go, 0, 0);
    sem_init(&c.done, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, writer, &c) != 0) return false;
    pthread_detach(thread);
    return true;
}

}  // namespace

void emergency_start() {
    if (g_started.load()) return;
    openStderrNow();
    g_stderr.fd = g_stderrNow.load();
    // The writers take no signal: they reach the main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool ok = startWriter(g_stderr) && startWriter(g_log);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_started = ok;
}

void emergency_setLogFd(int fd) { g_log.fd = fd; }

void emergency_write(unsigned targets, const char* text) {
    if (!text) return;
    if (g_stderr.fd.load() < 0) g_stderr.fd = g_stderrNow.load();
    const timespec deadline = deadlineIn(kEmergencyWaitSeconds);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[%0.5f] ", osal_getTime());
    const unsigned toStderr = (targets & kToStderr) ? handOver(g_stderr, "", text, deadline) : 0;
    const unsigned toLog = (targets & kToLog) ? handOver(g_log, stamp, text, deadline) : 0;
    awaitWritten(g_stderr, toStderr, deadline);
    awaitWritten(g_log, toLog, deadline);
}

void emergency_printf(unsigned targets, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    emergency_write(targets, text);
}

void emergency_stderrNow(const char* text) {
    if (text) writeAll(g_stderrNow.load(), text, std::strlen(text), g_stderrIsSocket.load());
}
