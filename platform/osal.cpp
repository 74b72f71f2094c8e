// The operating-system layer under the client: the window, its GL contexts and
// input over GLFW and Xlib, the clock, threads and mutexes, the close-request
// count, the safe writing of stored files, and the XGetGeometry answer the GL
// driver sizes its buffers by.
//
// Invariants: window callbacks only record or forward what happened, and the
// close requests are counted in a lock-free atomic that a signal handler may
// raise. A stored file is replaced whole (a new file of this process's own,
// "<name>.new.<pid>.<n>", synced and renamed) keeping its owner, group, mode and
// links, or written in place only where nothing else keeps those, and a new file
// is written whole or not at all; leftovers of killed saves are removed once
// their process is gone. The calls whose failures a test has to reach (open,
// write, sync, rename, link) go through the table a test may swap.
#include "platform/osal.h"

#include "platform/emergency.h"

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

// The window whose size the GL driver is told no larger than these (see XGetGeometry below).
std::atomic<unsigned long> g_drawable{0};
std::atomic<unsigned> g_drawableMaxWidth{0}, g_drawableMaxHeight{0};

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

// The GL driver talks to the server through xcb and does not check every
// reply: with the connection gone it may crash (during window creation) where
// Xlib would have called the handler above. A crash while the connection's
// socket is hung up is taken as the lost display; any other goes to the
// handler that was there before (the sanitiser's, or the default action),
// which takes the fault again when the instruction runs again.
void onCrash(int sig, siginfo_t*, void*) {
    const int fd = g_displayFd.load();
    pollfd p{fd, POLLRDHUP, 0};
    if (fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) onDisplayLost(nullptr);
    sigaction(sig, sig == SIGSEGV ? &g_previousSegv : &g_previousBus, nullptr);
}

void watchForDisplayCrashes() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = onCrash;
    sigaction(SIGSEGV, &action, &g_previousSegv);
    sigaction(SIGBUS, &action, &g_previousBus);
}
}  // namespace

void osal_setDisplayLostSave(void (*save)()) { g_displayLostSave = save; }

int osal_init() {
    startClock();
    // Worker threads make their GL contexts current on the same X display
    // connection the main thread polls: Xlib must be told before any use.
    XInitThreads();
    XSetIOErrorHandler(onDisplayLost);
    if (!glfwInit()) return 0;
    if (Display* display = glfwGetX11Display()) {
        g_displayFd = ConnectionNumber(display);
        watchForDisplayCrashes();
    }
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

namespace {

// The file is truncated only once it is known to be a regular one (and,
// with singleName, one that has no other name to reach it by).
int openRegularAt(int dirFd, const char* path, int flags, bool singleName) {
    int fd = openat(dirFd, path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (singleName && st.st_nlink > 1) {
        close(fd);
        errno = EMLINK;
        return -1;
    }
    if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int osal_openRegular(const char* path, int flags) { return openRegularAt(AT_FDCWD, path, flags, false); }

int osal_openRegularBelow(int dirFd, const char* name, int flags) {
    return openRegularAt(dirFd, name, flags | O_NOFOLLOW, true);
}

namespace {
const char* refusedKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISBLK(mode)) return "a block device";
    return nullptr;
}
}  // namespace

int osal_openOutput(const char* path, int flags, const char** refused) {
    *refused = nullptr;
    int fd = open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0) {
        // A FIFO without a reader or a socket (ENXIO), a folder (EISDIR).
        const int error = errno;
        *refused = stat(path, &st) == 0 ? refusedKind(st.st_mode) : nullptr;
        errno = *refused ? EINVAL : error;
        return -1;
    }
    auto failWith = [fd](int error) {
        close(fd);
        errno = error;
        return -1;
    };
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fstat(fd, &st) != 0) return failWith(errno);
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {  // a FIFO that has a reader opens
        *refused = refusedKind(st.st_mode);
        if (!*refused) *refused = "not a file";
        return failWith(EINVAL);
    }
    if (fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return failWith(errno);
    if (S_ISREG(st.st_mode) && (flags & O_TRUNC) && ftruncate(fd, 0) != 0) return failWith(errno);
    return fd;
}

int osal_openDirBelow(int dirFd, const char* name, bool create) {
    if (create && mkdirat(dirFd, name, 0755) != 0 && errno != EEXIST) return -1;
    int fd = openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return -1;
    }
    return fd;
}

