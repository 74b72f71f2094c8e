// The client as a process under scripts written to hang it, flood it or
// make it hold memory through the host: chains of ready callbacks, huge
// names, log floods, the skin's registration of a huge table. Each runs
// beside a script that moves the camera of an active map, so every frame
// drawn looks different. The client must keep drawing, end orderly on
// SIGTERM (before the close watchdog) with the usual shutdown, write a bounded log and keep its peak
// memory near what it used before the script turned hostile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "running_client.h"
#include "script/script.h"

namespace {

using clienttest::ClientProcess;
using clienttest::Clock;
using clienttest::contains;
using clienttest::RunningClient;

// What the log may hold after the given seconds: both instances' script
// lines at their rate, and the client's own lines.
size_t logBound(double seconds) {
    return 2 * size_t(DNKSC_LOG_BURST + DNKSC_LOG_RATE * seconds) + (1u << 20);
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer keeps freed blocks in quarantine (256 MiB) and puts red zones
// and shadow bytes around live ones.
constexpr long kMemoryFactor = 2;
constexpr long kMemorySlackMiB = 320;
#else
constexpr long kMemoryFactor = 1;
constexpr long kMemorySlackMiB = 64;
#endif

struct HostileCase {
    const char* name;
    const char* hostile;  // body of main.lua's hostile(), run once the test says go; null: the skin is hostile
    const char* skin;     // the skin script; null: the client's own
    long scriptMiB;       // the most the script itself holds (its own memory budget counts it)
    std::vector<std::string> lines;  // in the log by the end
};

// Moves the camera at every answer and asks again, one answer per frame;
// runs hostile() once the test has written go.lua.
constexpr char kMover[] = R"(
local n, cam, started = 0, nil, false
local function mover(name, h)
  n = n + 1
  if not cam and h ~= INVALID_HANDLE_VALUE then
    keep = h
    cam = camera.create(h, 150, 150)
    scene.setActive(h, cam)
    log.putLog("map active")
  end
  if cam then camera.setPos(cam, 130 + (n % 5) * 10, 150) end
  -- Asked first: the hostile part may end this call with an error.
  scene.request("prontera", mover)
  if hostile and not started and n % 32 == 0 and pcall(include, "go.lua") then
    started = true
    log.putLog("hostile starts")
    hostile()
  end
end
function dnkInit() scene.request("prontera", mover) end
function dnkFinal() scene.setActive(nil, nil) end
)";

// Asks for its map again and then works for a good part of a second.
constexpr char kReRequestChain[] = R"(
local function work(name, h)
  scene.request("prontera", work)
  local x = 0
  for i = 1, 40000000 do x = x + i end
end
scene.request("prontera", work)
)";

// Two requests per answer: the requests awaiting their answer reach their cap.
constexpr char kDoubleRequestChain[] = R"(
local function twice(name, h)
  scene.request("prontera", twice)
  scene.request("prontera", twice)
end
twice()
)";

constexpr char kNewMissingNamePerRequest[] = R"(
local k = 0
local function again(name, h)
  k = k + 1
  scene.request("missing" .. k, again)
end
again()
)";

// Two new names at every answer: the requests in flight stay at their cap
// and the failed maps pile up until the instance may ask for no new one.
constexpr char kTwoNewMissingNamesPerAnswer[] = R"(
local k = 0
local function again(name, h)
  k = k + 1
  scene.request("missing" .. k, again)
  k = k + 1
  scene.request("missing" .. k, again)
end
again()
)";

// Names longer than any map file: each request fails as a load does, with
// the script's own string handed back.
constexpr char kHugeNames[] = R"(
local big = string.rep("n", 32 * 2^20)
local failed = 0
local function answered(name, h)
  if rawequal(name, big) and h == INVALID_HANDLE_VALUE then failed = failed + 1 end
  if failed == 24 then log.putLog("long names failed: 24") end
end
for i = 1, 24 do scene.request(big, answered) end
)";

constexpr char kPutLogLoop[] = R"(
for i = 1, 3000000 do log.putLog("flood " .. i) end
)";

constexpr char kPutLogThroughCallbacks[] = R"(
local function chained(name, h)
  scene.request("prontera", chained)
  for i = 1, 20000 do log.putLog("chained " .. i) end
end
chained()
)";

// The skin asks for the map too, and once told to, registers a table of six
// million entries at every answer.
constexpr char kHugeSkinTable[] = R"(
uiSkin.register({name = "hostile"})
local n, huge = 0, nil
local function poll(name, h)
  n = n + 1
  if not huge and n % 32 == 0 and pcall(include, "go.lua") then
    log.putLog("hostile starts")
    huge = {}
    for i = 1, 6000000 do huge[i] = i end
  end
  scene.request("prontera", poll)
  if huge then
    uiSkin.register(huge)
    log.putLog("registered")
  end
end
scene.request("prontera", poll)
)";

// Sorts two million numbers at every answer, one way with the plain
// comparison, back with a function of its own.
constexpr char kHugeSort[] = R"(
local big = {}
for i = 1, 2000000 do big[i] = (i * 7919) % 2000003 end
local down = false
local function sortAgain(name, h)
  scene.request("prontera", sortAgain)
  down = not down
  table.sort(big, down and function(a, b) return a > b end or nil)
end
sortAgain()
)";

constexpr char kDropped[] = " log lines dropped - more than 65536 bytes a second\n";

