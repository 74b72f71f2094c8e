// The client as a process that is asked to close (SIGTERM, SIGINT, the
// window's close button) while its scripts loop, while it starts and while a
// map loads: it ends orderly (exit 0, the log's closing line, durnak.cfg
// written), before the close watchdog, with the lines the close guarantees in
// their order; the time it takes is printed, not asserted. And a script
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
#include "running_client.h"

namespace {

using clienttest::ClientProcess;
using clienttest::contains;
using clienttest::RunningClient;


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

// Patterns that backtrack for hours inside one call of the string library.
constexpr char kPatternInit[] = R"(
function dnkInit()
  log.putLog("pattern looping")
  return ("a"):rep(100000):find(".-.-.-b")
end
function dnkFinal() log.putLog("final ran") end
)";

constexpr char kPatternReady[] = R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    log.putLog("pattern looping")
    for w in ("a"):rep(100000):gmatch("a*a*a*b") do end
  end)
end
function dnkFinal() log.putLog("final ran") end
)";

constexpr char kLoopingFinal[] = R"(
function dnkInit() scene.request("prontera", function(name, h) keep = h log.putLog("map here") end) end
function dnkFinal() log.putLog("final looping") while true do end end
)";

// main.lua whose map answer runs native work that grows with the script's
// data, in a loop: each step is one instruction or one library call.
std::string nativeReady(const char* setup, const char* spin) {
    return std::string("function dnkInit()\n"
                       "  scene.request(\"prontera\", function(name, h)\n"
                       "    keep = h\n    ") +
           setup + "\n    log.putLog(\"native looping\")\n    " + spin +
           "\n  end)\n"
           "end\n"
           "function dnkFinal() log.putLog(\"final ran\") end\n";
}

// The same work in dnkFinal, whose 0.5 s the close does not cut short.
std::string nativeFinal(const char* setup, const char* spin) {
    return std::string("function dnkInit() scene.request(\"prontera\", function(name, h) keep = h "
                       "log.putLog(\"map here\") end) end\n"
                       "function dnkFinal()\n  ") +
           setup + "\n  log.putLog(\"final looping\")\n  " + spin + "\nend\n";
}

constexpr char kLargeSet[] = "local s, p = ('a'):rep(100000), '[' .. ('b'):rep(2^20) .. ']'";
constexpr char kLargeSetSpin[] = "while true do s:find(p) end";
constexpr char kHugeLen[] = "local t = setmetatable({}, {__len = function() return 2^31 - 2 end})";
const std::string kLargeSetReady = nativeReady(kLargeSet, kLargeSetSpin);
const std::string kHugeLenReady = nativeReady(kHugeLen, "while true do table.insert(t, 1, 'x') end");
const std::string kEmptyRepReady = nativeReady("", "while true do string.rep('', 2^31 - 1) end");
const std::string kNulCompareReady =
    nativeReady("local a, b = string.rep('\\0', 70 * 2^20), string.rep('\\0', 70 * 2^20)",
                "while true do local x = a < b end");
const std::string kRefusalsReady = nativeReady(
    "junk = {} pcall(function() for i = 1, 1e8 do junk[i] = {} end end)",
    "while true do pcall(function() local t = {} for i = 1, 1e6 do t[i] = i end end) end");
const std::string kLargeSetFinal = nativeFinal(kLargeSet, kLargeSetSpin);
const std::string kHugeLenFinal = nativeFinal(kHugeLen, "table.remove(t, 1)");

// A map answer that fills the instance's whole memory budget with tables
// that have a finalizer and keeps them: they run when the instance closes.
constexpr char kFinalizersFillTheBudget[] = R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    local meta = {__gc = function(o) last = {o} end}
    full = {}
    pcall(function() for i = 1, 1e8 do full[i] = setmetatable({}, meta) end end)
  end)
end
function dnkFinal() end
)";

// The same, then dropped: the collections of the following answers run the
// finalizers while the client plays.
constexpr char kFinalizersFillTheBudgetInPlay[] = R"(
local meta = {__gc = function(o) finalized = (finalized or 0) + 1 end}
local function churn(name, h)
  for i = 1, 20000 do local t = {i} end
  if finalized and not told then told = true log.putLog("finalizers ran in play") end
  scene.request("prontera", churn)
end
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    local full = {}
    pcall(function() for i = 1, 1e8 do full[i] = setmetatable({}, meta) end end)
    full = nil
    scene.request("prontera", churn)
  end)
