#pragma once
// The OS abstraction layer: the window library's classic interface (window
// with hints and parameters, swap, timer, sleep, threads, recursive mutexes,
// conditions, processor count) over GLFW 3 and the C++ standard library.
// Time, sleep, threads, mutexes and conditions work without a display.

#include <cstddef>
#include <string>

struct GLFWwindow;

struct osal_thread;
struct osal_mutex;
struct osal_cond;

enum : int {
    OSAL_WINDOW = 0x00010001,
    OSAL_FULLSCREEN = 0x00010002,
};

// Open-window hints.
enum : int {
    OSAL_REFRESH_RATE = 0x0002000B,
    OSAL_WINDOW_NO_RESIZE = 0x00020012,
    OSAL_FSAA_SAMPLES = 0x00020013,
    OSAL_OPENGL_DEBUG_CONTEXT = 0x00020016,
};

// Window parameters.
enum : int {
    OSAL_OPENED = 0x00020001,
    OSAL_ACCELERATED = 0x00020004,
};

constexpr double OSAL_INFINITY = 100000.0;

// Starts the clock only: enough for the threads, mutexes and timer.
void osal_initBase();
// When the display connection is lost (an X I/O error, in any thread's X or
// GL call), the process reports "Video: the display connection was lost -
// the client ends." through the emergency report, calls save (which must make
// no X call; the close watchdog bounds it) and ends with code 1 without the
// exit handlers.
void osal_setDisplayLostSave(void (*save)());
// Starts the clock and the window system; returns 1 on success.
int osal_init();
void osal_terminate();
// Pins every shared library loaded now so that none is unloaded before the
// process ends (leak-checked builds call it before the window system stops).
void osal_keepLibrariesLoaded();

double osal_getTime();
// Processor time the calling thread has used, in seconds: a limit on it holds
// the same on an idle and on a loaded machine.
double osal_getThreadTime();
void osal_sleep(double seconds);
int osal_getNumberOfProcessors();

// Opens path (open(2) flags; O_CREAT makes it 0644) only when it is a
// regular file: a FIFO or device is never waited on, since the open does not
// block and the file is checked before anything is read or written (O_TRUNC
// included). -1 with errno set otherwise (EINVAL for a file that is not
// regular).
int osal_openRegular(const char* path, int flags);
// The same for one name inside the directory dirFd (a descriptor from
// osal_openDirBelow, or AT_FDCWD), never through a link: a symbolic link
// there is refused as well, and so is a file with a second name (a hard link
// to a file elsewhere), which is neither truncated nor written (EMLINK).
int osal_openRegularBelow(int dirFd, const char* name, int flags);
// A descriptor (usable only as dirFd) of the directory name inside dirFd,
// made first when create is set and it is missing. A link, FIFO or any other
// non-directory there is refused (-1, errno set), never followed or waited on.
int osal_openDirBelow(int dirFd, const char* name, bool create);

// Opens path for output without waiting, following links: a regular file
// (made 0644 with O_CREAT, truncated with O_TRUNC once known to be one) or a
// character device (a terminal, /dev/null). What a writer could block on or
// is no file to write a stream into (a FIFO, a socket, a folder, a block
// device) is refused: -1 with errno EINVAL and *refused naming it ("a FIFO",
// "a socket", "a folder", "a block device"). Other failures: -1, errno set,
// *refused null.
int osal_openOutput(const char* path, int flags, const char** refused);

// Writes all size bytes, going on after a signal or a short write: at offset
// (pwrite, the file position untouched) when offset >= 0, else at the file
// position. false with errno set when a write fails or writes nothing.
bool osal_writeAll(int fd, const void* data, std::size_t size, long long offset = -1);

// Puts what was written to fd on disk (fsync through the file calls); -1
// with errno set when the system reports that it could not.
int osal_syncFile(int fd);

