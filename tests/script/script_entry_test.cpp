// Entries into a script: a script that runs past its time budget is
// interrupted at its line, whatever shape its loop has, and the instance
// stays usable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct LoopCase {
    const char* name;
    const char* body;  // of the global function "spin", on line 2 of the chunk
};

TEST(ScriptEntry, LoopsOfEveryShapeEndAtTheBudgetAndTheInstanceGoesOn) {
    const LoopCase cases[] = {
        {"plain loop", "while true do end"},
        {"loop that catches the interrupt", "while true do pcall(function() while true do end end) end"},
        {"endless tail call", "local function again() return again() end again()"},
        {"loop of native calls", "while true do pcall(error, 'x') string.rep('ab', 100) end"},
        {"loop in an included script", "include('spin.lua')"},
    };
    scripttest::files()["spin.lua"] = "while true do end\n";
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        ASSERT_EQ(instance.run(std::string("\nfunction spin() ") + c.body + " end\n" +
                               "function count() n = 0 for i = 1, 200000 do n = n + 1 end end\n"),
                  1);
        LogCapture log;
        const Clock::time_point start = Clock::now();
        // A final's budget, the shortest.
        EXPECT_EQ(dnksc_callfunc(instance.get(), "spin", dnksc_entryKind::final), 0);
        const double seconds = secondsSince(start);
        EXPECT_GE(seconds, DNKSC_FINAL_BUDGET - 0.01);
        EXPECT_LT(seconds, DNKSC_FINAL_BUDGET + 1.0);
        EXPECT_TRUE(log.contains("Script (test): interrupted at ")) << log.text();
        EXPECT_TRUE(log.contains(" - it ran longer than 0.5 seconds\n")) << log.text();
        EXPECT_TRUE(log.contains("Script (test) - callfunc(spin): Error during Execution [code 2].\n")) << log.text();
        EXPECT_TRUE(log.contains(": script interrupted - it ran longer than 0.5 seconds\n")) << log.text();
        EXPECT_EQ(lua_gettop(instance.L()), 0);
        // The next entry has a budget of its own and runs to its end.
        EXPECT_EQ(dnksc_callfunc(instance.get(), "count"), 1) << log.text();
        EXPECT_EQ(instance.globalNumber("n"), 200000);
    }
}

TEST(ScriptEntry, EntryBudgetNamesTheFileAndLine) {
    Instance instance;
    LogCapture log;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(instance.run("local x = 0\nwhile true do\n  x = x + 1\nend\n", "looping.lua"), 0);
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, DNKSC_ENTRY_BUDGET - 0.01);
    EXPECT_LT(seconds, DNKSC_ENTRY_BUDGET + 1.5);
    EXPECT_TRUE(log.contains("dnksc_loadScript 'looping.lua' loading failed Error 2 (Instance 'test')\n")) << log.text();
    // The line of the loop: its body or its test.
    const bool named = log.contains("Detailed Error Message: [string \"looping.lua\"]:3: script interrupted - it ran "
                                    "longer than 10.0 seconds\n") ||
                       log.contains("Detailed Error Message: [string \"looping.lua\"]:2: script interrupted - it ran "
                                    "longer than 10.0 seconds\n");
    EXPECT_TRUE(named) << log.text();
}

// Native work over script data that checks the budget as it goes.
int nativeSpin(lua_State* L) {
    for (;;) script_checkInterrupt(L);
}

TEST(ScriptEntry, NativeLoopsThatCheckTheBudgetEndAtItAtTheCallingLine) {
    const LoopCase cases[] = {
        {"native loop", "nativeSpin()"},
        {"native loop under pcall, retried", "while true do pcall(nativeSpin) end"},
        {"native loop called by a native function", "pcall(pcall, nativeSpin) while true do end"},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        lua_register(instance.L(), "nativeSpin", nativeSpin);
        ASSERT_EQ(instance.run(std::string("\nfunction spin()\n ") + c.body + "\nend\n"), 1);
        scripttest::expectCutByFinalBudget(instance, "spin", 3);
    }
}

// Single instructions and library calls whose cost grows with script data:
// each ends its entry within a tick and one step of the deadline, however
// few instructions the script runs between them. Set up on line 2, spun on
// line 4 of the chunk.
TEST(ScriptEntry, NativeWorkThatGrowsWithTheDataEndsAtTheBudget) {
    struct Case {
        const char* name;
        const char* setup;
        const char* spin;
        u32 budget;  // the instance's memory budget; 0 keeps the default
    };
    const Case cases[] = {
        {"table.insert under a huge __len",
         "t = setmetatable({}, {__len = function() return 2^31 - 2 end})", "table.insert(t, 1, 'x')", 0},
        {"table.remove under a huge __len",
         "t = setmetatable({}, {__len = function() return 2^31 - 2 end})", "table.remove(t, 1)", 0},
        {"string.rep of nothing, billions of times", "", "while true do string.rep('', 2^31 - 1) end", 0},
        {"less-than of two long strings of NUL bytes",
         "a = string.rep('\\0', 16 * 2^20) b = string.rep('\\0', 16 * 2^20)", "while true do local x = a < b end", 0},
        {"equality of two long strings", "a = string.rep('x', 16 * 2^20) b = string.rep('x', 16 * 2^20)",
         "while true do local x = a == b end", 0},
        {"refused allocations retried near the budget",
         "keep = {} pcall(function() for i = 1, 1e7 do keep[i] = {} end end)",
         "while true do pcall(function() local t = {} for i = 1, 1e6 do t[i] = i end end) end", 8u << 20},
        {"handles retried at the cap",
         "keep = {} pcall(function() for i = 1, 5000 do keep[i] = probe.make(-1) end end)",
         "while true do pcall(probe.make, -1) end", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        if (c.budget) instance.get()->memoryBudget = c.budget;
        LogCapture log;
        ASSERT_EQ(instance.run(std::string("\n") + c.setup + "\nfunction spin()\n " + c.spin + "\nend\n"), 1)
            << log.text();
        // The interrupt line is never dropped; the error lines that follow
        // it may be, when the loop logged a line at each turn.
        LogCapture spun;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(dnksc_callfunc(instance.get(), "spin", dnksc_entryKind::final), 0);
        const double seconds = secondsSince(start);
        EXPECT_GE(seconds, DNKSC_FINAL_BUDGET - 0.01);
        EXPECT_LT(seconds, DNKSC_FINAL_BUDGET + 1.0);
        EXPECT_TRUE(spun.contains("Script (test): interrupted at [string \"chunk.lua\"]:4 - it ran longer than 0.5 "
                                  "seconds\n"))
            << spun.text();
        EXPECT_EQ(lua_gettop(instance.L()), 0);
    }
}

TEST(ScriptEntry, InterruptCheckOutsideAnEntryOrAnInstanceDoesNothing) {
    Instance instance;
    script_checkInterrupt(instance.L());
    lua_State* plain = luaL_newstate();
    script_checkInterrupt(plain);
    lua_close(plain);
    // Within its budget the check lets the entry finish.
    lua_register(instance.L(), "check", [](lua_State* L) {
        script_checkInterrupt(L);
        return 0;
    });
    EXPECT_EQ(instance.run("check() done = 'yes'\n"), 1);
    EXPECT_EQ(instance.globalString("done"), "yes");
}

}  // namespace
