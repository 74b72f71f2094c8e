// The operating-system layer under the client: the window, its GL contexts and
// input over GLFW and Xlib (the X events the client takes itself: a close from
// the window manager, pointer moves to drop), the clock, threads, mutexes and
// condition variables, and the close-request count. The durable writing of
// files is osal_files.cpp; the XGetGeometry answer the GL driver sizes its
// buffers by is osal_xgeometry.cpp, with the limits this file sets.
//
// Invariants: window callbacks only record or forward what happened, and the
// close requests are counted in a lock-free atomic that a signal handler may
// raise. A close message taken from the X queue leaves the other events
// queued. The drawable's limits never fall below 1 x 1 and are cleared with
// the window.
#include "platform/osal.h"

#include "platform/emergency.h"
#include "platform/osal_internal.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct osal_thread {
    std::thread thread;
};
struct osal_mutex {
    std::recursive_mutex mutex;
};
struct osal_cond {
    std::condition_variable_any cond;
};

namespace dnk::osal_internal {
// The window whose size the GL driver is told no larger than these (see
// osal_xgeometry.cpp).
std::atomic<unsigned long> g_drawable{0};
std::atomic<unsigned> g_drawableMaxWidth{0}, g_drawableMaxHeight{0};
}  // namespace dnk::osal_internal

using namespace dnk::osal_internal;

namespace {
using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> g_clockStart{0};
bool g_glfwStarted = false;
GLFWwindow* g_window = nullptr;

int g_refreshRate = 0;
int g_noResize = 0;
int g_fsaaSamples = 0;
int g_debugContext = 0;
int g_accelerationOverride = -1;

int (*g_closeCallback)() = nullptr;
void (*g_sizeCallback)(int, int) = nullptr;
void (*g_keyCallback)(int, int) = nullptr;
void (*g_mousePosCallback)(int, int) = nullptr;
void (*g_mouseButtonCallback)(int, int) = nullptr;
void (*g_mouseWheelCallback)(int) = nullptr;
void (*g_iconifyCallback)(int) = nullptr;
double g_wheelPosition = 0.0;

std::atomic<unsigned> g_closeRequests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "raised from a signal handler");

void startClock() { g_clockStart = Clock::now().time_since_epoch().count(); }

void onClose(GLFWwindow*) {
    glfwSetWindowShouldClose(g_window, GLFW_FALSE);  // the client decides when to go
    if (g_closeCallback) g_closeCallback();
}
void onSize(GLFWwindow*, int w, int h) {
    if (g_sizeCallback) g_sizeCallback(w, h);
}
void onIconify(GLFWwindow*, int iconified) {
    if (g_iconifyCallback) g_iconifyCallback(iconified ? 1 : 0);
}
void onKey(GLFWwindow*, int key, int, int action, int) {
    if (g_keyCallback && action != GLFW_REPEAT) g_keyCallback(key, action);
}
// The library's positions (a held cursor's, the wheel's sum) are unbounded:
// keep their conversion defined.
int cursorCoordinate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(v, -2.0e9, 2.0e9));
}
void onCursor(GLFWwindow*, double x, double y) {
    if (g_mousePosCallback) g_mousePosCallback(cursorCoordinate(x), cursorCoordinate(y));
}
void onButton(GLFWwindow*, int button, int action, int) {
    if (g_mouseButtonCallback) g_mouseButtonCallback(button, action);
}
void onScroll(GLFWwindow*, double, double dy) {
    // The classic wheel reports an accumulated position.
    g_wheelPosition += dy;
    if (g_mouseWheelCallback) g_mouseWheelCallback(cursorCoordinate(g_wheelPosition));
}

bool probeAcceleration() {
    if (!g_window) return false;
    Display* display = glfwGetX11Display();
    GLXContext context = glfwGetGLXContext(g_window);
    if (!display || !context || !glXIsDirect(display, context)) return false;
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!renderer) return false;
    static const char* const software[] = {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"};
    for (const char* name : software)
        if (std::strstr(renderer, name)) return false;
    return true;
}
}  // namespace

void osal_initBase() { startClock(); }