const HostileCase kCases[] = {
    {"ReRequestChain", kReRequestChain, nullptr, 0, {}},
    {"DoubleRequestChain", kDoubleRequestChain, nullptr, 0,
     {"scene.request: 256 requests are waiting for their answer already - request refused\n"}},
    {"NewMissingNamePerRequest", kNewMissingNamePerRequest, nullptr, 0,
     {"sceneMgr: load(missing1) -> cannot load RSW file.\n"}},
    {"TwoNewMissingNamesPerAnswer", kTwoNewMissingNamesPerAnswer, nullptr, 0,
     {"scene.request: 1024 maps asked for did not load - request for another one refused\n"}},
    {"HugeNames", kHugeNames, nullptr, 96,
     {"long names failed: 24\n", "sceneMgr: load(" + std::string(64, 'n') +
      "...) -> the map name is too long (33554432 bytes, at most 255).\n"}},
    // Millions of short strings: garbage up to the script's budget.
    {"PutLogLoop", kPutLogLoop, nullptr, 256, {kDropped}},
    {"PutLogThroughCallbacks", kPutLogThroughCallbacks, nullptr, 256, {kDropped}},
    {"HugeSkinTable", nullptr, kHugeSkinTable, 256, {"number - number\n", kDropped}},
    {"HugeSort", kHugeSort, nullptr, 128, {}},
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileScripts : public ClientProcess, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileScripts, KeepDrawingEndOnTimeAndHoldLittle) {
    const HostileCase& c = GetParam();
    putDemoMap();
    const std::string hostile =
        c.hostile ? std::string("function hostile()\n") + c.hostile + "\nend\n" : std::string();
    testutil::writeFile(dir.file("dnkData/script/main.lua"), hostile + kMover);
    if (c.skin) testutil::writeFile(dir.file("dnkData/skin/skin.lua"), c.skin);
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    const auto started = Clock::now();
    RunningClient client(dir.path(), display.env());
    ASSERT_TRUE(client.waitForLog("map active\n", 120)) << file("Trace.log") << client.output();

    // A normal run first: the map drawn, the camera moving.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (client.litShareInTheMiddle() < 0.5 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long normalKiB = client.peakMemoryKiB();
    ASSERT_GT(normalKiB, 0);

    testutil::writeFile(dir.file("go.lua"), "-- turn hostile\n");
    ASSERT_TRUE(client.waitForLog("hostile starts\n", 120)) << file("Trace.log");
    const auto hostileSince = Clock::now();

    // Frames keep coming: the moving camera makes each one differ. Watched
    // for at least 3 s, and until four different frames were seen.
    std::set<std::string> frames;
    deadline = Clock::now() + std::chrono::seconds(120);
    while ((frames.size() < 4 || Clock::now() - hostileSince < std::chrono::seconds(3)) && Clock::now() < deadline) {
        const std::string pixels = client.middlePixels();
        if (!pixels.empty()) frames.insert(pixels);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(frames.size(), 4u) << "the frame loop stopped";
    // The lines the case is to show are awaited while the script runs on.
    for (const std::string& line : c.lines) EXPECT_TRUE(client.waitForLog(line, 120)) << line;
    const long peakKiB = client.peakMemoryKiB();

    client.signal(SIGTERM);
    client.expectOrderlyEnd();

    const std::string log = file("Trace.log");
    const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ASSERT_LT(log.size(), logBound(std::chrono::duration<double>(Clock::now() - started).count())) << tail;
    expectCleanShutdown(log);
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(log, line)) << line << "\n" << tail;
    const long grownMiB = (peakKiB - normalKiB) / 1024;
    EXPECT_LE(grownMiB, kMemoryFactor * c.scriptMiB + kMemorySlackMiB)
        << "peak " << peakKiB / 1024 << " MiB, normal run " << normalKiB / 1024 << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileScripts, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Fills an instance's whole memory budget with small tables and short
// strings, kept, once go.lua is there.
std::string fillOnGo(const char* instance) {
    return std::string(R"(
local n, full = 0, nil
local function poll(name, h)
  n = n + 1
  if not full and n % 8 == 0 and pcall(include, "go.lua") then
    full = {}
    pcall(function() for i = 1, 1e8 do full[i] = {} full[-i] = 'k' .. i end end)
    return
  end
  scene.request("prontera", poll)
end
scene.request("prontera", poll)
-- )") + instance + "\n";
}

// Both instances fill their budgets with the smallest objects: the process
// holds no more for them than the two budgets, and ends orderly.
TEST_F(ClientProcess, BothInstancesFullHoldTheirBudgets) {
    putDemoMap();
    testutil::writeFile(dir.file("dnkData/script/main.lua"),
                        std::string("function dnkInit()\n") + fillOnGo("GameLogic") +
                            "scene.request('prontera', function(name, h) keep = h log.putLog('map here') end)\n"
                            "end\nfunction dnkFinal() end\n");
    testutil::writeFile(dir.file("dnkData/skin/skin.lua"), "uiSkin.register({})\n" + fillOnGo("UIInternal"));
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    RunningClient client(dir.path(), display.env());
    ASSERT_TRUE(client.waitForLog("map here\n", 120)) << client.describe();
    const long normalKiB = client.peakMemoryKiB();
    ASSERT_GT(normalKiB, 0);
    testutil::writeFile(dir.file("go.lua"), "-- fill\n");
    for (const char* instance : {"GameLogic", "UIInternal"})
        EXPECT_TRUE(client.waitForLog(std::string("dnksc_alloc: Script Instance '") + instance +
                                          "' exceeds its memory budget",
                                      120))
            << client.describe();
    const long peakKiB = client.peakMemoryKiB();
    client.signal(SIGTERM);
    client.expectOrderlyEnd();
    expectCleanShutdown(file("Trace.log"));
    const long grownMiB = (peakKiB - normalKiB) / 1024;
    EXPECT_LE(grownMiB, kMemoryFactor * 2 * long(DNKSC_MEMORY_BUDGET >> 20) + kMemorySlackMiB)
        << "peak " << peakKiB / 1024 << " MiB, normal run " << normalKiB / 1024 << " MiB";
}

}  // namespace
