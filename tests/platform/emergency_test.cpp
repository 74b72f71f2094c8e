// The emergency report never holds its caller: with the log's descriptor a
// pipe that is full and never read (a write that blocks for good) a report
// returns within its bound and its line still reaches stderr; a later report
// skips the stuck descriptor; a stderr that is a full pipe drops the line.
// Each case runs in a child of its own (the module's threads and
// descriptors are the process's), ended by SIGALRM should it hang.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

TEST(Emergency, ReportReturnsWhileTheLogsDescriptorIsStuckAndStderrStillGetsIt) {
    EXPECT_EQ(testutil::runInChild(reportWithAStuckLog, nullptr), 0);
}

TEST(Emergency, FullStderrPipeHoldsNoReport) { EXPECT_EQ(testutil::runInChild(reportOnAFullStderr, nullptr), 0); }

}  // namespace
