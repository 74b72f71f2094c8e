#pragma once
// One client process driven step by step: started on a given X display,
// waited on for a log line, asked to close, timed until it ends.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "client_process.h"

namespace clienttest {

using Clock = std::chrono::steady_clock;

// The client's top-level window on display, found by its title.
inline Window findClientWindow(Display* display) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::strncmp(name, "Durnak", 6) == 0) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// The close watchdog's time: a close that ends orderly ends before it (the
// watchdog's own end has exit code 1). The only wall-time bound a close test
// asserts; how fast a close is on an idle machine is bench/bench_close's.
constexpr double kWatchdogSeconds = 5.0;

// One client process driven step by step: started, waited on for a log
// line, asked to close, timed until it ends. What a test waited for, the
// log and the output are in describe(), for the message of a failure.
class RunningClient {
public:
    // Standard output and error go to dir/client.out, or to outputFd when
    // given; beforeExec runs in the child just before the client starts
    // (limits, signal masks, descriptors of a case).
    RunningClient(const std::string& dir, const std::string& displayEnv, int outputFd = -1,
                  const std::function<void()>& beforeExec = {})
        : dir_(dir) {
        display_ = displayEnv.substr(displayEnv.find('=') + 1);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display_.c_str(), 1);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            int out = outputFd >= 0 ? outputFd : open((dir + "/client.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            if (chdir(dir.c_str()) != 0) _exit(126);
            if (beforeExec) beforeExec();
            execl(testutil::exePath().c_str(), testutil::exePath().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        started_ = Clock::now();
    }
    ~RunningClient() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RunningClient(const RunningClient&) = delete;
    RunningClient& operator=(const RunningClient&) = delete;

    pid_t pid() const { return pid_; }
    // True once the process has ended (reaps it).
    bool ended() { return reap(false); }

    bool waitForLog(const std::string& text, double seconds) {
        waitedFor_ = "the log line \"" + text + "\" (up to " + std::to_string(seconds) + " s)";
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (contains(testutil::readFile(dir_ + "/Trace.log"), text)) return true;
            if (reap(false)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Until the client's window exists on its display.
    bool waitForWindow(double seconds) {
        waitedFor_ = "the client's window (up to " + std::to_string(seconds) + " s)";
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end && !reap(false)) {
            if (Display* display = XOpenDisplay(display_.c_str())) {
                const Window window = findClientWindow(display);
                XCloseDisplay(display);
                if (window) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // For a failure's message: what the test waited for, how the process
    // stands, its log and its output.
    std::string describe() {
        const double age = std::chrono::duration<double>(Clock::now() - started_).count();
        std::string text = "\n--- waited for: " + (waitedFor_.empty() ? std::string("nothing yet") : waitedFor_) +
                           "\n--- client: " + std::to_string(age) + " s since its start, ";
        if (!reap(false)) text += "still running";
        else if (signal_) text += "ended by signal " + std::to_string(signal_);
        else text += "exit code " + std::to_string(status_);
        return text + "\n--- Trace.log:\n" + testutil::readFile(dir_ + "/Trace.log") + "\n--- output:\n" + output();
    }
    void signal(int sig) {
        closedAt_ = Clock::now();
        kill(pid_, sig);
    }
    // What the window manager sends when the close button is pressed.
    bool closeWindow() {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return false;
        const Window window = findClientWindow(display);
        if (window) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            closedAt_ = Clock::now();
            XSendEvent(display, window, False, NoEventMask, &event);
            XFlush(display);
        }
        XCloseDisplay(display);
        return window != 0;
    }
    // The pixels of the middle of the window (100 x 100), handed to look;
    // false without a window.
    bool lookAtTheMiddle(const std::function<void(XImage*, int size)>& look) {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return false;
        bool seen = false;
        if (const Window window = findClientWindow(display)) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, window, &attributes);
            const int size = 100, x0 = attributes.width / 2 - size / 2, y0 = attributes.height / 2 - size / 2;
            if (XImage* image = XGetImage(display, window, x0, y0, size, size, AllPlanes, ZPixmap)) {
                look(image, size);
                seen = true;
                XDestroyImage(image);
            }
        }
        XCloseDisplay(display);
        return seen;
    }
    // The share of pixels in the middle of the window that are not black
    // (the clear colour); -1 without a window.
    double litShareInTheMiddle() {
        double share = -1;
        lookAtTheMiddle([&](XImage* image, int size) {
            int lit = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) lit += (XGetPixel(image, x, y) & 0xFFFFFF) > 0x101010 ? 1 : 0;
            share = lit / double(size * size);
        });
        return share;
    }
    // The middle of the window as bytes, to tell one frame from another;
    // empty without a window.
    std::string middlePixels() {
        std::string pixels;
        lookAtTheMiddle([&](XImage* image, int size) {
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
                    pixels.append(reinterpret_cast<const char*>(&p), 3);
                }
        });
        return pixels;
    }
    // The process's peak resident memory so far (VmHWM), in KiB; 0 once it ended.
    long peakMemoryKiB() const {
        const std::string status = testutil::readFile("/proc/" + std::to_string(pid_) + "/status");
        const size_t at = status.find("VmHWM:");
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
    }
    // Waits until at least the given share of the middle is lit (frames
    // come at the machine's pace); returns the last share seen.
    double waitForLitShare(double atLeast, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        double share = litShareInTheMiddle();
        while (share < atLeast && Clock::now() < end && !reap(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            share = litShareInTheMiddle();
        }
        return share;
    }
    // Seconds from the close to the end of the process; it is killed after
    // the given time. Exit code -1 when it did not end by itself.
    double waitForExit(double seconds, int* exitCode) {
        waitedFor_ = "the end of the process (up to " + std::to_string(seconds) + " s)";
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!reap(false) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ended_) {
            kill(pid_, SIGKILL);
            reap(true);
            status_ = -1;
        }
        *exitCode = status_;
        return std::chrono::duration<double>(endedAt_ - closedAt_).count();
    }
    // Stops the X server (serverPid) for some frames' time, so that the main
    // thread waits on it, then asks to close and waits for the end as
    // waitForExit does; the server runs again afterwards. Exit code -1 also
    // when the server could not be stopped.
    double closeWithServerStopped(int serverPid, int* exitCode) {
        *exitCode = -1;
        if (kill(serverPid, SIGSTOP) != 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        signal(SIGTERM);
        const double seconds = waitForExit(60, exitCode);
        kill(serverPid, SIGCONT);
        return seconds;
    }
    std::string output() const { return testutil::readFile(dir_ + "/client.out"); }
    // After a close request: the process ends by itself with code 0, before
    // the close watchdog would end it (it is killed after 60 s). How long
    // it took is printed, not held to the 2 s a close takes on a machine
    // that is not starved: a test cannot tell that from load.
    void expectOrderlyEnd() {
        int exitCode = -1;
        const double seconds = waitForExit(60, &exitCode);
        EXPECT_EQ(exitCode, 0) << describe();
        EXPECT_LT(seconds, kWatchdogSeconds) << describe();
        std::printf("close took %.3f s\n", seconds);
    }
    // Seconds from the close to the end (once the process ended).
    double closeSeconds() const { return std::chrono::duration<double>(endedAt_ - closedAt_).count(); }
    int endSignal() const { return signal_; }

private:
    bool reap(bool block) {
        if (ended_) return true;
        int status = 0;
        if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
        endedAt_ = Clock::now();
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return true;
    }

    std::string dir_;
    std::string display_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    int signal_ = 0;
    std::string waitedFor_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point closedAt_ = Clock::now();
    Clock::time_point endedAt_ = Clock::now();
};

}  // namespace clienttest
