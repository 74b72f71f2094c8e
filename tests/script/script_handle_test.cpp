// Handles (slots, release, destructors, invalidation) and the argument checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;
using scripttest::probeObject;

namespace {

// Counts how many times the probe recorded `object` as destroyed, so the tests can tell a
// destructor that never ran (0) from one that ran exactly once (1) or more than once.
int destroyedCount(void* object) {
    const auto& list = scripttest::probe().destroyed;
    return int(std::count(list.begin(), list.end(), object));
}

// Slots are numbered from 4095 downwards. A slot freed by collection is handed out again before
// any lower unused slot.
TEST(ScriptHandle, SlotsAreHandedOutDownwardsAndReused) {
    Instance instance;
    ASSERT_EQ(instance.run("a = probe.make(101)\nb = probe.make(102)\nsa = tostring(a)\nsb = tostring(b)\n"
                           "c = probe.makeOther(103)\nsc = tostring(c)"),
              1);
    EXPECT_EQ(instance.globalString("sa"), "handle #4095 (probe) [valid]");
    EXPECT_EQ(instance.globalString("sb"), "handle #4094 (probe) [valid]");
    // The handle type's name appears in the text, so a handle of the other type still takes the
    // next slot down (4093) from the same pool.
    EXPECT_EQ(instance.globalString("sc"), "handle #4093 (other) [valid]");

    ASSERT_EQ(instance.run("a = nil"), 1);
    instance.collect();
    EXPECT_EQ(destroyedCount(probeObject(101)), 1);
    EXPECT_EQ(destroyedCount(probeObject(102)), 0);

    // Slot 4095 was freed when `a` was collected, so `d` receives 4095 rather than 4092.
    ASSERT_EQ(instance.run("d = probe.make(104)\nsd = tostring(d)"), 1);
    EXPECT_EQ(instance.globalString("sd"), "handle #4095 (probe) [valid]");
    instance.collect();
    // The second collection must not run the destructor of 101 again, because its handle is
    // already gone.
    EXPECT_EQ(destroyedCount(probeObject(101)), 1);  // still exactly once
}

// With slots 4095 down to 0 there are 4096 in all, so the loop fills every slot. The extra `make`
// raises an error, which `pcall` catches.
TEST(ScriptHandle, The4097thLiveHandleFails) {
    LogCapture log;
    {
        Instance instance;
        ASSERT_EQ(instance.run("keep = {}\n"
                               "for i = 1, 4096 do keep[i] = probe.make(200000 + i) end\n"
                               "ok, message = pcall(probe.make, 1)\n"
                               "count = #keep\n"),
                  1);
        EXPECT_EQ(instance.globalNumber("count"), 4096);
        std::string message = instance.globalString("message");
        EXPECT_NE(message.find("handle Creation failed, out of free Handles!"), std::string::npos) << message;
        EXPECT_TRUE(log.contains("dnksc_newHandle: Script Instance 'test' is out of free Handles!\n"));
        // Object 1 never got a slot, so no destructor may run for it.
        EXPECT_EQ(destroyedCount(probeObject(1)), 0);
    }
    // Destroying the instance collects every handle: each destructor runs once.
    for (int i : {1, 2048, 4096}) EXPECT_EQ(destroyedCount(probeObject(200000 + i)), 1) << i;
    // Every handle was released by its finaliser when the instance closed, so the enforced cleanup
    // path must not log anything.
    EXPECT_FALSE(log.contains("Unfree'd Handle"));
}

TEST(ScriptHandle, DestroyedObjectGetsNoDestructor) {
    Instance instance;
    ASSERT_EQ(instance.run("h = probe.make(300)"), 1);
    // Invalidating from C keeps the slot and the userdata. It only marks the handle as invalid,
    // which later stops the finaliser from calling the destructor.
    dnksc_destroyHandle(instance.get(), probeObject(300));
    ASSERT_EQ(instance.run("s = tostring(h)\nh = nil"), 1);
    EXPECT_EQ(instance.globalString("s"), "handle #4095 (probe) [invalid]");
    instance.collect();
    EXPECT_EQ(destroyedCount(probeObject(300)), 0);

    // Destroying an object that has no handle does nothing except log the pointer, which is
    // formatted here with `%p` to match the log text.
    LogCapture log;
    dnksc_destroyHandle(instance.get(), probeObject(301));
    char expected[128];
    std::snprintf(expected, sizeof(expected), "dnksc_destroyHandle: [%p] - not found @ Instance 'test'\n",
                  probeObject(301));
    EXPECT_TRUE(log.contains(expected)) << log.text();
}

TEST(ScriptHandle, TwoHandlesToOneObjectStayFindable) {
    // Whichever of the two is released first, the other can still be invalidated.
    for (const char* first : {"h1", "h2"}) {
        Instance instance;
        ASSERT_EQ(instance.run("h1 = probe.make(400)\nh2 = probe.make(400)"), 1);
        ASSERT_EQ(instance.run(std::string(first) + " = nil"), 1);
        instance.collect();
        // Releasing either handle runs the destructor once, yet the object must still be findable
        // through the other handle.
        EXPECT_EQ(destroyedCount(probeObject(400)), 1) << first;

        LogCapture log;
        dnksc_destroyHandle(instance.get(), probeObject(400));
        // The remaining handle is found and marked invalid, so collecting it afterwards adds no
        // second destructor call.
        EXPECT_FALSE(log.contains("not found")) << first;
        ASSERT_EQ(instance.run("h1 = nil h2 = nil"), 1);
        instance.collect();
        EXPECT_EQ(destroyedCount(probeObject(400)), 1) << first;
        // Clears the probe's record so the next iteration counts from zero for the same object.
        scripttest::probe().destroyed.clear();
    }
}

TEST(ScriptHandle, DestroyHandleReachesEveryHandleOfTheObject) {
    Instance instance;
    ASSERT_EQ(instance.run("h1 = probe.make(450)\nh2 = probe.make(450)\nother = probe.make(451)"), 1);
    // One call marks every handle to object 450 as invalid and leaves the handle to 451 valid.
    dnksc_destroyHandle(instance.get(), probeObject(450));
    ASSERT_EQ(instance.run("s1 = tostring(h1) s2 = tostring(h2) s3 = tostring(other)"), 1);
    EXPECT_EQ(instance.globalString("s1"), "handle #4095 (probe) [invalid]");
    EXPECT_EQ(instance.globalString("s2"), "handle #4094 (probe) [invalid]");
    EXPECT_EQ(instance.globalString("s3"), "handle #4093 (probe) [valid]");
}

TEST(ScriptHandle, MetamethodsCalledByScriptsAreHarmless) {
    Instance instance;
    // Calling `__gc` by hand releases `h` only the first time. A repeated call, a plain table, a
    // non-handle userdata and a missing argument must each be ignored without error.
    ASSERT_EQ(instance.run("h = probe.make(500)\n"
                           "local mt = getmetatable(h)\n"
                           "mt.__gc(h)\n"
                           "mt.__gc(h)\n"
                           "mt.__gc({})\n"
                           "mt.__gc(fixedArray.create(2))\n"
                           "mt.__gc()\n"
                           "released = tostring(h)\n"
                           "ok = pcall(mt.__tostring, {})\n"
                           "n = probe.make(501)\n"
                           "sn = tostring(n)\n"),
              1);
    EXPECT_EQ(destroyedCount(probeObject(500)), 1);
    // A released handle prints without a slot number or validity.
    EXPECT_EQ(instance.globalString("released"), "handle (released)");
    // The slot released by the manual `__gc` call is free again, so `n` takes 4095.
    EXPECT_EQ(instance.globalString("sn"), "handle #4095 (probe) [valid]");
    // The old userdata, collected now, must not release the slot it once had.
    ASSERT_EQ(instance.run("h = nil"), 1);
    instance.collect();
    // The old userdata's real finaliser must find it already released, or it would destroy object
    // 501 through the reused slot 4095.
    EXPECT_EQ(destroyedCount(probeObject(501)), 0);
    ASSERT_EQ(instance.run("sn = tostring(n)"), 1);
    EXPECT_EQ(instance.globalString("sn"), "handle #4095 (probe) [valid]");
}

TEST(ScriptHandle, DestroyingTheInstanceRunsFinalisers) {
    {
        Instance instance;
        ASSERT_EQ(instance.run("a = probe.make(650)"), 1);
    }
    // Closing the state runs the finaliser of every handle that is still alive.
    EXPECT_EQ(destroyedCount(probeObject(650)), 1);
}

TEST(ScriptHandle, DestroyingTheInstanceReleasesWhatIsLeft) {
    LogCapture log;
    {
        Instance instance;
        // Without the finaliser (gone from the shared metatable) the handles
        // are cleaned up after the state closes.
        ASSERT_EQ(instance.run("a = probe.make(600)\nb = probe.make(601)"), 1);
        // Pushes the shared metatable, sets its `__gc` field to nil and pops the metatable,
        // leaving the stack as it was.
        luaL_getmetatable(instance.L(), "handle");
        lua_pushnil(instance.L());
        lua_setfield(instance.L(), -2, "__gc");
        lua_pop(instance.L(), 1);
        dnksc_destroyHandle(instance.get(), probeObject(601));
    }
    // After the state closes, the enforced cleanup calls the destructor only for the valid handle
    // (600). The invalidated one (601) is logged but not destroyed.
    EXPECT_EQ(destroyedCount(probeObject(600)), 1);
    EXPECT_EQ(destroyedCount(probeObject(601)), 0);
    EXPECT_TRUE(log.contains("Script (test) Unfree'd Handle #4095 [valid] (Type: probe) - enforcing cleanup."))
        << log.text();
    EXPECT_TRUE(log.contains("Script (test) Unfree'd Handle #4094 [invalid] (Type: probe) - enforcing cleanup."));
}

TEST(ScriptHandle, SlotLookupByReference) {
    Instance instance;
    lua_State* L = instance.L();
    // Makes a handle from C and receives a registry reference to its userdata instead of a value
    // on the stack.
    i32 ref = dnksc_newHandle(instance.get(), scripttest::probeHandleType(), probeObject(700));
    ScriptHandle* slot = dnksc_handleSlot(L, ref);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->object, probeObject(700));
    EXPECT_EQ(slot->index, 4095u);
    EXPECT_EQ(slot->invalid, 0);
    // The reference belongs to the caller, who must release it.
    luaL_unref(L, LUA_REGISTRYINDEX, ref);

