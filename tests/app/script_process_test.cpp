// The client as a process with careless game-logic scripts of its own: the
// client draws frames while the script switches and drops cameras and
// handles, and still shuts down cleanly on SIGTERM with its configuration
// written.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "client_process.h"

namespace {

using clienttest::ClientProcess;
using clienttest::contains;

struct ScriptCase {
    const char* name;
    const char* mainLua;
    double seconds;                     // SIGTERM after this long at the least,
    const char* doneLine;               // and once the log has this line
    std::vector<const char*> expected;  // log lines that must be there
    std::vector<const char*> absent = {};  // and lines that must not
    bool scriptErrors = false;          // the script's callbacks fail on purpose
};

// Makes garbage so that the collector runs (the scripts have no
// collectgarbage): dropped handles are collected in the middle of things.
constexpr char kChurn[] = R"(
local function churn()
  local junk = {}
  for i = 1, 400 do junk[i] = { i, tostring(i) } end
end
)";

const ScriptCase kCases[] = {
    {"CameraSwitchAndDropStress",
     // Every answer makes a new active camera and drops the old one; another
     // camera lives only in a local. The scene handle is kept only now and
     // then, so the map also unloads while cameras come and go.
     R"(
local cycles = 0
local onReady
-- Hops through a missing map, making garbage on each: the collector takes
-- every camera and handle of the map meanwhile, and the map unloads.
local function detour(hops)
  churn()
  if hops == 0 then scene.request("prontera", onReady) return end
  scene.request("nosuchmap", function() detour(hops - 1) end)
end
function onReady(name, h)
  if h == INVALID_HANDLE_VALUE then log.putErr("load failed") return end
  cycles = cycles + 1
  local cam = camera.create(h, 140 + cycles % 20, 150)
  scene.setActive(h, cam)
  local lonely = camera.create(h, 100, 100)
  camera.setPos(lonely, 120, 120)
  keptCamera = (cycles % 4 == 0) and cam or nil
  keptScene = (cycles % 7 == 0) and h or nil
  churn()
  if cycles == 300 then log.putLog("300 cycles done") end
  if cycles % 100 == 0 then
    keptCamera, keptScene = nil, nil
    detour(30)
    return
  end
  scene.request("prontera", onReady)
end
function dnkInit() scene.request("prontera", onReady) end
function dnkFinal() log.putLog("final after " .. cycles .. " cycles") end
)",
     6.0, "300 cycles done",
     {"300 cycles done\n", " cycles\n"}},

    {"StrictModeWithoutDnkFinal",
     // The common strict mode: unknown globals raise, and dnkFinal is missing.
     R"(
activeScene = false
activeCamera = false
function dnkInit()
  scene.request("prontera", function(name, h)
    activeScene = h
    activeCamera = camera.create(h, 150, 150)
    scene.setActive(activeScene, activeCamera)
    log.putLog("strict map active")
  end)
end
setmetatable(_ENV, {
  __newindex = function(t, k) error("assignment to undeclared global " .. tostring(k), 2) end,
  __index = function(t, k) error("undeclared global " .. tostring(k), 2) end,
})
)",
     1.0, "strict map active",
     {"strict map active\n", "callfunc(dnkFinal): is not a function or does not exist.\n",
      "undeclared global dnkFinal",
      "script_GameLogic_final():  execution of dnkFinal routine failed!\n",
      // Nothing deactivated the map: its camera and then the scene go while active.
      "camera::~camera() -> this camera is active! enforcing unset\n",
      "Scene(prontera): destroy -> scene is currently active! Forcing unset to empty scene.\n"}},

    {"HandlesFinalisedByHand",
     // __gc and __tostring called by the script on live, active and spent handles.
     R"(
function dnkInit()
  scene.request("prontera", function(name, h)
    cam = camera.create(h, 150, 150)
    local other = camera.create(h, 100, 100)
    scene.setActive(h, cam)
    local mt = getmetatable(h)
    mt.__gc(h)
    mt.__gc(h)
    log.putLog("scene handle now " .. mt.__tostring(h))
    local x, y = camera.getPos(cam)
    log.putLog("camera still at " .. x .. " " .. y)
    getmetatable(other).__gc(other)
    log.putLog("spent camera usable: " .. tostring(pcall(camera.getPos, other)))
    scene.request("prontera", function(n, h2)
      scene.setActive(h2, cam)
      getmetatable(cam).__gc(cam)
      log.putLog("active camera finalised by hand")
    end)
  end)
end
function dnkFinal() end
)",
     1.0, "active camera finalised by hand",
     {"scene handle now handle (released)\n", "camera still at 150 150\n", "spent camera usable: false\n",
      "active camera finalised by hand\n"}},

    {"HandlesDroppedInsideTheAnswerAndRequestsAtFinal",
     // Handles dropped as soon as they arrive, and requests that the final
     // leaves unanswered to a destroyed instance.
     R"(
local answered = 0
local function dropIt(name, h)
  answered = answered + 1
  churn()
  if answered == 40 then log.putLog("forty answers") end
end
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    for i = 1, 40 do scene.request("prontera", dropIt) end
  end)
  for i = 1, 10 do scene.request("PRONTERA", dropIt) end
