#pragma once
// The client as a child process on a private X server, and that server seen
// from outside: its windows, their pixels, the pointer.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace clienttest {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
inline void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline int ignoreXError(Display*, XErrorEvent*) { return 0; }  // a window that went away is no failure here

// The client in dir, its output in dir/client.out.
inline pid_t startClient(const std::string& dir, const std::string& displayEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    env.push_back(displayEnv);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = testutil::exePath(), out = dir + "/client.out";
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || log < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(log, 1);
        dup2(log, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    return pid;
}

inline bool waitForExit(pid_t pid, double seconds, int* status) {
    const auto start = Clock::now();
    while (waitpid(pid, status, WNOHANG) != pid) {
        if (since(start) > seconds) return false;
        pause(2);
    }
    return true;
}

// run(case) for every case, parallel of them at a time (each on an X server
// of its own); the outcomes in the order of the cases.
template <class Outcome, class Case, class Run>
std::vector<Outcome> runSideBySide(const std::vector<Case>& cases, int parallel, Run run) {
    std::vector<Outcome> outcomes(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < parallel; ++i)
        workers.emplace_back([&] {
            for (size_t k; (k = next++) < cases.size();) outcomes[k] = run(cases[k]);
        });
    for (std::thread& t : workers) t.join();
    return outcomes;
}

inline bool allBlack(const std::vector<unsigned long>& p) {
    return std::all_of(p.begin(), p.end(), [](unsigned long v) { return v == 0; });
}

// The pointer and the client's window on one X server (1024 x 768), seen from outside.
class Screen {
public:
    static constexpr int kWidth = 1024, kHeight = 768;

    explicit Screen(const std::string& name) : x_(XOpenDisplay(name.c_str())) {}
    ~Screen() {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }

    // The client's viewable window of the given size (any size: 0, 0), or 0.
    Window findWindow(int w, int h) {
        Window root, parent, *children = nullptr, found = 0;
        unsigned count = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
                ((a.width == w && a.height == h) || (w == 0 && h == 0)))
                found = children[i];
        }
        if (children) XFree(children);
        return found;
    }
    // The window's size, 0 x 0 when it is gone.
    std::pair<int, int> size(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, w, &a)) return {0, 0};
        return {a.width, a.height};
    }
    void moveWindow(Window w, int left, int top) {
        XMoveWindow(x_, w, left, top);
        XSync(x_, False);
    }
    void resizeWindow(Window w, unsigned width, unsigned height) {
        XResizeWindow(x_, w, width, height);
        XSync(x_, False);
    }
    void pointerTo(int x, int y) {
        XTestFakeMotionEvent(x_, -1, std::clamp(x, 0, kWidth - 1), std::clamp(y, 0, kHeight - 1), CurrentTime);
        XSync(x_, False);
    }
    void pointerBy(int dx, int dy) {
        XTestFakeRelativeMotionEvent(x_, dx, dy, CurrentTime);
        XSync(x_, False);
    }
    // The window's pixels (RGB), empty when it cannot be read.
    std::vector<unsigned long> pixels(Window w, int width, int height) {
        std::vector<unsigned long> out;
        XImage* image = XGetImage(x_, w, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!image) return out;
        out.reserve(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
        XDestroyImage(image);
        return out;
    }

private:
    Display* x_;
};

}  // namespace clienttest