namespace {
std::atomic<void (*)()> g_displayLostSave{nullptr};
std::atomic<int> g_displayFd{-1};  // the X connection's socket while the library runs

// Xlib's own handler calls exit() from inside the X or GL call that found the
// connection gone, on whichever thread made it: the exit handlers would then
// wait for ever on workers, on the driver's or on Xlib's own locks. This one
// reports, saves what needs no X call and ends the process without them.
// It never returns (Xlib would exit then).
int onDisplayLost(Display*) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) {
        for (;;) pause();  // another thread found it first and ends the process
    }
    g_displayFd = -1;
    emergency_write(kToBoth, "Video: the display connection was lost - the client ends.\n");
    osal_setStep("the display connection was lost: configuration save");
    osal_requestClose();  // the close watchdog bounds the save
    if (void (*save)() = g_displayLostSave.load()) save();
    _exit(1);
}

struct sigaction g_previousSegv;
struct sigaction g_previousBus;

// While the window library starts, the X connection's socket is not known
// yet: the descriptors open before the start are noted, and a socket opened
// since then that is hung up stands for it.
constexpr int kStartFds = 1024;
std::atomic<bool> g_starting{false};
unsigned char g_openBeforeStart[kStartFds / 8];

void noteOpenDescriptors() {
    for (int fd = 0; fd < kStartFds; ++fd) {
        const bool open = fcntl(fd, F_GETFD) != -1;
        unsigned char& bits = g_openBeforeStart[fd / 8];
        bits = static_cast<unsigned char>(open ? bits | (1u << (fd % 8)) : bits & ~(1u << (fd % 8)));
    }
}

bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

// Async-signal-safe: fcntl, fstat and poll only.
bool connectionLost() {
    const int fd = g_displayFd.load();
    if (fd >= 0) return hungUp(fd);
    if (!g_starting.load()) return false;
    for (int candidate = 0; candidate < kStartFds; ++candidate) {
        if (g_openBeforeStart[candidate / 8] & (1u << (candidate % 8))) continue;
        struct stat st;
        if (fstat(candidate, &st) == 0 && S_ISSOCK(st.st_mode) && hungUp(candidate)) return true;
    }
    return false;
}

// The GL driver talks to the server through xcb and does not check every
// reply: with the connection gone it may crash (during window creation) where
// Xlib would have called the handler above. A crash while the connection's
// socket is hung up is taken as the lost display; any other goes to the
// handler that was there before (the sanitiser's, or the default action),
// which takes the fault again when the instruction runs again.
void onCrash(int sig, siginfo_t*, void*) {
    if (connectionLost()) onDisplayLost(nullptr);
    sigaction(sig, sig == SIGSEGV ? &g_previousSegv : &g_previousBus, nullptr);
}

// Installed before the window library starts, so that a crash anywhere in
// its start (its first X requests, the driver's) is covered too.
void watchForDisplayCrashes() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = onCrash;
    sigaction(SIGSEGV, &action, &g_previousSegv);
    sigaction(SIGBUS, &action, &g_previousBus);
}
}  // namespace

void osal_setDisplayLostSave(void (*save)()) { g_displayLostSave = save; }

constexpr int kInitAttempts = 5;
constexpr double kInitRetrySeconds = 0.25;

int osal_init() {
    startClock();
    // Worker threads make their GL contexts current on the same X display
    // connection the main thread polls: Xlib must be told before any use.
    XInitThreads();
    XSetIOErrorHandler(onDisplayLost);
    noteOpenDescriptors();
    g_starting = true;
    watchForDisplayCrashes();
    // A display busy with many clients connecting at once may refuse one
    // for a moment: a few tries over a second before it counts as missing.
    for (int attempt = 1; !glfwInit(); ++attempt) {
        if (attempt == kInitAttempts) {
            g_starting = false;
            return 0;
        }
        osal_sleep(kInitRetrySeconds);
    }
    if (Display* display = glfwGetX11Display()) g_displayFd = ConnectionNumber(display);
    g_starting = false;
    g_glfwStarted = true;
    return 1;
}

