// Scripts that misbehave on purpose: finalizers that raise wherever the
// collector runs them, memory beyond the instance's budget, handles dropped
// by the thousand. The host's own calls into the state never end the
// process; only the call that was interrupted fails.
#include <gtest/gtest.h>

#include <string>

#include "core/asyncworker.h"
#include "script/plugin_world.h"
#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

// Leaves finalizers that raise pending, and a collector step due: every call
// checks for a step, and the host's next one runs it. The last statement
// grows a table in a loop, which allocates without a step. The test hands
// the script makeFinalized, a native __gc the engine calls itself: the
// client's own objects have such finalizers, and one of them could fail
// (a script's own finalizers report their failures and raise no further).
constexpr char kPendingFinalizers[] = R"(
local function litter(n)
  for i = 1, n do makeFinalized(function() error("finalizer " .. i .. " raises") end) end
end
local function dueStep()
  for i = 1, 200000 do local t = {} end
end
function leaveStepDue()
  pcall(litter, 300)
  pcall(dueStep)
  pcall(dueStep)
  local big = {}
  for i = 1, 50000 do big[i] = i end
end
)";

// makeFinalized(fn): a new table whose finalizer is fn.
int makeFinalized(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    return 1;
}

// An instance with makeFinalized among its globals.
void withMakeFinalized(Instance& instance) { lua_register(instance.L(), "makeFinalized", makeFinalized); }

TEST(ScriptSafety, HostCallWithAFinalizerDueFailsOnlyThatCall) {
    Instance instance(2, "GameLogic");
    withMakeFinalized(instance);
    ASSERT_EQ(instance.run(std::string(kPendingFinalizers) + "calls = 0\nfunction counted() calls = calls + 1 end\n",
                           "pending.lua"),
              1);
    const int top = lua_gettop(instance.L());
    LogCapture log;
    // Where the due step falls depends on the heap's layout (the build, the
    // instance's own tables): the script leaves one due until a call meets it.
    u8 first = 1;
    for (int tries = 0; tries < 20 && first == 1; ++tries) {
        EXPECT_NO_THROW(dnksc_callfunc(instance.get(), "leaveStepDue"));
        EXPECT_NO_THROW(first = dnksc_callfunc(instance.get(), "counted"));
    }
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(log.contains("Script (GameLogic) - callfunc(counted): Error during Execution [code 5].\n")) << log.text();
    EXPECT_TRUE(log.contains("Detailed Message: error in __gc metamethod ([string \"pending.lua\"]:3: finalizer "))
        << log.text();
    EXPECT_EQ(lua_gettop(instance.L()), top);
    // The step is over: the next call runs.
    const double calls = instance.globalNumber("calls");
    EXPECT_EQ(dnksc_callfunc(instance.get(), "counted"), 1);
    EXPECT_EQ(instance.globalNumber("calls"), calls + 1);

    // Loading a script, and destroying the instance, with the same state.
    ASSERT_EQ(dnksc_callfunc(instance.get(), "leaveStepDue"), 1);
    LogCapture load;
    u8 loaded = 1;
    EXPECT_NO_THROW(loaded = instance.run("x = 1\n", "next.lua"));
    EXPECT_EQ(loaded, 0);
    EXPECT_TRUE(load.contains("dnksc_loadScript 'next.lua' loading failed Error 5 (Instance 'GameLogic')\n"))
        << load.text();
    // Finalizers left pending for the instance's destruction (the call may
    // itself meet one that was still due: only the destruction matters here).
    EXPECT_NO_THROW(dnksc_callfunc(instance.get(), "leaveStepDue"));
}

class ReadyWithFinalizers : public testing::Test {
protected:
    void SetUp() override { dnk::aw_initQueues(); }
    void TearDown() override { dnk::aw_final(); }
};

