// The trace log: lines to Trace.log (or standard output in tool mode) and as
// datagrams to 127.0.0.1:6600, through the line filter a script host sets.
//
// Invariants: a line is written whole under the log mutex; the file takes at
// most 64 MiB a session, the lines past it are counted and the closing lines
// are always written; opening the log never waits on a FIFO or socket.
#include "core/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/dnk_limits.h"
#include "core/exception.h"
#include "platform/emergency.h"
#include "platform/msgbox.h"
#include "platform/osal.h"

namespace {
constexpr int kInvalidSocket = -1;
constexpr u16 kDebugPort = 6600;
constexpr std::size_t kMessageSize = 16384;
using dnk::log_limits::kFileLimit;  // core/dnk_limits.h

std::atomic<FILE*> g_stream{nullptr};
std::atomic<log_lineFilter> g_lineFilter{nullptr};
std::atomic<osal_mutex*> g_logMutex{nullptr};
int g_socket = kInvalidSocket;
// Guarded by the log mutex.
unsigned long long g_fileBytes = 0;
unsigned long long g_linesPastLimit = 0;
bool g_closing = false;
sockaddr_in g_destination{};

void sendDatagram(const char* data, std::size_t length) {
    if (g_socket == kInvalidSocket) return;
    sendto(g_socket, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&g_destination),
           sizeof(g_destination));
}

void writeLine(u8 level, const char* text) {
    FILE* stream = g_stream.load();
    osal_mutex* mutex = g_logMutex.load();
    if (!stream || !mutex) return;

    char stamp[64];
    int stampLength = std::snprintf(stamp, sizeof(stamp), "[%0.5f] ", osal_getTime());
    if (stampLength < 0) stampLength = 0;
    std::size_t textLength = std::strlen(text);

    if (g_socket != kInvalidSocket) {
        static thread_local char datagram[1 + 64 + kMessageSize];
        datagram[0] = static_cast<char>(level);
        std::memcpy(datagram + 1, stamp, stampLength);
        std::memcpy(datagram + 1 + stampLength, text, textLength);
        sendDatagram(datagram, 1 + stampLength + textLength);
    }

    osal_lock lock(mutex);
    stream = g_stream.load();
    if (!stream) return;
    if (stream != stdout && !g_closing && g_fileBytes + stampLength + textLength > kFileLimit) {
        if (g_linesPastLimit++ == 0) {
            std::fprintf(stream, "%sTrace.log has reached %llu MiB - further lines are not written to it\n", stamp,
                         kFileLimit >> 20);
            std::fflush(stream);
        }
        return;
    }
    g_fileBytes += stampLength + textLength;
    std::fwrite(stamp, 1, stampLength, stream);
    std::fwrite(text, 1, textLength, stream);
    std::fflush(stream);
}

// A regular file or a character device (a link to /dev/null silences the
// log), opened without waiting: a FIFO or socket there would hold start-up
// for ever, a folder is no log. The reason goes to stderr, since there is no
// log to say it in.
FILE* openLogFile() {
    const char* refused = nullptr;
    int fd = osal_openOutput("./Trace.log", O_WRONLY | O_CREAT | O_TRUNC, &refused);
    FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (stream) return stream;
    const int error = errno;
    if (fd >= 0) close(fd);
    char target[4096];
    const ssize_t length = readlink("./Trace.log", target, sizeof(target) - 1);
    char line[4096 + 256];
    if (refused) {
        std::snprintf(line, sizeof(line), "log_init: ./Trace.log is %s - not opened.\n", refused);
    } else if (fd < 0 && length > 0) {  // a link whose target cannot be made or opened
        target[length] = 0;
        std::snprintf(line, sizeof(line), "log_init: ./Trace.log is a link to '%s', which cannot be opened or made: "
                      "%s - not opened.\n", target, std::strerror(error));
    } else {
        std::snprintf(line, sizeof(line), "log_init: ./Trace.log: %s - not opened.\n", std::strerror(error));
    }
    emergency_stderrNow(line);  // a stderr nobody reads must not hold start-up
    return nullptr;
}

// The trace shows every message box the user was shown.
void logMessageBox(const char* title, const char* text) { log_printf('2', "MessageBox '%s': %s\n", title, text); }
}  // namespace

void log_init(u8 useConsole) {
    osal_mutex* mutex = osal_createMutex();
    FILE* stream = stdout;
    if (useConsole != 1) {
        stream = openLogFile();
        if (!stream) {
            osal_destroyMutex(mutex);
            throw new fatalErrorException(__FILE__, __LINE__, "log_init",
                                          "Cannot Create/Open ./Trace.log - log subsystem init failed.");
        }
    }
    g_fileBytes = 0;
    g_linesPastLimit = 0;
    g_closing = false;
    g_logMutex = mutex;
    g_stream = stream;
    msgbox_setLogger(logMessageBox);
    // The emergency report writes its lines to the file's descriptor itself,
    // past the mutex a stuck write may hold (the console has stderr already).
    if (stream != stdout) emergency_setLogFd(fileno(stream));

    g_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (g_socket < 0) {
        g_socket = kInvalidSocket;
        log_printf('1', "_DEBUG:  cannot create socket for debugserver connection.\n");
        return;
    }
    std::memset(&g_destination, 0, sizeof(g_destination));
    g_destination.sin_family = AF_INET;
    g_destination.sin_port = htons(kDebugPort);
    g_destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The emergency report's lines to the log go out as datagrams too, from
    // the same socket, without the log's mutex.
    emergency_setLogDatagram(g_socket, reinterpret_cast<const sockaddr*>(&g_destination), sizeof(g_destination));
    sendDatagram("0", 1);
}

void log_final() {
    if (!g_stream.load() || !g_logMutex.load()) return;
    msgbox_setLogger(nullptr);
    osal_mutex* mutex = g_logMutex.load();
    unsigned long long linesPastLimit = 0;
    {
        osal_lock lock(mutex);
        g_closing = true;
        linesPastLimit = g_linesPastLimit;
    }
    if (linesPastLimit > 0) log_printf('1', "Trace.log: %llu lines past its limit were not written\n", linesPastLimit);
    log_printf('1', "Log Closed.\n");
    emergency_setLogFd(-1);
    {
        osal_lock lock(mutex);
        FILE* stream = g_stream.exchange(nullptr);
        if (stream && stream != stdout) std::fclose(stream);
        else if (stream) std::fflush(stream);
    }
    g_logMutex = nullptr;
    osal_destroyMutex(mutex);
    if (g_socket != kInvalidSocket) {
        emergency_setLogDatagram(-1, nullptr, 0);
        sendDatagram("9", 1);
        close(g_socket);
        g_socket = kInvalidSocket;
    }
}

void log_printf(u8 level, const char* format, ...) {
    if (!g_stream.load() || !g_logMutex.load()) return;
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    const log_lineFilter filter = g_lineFilter.load();
    if (filter && !filter(level, text)) return;
    writeLine(level, text);
}

void log_setLineFilter(log_lineFilter filter) { g_lineFilter = filter; }

void log_rbdbError(const char* format, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log_printf('2', "%s", text);
}
