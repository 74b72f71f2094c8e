// The client as a process that is asked to close (SIGTERM, SIGINT, the
// window's close button) while its scripts loop, while it starts and while a
// map loads: it ends within 2 seconds with the usual shutdown. And a script
// that runs past its time budget is interrupted while the client goes on.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"

namespace {

using clienttest::ClientProcess;
using clienttest::contains;
using Clock = std::chrono::steady_clock;

constexpr double kCloseBound = 2.0;  // seconds from the close request to the end of the process

// The client's top-level window on display, found by its title.
Window findClientWindow(Display* display) {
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

// One client process driven step by step: started, waited on for a log
// line, asked to close, timed until it ends.
class RunningClient {
public:
    RunningClient(const std::string& dir, const std::string& displayEnv) : dir_(dir) {
        display_ = displayEnv.substr(displayEnv.find('=') + 1);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display_.c_str(), 1);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            int out = open((dir + "/client.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            if (chdir(dir.c_str()) != 0) _exit(126);
            execl(testutil::exePath().c_str(), testutil::exePath().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~RunningClient() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RunningClient(const RunningClient&) = delete;
    RunningClient& operator=(const RunningClient&) = delete;

    bool waitForLog(const std::string& text, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (contains(testutil::readFile(dir_ + "/Trace.log"), text)) return true;
            if (reap(false)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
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
    // The share of pixels in the middle of the window that are not black
    // (the clear colour); -1 without a window.
    double litShareInTheMiddle() {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return -1;
        double share = -1;
        if (const Window window = findClientWindow(display)) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, window, &attributes);
            const int size = 100, x0 = attributes.width / 2 - size / 2, y0 = attributes.height / 2 - size / 2;
            if (XImage* image = XGetImage(display, window, x0, y0, size, size, AllPlanes, ZPixmap)) {
                int lit = 0;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x) lit += (XGetPixel(image, x, y) & 0xFFFFFF) > 0x101010 ? 1 : 0;
                share = lit / double(size * size);
                XDestroyImage(image);
            }
        }
        XCloseDisplay(display);
        return share;
    }
    // Seconds from the close to the end of the process; it is killed after
    // the given time. Exit code -1 when it did not end by itself.
    double waitForExit(double seconds, int* exitCode) {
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
    std::string output() const { return testutil::readFile(dir_ + "/client.out"); }

private:
    bool reap(bool block) {
        if (ended_) return true;
        int status = 0;
        if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
        endedAt_ = Clock::now();
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    std::string dir_;
    std::string display_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    Clock::time_point closedAt_ = Clock::now();
    Clock::time_point endedAt_ = Clock::now();
};

enum class Closer { term, interrupt, window };

const char* closerName(Closer closer) {
    switch (closer) {
        case Closer::term: return "SIGTERM";
        case Closer::interrupt: return "SIGINT";
        default: return "window";
    }
}

struct CloseCase {
    const char* name;
    const char* mainLua;
    const char* skinLua;  // null: the client's own skin
    const char* readyLine;  // the close comes once the log has it
    double delay;           // and this many seconds later
    Closer closer;
    std::vector<const char*> expected;  // log lines, in this order
};

constexpr char kQuietScript[] = "function dnkInit() end\nfunction dnkFinal() end\n";

constexpr char kLoopingInit[] = R"(
function dnkInit() log.putLog("init looping") while true do end end
function dnkFinal() log.putLog("final ran") end
)";

constexpr char kLoopingReady[] = R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    log.putLog("ready looping")
    while true do end
  end)
end
function dnkFinal() log.putLog("final ran") end
)";

// The script catches the interrupt and tries to go on.
constexpr char kCatchingReady[] = R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    log.putLog("ready looping")
    while true do
      pcall(function() while true do end end)
    end
  end)
end
function dnkFinal() log.putLog("final ran") end
)";

constexpr char kLoopingFinal[] = R"(
function dnkInit() scene.request("prontera", function(name, h) keep = h log.putLog("map here") end) end
function dnkFinal() log.putLog("final looping") while true do end end
)";

constexpr char kLoopingSkin[] = R"(
log.putLog("skin looping")
while true do end
)";

// main.lua whose map answer gives one table a finalizer and drops it at once
// (the garbage that follows has it collected), and gives another, kept one
// a finalizer for the instance's close at shutdown. The first finalizer's
// body starts on line 7.
std::string finalizerScript(const char* inPlay, const char* atClose) {
    return std::string(R"(
local function garbage() for i = 1, 300000 do local t = {i} end end
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    setmetatable({}, {__gc = function()
)") + inPlay + R"(
    end})
    garbage()
    atClose = setmetatable({}, {__gc = function()
)" + atClose + R"(
    end})
    log.putLog("map here")
  end)
end
function dnkFinal() log.putLog("final ran " .. tostring(made)) scene.setActive(nil, nil) end
)";
}

