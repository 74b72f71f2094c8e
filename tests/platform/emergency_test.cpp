// The emergency report never holds its caller: with the log's descriptor a
// pipe that is full and never read (a write that blocks for good) a report
// returns within its bound and its line still reaches stderr; a later report
// skips the stuck descriptor; a stderr that is a full pipe drops the line,
// as does a FIFO whose reader left or stopped reading; a line for the log
// also goes out as the log's datagram, without waiting.
// Each case runs in a child of its own (the module's threads and
// descriptors are the process's), ended by SIGALRM should it hang.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "platform/emergency.h"
#include "support/testutil.h"

namespace {

// The bound a caller relies on is kEmergencyWaitSeconds; the close watchdog
// (5 s) is what depends on it, so the test holds a report below that.
constexpr double kBelowTheWatchdog = 4.0;

int makeFullPipe(int* readEnd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char block[4096];
    std::memset(block, 'x', sizeof(block));
    while (write(fds[1], block, sizeof(block)) > 0) {
    }
    while (write(fds[1], block, 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);  // from now on a write waits for a reader
    *readEnd = fds[0];
    return fds[1];
}

double secondsOf(void (*report)()) {
    const auto start = std::chrono::steady_clock::now();
    report();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int reportWithAStuckLog(void*) {
    alarm(30);
    int stderrPipe[2];
    if (pipe(stderrPipe) != 0) return 10;
    dup2(stderrPipe[1], 2);
    int logReader = -1;
    const int log = makeFullPipe(&logReader);
    if (log < 0) return 11;
    emergency_start();
    emergency_setLogFd(log);
    if (secondsOf([] { emergency_write(kToBoth, "first report\n"); }) >= kBelowTheWatchdog) return 12;
    if (secondsOf([] { emergency_printf(kToBoth, "second %s\n", "report"); }) >= kBelowTheWatchdog) return 13;
    fcntl(stderrPipe[0], F_SETFL, O_NONBLOCK);
    char got[256] = {};
    const ssize_t n = read(stderrPipe[0], got, sizeof(got) - 1);
    if (n <= 0) return 14;
    if (std::string(got) != "first report\nsecond report\n") return 15;
    return 0;
}

int reportOnAFullStderr(void*) {
    alarm(30);
    int reader = -1;
    const int full = makeFullPipe(&reader);
    if (full < 0) return 10;
    dup2(full, 2);
    emergency_start();
    emergency_stderrNow("a box nobody reads\n");  // would wait for ever on the pipe itself
    if (secondsOf([] { emergency_write(kToStderr, "a report\n"); }) >= kBelowTheWatchdog) return 11;
    return 0;
}

// stderr a FIFO whose reader left before the start (it cannot be opened
// again without a reader); later a reader comes and stops reading with the
// pipe full. Neither the box's text nor a report waits on it; once the
// reader drains the pipe, the next line reaches it.
int reportOnAFifoWhoseReaderLeft(void* dirArg) {
    alarm(30);
    signal(SIGPIPE, SIG_IGN);  // as the client's first step does
    const std::string fifo = static_cast<const char*>(dirArg) + std::string("/stderr.fifo");
    if (mkfifo(fifo.c_str(), 0600) != 0) return 10;
    const int firstReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(fifo.c_str(), O_WRONLY);
    if (firstReader < 0 || writer < 0) return 11;
    dup2(writer, 2);
    close(writer);
    close(firstReader);
    emergency_start();
    emergency_stderrNow("a box nobody reads\n");
    if (secondsOf([] { emergency_write(kToStderr, "a report nobody reads\n"); }) >= kBelowTheWatchdog) return 12;
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (reader < 0 || filler < 0) return 13;
    char block[4096];
    std::memset(block, 'x', sizeof(block));
    while (write(filler, block, sizeof(block)) > 0) {
    }
    while (write(filler, block, 1) > 0) {
    }
    emergency_stderrNow("a box on a full pipe\n");  // would wait for ever
    if (secondsOf([] { emergency_write(kToStderr, "a report on a full pipe\n"); }) >= kBelowTheWatchdog) return 14;
    while (read(reader, block, sizeof(block)) > 0) {
    }
    emergency_stderrNow("read at last\n");
    const ssize_t n = read(reader, block, sizeof(block) - 1);
    if (n <= 0) return 15;
    block[n] = 0;
    if (std::string(block) != "read at last\n") return 16;
    return 0;
}

TEST(Emergency, FifoWhoseReaderLeftHoldsNoLineAndTakesThemOnceReadAgain) {
    testutil::TempDir dir;
    EXPECT_EQ(testutil::runInChild(reportOnAFifoWhoseReaderLeft, const_cast<char*>(dir.path().c_str())), 0);
}

// A line for the log goes out as the log's datagram (level '2', the stamp
// written to the file, the text), also while the log's file is stuck; a
// line for stderr alone sends none, and none goes once the log took its
// socket back.
// A datagram that arrives within the time-out (they are sent before the
// report returns, so a missing one is not late), or "".
std::string receive(int fd, int milliseconds = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return "";
    char d[16384];
    const ssize_t n = recv(fd, d, sizeof(d), 0);
    return n > 0 ? std::string(d, static_cast<std::size_t>(n)) : "";
}

int datagramsOfLogLines(void*) {
    alarm(30);
    const int listener = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 10;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);  // the port it was given
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    int logReader = -1;
    const int log = makeFullPipe(&logReader);
    if (sender < 0 || log < 0) return 11;
    emergency_start();
    emergency_setLogFd(log);
    emergency_setLogDatagram(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    emergency_write(kToBoth, "a line for both\n");
    emergency_printf(kToLog, "a line for the %s\n", "log");
    emergency_write(kToStderr, "a line for stderr\n");
    const std::string first = receive(listener), second = receive(listener);
    if (first.size() < 2 || first[0] != '2' || second.size() < 2 || second[0] != '2') return 12;
    if (!std::regex_match(first.substr(1), std::regex("\\[\\d+\\.\\d{5}\\] a line for both\n"))) return 13;
    if (!std::regex_match(second.substr(1), std::regex("\\[\\d+\\.\\d{5}\\] a line for the log\n"))) return 14;
    if (!receive(listener, 200).empty()) return 15;  // stderr's line sent nothing
    emergency_setLogDatagram(-1, nullptr, 0);
    emergency_write(kToLog, "after the log closed\n");
    if (!receive(listener, 200).empty()) return 16;
    return 0;
}

TEST(Emergency, LogLinesGoOutAsTheLogsDatagramsEvenWhileItsFileIsStuck) {
    EXPECT_EQ(testutil::runInChild(datagramsOfLogLines, nullptr), 0);
}

TEST(Emergency, ReportReturnsWhileTheLogsDescriptorIsStuckAndStderrStillGetsIt) {
    EXPECT_EQ(testutil::runInChild(reportWithAStuckLog, nullptr), 0);
}

TEST(Emergency, FullStderrPipeHoldsNoReport) { EXPECT_EQ(testutil::runInChild(reportOnAFullStderr, nullptr), 0); }

}  // namespace
