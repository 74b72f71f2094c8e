// Termination signals and the close watchdog.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/osal.h"

namespace {

sem_t g_closeSignal;  // posted by every close request (sem_post is async-signal-safe)
std::atomic<bool> g_watching{false};
std::atomic<bool> g_disarmed{false};
std::atomic<const char*> g_step{"start-up"};
std::atomic<void (*)(const char*)> g_report{nullptr};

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
    // blocks). Should the report itself block, the alarm's default action
    // ends the process.
    alarm(2);
    if (auto report = g_report.load()) report(g_step.load());
    _exit(OSAL_CLOSE_WATCHDOG_EXIT);
}

}  // namespace

void osal_catchTerminationSignals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART: a read that waits for the user (the terminal's
    // answer to a question box) returns, so that start-up sees the request.
    action.sa_flags = 0;
    action.sa_handler = onTerminationSignal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    action.sa_handler = SIG_IGN;  // a write to a closed pipe or socket fails with EPIPE instead
    sigaction(SIGPIPE, &action, nullptr);
    // A parent may have blocked them: a close must still come through.
    sigset_t termination;
    sigemptyset(&termination);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, sig);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
}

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

void osal_setCloseWatchdogReport(void (*report)(const char* step)) { g_report = report; }

void osal_disarmCloseWatchdog() { g_disarmed = true; }

void osal_setStep(const char* step) { g_step.store(step, std::memory_order_relaxed); }

void osal_wakeCloseWatchdog() {
    if (g_watching.load(std::memory_order_relaxed)) sem_post(&g_closeSignal);
}