constexpr char kLoopLogged[] = "log.putLog('finalizer looping')\nwhile true do end";
const std::string kFinalizerLoopsInPlay = finalizerScript(kLoopLogged, "");
const std::string kFinalizerLoopsAtClose = finalizerScript("", kLoopLogged);
const std::string kFinalizersRaise = finalizerScript(
    "error('raised in play')", "error(setmetatable({}, {__tostring = function() return 'raised at close' end}))");
const std::string kFinalizersMakeHandles =
    finalizerScript("made = camera.create(h, 150, 150)\nscene.setActive(h, made)\n"
                    "log.putLog('play finalizer made ' .. tostring(made))",
                    "log.putLog('close finalizer made ' .. tostring(camera.create(keep, 150, 150)))");

// Everything at shutdown loops: dnkFinal, a finalizer of the game logic and
// one of the skin, each instance's within its one final budget.
constexpr char kFinalsLoop[] = R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    spinner = setmetatable({}, {__gc = function() log.putLog("finalizer looping") while true do end end})
    log.putLog("map here")
  end)
end
function dnkFinal() log.putLog("final looping") while true do end end
)";

constexpr char kSkinFinalizerLoops[] = R"(
spinner = setmetatable({}, {__gc = function() log.putLog("skin finalizer looping") while true do end end})
uiSkin.register({})
)";

constexpr char kClosing[] = "script interrupted - the client is closing\n";
constexpr char kStartUpClose[] = "Close requested during start-up - shutting down.\n";