    lua_newtable(L);
    i32 tableRef = luaL_ref(L, LUA_REGISTRYINDEX);
    // A registry value that is not a handle, and the nil reference, both resolve to null.
    EXPECT_EQ(dnksc_handleSlot(L, tableRef), nullptr);
    EXPECT_EQ(dnksc_handleSlot(L, LUA_REFNIL), nullptr);
    luaL_unref(L, LUA_REGISTRYINDEX, tableRef);
    // Resolving a reference, including a failed one, must leave the Lua stack balanced.
    EXPECT_EQ(lua_gettop(L), 0);
}

// ---------------------------------------------------------------------------
// dnksc_getArgs

const char* g_format = "";
// Each output pointer points to its own 64-bit cell, zeroed before every call, so a test can read
// what the checker stored at any position.
u64 g_outputs[16];
u32 g_returned = 0;

// A script function that checks its arguments against g_format.
int checkArguments(lua_State* L) {
    void* outputs[16];
    for (int i = 0; i < 16; ++i) {
        g_outputs[i] = 0;
        outputs[i] = &g_outputs[i];
    }
    // The result is kept in `g_returned`. When the check fails, the error propagates to the
    // script's `pcall` and this function does not return normally.
    g_returned = dnksc_getArgsArray(L, g_format, outputs, 16);
    return 0;
}