// The file calls of the writers of stored files (osal_writeAll,
// osal_syncFile, osal_writeNewFile, osal_copyToNewFile, osal_replaceFile):
// the system's, unless a test puts in its own to fail one of them. write
// takes offset < 0 for the file position; linkAt gives a file a second name,
// never replacing one (a table that leaves it null gets the system's).
struct osal_fileCalls {
    int (*openAt)(int dirFd, const char* name, int flags, int mode);
    long (*write)(int fd, const void* data, std::size_t size, long long offset);
    int (*sync)(int fd);
    int (*renameAt)(int fromDir, const char* from, int toDir, const char* to);
    int (*linkAt)(int fromDir, const char* from, int toDir, const char* to);
};
const osal_fileCalls& osal_systemFileCalls();
// Null puts the system's calls back. Set it while no file is being written.
void osal_setFileCalls(const osal_fileCalls* calls);

// Writes a new file name inside dirFd (AT_FDCWD or a directory descriptor)
// holding data, whole or not at all: written to a temporary name beside it,
// synced, then given the name, never over a file that exists (EEXIST) nor
// through a link; made 0644 less the umask. false with errno set, *step
// naming the call that failed ("open", "write", "sync", "close", "link") and
// nothing left behind; what a killed writer left is removed by the next.
bool osal_writeNewFile(int dirFd, const char* name, const void* data, std::size_t size, const char** step);
// The same with the whole content of the open file fromFd.
bool osal_copyToNewFile(int dirFd, const char* name, int fromFd, const char** step);

// What stands at the name osal_replaceFile writes, and so how far the
// routine may go to keep it.
enum class osal_replaceRule {
    // The owner's file (the configuration): a symbolic link is followed to
    // its target, which is replaced (made when missing), the link staying; a
    // file with other hard links, or one a new file could not stand in for
    // as its owner's, is written in place; one this process may not write is
    // left alone (readOnly).
    ownersFile,
    // The writer's own output (the extraction's tree, whose names come from
    // game data): path is one name inside dirFd, never followed. A symbolic
    // link, a file with other names or anything but a regular file there is
    // refused (refused says which), so nothing outside the tree is written;
    // what is there is always replaced by the rename, never written in place
    // (another user's file, whose owner this process cannot give back, by a
    // new file of this process's own).
    ownOutput,
};

// What a relative path is relative to (AT_FDCWD).
constexpr int OSAL_CWD = -100;

// How osal_replaceFile writes. The defaults: the owner's file, the path
// relative to the working directory, the data in one go.
struct osal_replaceOptions {
    osal_replaceRule rule = osal_replaceRule::ownersFile;
    int dirFd = OSAL_CWD;       // a directory descriptor (O_PATH will do) path is relative to
    std::size_t stepSize = 0;   // the data is written in steps of this size (0: one)
    bool (*goOn)(void* user) = nullptr;  // asked between two steps; false stops the write (stopped)
    void* user = nullptr;
};

// What osal_replaceFile got to.
struct osal_replaceResult {
    bool replaced = false;  // the file holds the new data whole
    bool inPlace = false;   // written over its own bytes (see inPlaceReason), not atomically
    bool cut = false;       // in place, and stopped after the old bytes were cut off
    bool readOnly = false;  // the file may not be written: left alone
    bool stopped = false;   // goOn stopped the write: the file is what it was (unless cut), no new file left
    const char* inPlaceReason = nullptr;
    const char* refused = nullptr;  // what stands at the name is not replaced: "a symbolic link is not
                                    // followed", "not a regular file", "the file has other names (hard links)"
    const char* step = nullptr;  // the call that failed: "open", "owner", "mode", "write", "sync", "close",
                                 // "rename", "truncate" (in place), or "folder sync" (replaced, but the
                                 // rename may not be on disk yet)
    int error = 0;               // its errno
    std::string file;            // what that step worked on (the folder, the new file, the file)
    std::string target;          // path with its symbolic links followed
};
// Replaces the file at path by one holding data: the one routine of every
// writer of a stored file, the rule saying whose file it is. The data is
// written to a new name in the file's folder ("<name>.new.<pid>.<n>"), synced, given
// the old file's permissions, owner and group (where the rule keeps them),
// renamed over it, then the folder is synced: whatever fails or stops it,
// the file is the old one or the new one, whole, and a reader never sees a
// part; a failure or stop before the rename removes the new file, and the
// new files of writers that were killed are removed after it. Only where
// the rule keeps what the owner made by writing in place (inPlace) is the
// write not atomic. A file that is not a regular one is left alone. true
// when every step succeeded.
bool osal_replaceFile(const char* path, const void* data, std::size_t size, osal_replaceResult* result,
                      const osal_replaceOptions& options = osal_replaceOptions());

