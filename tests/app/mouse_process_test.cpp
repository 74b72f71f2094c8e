// The client while a user moves the mouse (XTest) from before its first
// frame on: for pointer starts inside and around the window, speeds from
// slow to fast, the window lock on and off and two window sizes it loads the
// start map, draws it, goes on drawing and ends on SIGTERM (speeds up to 1e30
// included, whose arithmetic the sanitizer build checks). Each case runs
// the client on an X server of its own (1024 x 768); cases run side by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "client_screen.h"

namespace {

using clienttest::allBlack;
using clienttest::ClientProcess;
using clienttest::Clock;
using clienttest::contains;
using clienttest::pause;
using clienttest::Screen;
using clienttest::since;
using clienttest::startClient;
using clienttest::waitForExit;

constexpr int kScreenWidth = Screen::kWidth, kScreenHeight = Screen::kHeight;
constexpr const char* kMapLine = "map 'prontera' is active\n";
// Hang bounds, far above what a case needs even sanitised on a busy machine.
constexpr double kStartSeconds = 90;
constexpr double kDrawSeconds = 20;
// The close watchdog's time: an orderly close ends before it. The 2 s a
// close takes on a machine that is not starved is bench/bench_close's.
constexpr double kCloseSeconds = 5;
constexpr int kParallel = 4;

enum class Start { inside, left, right, above, below, farCorner };
const char* const kStartNames[] = {"inside", "left of it", "right of it", "above it", "below it", "far corner"};

struct Case {
    float speed;
    bool lock;
    int width, height;  // 0: the default size
    Start start;
};

std::string describe(const Case& c) {
    return "speed " + std::to_string(c.speed) + ", lock " + (c.lock ? "on" : "off") + ", window " +
           (c.width ? std::to_string(c.width) + "x" + std::to_string(c.height) : "default") + ", pointer " +
           kStartNames[static_cast<int>(c.start)];
}

struct Outcome {
    bool windowFound = false;
    bool mapLogged = false;
    bool drawn = false;        // the window shows more than black
    bool keptDrawing = false;  // and a later frame differs after the user moved on
    bool ended = false;
    double secondsToEnd = -1;
    int exitCode = -1;
    std::string log;
    std::string waited;  // what the test waited for in vain
};

// Where the window is put (in the middle of the screen, so that the pointer
// can be beyond each of its edges) and where a case starts the pointer.
struct Layout {
    int left, top, w, h;
    std::pair<int, int> start(Start s) const {
        switch (s) {
            case Start::inside: return {left + w / 2 - 40, top + h / 2 + 25};
            case Start::left: return {left - 60, top + h / 3};
            case Start::right: return {left + w + 60, top + h / 2};
            case Start::above: return {left + w / 4, top - 50};
            case Start::below: return {left + w / 2, top + h + 50};
            case Start::farCorner: return {kScreenWidth - 2, kScreenHeight - 2};
        }
        return {0, 0};
    }
};

// A user's hand: jumps in and out over every edge with small moves between.
void userMove(Screen& screen, const Layout& l, size_t step) {
    static const double targets[][2] = {{0.3, 0.4}, {-0.15, 0.5}, {0.6, 0.6}, {1.15, 0.3}, {0.5, 0.2},
                                        {0.4, -0.15}, {0.7, 0.8}, {0.2, 1.15}, {0.5, 0.5}};
    const size_t n = sizeof(targets) / sizeof(targets[0]);
    if (step % 3 == 0) {
        const double* t = targets[(step / 3) % n];
        screen.pointerTo(l.left + static_cast<int>(t[0] * l.w), l.top + static_cast<int>(t[1] * l.h));
    } else {
        screen.pointerBy(step % 3 == 1 ? 23 : -31, step % 3 == 1 ? -17 : 29);
    }
}

Outcome runCase(const Case& c, const std::string& prepared) {
    Outcome o;
    testutil::TempDir dir;
    std::filesystem::copy(prepared, dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::string cfg = "Mouse_Speed = " + std::to_string(c.speed) + "\nMouse_WindowLock = " +
                      (c.lock ? "true" : "false") + "\n";
    if (c.width)
        cfg += "Windowed_Width = " + std::to_string(c.width) + "\nWindowed_Height = " + std::to_string(c.height) + "\n";
    testutil::writeFile(dir.file("durnak.cfg"), cfg);
    const int w = c.width ? c.width : 800, h = c.height ? c.height : 600;
    const Layout layout{(kScreenWidth - w) / 2, (kScreenHeight - h) / 2, w, h};

    testutil::PrivateDisplay display;
    if (!display.ok()) {
        o.log = "--- no X server: " + display.error();
        return o;
    }
    Screen screen(display.env().substr(std::string("DISPLAY=").size()));
    if (!screen.ok()) {
        o.log = "--- the test could not open its display " + display.env();
        return o;
    }
    const pid_t pid = startClient(dir.path(), display.env());
    const auto started = Clock::now();
    int status = 0;
    bool exited = false;

    // As soon as the window shows: put it in the middle and the pointer at
    // the case's start, before the first frame.
    Window window = 0;
    while (!window && since(started) < kStartSeconds && !(exited = waitpid(pid, &status, WNOHANG) == pid)) {
        window = screen.findWindow(w, h);
        if (!window) pause(2);
    }
    o.windowFound = window != 0;
    if (!window)
        o.waited = "the window of " + std::to_string(w) + "x" + std::to_string(h) + " for " +
                   std::to_string(since(started)) + " s; the client " + (exited ? "ended" : "still ran");
    if (window) {
        screen.moveWindow(window, layout.left, layout.top);
        auto [x, y] = layout.start(c.start);
        screen.pointerTo(x, y);
    }

    // The user goes on moving until the map is there.
    for (size_t step = 0; window && !exited && since(started) < kStartSeconds; ++step) {
        if (contains(testutil::readFile(dir.file("Trace.log")), kMapLine)) {
            o.mapLogged = true;
            break;
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
        userMove(screen, layout, step);
        pause(8);
    }

    // Drawn, and still drawing after more moves.
    std::vector<unsigned long> first;
    for (auto t = Clock::now(); o.mapLogged && !exited && !o.drawn && since(t) < kDrawSeconds; pause(20)) {
        first = screen.pixels(window, w, h);
        o.drawn = !first.empty() && !allBlack(first);
    }
    // The last move turns each time: at the fastest speeds every move takes
    // the virtual cursor to a corner, and at the bottom right one the debug
    // line (which changes with each frame's time) lies outside the window.
    for (auto [t, turn] = std::pair{Clock::now(), 1}; o.drawn && !o.keptDrawing && since(t) < kDrawSeconds;
         pause(20), turn = -turn) {
        screen.pointerTo(layout.left + w / 3, layout.top + h / 3);
        screen.pointerBy(40 * turn, 25 * turn);
        pause(100);
        o.keptDrawing = screen.pixels(window, w, h) != first;
    }

    if (!exited) {
        kill(pid, SIGTERM);
        const auto termed = Clock::now();
        o.ended = waitForExit(pid, kCloseSeconds * 5, &status);
        o.secondsToEnd = since(termed);
        if (!o.ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
    o.log = testutil::readFile(dir.file("Trace.log")) + "\n--- output:\n" + testutil::readFile(dir.file("client.out"));
    return o;
}

TEST_F(ClientProcess, MouseMovesNeverKeepTheFramesFromRunning) {
    putDemoMap();
    XInitThreads();
    XSetErrorHandler(clienttest::ignoreXError);
    std::vector<Case> cases;
    int index = 0;
    for (auto [w, h] : {std::pair{640, 480}, std::pair{0, 0}})
        for (float speed : {0.5f, 1.5f, 3.0f, 10.0f})
            for (bool lock : {false, true}) cases.push_back({speed, lock, w, h, static_cast<Start>(index++ % 6)});
    // Speeds whose pixel steps run to the ends of the integer range.
    for (float speed : {1e9f, 1e30f}) cases.push_back({speed, speed > 1e10f, 0, 0, static_cast<Start>(index++ % 6)});

    const std::vector<Outcome> outcomes = clienttest::runSideBySide<Outcome>(
        cases, kParallel, [&](const Case& c) { return runCase(c, dir.path()); });

    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(describe(cases[k]));
        const Outcome& o = outcomes[k];
        ASSERT_TRUE(o.windowFound) << "waited for " << o.waited << "\n" << o.log;
        EXPECT_TRUE(o.mapLogged) << o.log;
        EXPECT_TRUE(o.drawn);
        EXPECT_TRUE(o.keptDrawing);
        EXPECT_TRUE(o.ended) << o.log;
        EXPECT_LE(o.secondsToEnd, kCloseSeconds);
        EXPECT_EQ(o.exitCode, 0) << o.log;
        const std::string closing = "Log Closed.\n";
        const size_t at = o.log.find("\n--- output:");
        EXPECT_TRUE(at >= closing.size() && o.log.compare(at - closing.size(), closing.size(), closing) == 0)
            << o.log;
    }
}

}  // namespace
