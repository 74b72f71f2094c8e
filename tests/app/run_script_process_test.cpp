// scripts/run as a newcomer meets it: on a fresh copy of the tree (its
// scripts, tools and data folder, with this build's client), under an X
// server of its own, with game-logic scripts that fail in a ready callback,
// at start-up, or not at all, and whose start map or a later map does not
// load (only the start decides the exit code). What it prints after the client ends, its exit
// code, and on a clean run a log that found every file the demonstration map
// asks for and a screenshot of the window alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client_process.h"

namespace {

using clienttest::contains;

struct RunCase {
    const char* name;
    const char* mainLua;  // null: the tree's own
    bool exitsZero;
    std::vector<const char*> printed;  // the report's lines, whole
    std::vector<const char*> notPrinted = {};
    bool clean = false;  // and then the log and the screenshot are checked
};

// The start map with its camera, as the tree's script has it, plus a ready
// callback that fails twice: first on a missing function, then (a request
// made inside it, answered after it) on a wrong argument.
constexpr char kCallbackErrors[] = R"(
local function onMapReady(name, h)
  keptScene = h
  keptCamera = camera.create(h, 150, 150)
  scene.setActive(h, keptCamera)
  scene.request("prontera", function(n, h2) camera.create(h2, "no number") end)
  notThere(1)
end
function dnkInit() scene.request("prontera", onMapReady) end
function dnkFinal() scene.setActive(nil, nil) end
)";

// The start map is drawn; a map the script asks for later does not load.
constexpr char kSecondMapFails[] = R"(
local function onMapReady(name, h)
  keptScene = h
  keptCamera = camera.create(h, 150, 150)
  scene.setActive(h, keptCamera)
  scene.request("miss5", function(n, h2) log.putLog("map '" .. n .. "' answered") end)
end
function dnkInit() scene.request("prontera", onMapReady) end
function dnkFinal() scene.setActive(nil, nil) end
)";

const RunCase kCases[] = {
    {"CleanRun", nullptr, true, {"client exit code: 0\n", "script errors: none\n"},
     {"the map did not load", "the client ended before the screenshot", "screenshot failed"},
     true},
    {"ErrorsInReadyCallbacks", kCallbackErrors, true,
     {"client exit code: 0\n", "script errors: 2, the first:\n"
                               "  onSceneReady(prontera): error while executing scriptCallback (Script Instance "
                               "'GameLogic')\n"
                               "  Detail Message: [string \"dnkData/script/main.lua\"]:7: attempt to call global "
                               "'notThere' (a nil value)\n"},
     {"fatal script error", "the map did not load"}},
    {"SecondMapFails", kSecondMapFails, true,
     {"client exit code: 0\n",
      "other maps that did not load: 1, the first:\n  sceneMgr: load(miss5) -> cannot load RSW file.\n",
      "script errors: none\n"},
     {"the map did not load"}},
    {"StartMapFails",
     "function dnkInit() scene.request('nosuchmap', function(n, h) end) end\nfunction dnkFinal() end\n", false,
     {"client exit code: 0\n", "the map did not load: readFile(data/nosuchmap.rsw): file not found!\n",
      "script errors: none\n"},
     {"other maps that did not load"}},
    {"MissingDnkInit", "function dnkFinal() end\n", false,
     {"client exit code: 1\n",
      "script errors: 1, the first:\n"
      "  Script (GameLogic) - callfunc(dnkInit): is not a function or does not exist.\n"
      "the client ended on a fatal script error: script_gameLogic_init():  execution of dnkInit routine failed!\n"}},
    {"ScriptThatDoesNotLoad", "function dnkInit()\n  x = = 1\nend\n", false,
     {"script errors: 2, the first:\n"
      "  dnksc_loadScript 'dnkData/script/main.lua' precompilation failed! (Instance 'GameLogic')\n"
      "  Detailed Error Message: [string \"dnkData/script/main.lua\"]:2: unexpected symbol near '='\n"
      "the client ended on a fatal script error: script_gameLogic_init():  execution of dnkInit routine failed!\n"}},
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class RunScript : public testing::TestWithParam<RunCase> {
protected:
    void SetUp() override {
        for (const char* folder : {"scripts", "tools", "dnkData"})
            std::filesystem::copy(testutil::sourceDir() + "/" + folder, tree.file(folder),
                                  std::filesystem::copy_options::recursive);
    }
    testutil::TempDir tree;
};

// Width and height from a PNG's header, or 0 x 0.
std::pair<unsigned, unsigned> pngSize(const std::string& png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        unsigned v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST_P(RunScript, ReportsTheScriptErrorsOfTheLog) {
    const RunCase& c = GetParam();
    if (c.mainLua) {
        std::filesystem::create_directories(tree.file("run/dnkData/script"));
        testutil::writeFile(tree.file("run/dnkData/script/main.lua"), c.mainLua);
    }
    // No display of the caller's: the script starts its own Xvfb. The run is
    // long enough for the map and its callbacks on a busy machine; a client
    // that ends first ends the run.
    testutil::ProcessResult r =
        testutil::runProcess({tree.file("scripts/run")}, tree.path(), 240,
                             {"DISPLAY=", "DNK_CLIENT=" + testutil::exePath(), "DNK_RUN_SECONDS=20"});
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitCode == 0, c.exitsZero) << r.exitCode << "\n" << r.out << r.err;
    EXPECT_NE(r.exitCode, -1) << r.out << r.err;
    for (const char* text : c.printed) EXPECT_TRUE(contains(r.out, text)) << text << "\n---\n" << r.out << r.err;
    for (const char* text : c.notPrinted) EXPECT_FALSE(contains(r.out, text)) << text << "\n---\n" << r.out;
    if (!c.clean) return;
    const std::string log = testutil::readFile(tree.file("run/Trace.log"));
    EXPECT_TRUE(contains(log, "map 'prontera' is active\n")) << log;
    EXPECT_FALSE(contains(log, "not found")) << log;
    EXPECT_EQ(pngSize(testutil::readFile(tree.file("run/screenshot.png"))), std::make_pair(800u, 600u));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunScript, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

}  // namespace