const CloseCase kCases[] = {
    // Whichever start-up step is running: the next check sees the close.
    {"DuringStartUp", kQuietScript, nullptr, "Vandrel Client - Startup\n", 0, Closer::term, {"Got vdFinal\n"}},
    {"DuringStartUp", kQuietScript, nullptr, "asyncWorker initialization done", 0, Closer::window, {"Got vdFinal\n"}},
    {"LoopInDnkInit", kLoopingInit, nullptr, "init looping\n", 0.2, Closer::term,
     {"init looping\n", "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:2 - the client is closing\n",
      "Script (GameLogic) - callfunc(dnkInit): Error during Execution [code 2].\n",
      "Detailed Message: [string \"dnkData/script/main.lua\"]:2: script interrupted - the client is closing\n",
      kStartUpClose, "Got vdFinal\n", "final ran\n"}},
    {"LoopInDnkInit", kLoopingInit, nullptr, "init looping\n", 0.2, Closer::interrupt,
     {"init looping\n", kClosing, kStartUpClose, "Got vdFinal\n"}},
    {"LoopInDnkInit", kLoopingInit, nullptr, "init looping\n", 0.2, Closer::window,
     {"init looping\n", kClosing, kStartUpClose, "Got vdFinal\n"}},
    {"LoopInSkin", kQuietScript, kLoopingSkin, "skin looping\n",
     0.2, Closer::interrupt,
     {"skin looping\n", "Script (UIInternal): interrupted at [string \"dnkdata/skin/skin.lua\"]:3 - the client is closing\n",
      "dnksc_loadScript 'dnkdata/skin/skin.lua' loading failed Error 2 (Instance 'UIInternal')\n", kStartUpClose,
      "Got vdFinal\n"}},
    {"LoopInReadyCallback", kLoopingReady, nullptr, "ready looping\n", 0.2, Closer::term,
     {"g_initializationDone = true;\n", "ready looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:6 - the client is closing\n",
      "onSceneReady(prontera): error while executing scriptCallback (Script Instance 'GameLogic')\n",
      "Detail Message: [string \"dnkData/script/main.lua\"]:6: script interrupted - the client is closing\n",
      "Got vdFinal\n", "final ran\n"}},
    {"LoopInReadyCallback", kLoopingReady, nullptr, "ready looping\n", 0.2, Closer::window,
     {"ready looping\n", kClosing, "Got vdFinal\n", "final ran\n"}},
    {"CaughtLoopInReadyCallback", kCatchingReady, nullptr, "ready looping\n", 0.2, Closer::term,
     {"ready looping\n", kClosing, "Got vdFinal\n", "final ran\n"}},
    // The close that starts the shutdown does not stop dnkFinal; its budget does.
    {"LoopInDnkFinal", kLoopingFinal, nullptr, "map here\n", 0.2, Closer::term,
     {"map here\n", "Got vdFinal\n", "final looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:3 - it ran longer than 0.5 seconds\n",
      "Script (GameLogic) - callfunc(dnkFinal): Error during Execution [code 2].\n",
      "script_GameLogic_final():  execution of dnkFinal routine failed!\n"}},
    {"LoopInDnkFinal", kLoopingFinal, nullptr, "map here\n", 0.2, Closer::window,
     {"map here\n", "Got vdFinal\n", "final looping\n", "it ran longer than 0.5 seconds\n"}},
    // A finalizer runs under the budget and the close interrupt of an entry.
    {"FinalizerLoopsInPlay", kFinalizerLoopsInPlay.c_str(), nullptr, "finalizer looping\n", 0.2, Closer::term,
     {"finalizer looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:8 - the client is closing\n",
      "Script (GameLogic) - finalizer failed: [string \"dnkData/script/main.lua\"]:8: script interrupted - the "
      "client is closing\n",
      "onSceneReady(prontera): error while executing scriptCallback (Script Instance 'GameLogic')\n",
      "Got vdFinal\n", "final ran nil\n"}},
    {"FinalizerLoopsAtClose", kFinalizerLoopsAtClose.c_str(), nullptr, "map here\n", 0.2, Closer::term,
     {"map here\n", "Got vdFinal\n", "final ran nil\n", "finalizer looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:12 - it ran longer than 0.5 seconds\n",
      "Script (GameLogic) - finalizer failed: [string \"dnkData/script/main.lua\"]:12: script interrupted - it ran "
      "longer than 0.5 seconds\n"}},
    {"FinalizersRaise", kFinalizersRaise.c_str(), nullptr, "map here\n", 0.2, Closer::term,
     {"Script (GameLogic) - finalizer failed: [string \"dnkData/script/main.lua\"]:7: raised in play\n",
      "map here\n", "Got vdFinal\n", "final ran nil\n", "Script (GameLogic) - finalizer failed: raised at close\n"}},
    {"FinalsAndFinalizersLoop", kFinalsLoop, kSkinFinalizerLoops, "map here\n", 0.2, Closer::term,
     {"map here\n", "Got vdFinal\n", "final looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:9 - it ran longer than 0.5 seconds\n",
      "Script (GameLogic) - finalizer failed: [string \"dnkData/script/main.lua\"]:5: script interrupted - it ran "
      "longer than 0.5 seconds\n",
      "skin finalizer looping\n",
      "Script (UIInternal): interrupted at [string \"dnkdata/skin/skin.lua\"]:2 - it ran longer than 0.5 seconds\n"}},
    {"FinalizersMakeHandles", kFinalizersMakeHandles.c_str(), nullptr, "map here\n", 0.2, Closer::term,
     {"play finalizer made handle #4094 (camera) [valid]\n", "map here\n", "Got vdFinal\n",
      "final ran handle #4094 (camera) [valid]\n", "close finalizer made handle #"}},
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name << " " << closerName(c.closer); }

// Each piece after the previous one; returns the first one out of order.
std::string firstOutOfOrder(const std::string& text, const std::vector<const char*>& pieces) {
    std::size_t at = 0;
    for (const char* piece : pieces) {
        std::size_t found = text.find(piece, at);
        if (found == std::string::npos) return piece;
        at = found + std::strlen(piece);
    }
    return "";
}

class CloseProcess : public ClientProcess {
protected:
    // The usual shutdown: configuration written, the log closed last, no leak.
    void expectCleanShutdown(const std::string& log) {
        EXPECT_TRUE(log.size() >= 12 && log.substr(log.size() - 12) == "Log Closed.\n") << log;
        EXPECT_TRUE(contains(file("durnak.cfg"), "-- This Configuration is Autogenerated\n"));
        EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
        for (const char* line : {"Fatal Script Error", "fatal Error occured", "Unhandled Exception", "REPORT ME"})
            EXPECT_FALSE(contains(log, line)) << line << "\n" << log;
    }
};

class ClosingScripts : public CloseProcess, public testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingScripts, EndWithinTwoSecondsWithTheUsualShutdown) {
    const CloseCase& c = GetParam();
    putDemoMap();
    testutil::writeFile(dir.file("dnkData/script/main.lua"), c.mainLua);
    if (c.skinLua) testutil::writeFile(dir.file("dnkData/skin/skin.lua"), c.skinLua);
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    RunningClient client(dir.path(), display.env());
    ASSERT_TRUE(client.waitForLog(c.readyLine, 120)) << file("Trace.log") << client.output();
    std::this_thread::sleep_for(std::chrono::duration<double>(c.delay));
    switch (c.closer) {
        case Closer::term: client.signal(SIGTERM); break;
        case Closer::interrupt: client.signal(SIGINT); break;
        case Closer::window: ASSERT_TRUE(client.closeWindow()); break;
    }
    int exitCode = -1;
    const double seconds = client.waitForExit(30, &exitCode);
    EXPECT_EQ(exitCode, 0) << client.output();
    EXPECT_LT(seconds, kCloseBound);
    const std::string log = file("Trace.log");
    EXPECT_EQ(firstOutOfOrder(log, c.expected), "") << log;
    expectCleanShutdown(log);
}