// Functions and userdata held by the registry (released references turn
// into numbers of its free list).
int registrySize(lua_State* L) {
    int count = 0;
    lua_pushnil(L);
    // Starts `lua_next` from a nil key and pops only the value each round, so the key stays on the
    // stack for the next step.
    while (lua_next(L, LUA_REGISTRYINDEX)) {
        if (lua_isfunction(L, -1) || lua_isuserdata(L, -1)) ++count;
        lua_pop(L, 1);
    }
    return count;
}

struct ArgsCase {
    const char* format;
    const char* arguments;  // Lua expressions
    const char* error;      // null: accepted
};

// Letters after `|` are optional. The "takes N arguments" message counts optional letters too, for
// example "s|ff" with four values reports 3. A numeric string passes as `i`, and a number passes
// as `s`.
TEST(ScriptArgs, FormatCases) {
    const ArgsCase cases[] = {
        {"hff", "h, 1, 2", nullptr},
        {"hff", "h, 1", "missing argument 3\n"},
        {"hff", "h, 1, 2, 3", "function takes 3 arguments, - 4 given!"},
        {"s|ff", "'a'", nullptr},
        {"s|ff", "'a', 1", nullptr},
        {"s|ff", "'a', 1, 2", nullptr},
        {"s|ff", "'a', 1, 2, 3", "function takes 3 arguments, - 4 given!"},
        {"s|ff", "", "missing argument 1\n"},
        {"i", "{}", "argument 1 expects to be <int> (Number), table given\n"},
        {"i", "'12'", nullptr},
        {"i", "'twelve'", "argument 1 expects to be <int> (Number), string given\n"},
        {"f", "nil", "argument 1 expects to be Number, nil given\n"},
        {"b", "1", "argument 1 expects to be boolean, number given\n"},
        {"b", "false", nullptr},
        {"s", "12", nullptr},
        {"s", "{}", "argument 1 expects to be String, table given\n"},
        {"c", "'f'", "argument 1 expects to be Function (callback), string given\n"},
        {"c", "print or type", nullptr},
        {"h", "fixedArray.create(1)", "argument 1 expects to be Handle, userdata given\n"},
        {"h", "5", "argument 1 expects to be Handle ('userdata'), number given\n"},
        {"", "", nullptr},
        {"", "1", "function takes 0 arguments, - 1 given!"},
    };
    Instance instance;
    lua_State* L = instance.L();
    lua_pushcfunction(L, checkArguments);
    lua_setglobal(L, "check");
    ASSERT_EQ(instance.run("h = probe.make(800)"), 1);
    for (const ArgsCase& c : cases) {
        g_format = c.format;
        // Builds a call such as `pcall(check, h, 1, 2)`. No comma is added when there are no
        // arguments.
        std::string code = std::string("ok, message = pcall(check") + (c.arguments[0] ? ", " : "") + c.arguments + ")";
        ASSERT_EQ(instance.run(code), 1) << code;
        std::string message = instance.globalString("message");
        if (c.error) {
            EXPECT_EQ(message, c.error) << c.format << " (" << c.arguments << ")";
        } else {
            // An accepted call makes `pcall` return only `true`, so `message` stays nil and is
            // expected to read as empty.
            EXPECT_EQ(message, "") << c.format << " (" << c.arguments << ")";
        }
    }
    // Running all the cases must not leave values on the stack.
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST(ScriptArgs, FailedCheckMakesNoReference) {
    Instance instance;
    lua_State* L = instance.L();
    lua_pushcfunction(L, checkArguments);
    lua_setglobal(L, "check");
    ASSERT_EQ(instance.run("h = probe.make(900)\nf = function() end"), 1);
    int before = registrySize(L);

    // The callback and the handle pass; the last letter fails.
    g_format = "chi";
    ASSERT_EQ(instance.run("ok = pcall(check, f, h, {})"), 1);
    EXPECT_EQ(registrySize(L), before);
    g_format = "ch|i";
    // Too many arguments fails in the same way, without leaving references behind.
    ASSERT_EQ(instance.run("ok = pcall(check, f, h, 1, 2)"), 1);
    EXPECT_EQ(registrySize(L), before);

    // A passing call makes its two references, released by their owner.
    ASSERT_EQ(instance.run("ok = pcall(check, f, h)"), 1);
    EXPECT_EQ(registrySize(L), before + 2);
    luaL_unref(L, LUA_REGISTRYINDEX, i32(g_outputs[0]));
    luaL_unref(L, LUA_REGISTRYINDEX, i32(g_outputs[1]));
}

// The typed front end stores through the matching pointers.
int typedHandleAndFloats(lua_State* L) {
    i32 handle = LUA_NOREF;
    float x = 0, y = 0;
    // `h` stores a registry reference, and each `f` stores a float. The return value is the number
    // of arguments converted, here 3.
    u32 count = dnksc_getArgs(L, "hff", &handle, &x, &y);
    ScriptHandle* slot = dnksc_handleSlot(L, handle);
    luaL_unref(L, LUA_REGISTRYINDEX, handle);
    lua_pushinteger(L, count);
    lua_pushnumber(L, x + y);
    lua_pushinteger(L, slot ? slot->index : -1);
    return 3;
}

int typedOptional(lua_State* L) {
    const char* text = nullptr;
    size_t length = 0;
    float a = -1, b = -1;
    u8 flag = 0;
    i32 number = 0;
    // `s` fills two outputs, the text and its length, so the six pointers cover five format
    // letters.
    u32 count = dnksc_getArgs(L, "s|ffbi", &text, &length, &a, &b, &flag, &number);
    lua_pushinteger(L, count);
    lua_pushinteger(L, lua_Integer(length));
    lua_pushnumber(L, a);
    lua_pushnumber(L, b);
    lua_pushboolean(L, flag);
    lua_pushinteger(L, number);
    return 6;
}

TEST(ScriptArgs, TypedFrontEndStoresValues) {
    Instance instance;
    lua_State* L = instance.L();
    lua_pushcfunction(L, typedHandleAndFloats);
    lua_setglobal(L, "handleAndFloats");
    lua_pushcfunction(L, typedOptional);
    lua_setglobal(L, "optional");
    ASSERT_EQ(instance.run("h = probe.make(1000)\n"
                           "count, sum, index = handleAndFloats(h, 1.5, 2)\n"
                           "c1, len1, a1, b1 = optional('abc')\n"
                           "c2, len2, a2, b2, f2, n2 = optional('abcd', 0.25, '8', true, 7.9)\n"),
              1);
    EXPECT_EQ(instance.globalNumber("count"), 3);
    EXPECT_EQ(instance.globalNumber("sum"), 3.5);
    EXPECT_EQ(instance.globalNumber("index"), 4095);
    EXPECT_EQ(instance.globalNumber("c1"), 1);
    EXPECT_EQ(instance.globalNumber("len1"), 3);
    // Optional values that were not passed are never written, so `a` keeps its starting value of
    // -1.
    EXPECT_EQ(instance.globalNumber("a1"), -1);  // not given: untouched
    // The count is 5 because it counts arguments, not output pointers.
    EXPECT_EQ(instance.globalNumber("c2"), 5);
    EXPECT_EQ(instance.globalNumber("len2"), 4);
    EXPECT_EQ(instance.globalNumber("a2"), 0.25);
    // The string '8' is converted to the float 8.
    EXPECT_EQ(instance.globalNumber("b2"), 8);
    // The `i` argument 7.9 is stored as 7.
    EXPECT_EQ(instance.globalNumber("n2"), 7);
}

}  // namespace
