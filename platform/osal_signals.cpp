// The process's first steps and its ending: standard descriptors, the
// termination signals, the close pipe and the close watchdog.
//
// What it keeps true: from the first instruction of the program on, a
// termination signal only counts a close request (and wakes the watchdog
// and the close pipe); descriptors 0-2 are open, so no file, socket or X
// connection ever takes one of them; and once a close was requested the
// process ends within OSAL_CLOSE_WATCHDOG_SECONDS plus the emergency
// report's bound, on a thread that waits on the clock alone, whatever the
// signals' dispositions and masks and whatever the other threads hold.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/emergency.h"
#include "platform/osal.h"

namespace {

sem_t g_closeSignal;  // posted by every close request (sem_post is async-signal-safe)
std::atomic<bool> g_watching{false};
std::atomic<bool> g_disarmed{false};
std::atomic<const char*> g_step{"start-up"};
int g_closePipe[2] = {-1, -1};  // a byte per close request, for waits that poll

// Only counts the request: the frame loop, start-up and scripts look at the count.
void onTerminationSignal(int) {
    const int saved = errno;
    osal_requestClose();
    errno = saved;
}

void sleepUntil(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void* watch(void*) {
    while (sem_wait(&g_closeSignal) != 0) {
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += OSAL_CLOSE_WATCHDOG_SECONDS;
    sleepUntil(deadline);
    if (g_disarmed.load()) return nullptr;
    // Still here: the orderly shutdown is stuck (a driver or X call that
    // blocks, a log write on a hung disk). The report takes no lock and
    // returns within its bound, so the end does not depend on it.
    emergency_printf(kToBoth,
                     "Close watchdog: '%s' did not finish within %d seconds of the close request - process ended.\n",
                     g_step.load(), OSAL_CLOSE_WATCHDOG_SECONDS);
    _exit(OSAL_CLOSE_WATCHDOG_EXIT);
}

}  // namespace

void osal_openStandardDescriptors() {
    // As daemons and shells do: a descriptor the parent closed is taken by
    // /dev/null, else the first file we open (the X connection, the log)
    // would become stderr and get every line meant for the user.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void osal_catchTerminationSignals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART: a read that waits for the user (the terminal's
    // answer to a question box) returns, so that start-up sees the request.
    action.sa_flags = 0;
    action.sa_handler = onTerminationSignal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    // A write to a closed pipe or socket fails with EPIPE instead; one past
    // the file-size limit with EFBIG, through the write-error paths; a read
    // of the terminal from the background with EIO instead of stopping the
    // process (the question reads it only from the foreground).
    action.sa_handler = SIG_IGN;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGTTIN}) sigaction(sig, &action, nullptr);
    // A parent may have blocked them: a close must still come through.
    sigset_t termination;
    sigemptyset(&termination);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, sig);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    if (g_closePipe[0] < 0 && pipe2(g_closePipe, O_NONBLOCK | O_CLOEXEC) != 0) g_closePipe[0] = g_closePipe[1] = -1;
}

int osal_closeRequestFd() { return g_closePipe[0]; }

void osal_startCloseWatchdog() {
    if (g_watching.load()) return;
    sem_init(&g_closeSignal, 0, 0);
    g_watching = true;
    // The watchdog takes none of the signals: they reach the main thread,
    // whose blocking calls they interrupt.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watch, nullptr) == 0) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A close that came before the watchdog started counts from now.
    if (osal_closeRequests() != 0) osal_wakeCloseWatchdog();
}

void osal_disarmCloseWatchdog() { g_disarmed = true; }

void osal_setStep(const char* step) { g_step.store(step, std::memory_order_relaxed); }

void osal_wakeCloseWatchdog() {
    if (g_closePipe[1] >= 0) {
        const char byte = 1;
        // A full pipe already tells every waiter; nothing more to say.
        [[maybe_unused]] ssize_t n = write(g_closePipe[1], &byte, 1);
    }
    if (g_watching.load(std::memory_order_relaxed)) sem_post(&g_closeSignal);
}
