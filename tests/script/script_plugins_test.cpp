// The six library plug-ins, each driven by its assertion script in lua/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>
#include <string>

#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

// SetUp puts the fixture scripts into the in-memory reader before each test; runScript loads one
// of them and checks what its assertions recorded.
class ScriptPlugins : public testing::Test {
protected:
    void SetUp() override {
        // Every fixture is added, not just the one a test runs, because scripts include others
        // such as included.lua and broken.lua.
        for (const char* name : {"expect.lua", "included.lua", "broken.lua", "base.lua", "math.lua", "string.lua",
                                 "table.lua", "fixedarray.lua", "log.lua"})
            scripttest::addFixture(name);
    }
    // Runs the assertion script and reports what it collected.
    void runScript(Instance& instance, const char* file) {
        LogCapture log;
        // The log is captured so that a failed load prints its cause.
        ASSERT_EQ(dnksc_loadScript(instance.get(), file), 1) << log.text();
        scripttest::expectNoScriptFailures(instance.L());
        EXPECT_EQ(lua_gettop(instance.L()), 0);
    }
};

TEST_F(ScriptPlugins, AssertionScripts) {
    // Each script gets a fresh instance, so no globals carry over between scripts.
    for (const char* file : {"base.lua", "math.lua", "string.lua", "table.lua", "fixedarray.lua"}) {
        SCOPED_TRACE(file);
        Instance instance;
        runScript(instance, file);
    }
}

TEST_F(ScriptPlugins, IncludeLogsTheCauseOfItsFailure) {
    Instance instance;
    LogCapture log;
    runScript(instance, "base.lua");
    // base.lua includes a missing file and broken.lua; each failure is logged with its cause.
    EXPECT_TRUE(log.contains("dnksc_loadScript 'no/such/file.lua' for Instance 'test' failed! - I/O Error\n"));
    EXPECT_TRUE(log.contains("dnksc_loadScript 'broken.lua' loading failed Error 2 (Instance 'test')\n"));
    EXPECT_TRUE(log.contains("attempt to index local 'x' (a nil value)"));
}

TEST_F(ScriptPlugins, SeededRandomFollowsTheGenerator) {
    Instance instance;
    runScript(instance, "math.lua");

    // The model: one discarded draw after seeding, then r = (rand() mod 32767) / 32767.
    std::srand(20240u);
    (void)std::rand();
    // One draw is discarded after seeding, and the remainder modulo 32767 is scaled into [0, 1).
    auto next = [] { return double(std::rand() % 32767) / 32767.0; };
    std::vector<double> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(next());
    // Integer ranges follow the same draw: floor(r*10)+1 gives 1 to 10 and floor(r*7)-3 gives -3
    // to 3; with r = 0.5 these are 6 and 0.
    for (int i = 0; i < 5; ++i) expected.push_back(std::floor(next() * 10) + 1);
    for (int i = 0; i < 5; ++i) expected.push_back(std::floor(next() * 7) - 3);

    lua_State* L = instance.L();
    lua_getglobal(L, "sequence");
    // 15 draws in total: five plain, then five from each integer range.
    ASSERT_EQ(lua_rawlen(L, -1), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        lua_rawgeti(L, -1, int(i + 1));
        EXPECT_EQ(lua_tonumberx(L, -1, nullptr), expected[i]) << "draw " << i + 1;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

TEST_F(ScriptPlugins, LogLinesCarryTheScriptPosition) {
    Instance instance(8, "logger");
    LogCapture log;
    runScript(instance, "log.lua");
    // The bracketed part is the chunk name and the line of the calling script statement.
    EXPECT_TRUE(log.contains("Script (logger) [[string \"log.lua\"]:12]: hi\n")) << log.text();
    EXPECT_TRUE(log.contains("Script (logger) [[string \"log.lua\"]:13]: trouble 42\n"));
    EXPECT_TRUE(log.contains("Script (logger) [[string \"log.lua\"]:14]: 7\n"));
}

TEST_F(ScriptPlugins, LogFromNativeCallerShowsTheEnginesNoLine) {
    Instance instance;
    LogCapture log;
    ASSERT_EQ(instance.run("ok = pcall(log.putLog, 'direct')"), 1);
    // Called from C through pcall there is no script line; the engine's -1 prints as the u32
    // 4294967295.
    EXPECT_TRUE(log.contains("Script (test) [[C]:4294967295]: direct\n")) << log.text();
}

TEST_F(ScriptPlugins, CollectedArrayReleasesItsValues) {
    Instance instance;
    const auto destroyed = [] {
        const auto& list = scripttest::probe().destroyed;
        // Counts release records for the probe object made with 1200.
        return std::count(list.begin(), list.end(), scripttest::probeObject(1200));
    };
    // a[0] is released by the explicit __gc; a[1] is stored afterwards and released when the array
    // is collected, which makes two releases.
    ASSERT_EQ(instance.run("local a = fixedArray.create(4)\n"
                           "a[0] = probe.make(1200)\n"
                           "a[3] = {}\n"
                           "getmetatable(a).__gc(a)\n"  // twice is harmless
                           "a[1] = probe.make(1200)\n"),
              1);
    // Two full collections, so the array's finalizer has run before the count is checked.
    instance.collect();
    instance.collect();
    EXPECT_EQ(destroyed(), 2);
}

}  // namespace