end
function dnkFinal()
  scene.request("prontera", dropIt)
  scene.request("nosuchmap", dropIt)
end
)",
     1.0, "forty answers",
     {"forty answers\n", "onSceneReady(prontera): script instance is gone - scene released\n"},
     // A failed load has no scene to release.
     {"onSceneReady(nosuchmap): script instance is gone"}},

    {"OutOfHandlesInTheReadyCallback",
     // Every handle in use: the next answer still comes, as -1.
     R"(
local cams = {}
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    while true do
      local ok, c = pcall(camera.create, h, 150, 150)
      if not ok then break end
      cams[#cams + 1] = c
    end
    log.putLog("handles full after " .. #cams .. " cameras")
    scene.request("prontera", function(n, h2) log.putLog("second answer " .. tostring(h2)) end)
  end)
end
function dnkFinal() end
)",
     1.0, "second answer",
     {"handles full after 4095 cameras\n", "is out of free Handles!\n", "second answer -1\n"}},

    {"RaisingFinalizersAroundHostCalls",
     // Heaps of script finalizers that raise, collected around the host's
     // calls and at the instance's close: each failure is logged with its
     // line and goes no further (no host call fails with it), and the client
     // runs on.
     R"(
local answers = 0
local function litter(n)
  for i = 1, n do
    setmetatable({}, {__gc = function()
      local pad = i
      error("finalizer " .. i .. " raises")
    end})
  end
end
-- Steps until a finalizer runs.
local function dueStep()
  for i = 1, 200000 do local t = {} end
end
local function grow()
  local big = {}
  for i = 1, 50000 do big[i] = i end
end
local function onReady(name, h)
  answers = answers + 1
  if answers == 60 then log.putLog("sixty answers") else scene.request("prontera", onReady) end
  pcall(litter, 20)
  pcall(dueStep)
  if answers == 60 then
    grow()
    litter(5)
    return
  end
  local ok, cam = pcall(camera.create, h, 140 + answers % 20, 150)
  if ok then pcall(scene.setActive, h, cam) end
  if ok and answers % 7 == 0 then keptCamera = cam end
end
function dnkInit()
  scene.request("prontera", onReady)
end
function dnkFinal()
  scene.setActive(nil, nil)
end
)",
     1.0, "sixty answers",
     {"Script (GameLogic) - finalizer failed: [string \"dnkData/script/main.lua\"]:12: finalizer 1 raises\n",
      "sixty answers\n"},
     // No camera is left without an owner to pin its map.
     {"has still camera(s) attached", "still referenced", "__gc metamethod"},
     true},

    {"FinalizerLoopsPastItsBudget",
     // A finalizer that loops, collected inside a ready callback: cut off at
     // its line when the callback's budget ends; the next answer comes and
     // its map is drawn.
     R"(
local function garbage() for i = 1, 300000 do local t = {i} end end
function dnkInit()
  scene.request("prontera", function(name, h)
    keep = h
    scene.request("prontera", function(n, h2)
      activeCamera = camera.create(h2, 150, 150)
      scene.setActive(h2, activeCamera)
      log.putLog("after the loop")
    end)
    setmetatable({}, {__gc = function()
      while true do end
    end})
    garbage()
  end)
end
function dnkFinal() scene.setActive(nil, nil) end
)",
     0.5, "after the loop",
     {"Script (GameLogic): interrupted at [string \"dnkData/script/main.lua\"]:17 - it ran longer than ",
      "Script (GameLogic) - finalizer failed: [string \"dnkData/script/main.lua\"]:17: script interrupted - it ran "
      "longer than ",
      "after the loop\n"},
     {},
     true},

    {"MemoryBombInsideProtectedCalls",
     // Far beyond any instance's memory: the script sees the engine's memory
     // error and goes on; so does the client.
     R"(
local function bomb()
  local s = string.rep("x", 2^30)
  local t = s .. s
  return t .. t
end
-- Grows step by step (1 MiB each, copies of one piece: inside the time
-- budget of its entry even under a sanitizer on a busy machine) until the
-- instance's budget refuses one.
local function slowBomb()
  local piece = string.rep("y", 1048576)
  local parts = {}
  for i = 1, 1e6 do parts[i] = piece .. i end
  return parts
end
function dnkInit()
  local ok, err = pcall(bomb)
  log.putLog("bomb: " .. tostring(ok) .. " " .. tostring(err))
  scene.request("prontera", function(name, h)
    local ok1, err1 = pcall(slowBomb)
    log.putLog("slow bomb: " .. tostring(ok1) .. " " .. tostring(err1))
    local ok2, err2 = pcall(bomb)
    activeScene = h
    activeCamera = camera.create(h, 150, 150)
    scene.setActive(h, activeCamera)
    log.putLog("map active after bomb: " .. tostring(ok2) .. " " .. tostring(err2))
  end)
end
function dnkFinal() scene.setActive(nil, nil) end
)",
     1.0, "map active after bomb",
     {"bomb: false not enough memory\n", "slow bomb: false not enough memory\n",
      "map active after bomb: false not enough memory\n",
      "dnksc_alloc: Script Instance 'GameLogic' exceeds its memory budget - "},
     {"Out of Memory", "OUT OF MEMORY"}},
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class ScriptProcess : public ClientProcess, public testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptProcess, RunsAndShutsDownCleanly) {
    const ScriptCase& c = GetParam();
    putDemoMap();
    testutil::writeFile(dir.file("dnkData/script/main.lua"), std::string(kChurn) + c.mainLua);
    testutil::ProcessResult r = run(c.seconds, c.doneLine);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = file("Trace.log");
    for (const char* line : c.expected) EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    // A load still under way at the shutdown is unloaded with no reference
    // held; a held one would be a reference that never came back.
    EXPECT_FALSE(std::regex_search(log, std::regex("still referenced '?[1-9]"))) << log;
    std::vector<const char*> absent = {"Fatal Script Error", "REPORT ME", "not loaded!", "already freed",
                                       "cannot find this in Scene->cameraList"};
    if (!c.scriptErrors) absent.push_back("error while executing scriptCallback");
    absent.insert(absent.end(), c.absent.begin(), c.absent.end());
    for (const char* line : absent) EXPECT_FALSE(contains(log, line)) << line << "\n" << log;
    EXPECT_TRUE(log.size() >= 12 && log.substr(log.size() - 12) == "Log Closed.\n") << log;
    EXPECT_TRUE(contains(file("durnak.cfg"), "-- This Configuration is Autogenerated\n"));
    EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptProcess, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

}  // namespace