// Closes the descriptor it holds (-1: none) when it goes out of scope.
struct osal_fd {
    int fd;
    explicit osal_fd(int d) : fd(d) {}
    ~osal_fd();
    osal_fd(const osal_fd&) = delete;
    osal_fd& operator=(const osal_fd&) = delete;
};

osal_thread* osal_createThread(void (*fn)(void*), void* arg);
// Waits for the thread to end and releases its handle.
void osal_waitThread(osal_thread* thread);

osal_mutex* osal_createMutex();
void osal_destroyMutex(osal_mutex* m);
void osal_lockMutex(osal_mutex* m);
void osal_unlockMutex(osal_mutex* m);

osal_cond* osal_createCond();
void osal_destroyCond(osal_cond* c);
// Waits at most timeout seconds (OSAL_INFINITY: no limit); m must be locked.
void osal_waitCond(osal_cond* c, osal_mutex* m, double timeout);
void osal_signalCond(osal_cond* c);
void osal_broadcastCond(osal_cond* c);

// Scoped lock for code that holds a mutex across a block.
class osal_lock {
public:
    explicit osal_lock(osal_mutex* m) : m_(m) { osal_lockMutex(m_); }
    ~osal_lock() { osal_unlockMutex(m_); }
    osal_lock(const osal_lock&) = delete;
    osal_lock& operator=(const osal_lock&) = delete;

private:
    osal_mutex* m_;
};

// Window.
void osal_openWindowHint(int target, int hint);
int osal_openWindow(int width, int height, int redbits, int greenbits, int bluebits, int alphabits, int depthbits,
                    int stencilbits, int mode);
void osal_closeWindow();
GLFWwindow* osal_window();
int osal_getWindowParam(int param);
void osal_swapBuffers();  // swap, then deliver pending events
void osal_swapInterval(int interval);
void osal_setWindowTitle(const char* title);
int osal_extensionSupported(const char* name);
void osal_getWindowSize(int* width, int* height);
// Asks for a new client size (the size callback reports it once done).
void osal_setWindowSize(int width, int height);
// The largest client size a user's resize may give (the window manager's
// limit; a program resizing the window directly is not held by it).
void osal_setWindowMaxSize(int width, int height);
// The primary screen's size in its current mode; 0 x 0 when unknown.
void osal_getScreenSize(int* width, int* height);
void osal_setWindowPos(int x, int y);
// Screen position of the window's outer rectangle (frame included). Writes
// nothing unless a window is open, windowed and not iconified.
void osal_getWindowPos(int* x, int* y);
// Cursor position relative to the window's client area.
void osal_getMousePos(int* x, int* y);
// Puts the cursor at a screen position; works while the window holds the
// pointer captured. Does nothing before osal_init.
void osal_setCursorPosScreen(int x, int y);
// Waits until the server has handled every request sent so far and drops
// the pointer moves and entries of the window queued by then, so that a move
// the program made itself (a warp, a change of the cursor mode) is never
// delivered as the user's. Call it outside the event callbacks.
void osal_discardPointerMotion();

