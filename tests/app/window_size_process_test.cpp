// The client with window sizes no display can have, from the configuration
// and from a resize while it runs: each case gets a window the client draws
// into (pixels read back), the line naming the key, the value found and the
// value used, an exit code of 0 on SIGTERM and a saved configuration that
// holds the owner's size: the one configured when this screen only lowered
// it for the session, the one the window was resized to, or the window
// system's or GL's limit for a value beyond them. Each case runs on an X
// server of its own (1024 x 768 unless the case says otherwise).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "client_screen.h"

namespace {

using clienttest::ClientProcess;
using clienttest::Clock;
using clienttest::contains;
using clienttest::pause;
using clienttest::Screen;
using clienttest::since;

constexpr const char* kMapLine = "map 'prontera' is active\n";
// Hang bounds, far above what a case needs even sanitised on a busy machine.
constexpr double kStartSeconds = 90;
constexpr double kDrawSeconds = 30;
constexpr double kEndSeconds = 10;
constexpr int kParallel = 3;

struct Case {
    const char* name;
    std::string config;
    int width, height;                // the window the client opens
    std::vector<std::string> lines;   // logged, each once
    int resizeWidth = 0, resizeHeight = 0;  // then the window is resized to this (0: not)
    int finalWidth = 0, finalHeight = 0;    // and ends up this size
    std::vector<std::string> resizeLines = {};
    // Resizes before the last one, each back to the first size once the
    // client answered: a resize landing at any moment of a frame.
    int repeats = 0;
    const char* screen = "1024x768";
    int savedWidth = 0, savedHeight = 0;  // in the saved configuration (0: the size in use)
    bool visible = true;  // a window large enough to show the map
};

struct Outcome {
    bool windowFound = false;
    bool mapLogged = false;
    bool drawn = false;
    bool resized = false;        // the window has the final size and the client logged its lines
    bool drawnResized = false;   // and draws into the part the first size did not have
    bool ended = false;
    int exitCode = -1;
    std::string log, config;
};

std::string sizeLine(const char* source, const char* key, const std::string& found, const char* problem, int used) {
    return std::string("Video: ") + source + " '" + key + "' = " + found + " is " + problem + " - using " +
           std::to_string(used) + ".\n";
}

// Pixels of the window beyond a width x height corner, the part that only
// a larger window has.
std::vector<unsigned long> beyond(const std::vector<unsigned long>& p, int fullWidth, int width, int height) {
    std::vector<unsigned long> out;
    for (size_t i = 0; i < p.size(); ++i)
        if (static_cast<int>(i % fullWidth) >= width || static_cast<int>(i / fullWidth) >= height) out.push_back(p[i]);
    return out;
}

Outcome runCase(const Case& c, const std::string& prepared) {
    Outcome o;
    testutil::TempDir dir;
    std::filesystem::copy(prepared, dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    testutil::writeFile(dir.file("durnak.cfg"), c.config);
    testutil::PrivateDisplay display(24, c.screen);
    if (!display.ok()) return o;
    Screen screen(display.env().substr(std::string("DISPLAY=").size()));
    if (!screen.ok()) return o;
    const pid_t pid = clienttest::startClient(dir.path(), display.env());
    const auto started = Clock::now();
    int status = 0;
    bool exited = false;
    auto log = [&] { return testutil::readFile(dir.file("Trace.log")); };

    Window window = 0;
    while (!window && since(started) < kStartSeconds && !(exited = waitpid(pid, &status, WNOHANG) == pid)) {
        window = screen.findWindow(c.width, c.height);
        if (!window) pause(5);
    }
    o.windowFound = window != 0;
    while (window && !exited && since(started) < kStartSeconds && !(o.mapLogged = contains(log(), kMapLine))) {
        exited = waitpid(pid, &status, WNOHANG) == pid;
        pause(10);
    }
    for (auto t = Clock::now(); o.mapLogged && !exited && !o.drawn && since(t) < kDrawSeconds; pause(20)) {
        std::vector<unsigned long> p = screen.pixels(window, c.width, c.height);
        o.drawn = !p.empty() && (!clienttest::allBlack(p) || !c.visible);
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (o.drawn && c.resizeWidth) {
        for (int r = 0; r < c.repeats && !exited; ++r) {
            screen.resizeWindow(window, c.resizeWidth, c.resizeHeight);
            for (auto t = Clock::now(); screen.size(window).first != c.finalWidth && since(t) < kDrawSeconds;)
                pause(r % 3);
            screen.resizeWindow(window, c.width, c.height);
            for (auto t = Clock::now(); screen.size(window).first != c.width && since(t) < kDrawSeconds;)
                pause(r % 2);
            exited = waitpid(pid, &status, WNOHANG) == pid;
        }
        screen.resizeWindow(window, c.resizeWidth, c.resizeHeight);
        for (auto t = Clock::now(); !exited && !o.resized && since(t) < kDrawSeconds; pause(20)) {
            const std::string text = log();
            o.resized = screen.size(window) == std::pair{c.finalWidth, c.finalHeight};
            for (const std::string& line : c.resizeLines) o.resized = o.resized && contains(text, line);
            exited = waitpid(pid, &status, WNOHANG) == pid;
        }
        for (auto t = Clock::now(); o.resized && !exited && !o.drawnResized && since(t) < kDrawSeconds; pause(20)) {
            std::vector<unsigned long> p = screen.pixels(window, c.finalWidth, c.finalHeight);
            o.drawnResized = !p.empty() && !clienttest::allBlack(beyond(p, c.finalWidth, c.width, c.height));
            exited = waitpid(pid, &status, WNOHANG) == pid;
        }
    }
    if (!exited) {
        kill(pid, SIGTERM);
        o.ended = clienttest::waitForExit(pid, kEndSeconds, &status);
        if (!o.ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
    o.log = log() + "\n--- output:\n" + testutil::readFile(dir.file("client.out"));
    o.config = testutil::readFile(dir.file("durnak.cfg"));
    return o;
}

std::string sizes(const std::string& width, const std::string& height, bool windowed = true) {
    const std::string prefix = windowed ? "Windowed_" : "";
    return prefix + "Width = " + width + "\n" + prefix + "Height = " + height + "\n" +
           (windowed ? "" : "WindowMode = false\n");
}

TEST_F(ClientProcess, EveryWindowSizeGivesAWindowThatDraws) {
    putDemoMap();
    XInitThreads();
    XSetErrorHandler(clienttest::ignoreXError);
    const char* const moreThanAllowed = "more than the display allows";
    auto tooLarge = [&](const char* source, const std::string& w, const std::string& h, bool windowed = true) {
        const std::string prefix = windowed ? "Windowed_" : "";
        return std::vector<std::string>{sizeLine(source, (prefix + "Width").c_str(), w, moreThanAllowed, 1024),
                                        sizeLine(source, (prefix + "Height").c_str(), h, moreThanAllowed, 768)};
    };
    // GL's limit on a side with the software renderer: a value beyond it is
    // saved as it.
    constexpr int kGl = 16384;
    const std::vector<Case> cases = {
        {"32767", sizes("32767", "32767"), 1024, 768, tooLarge("cvar", "32767", "32767"), 0, 0, 0, 0, {}, 0,
         "1024x768", kGl, kGl},
        {"2147483647", sizes("2147483647", "2147483647"), 1024, 768, tooLarge("cvar", "2147483647", "2147483647"), 0,
         0, 0, 0, {}, 0, "1024x768", kGl, kGl},
        {"100000 x 65536", sizes("100000", "65536"), 1024, 768, tooLarge("cvar", "100000", "65536"), 0, 0, 0, 0, {}, 0,
         "1024x768", kGl, kGl},
        // Larger than this screen only (a laptop away from its monitor):
        // lowered for the session, the owner's size kept for the next.
        {"1280 x 1024 on a smaller screen", sizes("1280", "1024"), 1024, 768, tooLarge("cvar", "1280", "1024"), 0, 0,
         0, 0, {}, 0, "1024x768", 1280, 1024},
        {"a 1 x 1 screen", sizes("800", "600"), 1, 1,
         {sizeLine("cvar", "Windowed_Width", "800", moreThanAllowed, 1),
          sizeLine("cvar", "Windowed_Height", "600", moreThanAllowed, 1)},
         0, 0, 0, 0, {}, 0, "1x1", 800, 600, false},
        {"1e12", sizes("1e12", "1e12"), 800, 600,
         {"RConf: cvar 'Windowed_Width' = 1e+12 is out of range for int - using 800.\n",
          "RConf: cvar 'Windowed_Height' = 1e+12 is out of range for int - using 600.\n"}},
        {"negative", sizes("-5", "-2147483648"), 800, 600,
         {sizeLine("cvar", "Windowed_Width", "-5", "not a window size", 800),
          sizeLine("cvar", "Windowed_Height", "-2147483648", "not a window size", 600)}},
        {"0", sizes("0", "0"), 800, 600,
         {sizeLine("cvar", "Windowed_Width", "0", "not a window size", 800),
          sizeLine("cvar", "Windowed_Height", "0", "not a window size", 600)}},
        {"0.5 as the owner wrote it", sizes("0.5", "600"), 800, 600,
         {sizeLine("cvar", "Windowed_Width", "0.5", "not a window size", 800)}},
        {"full screen 32767", sizes("32767", "32767", false), 1024, 768, tooLarge("cvar", "32767", "32767", false), 0,
         0, 0, 0, {}, 0, "1024x768", kGl, kGl},
        // The server has one mode: the window fills the screen, the
        // configured size stays.
        {"full screen in a mode the server cannot set", sizes("800", "600", false), 1024, 768, {}, 0, 0, 0, 0, {}, 0,
         "1024x768", 800, 600},
        {"resized to 32767 x 32767", sizes("640", "480"), 640, 480, {}, 32767, 32767, 1024, 768,
         tooLarge("resize", "32767", "32767")},
        {"resized to 32767 x 32767 many times", sizes("640", "480"), 640, 480, {}, 32767, 32767, 1024, 768, {}, 30},
        {"resized within the screen", sizes("640", "480"), 640, 480, {}, 900, 700, 900, 700},
        // A screen wider than GL draws (16384 on the software renderer): the
        // window is opened as configured and lowered once GL tells its limit.
        {"wider than GL draws", sizes("20000", "100"), kGl, 100,
         {sizeLine("cvar", "Windowed_Width", "20000", moreThanAllowed, kGl)}, 0, 0, 0, 0, {}, 0, "20000x120"},
    };

    const std::vector<Outcome> outcomes = clienttest::runSideBySide<Outcome>(
        cases, kParallel, [&](const Case& c) { return runCase(c, dir.path()); });

    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const Outcome& o = outcomes[k];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(o.windowFound) << o.log;
        if (!o.windowFound) continue;
        EXPECT_TRUE(o.mapLogged) << o.log;
        EXPECT_TRUE(o.drawn);
        if (c.resizeWidth) {
            EXPECT_TRUE(o.resized) << o.log;
            EXPECT_TRUE(o.drawnResized);
        }
        EXPECT_TRUE(o.ended) << o.log;
        EXPECT_EQ(o.exitCode, 0) << o.log;
        EXPECT_TRUE(contains(o.log, "Log Closed.\n")) << o.log;
        std::vector<std::string> lines = c.lines;
        lines.insert(lines.end(), c.resizeLines.begin(), c.resizeLines.end());
        for (const std::string& line : lines) {
            const size_t at = o.log.find(line);
            EXPECT_NE(at, std::string::npos) << line << o.log;
            EXPECT_EQ(o.log.find(line, at + 1), std::string::npos) << "logged twice: " << line;
        }
        const bool windowed = !contains(c.config, "WindowMode = false");
        int w = c.resizeWidth ? c.finalWidth : c.width, h = c.resizeWidth ? c.finalHeight : c.height;
        if (c.savedWidth) w = c.savedWidth, h = c.savedHeight;
        EXPECT_TRUE(contains(o.config, std::string(windowed ? "\nWindowed_" : "\n") + "Width = " + std::to_string(w) +
                                           "\n" + (windowed ? "Windowed_" : "") + "Height = " + std::to_string(h) +
                                           "\n"))
            << o.config;
    }
}

}  // namespace