namespace {

int systemOpenAt(int dirFd, const char* name, int flags, int mode) { return openat(dirFd, name, flags, mode); }
long systemWrite(int fd, const void* data, std::size_t size, long long offset) {
    return offset >= 0 ? pwrite(fd, data, size, static_cast<off_t>(offset)) : write(fd, data, size);
}
int systemSync(int fd) { return fsync(fd); }
int systemRenameAt(int fromDir, const char* from, int toDir, const char* to) {
    return renameat(fromDir, from, toDir, to);
}
int systemLinkAt(int fromDir, const char* from, int toDir, const char* to) {
    return linkat(fromDir, from, toDir, to, 0);
}

const osal_fileCalls kSystemFileCalls = {systemOpenAt, systemWrite, systemSync, systemRenameAt, systemLinkAt};
std::atomic<const osal_fileCalls*> g_fileCalls{&kSystemFileCalls};

const osal_fileCalls& fileCalls() { return *g_fileCalls.load(std::memory_order_acquire); }
// A test's table made before the link call existed leaves it out.
int callLinkAt(int fromDir, const char* from, int toDir, const char* to) {
    auto link = fileCalls().linkAt ? fileCalls().linkAt : systemLinkAt;
    return link(fromDir, from, toDir, to);
}

// Keeps the first failure's errno across the clean-up calls after it.
struct SavedErrno {
    int error = errno;
    ~SavedErrno() { errno = error; }
};

// What a new file holds: bytes in memory, or the whole of an open file.
struct Content {
    const void* data = nullptr;
    std::size_t size = 0;
    int fromFd = -1;
};

bool writeContent(int fd, const Content& content) {
    if (content.fromFd < 0) return osal_writeAll(fd, content.data, content.size);
    static constexpr std::size_t kChunk = 1 << 20;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (off_t at = 0;;) {
        ssize_t got = pread(content.fromFd, chunk.get(), kChunk, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!osal_writeAll(fd, chunk.get(), static_cast<std::size_t>(got))) return false;
        at += got;
    }
}

// Who a new file belongs to and which permissions it has: the file it
// stands for's, or (mode < 0) this process's with 0644 less the umask.
struct Owner {
    int mode = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Writes name inside dirFd, never over a file that exists nor through a
// link, synced; made only readable to this process until it has the
// owner's permissions. Nothing is left behind on failure.
bool writeNew(int dirFd, const char* name, const Content& content, const Owner& owner, const char** step) {
    *step = "open";
    int fd = fileCalls().openAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                owner.mode < 0 ? 0644 : 0600);
    if (fd < 0) return false;
    bool ok = true;
    // The owner first: a change of owner clears the set-id bits that the mode then puts back.
    if (owner.uid != static_cast<uid_t>(-1)) {
        *step = "owner";
        ok = fchown(fd, owner.uid, owner.gid) == 0;
    }
    if (ok && owner.mode >= 0) {
        *step = "mode";
        ok = fchmod(fd, static_cast<mode_t>(owner.mode)) == 0;
    }
    if (ok) {
        *step = "write";
        ok = writeContent(fd, content);
    }
    if (ok) {
        *step = "sync";
        ok = fileCalls().sync(fd) == 0;
    }
    if (!ok) {
        SavedErrno saved;
        close(fd);
        unlinkat(dirFd, name, 0);
        return false;
    }
    *step = "close";
    if (close(fd) != 0) {
        SavedErrno saved;
        unlinkat(dirFd, name, 0);
        return false;
    }
    return true;
}

// "<base>.new.<pid>.<n>": a name of this process's own, so two processes
// saving at once never write into one file.
std::string tempName(const char* base) {
    static std::atomic<unsigned> s_serial{0};
    return std::string(base) + ".new." + std::to_string(getpid()) + "." + std::to_string(s_serial++);
}

// The process that wrote "<base>.new.<pid>.<n>", when the name is one of ours.
pid_t tempOwner(const char* name, const std::string& prefix) {
    if (std::strncmp(name, prefix.data(), prefix.size()) != 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(name + prefix.size(), &end, 10);
    if (end == name + prefix.size() || *end != '.' || pid <= 0) return 0;
    for (const char* c = end + 1; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    return end[1] ? static_cast<pid_t>(pid) : 0;
}

// A save that was killed leaves its new file behind; the next one removes
// those whose process is gone (a live one may be saving right now).
void removeStaleTemps(int dirFd, const char* base) {
    int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) close(fd);
        return;
    }
    const std::string prefix = std::string(base) + ".new.";
    while (dirent* e = readdir(dir)) {
        pid_t owner = tempOwner(e->d_name, prefix);
        if (owner != 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH)
            unlinkat(dirFd, e->d_name, 0);
    }
    closedir(dir);
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char* baseOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Writes a new name whole or not at all: a temporary file of this process
// beside it, synced, then given the name (never replacing one that exists).
bool writeNewWhole(int dirFd, const char* name, const Content& content, const char** step) {
    const std::string path(name);
    *step = "open";
    osal_fd dir(openat(dirFd, folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return false;
    const char* base = baseOf(path);
    removeStaleTemps(dir.fd, base);
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = tempName(base);
        if (writeNew(dir.fd, temp.c_str(), content, Owner(), step)) break;
        if (errno != EEXIST || attempt == 100) return false;
    }
    *step = "link";
    const bool linked = callLinkAt(dir.fd, temp.c_str(), dir.fd, base) == 0;
    SavedErrno saved;
    unlinkat(dir.fd, temp.c_str(), 0);
    return linked;
}

// path with its symbolic links followed to the file they lead to, which may
// not exist (a link whose target is missing: the target is written). false
// with errno set when the chain does not end.
bool followLinks(const std::string& path, std::string* target) {
    *target = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(target->c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
        if (!S_ISLNK(st.st_mode)) return true;
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = readlink(target->c_str(), to.data(), to.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) >= to.size()) {  // grew since: read it again
            --hop;
            continue;
        }
        to.resize(static_cast<std::size_t>(n));
        *target = to[0] == '/' ? to : folderOf(*target) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

// Whether this process may write the file: its permissions say so, and,
// for a process that may write any file, someone may. A file nobody may
// write was made read-only by its owner.
bool mayWrite(int dirFd, const char* base, const struct stat& st) {
    if (faccessat(dirFd, base, W_OK, AT_EACCESS) != 0) return false;
    if (geteuid() == 0 && (st.st_mode & 0222) == 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Writes the file over its own bytes, as a plain open for writing does: the
// only way to keep a file's other names, or when its folder takes no new
// file. Not atomic: a stop in the middle leaves it cut.
bool writeInPlace(int dirFd, const char* base, const Content& content, osal_replaceResult* result) {
    result->inPlace = true;
    auto fail = [&](const char* step) {
        result->step = step;
        result->error = errno;
        return false;
    };
    osal_fd fd(fileCalls().openAt(dirFd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (fd.fd < 0) return fail("open");
    struct stat st;
    if (fstat(fd.fd, &st) != 0) return fail("open");
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return fail("open");
    }
    if (ftruncate(fd.fd, 0) != 0) return fail("truncate");
    result->cut = true;
    if (!writeContent(fd.fd, content)) return fail("write");
    if (fileCalls().sync(fd.fd) != 0) return fail("sync");
    int closing = fd.fd;
    fd.fd = -1;
    if (close(closing) != 0) return fail("close");
    result->cut = false;
    result->replaced = true;
    return true;
}

}  // namespace

const osal_fileCalls& osal_systemFileCalls() { return kSystemFileCalls; }

void osal_setFileCalls(const osal_fileCalls* calls) {
    g_fileCalls.store(calls ? calls : &kSystemFileCalls, std::memory_order_release);
}

bool osal_writeAll(int fd, const void* data, std::size_t size, long long offset) {
    const char* from = static_cast<const char*>(data);
    while (size > 0) {
        long n = fileCalls().write(fd, from, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        from += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
    return true;
}

int osal_syncFile(int fd) { return fileCalls().sync(fd); }

void osal_removeStaleTemps(int dirFd, const char* base) { removeStaleTemps(dirFd, base); }

bool osal_tempName(const char* base, char* out, std::size_t size) {
    const std::string name = tempName(base);
    if (name.size() >= size) return false;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

bool osal_writeNewFile(int dirFd, const char* name, const void* data, std::size_t size, const char** step) {
    Content content;
    content.data = data;
    content.size = size;
    return writeNewWhole(dirFd, name, content, step);
}

bool osal_copyToNewFile(int dirFd, const char* name, int fromFd, const char** step) {
    Content content;
    content.fromFd = fromFd;
    return writeNewWhole(dirFd, name, content, step);
}

bool osal_replaceFile(const char* path, const void* data, std::size_t size, osal_replaceResult* result) {
    *result = osal_replaceResult();
    Content content;
    content.data = data;
    content.size = size;
    auto fail = [&](const char* step, const std::string& file) {
        result->step = step;
        result->error = errno;
        result->file = file;
        return false;
    };
    if (!*path || path[std::strlen(path) - 1] == '/') {
        errno = EISDIR;
        return fail("open", path);
    }
    if (!followLinks(path, &result->target)) return fail("open", path);
    const std::string& target = result->target;
    const std::string folder = folderOf(target);
    const char* base = baseOf(target);
    osal_fd dir(fileCalls().openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.fd < 0) return fail("open", folder);

    struct stat old;
    const bool exists = fstatat(dir.fd, base, &old, AT_SYMLINK_NOFOLLOW) == 0;
    Owner owner;
    const char* inPlace = nullptr;  // why the file is written over its own bytes
    if (exists) {
        if (!S_ISREG(old.st_mode)) {
            errno = EINVAL;
            return fail("open", target);
        }
        if (!mayWrite(dir.fd, base, old)) {
            result->readOnly = true;
            return fail("open", target);
        }
        // The new file has the old one's permissions, owner and group.
        owner.mode = static_cast<int>(old.st_mode & 07777);
        owner.uid = old.st_uid;
        owner.gid = old.st_gid;
        if (old.st_nlink > 1)
            inPlace = "it has other hard links";
        else if (geteuid() != 0 && old.st_uid != geteuid())
            inPlace = "a new file would not be its owner's";
    }

    std::string temp;
    const char* step = "open";
    for (int attempt = 0; !inPlace; ++attempt) {
        temp = tempName(base);
        if (writeNew(dir.fd, temp.c_str(), content, owner, &step)) break;
        const bool noNewFile = std::strcmp(step, "open") == 0 && (errno == EACCES || errno == EPERM);
        if (exists && noNewFile)
            inPlace = "its folder takes no new file";
        else if (exists && std::strcmp(step, "owner") == 0 && errno == EPERM)
            inPlace = "a new file could not have its owner and group";
        else if (errno != EEXIST || attempt == 100)
            return fail(step, folder == "." ? temp : folder + "/" + temp);
    }
    if (inPlace) {
        result->inPlaceReason = inPlace;
        result->file = target;
        return writeInPlace(dir.fd, base, content, result);
    }
    if (fileCalls().renameAt(dir.fd, temp.c_str(), dir.fd, base) != 0) {
        fail("rename", folder == "." ? temp : folder + "/" + temp);
        unlinkat(dir.fd, temp.c_str(), 0);
        return false;
    }
    result->replaced = true;
    removeStaleTemps(dir.fd, base);
    if (fileCalls().sync(dir.fd) != 0) return fail("folder sync", folder);
    return true;
}

osal_fd::~osal_fd() {
    if (fd >= 0) close(fd);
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

// The software GL driver learns the window's size by asking the X server
// (XGetGeometry, on any GL call after a swap) and sizes its buffers by the
// answer. Without a window manager nothing holds a resize from another
// client to the window's limits: at 32767 x 32767 the driver's buffers
// overflow and its image ends the process in the X library. The resize
// callback takes such a size back, but the driver may ask before the
// callback runs; so the answer about the client's window never exceeds the
// largest size it draws (the driver then draws a part of a window that is
// about to shrink).
extern "C" Status XGetGeometry(Display* display, Drawable drawable, Window* root, int* x, int* y, unsigned* width,
                               unsigned* height, unsigned* border, unsigned* depth) {
    using Real = Status (*)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XGetGeometry"));
    if (!real) return 0;
    const Status status = real(display, drawable, root, x, y, width, height, border, depth);
    if (status && drawable != 0 && drawable == g_drawable.load()) {
        *width = std::min(*width, g_drawableMaxWidth.load());
        *height = std::min(*height, g_drawableMaxHeight.load());
    }
    return status;
}