void osal_keepLibrariesLoaded() {
    // Names are the loader's own strings; nothing is unloaded between the walk
    // and the dlopen calls, and no heap is used (the allocator may be stopped).
    constexpr int kMax = 512;
    static const char* names[kMax];
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            int& n = *static_cast<int*>(data);
            if (info->dlpi_name && info->dlpi_name[0] && n < kMax) names[n++] = info->dlpi_name;
            return 0;
        },
        &count);
    for (int i = 0; i < count; ++i) dlopen(names[i], RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void osal_terminate() {
    if (!g_glfwStarted) return;
    g_displayFd = -1;
    g_window = nullptr;
#if DNK_KEEP_LIBRARIES_LOADED
    // The leak check runs after exit, when glfwTerminate would long have
    // unloaded the GL driver: its blocks would then show no module name and
    // could not be told from ours. Kept loaded, they keep their names, so the
    // suppression list excuses exactly the driver's and X libraries' blocks.
    osal_keepLibrariesLoaded();
#endif
    glfwTerminate();
    g_glfwStarted = false;
}

double osal_getTime() {
    auto now = Clock::now().time_since_epoch().count();
    return std::chrono::duration<double>(Clock::duration(now - g_clockStart.load())).count();
}

double osal_getThreadTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void osal_sleep(double seconds) {
    if (seconds <= 0.0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int osal_getNumberOfProcessors() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

osal_thread* osal_createThread(void (*fn)(void*), void* arg) {
    auto* t = new osal_thread;
    t->thread = std::thread(fn, arg);
    return t;
}

void osal_waitThread(osal_thread* thread) {
    if (!thread) return;
    if (thread->thread.joinable()) thread->thread.join();
    delete thread;
}

osal_mutex* osal_createMutex() { return new osal_mutex; }
void osal_destroyMutex(osal_mutex* m) { delete m; }
void osal_lockMutex(osal_mutex* m) { m->mutex.lock(); }
void osal_unlockMutex(osal_mutex* m) { m->mutex.unlock(); }

osal_cond* osal_createCond() { return new osal_cond; }
void osal_destroyCond(osal_cond* c) { delete c; }

void osal_waitCond(osal_cond* c, osal_mutex* m, double timeout) {
    if (timeout >= OSAL_INFINITY) c->cond.wait(m->mutex);
    else c->cond.wait_for(m->mutex, std::chrono::duration<double>(timeout));
}
void osal_signalCond(osal_cond* c) { c->cond.notify_one(); }
void osal_broadcastCond(osal_cond* c) { c->cond.notify_all(); }

void osal_openWindowHint(int target, int hint) {
    switch (target) {
        case OSAL_REFRESH_RATE: g_refreshRate = hint; break;
        case OSAL_WINDOW_NO_RESIZE: g_noResize = hint; break;
        case OSAL_FSAA_SAMPLES: g_fsaaSamples = hint; break;
        case OSAL_OPENGL_DEBUG_CONTEXT: g_debugContext = hint; break;
        default: break;
    }
}

int osal_openWindow(int width, int height, int redbits, int greenbits, int bluebits, int alphabits, int depthbits,
                    int stencilbits, int mode) {
    if (!g_glfwStarted || g_window) return 0;
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_RED_BITS, redbits);
    glfwWindowHint(GLFW_GREEN_BITS, greenbits);
    glfwWindowHint(GLFW_BLUE_BITS, bluebits);
    glfwWindowHint(GLFW_ALPHA_BITS, alphabits);
    glfwWindowHint(GLFW_DEPTH_BITS, depthbits);
    glfwWindowHint(GLFW_STENCIL_BITS, stencilbits);
    glfwWindowHint(GLFW_RESIZABLE, g_noResize ? GLFW_FALSE : GLFW_TRUE);
    glfwWindowHint(GLFW_REFRESH_RATE, g_refreshRate > 0 ? g_refreshRate : GLFW_DONT_CARE);
    glfwWindowHint(GLFW_SAMPLES, g_fsaaSamples > 0 ? g_fsaaSamples : 0);
    glfwWindowHint(GLFW_OPENGL_DEBUG_CONTEXT, g_debugContext ? GLFW_TRUE : GLFW_FALSE);
    GLFWmonitor* monitor = mode == OSAL_FULLSCREEN ? glfwGetPrimaryMonitor() : nullptr;
    g_window = glfwCreateWindow(width, height, "", monitor, nullptr);
    if (!g_window) return 0;
    glfwMakeContextCurrent(g_window);
    glfwSetWindowCloseCallback(g_window, onClose);
    glfwSetFramebufferSizeCallback(g_window, onSize);
    glfwSetWindowIconifyCallback(g_window, onIconify);
    glfwSetKeyCallback(g_window, onKey);
    glfwSetCursorPosCallback(g_window, onCursor);
    glfwSetMouseButtonCallback(g_window, onButton);
    glfwSetScrollCallback(g_window, onScroll);
    return 1;
}

void osal_closeWindow() {
    if (!g_window) return;
    g_drawable = 0;
    glfwDestroyWindow(g_window);
    g_window = nullptr;
}

GLFWwindow* osal_window() { return g_window; }

int osal_getWindowParam(int param) {
    switch (param) {
        case OSAL_OPENED: return g_window ? 1 : 0;
        case OSAL_ACCELERATED:
            if (g_accelerationOverride >= 0) return g_accelerationOverride;
            return probeAcceleration() ? 1 : 0;
        default: return 0;
    }
}

void osal_setAccelerationOverride(int value) { g_accelerationOverride = value; }

namespace {
bool isDeleteWindow(Display* display, const XClientMessageEvent& message) {
    static const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    static const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    return message.message_type == protocols && static_cast<Atom>(message.data.l[0]) == deleteWindow;
}

// Takes the window's client messages from the queue (and what the server
// already sent); the ones that are no close request go back to the front of
// the queue, in their order, for the next delivery.
bool takeDeleteWindowMessage() {
    if (!g_window) return false;
    Display* display = glfwGetX11Display();
    const Window window = glfwGetX11Window(g_window);
    constexpr int kKept = 16;
    XEvent kept[kKept];
    int keptCount = 0;
    bool found = false;
    XEvent event;
    while (keptCount < kKept && XCheckTypedWindowEvent(display, window, ClientMessage, &event)) {
        if (isDeleteWindow(display, event.xclient))
            found = true;
        else
            kept[keptCount++] = event;
    }
    while (keptCount > 0) XPutBackEvent(display, &kept[--keptCount]);
    return found;
}
}  // namespace

void osal_requestClose() {
    g_closeRequests.fetch_add(1, std::memory_order_relaxed);
    osal_wakeCloseWatchdog();
}

unsigned osal_closeRequests(bool pollWindow) {
    if (pollWindow && takeDeleteWindowMessage()) osal_requestClose();
    return g_closeRequests.load(std::memory_order_relaxed);
}

void osal_swapBuffers() {
    if (g_window) glfwSwapBuffers(g_window);
    if (g_glfwStarted) glfwPollEvents();
}

void osal_swapInterval(int interval) {
    if (g_window) glfwSwapInterval(interval);
}

void osal_setWindowTitle(const char* title) {
    if (g_window) glfwSetWindowTitle(g_window, title);
}

int osal_extensionSupported(const char* name) {
    if (!g_window) return 0;
    return glfwExtensionSupported(name) ? 1 : 0;
}

void osal_getWindowSize(int* width, int* height) {
    *width = *height = 0;
    if (g_window) glfwGetFramebufferSize(g_window, width, height);
}

void osal_setWindowSize(int width, int height) {
    if (g_window) glfwSetWindowSize(g_window, width, height);
}

void osal_setWindowMaxSize(int width, int height) {
    if (!g_window) return;
    glfwSetWindowSizeLimits(g_window, 1, 1, width, height);
    g_drawableMaxWidth = static_cast<unsigned>(std::max(width, 1));
    g_drawableMaxHeight = static_cast<unsigned>(std::max(height, 1));
    g_drawable = glfwGetX11Window(g_window);
}

void osal_getScreenSize(int* width, int* height) {
    *width = *height = 0;
    if (!g_glfwStarted) return;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return;
    *width = mode->width;
    *height = mode->height;
}

void osal_setWindowCloseCallback(int (*callback)()) { g_closeCallback = callback; }

void osal_setWindowSizeCallback(void (*callback)(int, int)) {
    g_sizeCallback = callback;
    if (callback && g_window) {
        int w, h;
        osal_getWindowSize(&w, &h);
        callback(w, h);
    }
}

void osal_setKeyCallback(void (*callback)(int, int)) { g_keyCallback = callback; }
void osal_setMousePosCallback(void (*callback)(int, int)) { g_mousePosCallback = callback; }
void osal_setMouseButtonCallback(void (*callback)(int, int)) { g_mouseButtonCallback = callback; }
void osal_setMouseWheelCallback(void (*callback)(int)) { g_mouseWheelCallback = callback; }
void osal_setWindowIconifyCallback(void (*callback)(int)) { g_iconifyCallback = callback; }

void osal_setWindowPos(int x, int y) {
    if (g_window && !glfwGetWindowMonitor(g_window)) glfwSetWindowPos(g_window, x, y);
}

void osal_getWindowPos(int* x, int* y) {
    // The same conditions under which a window may be moved.
    if (!g_glfwStarted || !g_window) return;
    if (glfwGetWindowMonitor(g_window) || glfwGetWindowAttrib(g_window, GLFW_ICONIFIED)) return;
    int clientX = 0, clientY = 0, frameLeft = 0, frameTop = 0;
    glfwGetWindowPos(g_window, &clientX, &clientY);
    glfwGetWindowFrameSize(g_window, &frameLeft, &frameTop, nullptr, nullptr);
    *x = clientX - frameLeft;
    *y = clientY - frameTop;
}

void osal_getMousePos(int* x, int* y) {
    *x = *y = 0;
    if (!g_window) return;
    double cx = 0, cy = 0;
    glfwGetCursorPos(g_window, &cx, &cy);
    *x = static_cast<int>(cx);
    *y = static_cast<int>(cy);
}

void osal_setCursorPosScreen(int x, int y) {
    if (!g_glfwStarted) return;
    Display* display = glfwGetX11Display();
    if (!display) return;
    // Relative to the root window, so it needs no window of ours; the server
    // allows it during a pointer grab.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
    XFlush(display);
}

namespace {
// The events that carry a pointer position to the window library: motion,
// and the pointer entering the window.
Bool isPointerMove(Display*, XEvent* event, XPointer window) {
    return (event->type == MotionNotify || event->type == EnterNotify) &&
           event->xany.window == *reinterpret_cast<Window*>(window);
}
}  // namespace

void osal_discardPointerMotion() {
    if (!g_window) return;
    Display* display = glfwGetX11Display();
    if (!display) return;
    Window window = glfwGetX11Window(g_window);
    XSync(display, False);
    // Bounded by what the server had sent: moves made after the sync stay.
    XEvent event;
    for (int queued = XQLength(display); queued > 0; --queued)
        if (!XCheckIfEvent(display, &event, isPointerMove, reinterpret_cast<XPointer>(&window))) break;
}

void osal_enable(int token) {
    if (token == OSAL_MOUSE_CURSOR && g_window) glfwSetInputMode(g_window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
}

void osal_disable(int token) {
    if (token == OSAL_MOUSE_CURSOR && g_window) glfwSetInputMode(g_window, GLFW_CURSOR, GLFW_CURSOR_DISABLED);
}

namespace {
constexpr int kOverriddenButtons = 8;
int g_buttonOverride[kOverriddenButtons] = {-1, -1, -1, -1, -1, -1, -1, -1};
}  // namespace

int osal_getMouseButton(int button) {
    if (button < 0 || button > GLFW_MOUSE_BUTTON_LAST) return 0;
    if (button < kOverriddenButtons && g_buttonOverride[button] >= 0) return g_buttonOverride[button];
    if (!g_window) return 0;
    return glfwGetMouseButton(g_window, button) == GLFW_PRESS ? 1 : 0;
}

void osal_setMouseButtonOverride(int button, int state) {
    if (button >= 0 && button < kOverriddenButtons) g_buttonOverride[button] = state < 0 ? -1 : (state ? 1 : 0);
}

GLFWwindow* osal_createSharedContext() {
    if (!g_glfwStarted || !g_window) return nullptr;
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_OPENGL_DEBUG_CONTEXT, g_debugContext ? GLFW_TRUE : GLFW_FALSE);
    return glfwCreateWindow(1, 1, "", nullptr, g_window);
}

void osal_destroyContext(GLFWwindow* context) {
    if (context && g_glfwStarted) glfwDestroyWindow(context);
}

int osal_makeContextCurrent(GLFWwindow* context) {
    glfwMakeContextCurrent(context);
    return glfwGetCurrentContext() == context ? 1 : 0;
}