TEST_F(ReadyWithFinalizers, DeliveryWithAFinalizerDueIsLoggedAndReleasesItsReference) {
    Instance instance(2, "GameLogic");
    withMakeFinalized(instance);
    ASSERT_EQ(instance.run(std::string(kPendingFinalizers) + "function ready(name, h) got = name end\n", "ready.lua"),
              1);
    lua_State* L = instance.L();
    // Where the due step falls depends on the heap's layout (string hashes
    // are seeded per state): answers come until one meets it.
    bool met = false;
    for (int tries = 0; tries < 20 && !met; ++tries) {
        lua_pushliteral(L, "");
        lua_setglobal(L, "got");
        lua_getglobal(L, "ready");
        const i32 ref = luaL_ref(L, LUA_REGISTRYINDEX);
        onSceneReady("nosuchmap", nullptr, reinterpret_cast<uintptr_t>(dnksc_retainLink(instance.get())),
                     uintptr_t(u32(ref)));
        EXPECT_NO_THROW(dnksc_callfunc(instance.get(), "leaveStepDue"));
        LogCapture log;
        EXPECT_NO_THROW(dnk::aw_process(0));
        met = log.contains("onSceneReady(nosuchmap): error while executing scriptCallback (Script Instance "
                           "'GameLogic')\n");
        if (!met) continue;
        EXPECT_TRUE(log.contains("Detail Message: error in __gc metamethod ([string \"ready.lua\"]:3: finalizer "))
            << log.text();
        EXPECT_EQ(instance.globalString("got"), "");
        // The callback's reference was given back: its slot is the next one made.
        lua_pushboolean(L, 1);
        EXPECT_EQ(luaL_ref(L, LUA_REGISTRYINDEX), ref);
    }
    EXPECT_TRUE(met);
}

TEST(ScriptSafety, MemoryBeyondTheBudgetIsTheScriptsMemoryError) {
    struct Case {
        const char* name;
        u32 budget;
        const char* bomb;
    };
    const Case cases[] = {
        {"one big string", DNKSC_MEMORY_BUDGET,
         "local s = string.rep('x', 2^30); local t = s .. s; return t .. t"},
        {"a table of many strings", 4u << 20,
         "local parts = {} for i = 1, 1e6 do parts[i] = string.rep('y', 1000) .. i end return parts"},
        {"a string just beyond", 4u << 20, "return string.rep('z', 5 * 2^20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance(2, "GameLogic");
        instance.get()->memoryBudget = c.budget;
        LogCapture log;
        ASSERT_EQ(instance.run(std::string("ok, err = pcall(function() ") + c.bomb +
                                   " end)\nafter = #string.rep('w', 2^20)\n",
                               "bomb.lua"),
                  1)
            << log.text();
        EXPECT_EQ(instance.globalString("err"), "not enough memory");
        EXPECT_EQ(instance.globalNumber("after"), 1 << 20);
        EXPECT_TRUE(log.contains("dnksc_alloc: Script Instance 'GameLogic' exceeds its memory budget - ")) << log.text();
        EXPECT_LE(instance.get()->bytesInUse.load(), c.budget);
    }
}

TEST(ScriptSafety, HostCallsIntoAFullInstanceFailCleanly) {
    Instance instance(2, "GameLogic");
    instance.get()->memoryBudget = 2u << 20;
    ASSERT_EQ(instance.run("hog = {}\n"
                           "pcall(function() while true do hog[#hog + 1] = string.rep('h', 1000) .. #hog end end)\n"
                           "function work() local t = {} for i = 1, 1000 do t[i] = {i} end end\n"),
              1);
    LogCapture log;
    // Each call either runs or fails with the memory error; none ends the process.
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(dnksc_callfunc(instance.get(), "work"));
    EXPECT_TRUE(log.contains("callfunc(work): Error during Execution [code 4].\n")) << log.text();
    EXPECT_TRUE(log.contains("Detailed Message: not enough memory\n")) << log.text();
    EXPECT_NO_THROW(instance.run("x = 1\n", "more.lua"));
}

TEST(ScriptSafety, DroppedHandlesGiveTheirSlotsBackWhenNoneIsFree) {
    Instance instance;
    // Megabytes of live data, as a game script holds: the collector is not
    // due for megabytes more, while a handle costs a few bytes.
    const size_t destroyedBefore = scripttest::probe().destroyed.size();
    LogCapture log;
    ASSERT_EQ(instance.run("ballast = string.rep('b', 8 * 2^20)\n"
                           "made = 0\n"
                           "for i = 1, 10000 do local h = probe.make(i) made = made + 1 end\n"),
              1)
        << log.text();
    EXPECT_EQ(instance.globalNumber("made"), 10000);
    EXPECT_FALSE(log.contains("out of free Handles")) << log.text();
    EXPECT_GE(scripttest::probe().destroyed.size() - destroyedBefore, 10000u - DNKSC_MAX_HANDLES);
}

}  // namespace