end
function dnkFinal() log.putLog("final ran") end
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
    {"PatternInDnkInit", kPatternInit, nullptr, "pattern looping\n", 0.2, Closer::term,
     {"pattern looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:4 - the client is closing\n",
      "Script (GameLogic) - callfunc(dnkInit): Error during Execution [code 2].\n", kStartUpClose, "Got vdFinal\n",
      "final ran\n"}},
    {"PatternInReadyCallback", kPatternReady, nullptr, "pattern looping\n", 0.2, Closer::window,
     {"pattern looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:6 - the client is closing\n",
      "Detail Message: [string \"dnkData/script/main.lua\"]:6: script interrupted - the client is closing\n",
      "Got vdFinal\n", "final ran\n"}},
    // The close that starts the shutdown does not stop dnkFinal; its budget does.
    {"LoopInDnkFinal", kLoopingFinal, nullptr, "map here\n", 0.2, Closer::term,
     {"map here\n", "Got vdFinal\n", "final looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:3 - it ran longer than 0.5 seconds\n",
      "Script (GameLogic) - callfunc(dnkFinal): Error during Execution [code 2].\n",
      "script_GameLogic_final():  execution of dnkFinal routine failed!\n"}},
    {"LoopInDnkFinal", kLoopingFinal, nullptr, "map here\n", 0.2, Closer::window,
     {"map here\n", "Got vdFinal\n", "final looping\n", "it ran longer than 0.5 seconds\n"}},
    // Native work whose cost grows with the script's data, one instruction or
    // library call at a time: the close still ends it.
    {"LargeSetInReadyCallback", kLargeSetReady.c_str(), nullptr, "native looping\n", 0.2, Closer::term,
     {"native looping\n", kClosing, "Got vdFinal\n", "final ran\n"}},
    {"HugeLenInReadyCallback", kHugeLenReady.c_str(), nullptr, "native looping\n", 0.2, Closer::window,
     {"native looping\n", kClosing, "Got vdFinal\n", "final ran\n"}},
    {"EmptyRepInReadyCallback", kEmptyRepReady.c_str(), nullptr, "native looping\n", 0.2, Closer::term,
     {"native looping\n", kClosing, "Got vdFinal\n", "final ran\n"}},
    {"NulCompareInReadyCallback", kNulCompareReady.c_str(), nullptr, "native looping\n", 0.2, Closer::term,
     {"native looping\n", kClosing, "Got vdFinal\n", "final ran\n"}},
    // From the close on, nothing is collected to serve a refused request:
    // the loop ends at its next allocation, or by the interrupt.
    {"RefusalsInReadyCallback", kRefusalsReady.c_str(), nullptr, "native looping\n", 0.2, Closer::interrupt,
     {"exceeds its memory budget", "native looping\n",
      "onSceneReady(prontera): error while executing scriptCallback (Script Instance 'GameLogic')\n",
      "Got vdFinal\n", "final ran\n"}},
    {"LargeSetInDnkFinal", kLargeSetFinal.c_str(), nullptr, "map here\n", 0.2, Closer::term,
     {"map here\n", "Got vdFinal\n", "final looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:5 - it ran longer than 0.5 seconds\n"}},
    {"HugeLenInDnkFinal", kHugeLenFinal.c_str(), nullptr, "map here\n", 0.2, Closer::term,
     {"map here\n", "Got vdFinal\n", "final looping\n",
      "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:5 - it ran longer than 0.5 seconds\n"}},
    // Finalizers at a full memory budget, at the close and while playing.
    {"FinalizersFillTheBudget", kFinalizersFillTheBudget, nullptr, "exceeds its memory budget", 0.2, Closer::term,
     {"dnksc_alloc: Script Instance 'GameLogic' exceeds its memory budget", "Got vdFinal\n"}},
    {"FinalizersFillTheBudgetInPlay", kFinalizersFillTheBudgetInPlay, nullptr, "finalizers ran in play\n", 0.2,
     Closer::term,
     {"dnksc_alloc: Script Instance 'GameLogic' exceeds its memory budget", "finalizers ran in play\n",
      "Got vdFinal\n", "final ran\n"}},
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
      "Script (GameLogic) - finalizers not run, the entry was interrupted: 1\n",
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

using CloseProcess = ClientProcess;

class ClosingScripts : public CloseProcess, public testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingScripts, EndOrderlyWithTheUsualShutdown) {
    const CloseCase& c = GetParam();
    putDemoMap();
    testutil::writeFile(dir.file("dnkData/script/main.lua"), c.mainLua);
    if (c.skinLua) testutil::writeFile(dir.file("dnkData/skin/skin.lua"), c.skinLua);
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    RunningClient client(dir.path(), display.env());
    ASSERT_TRUE(client.waitForLog(c.readyLine, 120)) << client.describe();
    std::this_thread::sleep_for(std::chrono::duration<double>(c.delay));
    switch (c.closer) {
        case Closer::term: client.signal(SIGTERM); break;
        case Closer::interrupt: client.signal(SIGINT); break;
        case Closer::window: ASSERT_TRUE(client.closeWindow()); break;
    }
    client.expectOrderlyEnd();
    const std::string log = file("Trace.log");
    EXPECT_EQ(firstOutOfOrder(log, c.expected), "") << client.describe();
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
    // The frames with the map come at the machine's pace.
    const double litWithMap = client.waitForLitShare(0.5, 60);
    client.signal(SIGTERM);
    client.expectOrderlyEnd();

    EXPECT_LT(blackWhileLooping, 0.05);  // nothing drawn before the map
    EXPECT_GT(litWithMap, 0.5);
    const std::string log = file("Trace.log");
    const std::vector<const char*> order = {
        "first answer looping\n",
        "Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:11 - it ran longer than 10.0 seconds\n",
        "onSceneReady(prontera): error while executing scriptCallback (Script Instance 'GameLogic')\n",
        "Detail Message: [string \"dnkData/script/main.lua\"]:11: script interrupted - it ran longer than 10.0 seconds\n",
        "second answer: map active\n",
        "Got vdFinal\n",
    };
    EXPECT_EQ(firstOutOfOrder(log, order), "") << log;
    expectCleanShutdown(log);
}

// A map big enough to be still loading when the close comes.
TEST_F(CloseProcess, CloseWhileAMapLoadsEndsOrderly) {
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
        client.expectOrderlyEnd();
        const std::string log = file("Trace.log");
        if (point.surelyInFlight && contains(log, "bigmap active\n"))
            ADD_FAILURE() << "the map loaded before the close: not a close in flight";
        expectCleanShutdown(log);
    }
}

}  // namespace