// The system cursor: disabled hides it and keeps it inside the window
// (unbounded relative motion), enabled shows it again.
enum : int { OSAL_MOUSE_CURSOR = 0x00030001 };
void osal_enable(int token);
void osal_disable(int token);
// 1 while the button (0 left, 1 right, 2 middle) is held.
int osal_getMouseButton(int button);
// Tests may force a button's state: 1 or 0; -1 restores the real one.
void osal_setMouseButtonOverride(int button, int state);

// Extra GL contexts for other threads: a hidden window whose context shares
// its objects with the main window's. Create and destroy on the main thread.
GLFWwindow* osal_createSharedContext();
void osal_destroyContext(GLFWwindow* context);
// Makes the context current on the calling thread (null detaches); returns 1
// when it is current afterwards.
int osal_makeContextCurrent(GLFWwindow* context);

// Close requests: the window's close button (through the close callback's
// owner) and the termination signals. osal_requestClose only increments a
// lock-free counter, so a signal handler may call it.
void osal_requestClose();
// Close requests so far. With pollWindow (main thread only), a close request
// of the window that waits among the events not yet delivered is taken and
// counted first; every other event stays for the next delivery, so this may
// run where no window callback may (inside a script).
unsigned osal_closeRequests(bool pollWindow = false);

// First thing in the process: descriptors 0-2 that are closed are opened on
// /dev/null, so that nothing opened later takes their place.
void osal_openStandardDescriptors();
// Termination signals, first thing in the process (both modes): SIGTERM,
// SIGINT and SIGHUP each count one close request (and interrupt a blocking
// call of the main thread); SIGPIPE, SIGXFSZ and SIGTTIN are ignored (the
// calls fail with EPIPE, EFBIG, EIO instead). Uses nothing but system calls,
// so it may run before the libraries' constructors.
void osal_catchTerminationSignals();
// Becomes readable at every close request (a byte each): a wait that polls
// it sees a close at once. -1 before osal_catchTerminationSignals.
int osal_closeRequestFd();
// The close watchdog, started first thing in main: when the process still
// runs OSAL_CLOSE_WATCHDOG_SECONDS after the first close request (the orderly
// shutdown stuck in a driver or X call), it reports the step the main
// thread last named ("Close watchdog: '<step>' did not finish ...", on
// stderr and in the log) and ends the process with
// OSAL_CLOSE_WATCHDOG_EXIT, running no exit handler. The line goes
// through the emergency report (platform/emergency.h), so neither a stuck
// log nor a full stderr can hold it; it waits on the clock alone and
// depends on no signal's disposition.
constexpr int OSAL_CLOSE_WATCHDOG_SECONDS = 5;
constexpr int OSAL_CLOSE_WATCHDOG_EXIT = 1;
void osal_startCloseWatchdog();
// The watchdog lets the process run on from now (a sanitised build's exit,
// whose leak check the watchdog's end would skip).
void osal_disarmCloseWatchdog();
// Names the step the main thread runs now (a string that lives for ever).
void osal_setStep(const char* step);
// Wakes the watchdog and the close pipe; async-signal-safe
// (osal_requestClose calls it).
void osal_wakeCloseWatchdog();

// Callbacks. The size callback is called once at registration, as the
// classic library does.
void osal_setWindowCloseCallback(int (*callback)());
void osal_setWindowSizeCallback(void (*callback)(int width, int height));
void osal_setKeyCallback(void (*callback)(int key, int action));
void osal_setMousePosCallback(void (*callback)(int x, int y));
void osal_setMouseButtonCallback(void (*callback)(int button, int action));
void osal_setMouseWheelCallback(void (*callback)(int position));
// 1 when the window is iconified, 0 when it is restored.
void osal_setWindowIconifyCallback(void (*callback)(int iconified));

// Acceleration is derived from the context (direct rendering by a hardware
// renderer). Tests may force an answer: 1 or 0; -1 restores the probe.
void osal_setAccelerationOverride(int value);
