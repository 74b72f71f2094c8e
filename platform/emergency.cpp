// The emergency report: lines that must get out while the process ends,
// written by threads of this module so that no caller waits on a stuck
// descriptor for longer than the bound (see emergency.h).
#include "platform/emergency.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// How stderr is written: a file or a descriptor of our own that does not
// block as it is; a socket without waiting; a pipe or terminal that could
// not be opened again (a FIFO without a reader at start refuses that) only
// as far as poll says it takes the bytes now, one pipe-atomic piece at a
// time, so that a reader that comes later and stops reading holds nothing.
enum class WriteMode { plain, socket, guarded };
std::atomic<WriteMode> g_stderrMode{WriteMode::plain};

// The log's datagram copy: its socket (-1: none) and the listener's address,
// which is set before the socket is published.
std::atomic<int> g_datagramSocket{-1};
sockaddr_storage g_datagramDestination;
socklen_t g_datagramDestinationLength = 0;
constexpr char kDatagramLevel = '2';  // emergency lines are errors

bool takesBytesNow(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Writes what the descriptor takes: goes on after a signal and a short
// write, stops at any error (a full non-blocking pipe gives EAGAIN, one
// without a reader EPIPE: SIGPIPE is ignored from the process's start).
void writeAll(int fd, const char* data, std::size_t length, WriteMode mode) {
    while (length > 0) {
        ssize_t n;
        if (mode == WriteMode::socket) {
            n = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (mode == WriteMode::guarded) {
            if (!takesBytesNow(fd)) return;
            n = write(fd, data, std::min<std::size_t>(length, PIPE_BUF));
        } else {
            n = write(fd, data, length);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

WriteMode modeOf(const Channel& c);

// One datagram, as the log sends its lines: level, stamp, text; never waits
// (UDP with MSG_DONTWAIT) and takes no lock.
void sendDatagram(const char* stamp, const char* text, std::size_t textLength) {
    const int fd = g_datagramSocket.load();
    if (fd < 0) return;
    char level = kDatagramLevel;
    iovec parts[3] = {{&level, 1},
                      {const_cast<char*>(stamp), std::strlen(stamp)},
                      {const_cast<char*>(text), textLength}};
    msghdr message{};
    message.msg_name = &g_datagramDestination;
    message.msg_namelen = g_datagramDestinationLength;
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void* writer(void* arg) {
    Channel& c = *static_cast<Channel*>(arg);
    for (;;) {
        while (sem_wait(&c.go) != 0) {
        }
        const int fd = c.fd.load();
        if (fd >= 0) writeAll(fd, c.buffer, c.length, modeOf(c));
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
        writeAll(fd, prefix, std::strlen(prefix), modeOf(c));
        writeAll(fd, text, std::strlen(text), modeOf(c));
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
// alone); a file keeps stderr, whose offset it must share. A pipe or
// terminal that cannot be opened again is written to guarded.
void openStderrNow() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) g_stderrMode = WriteMode::socket;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        g_stderrNow = fd;
    } else {
        g_stderrMode = WriteMode::guarded;
    }
}

bool startWriter(Channel& c) {
    sem_init(&c.go, 0, 0);
    sem_init(&c.done, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, writer, &c) != 0) return false;
    pthread_detach(thread);
    return true;
}

WriteMode modeOf(const Channel& c) { return &c == &g_stderr ? g_stderrMode.load() : WriteMode::plain; }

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

void emergency_setLogDatagram(int socket, const sockaddr* destination, socklen_t length) {
    g_datagramSocket = -1;
    if (socket < 0 || !destination || length == 0 || length > sizeof(g_datagramDestination)) return;
    std::memcpy(&g_datagramDestination, destination, length);
    g_datagramDestinationLength = length;
    g_datagramSocket = socket;
}

void emergency_write(unsigned targets, const char* text) {
    if (!text) return;
    if (g_stderr.fd.load() < 0) g_stderr.fd = g_stderrNow.load();
    const timespec deadline = deadlineIn(kEmergencyWaitSeconds);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[%0.5f] ", osal_getTime());
    const unsigned toStderr = (targets & kToStderr) ? handOver(g_stderr, "", text, deadline) : 0;
    const unsigned toLog = (targets & kToLog) ? handOver(g_log, stamp, text, deadline) : 0;
    // The datagram is sent here: it cannot wait, and it still goes out when
    // the log's file is stuck. Cut as the file's line is.
    if (targets & kToLog) sendDatagram(stamp, text, std::min(std::strlen(text), kBufferSize - std::strlen(stamp)));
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
    if (text) writeAll(g_stderrNow.load(), text, std::strlen(text), g_stderrMode.load());
}
