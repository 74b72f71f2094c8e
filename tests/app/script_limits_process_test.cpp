// The client as a process under scripts that push its limits: memory the
// system refuses, scene switches made together, thousands of map changes,
// and closes that must end without misleading lines.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"

namespace {

using clienttest::contains;

// The client on a private display; once its log has `line`, `during` runs on
// a thread of its own while the client goes on. SIGTERM follows when
// `during` is over, and not before termAfter seconds after start.
class LimitsProcess : public clienttest::ClientProcess {
protected:
    testutil::ProcessResult runWith(const std::vector<std::string>& argv, const std::string& line,
                                    const std::function<void(const std::string& displayEnv)>& during,
                                    double termAfter) {
        testutil::PrivateDisplay display;
        EXPECT_TRUE(display.ok()) << "Xvfb did not start";
        std::atomic<bool> over{false};
        const std::string doneFile = dir.file("during.done");
        std::filesystem::remove(doneFile);
        std::thread watcher([&] {
            while (!over.load() && !contains(file("Trace.log"), line))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (over.load()) return;
            during(display.env());
            testutil::writeFile(doneFile, "done");
        });
        testutil::ProcessResult r =
            testutil::runProcess(argv, dir.path(), 200, {display.env()}, termAfter, "", {doneFile, "done"});
        over = true;
        watcher.join();
        return r;
    }
    void writeMain(const std::string& lua) { testutil::writeFile(dir.file("dnkData/script/main.lua"), lua); }
    // Two maps of 8 x 8 cells without models, "tinya" and "tinyb", in the
    // second and third archive of the default list.
    void putTinyMaps() {
        for (const char* map : {"tinya", "tinyb"}) {
            const std::string archive = dir.file(map == std::string("tinya") ? "sdata.qvf" : "rdata.qvf");
            testutil::ProcessResult made = testutil::runProcess(
                {testutil::pythonPath(), testutil::sourceDir() + "/tools/demomap.py", "large", archive, map, "8", "0",
                 "1"},
                dir.path(), 60);
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
    }
    void expectCleanEnd(const testutil::ProcessResult& r, const std::string& log) {
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(log.size() >= 12 && log.substr(log.size() - 12) == "Log Closed.\n") << log;
        EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
    }
};

// The mean of every colour of the screen, 0 (black) to 1.
double screenMean(const std::string& displayEnv) {
    const std::string display = displayEnv.substr(displayEnv.find('=') + 1);
    testutil::ProcessResult shot = testutil::runProcess(
        {"/bin/sh", "-c", "xwd -root -silent -display " + display + " | convert xwd:- -format '%[fx:mean]' info:"},
        "/tmp", 60);
    return shot.exitCode == 0 && !shot.out.empty() ? std::atof(shot.out.c_str()) : -1.0;
}

TEST_F(LimitsProcess, ScriptSeesTheSystemRefuseMemoryAndTheClientRunsOn) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "an address space limit leaves AddressSanitizer no room for its shadow memory";
#endif
    // Once the client is up, the test lowers its address space limit to what
    // it uses plus 128 MiB, then tells the script to ask for 200 MiB: within
    // the instance's budget, beyond what the system gives.
    writeMain(R"(
local polls = 0
local function poll()
  polls = polls + 1
  if not pcall(include, "limit_set.lua") then
    if polls < 200000 then scene.request("nosuchmap", poll) end
    return
  end
  local ok, err = pcall(string.rep, "x", 200 * 2^20)
  local after = #string.rep("y", 2^20)
  log.putLog("limited bomb: " .. tostring(ok) .. " " .. tostring(err) .. ", then " .. after)
end
function dnkInit()
  log.putLog("waiting for the limit")
  scene.request("nosuchmap", poll)
end
function dnkFinal() end
)");
    bool limited = false;
    auto limit = [&]() {
        const pid_t pid = std::atoi(file("client.pid").c_str());
        const std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("VmSize:");
        if (pid <= 0 || at == std::string::npos) return;
        const rlim_t size = rlim_t(std::atoll(status.c_str() + at + 7)) * 1024;
        const rlimit lower{size + (rlim_t(128) << 20), size + (rlim_t(128) << 20)};
        limited = prlimit(pid, RLIMIT_AS, &lower, nullptr) == 0;
        testutil::writeFile(dir.file("limit_set.lua"), "-- the limit is set\n");
    };
    const testutil::ProcessResult r =
        runWith({"/bin/sh", "-c", "echo $$ > client.pid; exec '" + testutil::exePath() + "'"},
                "waiting for the limit",
                [&](const std::string&) {
                    limit();
                    for (int i = 0; i < 3000 && !contains(file("Trace.log"), "limited bomb"); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                },
                0.0);
    ASSERT_TRUE(limited);
    const std::string log = file("Trace.log");
    EXPECT_TRUE(contains(log, "limited bomb: false not enough memory, then 1048576\n")) << log;
    EXPECT_TRUE(contains(log, "dnksc_alloc: Script Instance 'GameLogic' - out of memory, ")) << log;
    EXPECT_FALSE(contains(log, "Out of Memory")) << log;
    expectCleanEnd(r, log);
}

TEST_F(LimitsProcess, SwitchesMadeInOneStepApplyInTheirOrder) {
    putDemoMap();
    struct Case {
        const char* switches;
        bool drawn;
    };
    for (const Case& c : {Case{"scene.setActive(nil, nil); scene.setActive(h, activeCamera)", true},
                          Case{"scene.setActive(h, activeCamera); scene.setActive(nil, nil)", false}}) {
        SCOPED_TRACE(c.switches);
        writeMain(std::string(R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    activeScene = h
    activeCamera = camera.create(h, 150, 150)
    )") + c.switches + R"(
    log.putLog("switched")
  end)
end
function dnkFinal() scene.setActive(nil, nil) end
)");
        double mean = -1.0;
        const testutil::ProcessResult r = runWith(
            {testutil::exePath()}, "switched",
            [&](const std::string& display) {
                // Frames take milliseconds, but a loaded machine under a
                // sanitizer may take a while for the first ones: a drawn map
                // may come late, a black screen must stay black meanwhile.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c.drawn ? 20 : 2);
                do {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    mean = screenMean(display);
                } while (c.drawn && !(mean > 0.02) && std::chrono::steady_clock::now() < end);
                while (!c.drawn && mean >= 0.0 && mean < 0.001 && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    mean = screenMean(display);
                }
            },
            0.0);
        ASSERT_GE(mean, 0.0) << "no screenshot";
        // The map covers the window; without it the screen stays black.
        if (c.drawn)
            EXPECT_GT(mean, 0.02);
        else
            EXPECT_LT(mean, 0.001);
        expectCleanEnd(r, file("Trace.log"));
        std::filesystem::remove(dir.file("Trace.log"));
    }
}

TEST_F(LimitsProcess, ThousandsOfMapChangesNeverRunOutOfHandles) {
    putTinyMaps();
    // Each change makes a camera, activates the new map and drops the
    // previous map's scene and camera handles: two handles a change, so the
    // 4096 slots hold about 2048 changes unless the dropped ones come back.
    // The script also holds 8 MiB of data, as a game's script does: the
    // collector is then not due for megabytes, while a change allocates a
    // few hundred bytes.
    writeMain(R"(
ballast = string.rep("b", 8 * 2^20)
local changes = 0
local target = 2300
local previousScene, previousCamera
local onReady
function onReady(name, h)
  if h == INVALID_HANDLE_VALUE then
    log.putErr("map changes stopped at " .. changes .. ": no handle for " .. name)
    return
  end
  changes = changes + 1
  local cam = camera.create(h, 4, 4)
  scene.setActive(h, cam)
  previousScene, previousCamera = h, cam
  if changes == target then
    log.putLog("map changes done: " .. changes)
    return
  end
  scene.request(changes % 2 == 0 and "tinya" or "tinyb", onReady)
end
function dnkInit()
  -- Both maps stay loaded, so that a change costs one frame.
  scene.request("tinya", function(n, h) keepA = h end)
  scene.request("tinyb", function(n, h) keepB = h end)
  scene.request("tinya", onReady)
end
function dnkFinal() scene.setActive(nil, nil) end
)");
    const auto start = std::chrono::steady_clock::now();
    const testutil::ProcessResult r = runWith(
        {testutil::exePath()}, "map changes ", [](const std::string&) {}, 0.0);
    const std::string log = file("Trace.log");
    EXPECT_TRUE(contains(log, "map changes done: 2300\n")) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_FALSE(contains(log, "out of free Handles")) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_FALSE(contains(log, ": no handle for "));
    EXPECT_FALSE(contains(log, "still referenced"));
    expectCleanEnd(r, log);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The lines of the game-logic instance that its log rate dropped, as its
// count lines give them.
size_t countedDrops(const std::string& log) {
    const std::string head = "Script (GameLogic): ";
    const std::string tail = " log lines dropped - more than 65536 bytes a second\n";
    size_t sum = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const size_t digits = log.find(' ', at + head.size());
        if (log.compare(digits, tail.size(), tail) == 0) sum += std::stoul(log.substr(at + head.size()));
    }
    return sum;
}

// dnkInit's debug dump of 5000 lines is written whole; a flood beyond the
// burst is counted while the client runs on (within a second of the drops,
// not when the instance ends): every line is written or counted before the
// close.
TEST_F(LimitsProcess, StartUpDumpIsLoggedWholeAndAFloodIsCountedWhileRunning) {
    putDemoMap();
    struct Case {
        int lines;
        int padding;
        bool dropped;
    };
    for (const Case c : {Case{5000, 80, false}, Case{12000, 1000, true}}) {
        SCOPED_TRACE(c.lines);
        writeMain("function dnkInit()\n"
                  "  local pad = string.rep('d', " + std::to_string(c.padding) + ")\n"
                  "  for i = 1, " + std::to_string(c.lines) + " do log.putLog('dump ' .. i .. pad) end\n"
                  "  log.putLog('after the dump ' .. string.rep('e', 20000))\n"
                  "end\n"
                  "function dnkFinal() end\n");
        const std::string linePart = "main.lua\"]:3]: dump ";
        const std::string afterLine = "main.lua\"]:4]: after the dump eee";
        // The dump's lines and the one after it, which a flood leaves no
        // room for: the flood's count cannot come with it.
        auto written = [&](const std::string& log) { return countOf(log, linePart) + countOf(log, afterLine); };
        bool wholeWhileRunning = false;
        const testutil::ProcessResult r = runWith(
            {testutil::exePath()}, "g_initializationDone = true;\n",
            [&](const std::string&) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!wholeWhileRunning && std::chrono::steady_clock::now() < end) {
                    const std::string log = file("Trace.log");
                    wholeWhileRunning = written(log) + countedDrops(log) == size_t(c.lines) + 1;
                    if (!wholeWhileRunning) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            },
            0.0);
        const std::string log = file("Trace.log");
        EXPECT_TRUE(wholeWhileRunning) << written(log) << " written, " << countedDrops(log) << " counted";
        if (c.dropped) {
            EXPECT_LT(countOf(log, linePart), size_t(c.lines));
        } else {
            EXPECT_EQ(countOf(log, linePart), size_t(c.lines));
            EXPECT_TRUE(contains(log, afterLine));
            EXPECT_FALSE(contains(log, " log lines dropped"));
        }
        expectCleanEnd(r, log);
        std::filesystem::remove(dir.file("Trace.log"));
    }
}

TEST_F(LimitsProcess, CloseDuringALoadEndsWithoutMisleadingLines) {
    putLargeMap();
    // Forty answers still owed and a failed load when the close comes; the
    // map and its models are still loading.
    writeMain(R"(
function dnkInit()
  for i = 1, 40 do scene.request("bigmap", function(name, h) keep = h end) end
  scene.request("nosuchmap", function() end)
end
function dnkFinal() end
)");
    const testutil::ProcessResult r = run(0.0, "g_initializationDone = true;\n");
    const std::string log = file("Trace.log");
    // The close came first: the map's last step, if it ran at all, ran only
    // during the shutdown (a load stops between its steps once it began).
    ASSERT_TRUE(contains(log, "Got vdFinal")) << log;
    const auto objects = log.find("compute objects");
    ASSERT_TRUE(objects == std::string::npos || log.find("Got vdFinal") < objects) << log;
    for (const char* line : {"still referenced", "script instance is gone", "has no vertex array", "REPORT ME",
                             "not loaded!", "is currently active", "this camera is active"})
        EXPECT_FALSE(contains(log, line)) << line << "\n" << log;
    expectCleanEnd(r, log);
}

}  // namespace