INSTANTIATE_TEST_SUITE_P(Close, ClosingScripts, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name) + "_" + closerName(info.param.closer);
                         });

// The first answer loops (catching the interrupt, too) until its budget ends;
// the second answer still comes and activates the map, which is drawn.
TEST_F(CloseProcess, ReadyCallbackPastItsBudgetIsInterruptedAndTheClientGoesOn) {
    putDemoMap();
    testutil::writeFile(dir.file("dnkData/script/main.lua"), R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    scene.request("prontera", function(name, h)
      activeScene = h
      activeCamera = camera.create(h, 150, 150)
      scene.setActive(activeScene, activeCamera)
      log.putLog("second answer: map active")
    end)
    log.putLog("first answer looping")
    while true do pcall(function() while true do end end) end
  end)
end
function dnkFinal() end
)");
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    RunningClient client(dir.path(), display.env());
    ASSERT_TRUE(client.waitForLog("first answer looping\n", 120)) << file("Trace.log") << client.output();
    const double blackWhileLooping = client.litShareInTheMiddle();
    ASSERT_TRUE(client.waitForLog("second answer: map active\n", 60)) << file("Trace.log");
    // A few frames with the map.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const double litWithMap = client.litShareInTheMiddle();
    client.signal(SIGTERM);
    int exitCode = -1;
    const double seconds = client.waitForExit(30, &exitCode);
    EXPECT_EQ(exitCode, 0) << client.output();
    EXPECT_LT(seconds, kCloseBound);

    EXPECT_LT(blackWhileLooping, 0.05);  // nothing drawn before the map
    EXPECT_GT(litWithMap, 0.5);
    const std::string log = file("Trace.log");
    const std::vector<const char*> order = {
        "first answer looping\n",
        "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:11 - it ran longer than 3.0 seconds\n",
        "onSceneReady(prontera): error while executing scriptCallback (Script Instance 'GameLogic')\n",
        "Detail Message: [string \"dnkData/script/main.lua\"]:11: script interrupted - it ran longer than 3.0 seconds\n",
        "second answer: map active\n",
        "Got vdFinal\n",
    };
    EXPECT_EQ(firstOutOfOrder(log, order), "") << log;
    expectCleanShutdown(log);
}

// A map big enough to be still loading when the close comes.
TEST_F(CloseProcess, CloseWhileAMapLoadsEndsWithinTwoSeconds) {
    putLargeMap();
    testutil::writeFile(dir.file("dnkData/script/main.lua"), R"(
function dnkInit()
  log.putLog("requesting bigmap")
  scene.request("bigmap", function(name, h)
    activeScene = h
    activeCamera = camera.create(h, 300, 300)
    scene.setActive(activeScene, activeCamera)
    log.putLog("bigmap active")
  end)
end
function dnkFinal() end
)");
    // The close comes at points of the load named by its log lines: as the
    // request goes out (the map cannot be in by then), and once the altitude
    // file is read while the textures, the models, the atlas and the ground
    // are still under way (on a fast machine the map may be in by then: the
    // close must still end the client in time).
    const struct {
        const char* line;
        bool surelyInFlight;
    } points[] = {{"requesting bigmap\n", true}, {"Scene(bigmap): ", false}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.line);
        std::filesystem::remove(dir.file("Trace.log"));
        testutil::PrivateDisplay display;
        ASSERT_TRUE(display.ok());
        RunningClient client(dir.path(), display.env());
        ASSERT_TRUE(client.waitForLog(point.line, 120)) << file("Trace.log") << client.output();
        client.signal(SIGTERM);
        int exitCode = -1;
        const double seconds = client.waitForExit(30, &exitCode);
        EXPECT_EQ(exitCode, 0) << client.output();
        EXPECT_LT(seconds, kCloseBound);
        const std::string log = file("Trace.log");
        if (point.surelyInFlight && contains(log, "bigmap active\n"))
            ADD_FAILURE() << "the map loaded before the close: not a close in flight";
        expectCleanShutdown(log);
    }
}

}  // namespace
