// What scripts cannot get round: their finalizers run under the budget of an
// entry (while the script runs, outside any entry and when the instance
// closes), the metatables of native objects and the plug-in tables cannot be
// changed by any path, and an error object is reported by its __tostring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// collect(): a full collection from inside the script, as an allocation
// could start one.
void withCollect(Instance& instance) {
    lua_register(instance.L(), "collect", [](lua_State* L) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        return 0;
    });
}

size_t destroyedCount(void* object) {
    size_t n = 0;
    for (void* o : scripttest::probe().destroyed) n += o == object ? 1 : 0;
    return n;
}

// Runs attempt in a pcall; it must fail with an error that ends in message.
void expectRefused(Instance& instance, const char* attempt, const char* message) {
    SCOPED_TRACE(attempt);
    LogCapture log;
    ASSERT_EQ(instance.run(std::string("ok, err = pcall(function() ") + attempt + " end)\nok = tostring(ok)\n"), 1)
        << log.text();
    EXPECT_EQ(instance.globalString("ok"), "false");
    const std::string err = instance.globalString("err");
    EXPECT_TRUE(err.size() >= std::strlen(message) &&
                err.compare(err.size() - std::strlen(message), std::string::npos, message) == 0)
        << err;
}

TEST(ScriptFinalizer, RunsAsTheLibraryRunsIt) {
    struct Case {
        const char* name;
        const char* code;  // sets the global result
        const char* result;
    };
    const Case cases[] = {
        {"gets its object", "local t = setmetatable({tag = 'x'}, {__gc = function(o) result = o.tag end})\n"
                            "t = nil collect()", "x"},
        {"the script sees its own metatable",
         "local function f() end local mt = {__gc = f}\n"
         "local t = setmetatable({}, mt)\n"
         "result = tostring(getmetatable(t) == mt and mt.__gc == f)", "true"},
        {"__gc = false marks the table; a function set later runs",
         "local mt = {__gc = false} local t = setmetatable({}, mt)\n"
         "mt.__gc = function() result = 'late' end t = nil collect()", "late"},
        {"a __gc added after setmetatable does not",
         "result = 'none' local mt = {} local t = setmetatable({}, mt)\n"
         "mt.__gc = function() result = 'ran' end t = nil collect()", "none"},
        {"a resurrected object is finalized once",
         "result = '' setmetatable({}, {__gc = function(o) result = result .. 'f' keep = o end})\n"
         "collect() keep = nil collect() collect()", "f"},
        {"set again with __gc, it is finalized again",
         "result = '' local mt = {__gc = function(o) result = result .. 'f' if #result == 1 then\n"
         "  setmetatable(o, getmetatable(o)) end end}\n"
         "setmetatable({}, mt) collect() collect()", "ff"},
        {"the library's checks come first",
         "result = select(2, pcall(setmetatable, 1, {__gc = false})) .. ' | ' ..\n"
         "  select(2, pcall(setmetatable, 1, {}))", "bad argument #1 to 'setmetatable' (table expected, got number) | "
                                                   "bad argument #1 to 'setmetatable' (table expected, got number)"},
        {"a protected metatable stays",
         "local t = setmetatable({}, {__metatable = 'locked'})\n"
         "result = select(2, pcall(setmetatable, t, {__gc = false}))", "cannot change a protected metatable"},
        {"handles made in a finalizer work",
         "setmetatable({}, {__gc = function() made = probe.make(901) end}) collect()\n"
         "result = tostring(made)", "handle #4095 (probe) [valid]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        withCollect(instance);
        LogCapture log;
        EXPECT_EQ(instance.run(c.code, "fin.lua"), 1) << log.text();
        EXPECT_EQ(instance.globalString("result"), c.result) << log.text();
        EXPECT_FALSE(log.contains("finalizer failed")) << log.text();
    }
}

// A finalizer that fails is logged and goes no further: the script that
// happened to start the collection runs on, outside an entry as well.
TEST(ScriptFinalizer, FailuresAreLoggedWithTheirLine) {
    struct Case {
        const char* name;
        const char* finalizer;
        const char* line;
    };
    const Case cases[] = {
        {"raises", "function() local x = 1\n error('boom') end",
         "Script (test) - finalizer failed: [string \"fin.lua\"]:2: boom\n"},
        {"raises a table with __tostring",
         "function() error(setmetatable({}, {__tostring = function() return 'described' end})) end",
         "Script (test) - finalizer failed: described\n"},
        {"raises a table", "function() error({}) end",
         "Script (test) - finalizer failed: (error object is a table value)\n"},
        {"indexes nil", "function(o) return o.a.b end",
         "Script (test) - finalizer failed: [string \"fin.lua\"]:1: attempt to index field 'a' (a nil value)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        withCollect(instance);
        LogCapture log;
        EXPECT_EQ(instance.run(std::string("setmetatable({}, {__gc = ") + c.finalizer + "})\ncollect() after = 'ran'\n",
                               "fin.lua"),
                  1)
            << log.text();
        EXPECT_EQ(instance.globalString("after"), "ran");
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // Outside any entry, from the host's own collection.
        ASSERT_EQ(instance.run(std::string("setmetatable({}, {__gc = ") + c.finalizer + "})\n", "fin.lua"), 1);
        LogCapture outside;
        EXPECT_NO_THROW(instance.collect());
        EXPECT_TRUE(outside.contains(c.line)) << outside.text();
        EXPECT_EQ(lua_gettop(instance.L()), 0);
    }
}

// However many finalizers fail in one entry, the log gets a bounded number
// of lines: DNKSC_FINALIZER_LINES of them, then one with the count of the rest.
TEST(ScriptFinalizer, FailuresOfOneEntryTakeBoundedLines) {
    Instance instance;
    withCollect(instance);
    LogCapture log;
    ASSERT_EQ(instance.run("for i = 1, 500 do\n"
                           "  setmetatable({}, {__gc = function() error(string.rep('x', 1000) .. i) end})\n"
                           "end\n"
                           "collect()\n",
                           "fin.lua"),
              1);
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("finalizer failed: "); at != std::string::npos; at = text.find("finalizer failed: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, DNKSC_FINALIZER_LINES);
    EXPECT_TRUE(log.contains("Script (test) - 480 more finalizer failures not logged\n")) << text.substr(0, 2000);
}

// A finalizer that loops is cut off at its line within the budget of the
// entry that collected; the entry itself is over then.
TEST(ScriptFinalizer, LoopIsInterruptedAtItsLine) {
    Instance instance;
    withCollect(instance);
    ASSERT_EQ(instance.run("function drop()\n"
                           "  setmetatable({}, {__gc = function()\n"
                           "    while true do end\n"
                           "  end})\n"
                           "  collect()\n"
                           "  reached = 'yes'\n"
                           "end\n"
                           "function count() n = 0 for i = 1, 100000 do n = n + 1 end end\n",
                           "fin.lua"),
              1);
    LogCapture log;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(dnksc_callfunc(instance.get(), "drop", dnksc_entryKind::final), 0);
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, DNKSC_FINAL_BUDGET - 0.01);
    EXPECT_LT(seconds, DNKSC_FINAL_BUDGET + 1.5);
    EXPECT_TRUE(log.contains("Script (test): interrupted at [string \"fin.lua\"]:3 - it ran longer than 0.5 seconds\n"))
        << log.text();
    EXPECT_TRUE(log.contains("Script (test) - finalizer failed: [string \"fin.lua\"]:3: script interrupted - it ran "
                             "longer than 0.5 seconds\n"))
        << log.text();
    EXPECT_TRUE(log.contains("Script (test) - callfunc(drop): Error during Execution [code 2].\n")) << log.text();
    EXPECT_EQ(instance.globalString("reached"), "");
    // The instance goes on, with a budget of its own for the next entry.
    EXPECT_EQ(dnksc_callfunc(instance.get(), "count"), 1) << log.text();
    EXPECT_EQ(instance.globalNumber("n"), 100000);
    EXPECT_EQ(lua_gettop(instance.L()), 0);
}

// When the instance closes, every finalizer runs within one final's budget,
// however many loop; the handles they make are released.
TEST(ScriptFinalizer, ClosingTheInstanceIsBounded) {
    struct Case {
        const char* name;
        const char* code;
        std::vector<const char*> lines;
        double atLeast;  // seconds the close takes at the least
    };
    const Case cases[] = {
        {"twenty that loop",
         "for i = 1, 20 do keep[i] = setmetatable({}, {__gc = function() while true do end end}) end",
         {"Script (test): interrupted at [string \"fin.lua\"]:2 - it ran longer than 0.5 seconds\n",
          "Script (test) - finalizer failed: "},
         DNKSC_FINAL_BUDGET - 0.01},
        {"one that raises",
         "keep[1] = setmetatable({}, {__gc = function() error('at close') end})",
         {"Script (test) - finalizer failed: [string \"fin.lua\"]:2: at close\n"},
         0},
        {"one that makes a handle",
         "keep[1] = setmetatable({}, {__gc = function() late = probe.make(902) end})",
         {"Unfree'd Handle #4095 [valid] (Type: probe) - enforcing cleanup."},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t destroyedBefore = destroyedCount(scripttest::probeObject(902));
        LogCapture log;
        Clock::time_point start;
        {
            Instance instance;
            ASSERT_EQ(instance.run(std::string("keep = {}\n") + c.code, "fin.lua"), 1) << log.text();
            start = Clock::now();
        }
        const double seconds = secondsSince(start);
        EXPECT_GE(seconds, c.atLeast);
        EXPECT_LT(seconds, DNKSC_FINAL_BUDGET + 1.5);
        for (const char* line : c.lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        EXPECT_EQ(destroyedCount(scripttest::probeObject(902)) - destroyedBefore,
                  std::string(c.name) == "one that makes a handle" ? 1u : 0u);
    }
}

// dnkFinal and the finalizers of the instance's close share one final's
// budget: after a dnkFinal that used it up, a finalizer that loops at the
// close is not run at all, only counted.
TEST(ScriptFinalizer, FinalsOfAnInstanceShareOneBudget) {
    static long ticks = 0;
    ticks = 0;
    LogCapture log;
    {
        Instance instance;
        lua_register(instance.L(), "tick", [](lua_State*) {
            ++ticks;
            return 0;
        });
        ASSERT_EQ(instance.run("keep = setmetatable({}, {__gc = function() while true do tick() end end})\n"
                               "function final() while true do end end\n",
                               "fin.lua"),
                  1);
        EXPECT_EQ(dnksc_callfunc(instance.get(), "final", dnksc_entryKind::final), 0);
    }
    EXPECT_TRUE(log.contains("Script (test) - finalizers not run, the entry was interrupted: 1\n")) << log.text();
    // A budget of its own would have let it tick for half a second.
    EXPECT_EQ(ticks, 0);
}

// Every way a script could change or unlock the metatable of a handle or an
// array is refused, and the native finalizers still run.
TEST(ScriptLock, NativeMetatablesCannotBeChanged) {
    struct Case {
        const char* attempt;
        const char* message;  // the end of the error
    };
    constexpr const char* kNative = "the metatable of a native object cannot be changed";
    const Case cases[] = {
        {"getmetatable(a).__metatable = nil", kNative},
        {"getmetatable(h).__metatable = nil", kNative},
        {"getmetatable(h).__gc = nil", kNative},
        {"getmetatable(a).__gc = nil", kNative},
        {"getmetatable(h).__gc = function() while true do end end", kNative},
        {"getmetatable(a).__index = function() return 1 end", kNative},
        {"getmetatable(h).note = 'x'", kNative},
        {"rawset(getmetatable(h), '__gc', nil)", kNative},
        {"rawset(getmetatable(a), '__metatable', nil)", kNative},
        {"table.insert(getmetatable(h), 1)", kNative},
        {"setmetatable(getmetatable(h), nil)", "cannot change a protected metatable"},
        {"setmetatable(getmetatable(a), {__gc = false})", "cannot change a protected metatable"},
        {"getmetatable(getmetatable(h)).__index = {}", "attempt to index a boolean value"},
        {"setmetatable(h, nil)", "bad argument #1 to 'setmetatable' (table expected, got userdata)"},
    };
    Instance instance;
    withCollect(instance);
    ASSERT_EQ(instance.run("h = probe.make(910)\na = fixedArray.create(3)\na[1] = 'one'\n"), 1);
    for (const Case& c : cases) expectRefused(instance, c.attempt, c.message);
    // Still the native metatables, working as before.
    ASSERT_EQ(instance.run("local mt = getmetatable(h)\n"
                           "state = tostring(mt.__gc ~= nil) .. ' ' .. mt.__tostring(h) .. ' ' .. a[1] .. ' ' ..\n"
                           "  a:size() .. ' ' .. tostring(getmetatable(mt))\n"
                           "h = nil collect()\n"),
              1);
    EXPECT_EQ(instance.globalString("state"), "true handle #4095 (probe) [valid] one 3 false");
    EXPECT_EQ(destroyedCount(scripttest::probeObject(910)), 1u);
}

// The plug-in tables and the library under the string metatable stay as
// they are, whatever path a script takes; reads and string methods work.
TEST(ScriptLock, PluginTablesAreReadOnlyOnEveryPath) {
    struct Case {
        const char* attempt;
        const char* message;
    };
    const Case cases[] = {
        {"rawset(math, 'abs', 1)", "Tried to modify a buildin function abs"},
        {"rawset(string, 'rep', tostring)", "Tried to modify a buildin function rep"},
        {"rawset(base, 'x', 1)", "Tried to modify a buildin function x"},
        {"getmetatable('').__index.rep = function() end", "Tried to modify a buildin function rep"},
        {"getmetatable('').__index = {}", "Tried to modify a buildin function __index"},
        {"rawset(getmetatable(''), '__index', {})", "Tried to modify a buildin function __index"},
        {"setmetatable(getmetatable(''), nil)", "cannot change a protected metatable"},
        {"rawset(getmetatable('').__index, 'upper', 1)", "Tried to modify a buildin function upper"},
        {"table.insert(string, 'x')", "Tried to modify a buildin function 1"},
        {"table.insert(log, 1, 'x')", "Tried to modify a buildin function 1"},
    };
    Instance instance;
    for (const Case& c : cases) expectRefused(instance, c.attempt, c.message);
    // table.remove and table.sort only move what a table holds, and these hold nothing.
    ASSERT_EQ(instance.run("pcall(table.remove, math) pcall(table.remove, math, 1) pcall(table.sort, string)\n"
                           "local keys = 0\n"
                           "for _, t in ipairs({base, math, string, table, log, fixedArray}) do\n"
                           "  for k in pairs(t) do keys = keys + 1 end\n"
                           "end\n"
                           "state = math.abs(-2) .. ' ' .. math.floor(1.5) .. ' ' .. ('ab'):rep(2) .. ' ' ..\n"
                           "  string.rep('c', 2) .. ' ' .. keys .. ' ' .. tostring(getmetatable('').__index == string)\n"),
              1);
    EXPECT_EQ(instance.globalString("state"), "2 1 abab cc 0 true");
    // Tables of the script's own are not touched.
    ASSERT_EQ(instance.run("local t = {} rawset(t, 'k', 1) table.insert(t, 'v') own = t.k .. t[1]\n"), 1);
    EXPECT_EQ(instance.globalString("own"), "1v");
}

// A plug-in table's metatable is {__index = the plug-in's table, __newindex =
// the refusal} and nothing else, in both instances: scripts see it, and what
// they change through it stays in their own instance. The raw writes are
// refused by the host whatever the script did to that metatable.
TEST(ScriptLock, PluginTableMetatablesHaveTheirTwoFields) {
    // Per plug-in table: its metatable's keys, whether __index is the table
    // that reads through the proxy reach, what the proxy itself holds, and
    // what __newindex raises.
    const std::string survey = R"(
local seen = {}
for _, plugin in ipairs(plugins) do
  local name, fn = plugin[1], plugin[2]
  local proxy = _ENV[name]
  local mt = getmetatable(proxy)
  local keys = {}
  for k in pairs(mt) do keys[#keys + 1] = k end
  table.sort(keys)
  local reaches = type(mt.__index) == "table" and mt.__index[fn] ~= nil and mt.__index[fn] == proxy[fn]
  local ok, err = pcall(mt.__newindex, proxy, "x", 1)
  seen[#seen + 1] = name .. ":" .. table.concat(keys, ",") .. ":" .. tostring(reaches) .. ":" ..
    tostring(next(proxy)) .. ":" .. err:gsub("^.*: ", "")
end
result = table.concat(seen, " ")
)";
    struct Case {
        u32 maxGroup;
        std::vector<std::pair<const char*, const char*>> plugins;  // table, one of its functions
    };
    const Case cases[] = {
        {2, {{"base", "pairs"}, {"math", "abs"}, {"string", "rep"}, {"scene", "request"}}},
        {8,
         {{"uiSkin", "register"},
          {"table", "concat"},
          {"log", "putLog"},
          {"fixedArray", "create"},
          {"camera", "create"}}},
    };
    for (const Case& c : cases) {
        std::string list = "plugins = {";
        std::string expected;
        for (const auto& [name, function] : c.plugins) {
            list += std::string("{'") + name + "', '" + function + "'},";
            expected += std::string(expected.empty() ? "" : " ") + name +
                        ":__index,__newindex:true:nil:Tried to modify a buildin function x";
        }
        SCOPED_TRACE(list);
        Instance instance(c.maxGroup);
        ASSERT_EQ(instance.run(list + "}\n" + survey), 1);
        EXPECT_EQ(instance.globalString("result"), expected);
    }

    // Changed through the metatable: the script's own instance only.
    Instance changed(2);
    Instance other(2);
    ASSERT_EQ(changed.run("getmetatable(math).__index.floor = function() return 'mine' end\n"
                          "getmetatable(log).__newindex = {}\n"
                          "ok, err = pcall(rawset, log, 'putLog', 1)\n"
                          "result = math.floor(1.5) .. ' ' .. tostring(ok) .. ' ' .. err:gsub('^.*: ', '')\n"),
              1);
    EXPECT_EQ(changed.globalString("result"), "mine false Tried to modify a buildin function putLog");
    ASSERT_EQ(other.run("result = math.floor(1.5)\n"), 1);
    EXPECT_EQ(other.globalNumber("result"), 1);
}

// An error object with __tostring is reported by its text, produced under
// the entry's budget; one that cannot give a text is reported by its type.
TEST(ScriptErrorObject, ReportedByItsTostring) {
    struct Case {
        const char* name;
        const char* tostring;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"a text", "function(e) return 'custom: ' .. e.code end", {"Detailed Message: custom: 42\n"}},
        {"no __tostring", nullptr, {"Detailed Message: (error object is a table value)\n"}},
        {"__tostring raises", "function() error('no text') end", {"Detailed Message: (error object is a table value)\n"}},
        {"__tostring gives a number", "function() return 5 end", {"Detailed Message: 5\n"}},
        {"__tostring gives no string", "function() return {} end",
         {"Detailed Message: (error object is a table value)\n"}},
        {"__tostring loops", "function()\n while true do end\n end",
         {"Script (test): interrupted at [string \"err.lua\"]:2 - it ran longer than 0.5 seconds\n",
          "Detailed Message: (error object is a table value)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        const std::string meta = c.tostring ? std::string("{__tostring = ") + c.tostring + "}" : "{}";
        ASSERT_EQ(instance.run("function fail() error(setmetatable({code = 42}, " + meta + ")) end\n", "err.lua"), 1);
        LogCapture log;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(dnksc_callfunc(instance.get(), "fail", dnksc_entryKind::final), 0);
        EXPECT_LT(secondsSince(start), DNKSC_FINAL_BUDGET + 1.5);
        EXPECT_TRUE(log.contains("Script (test) - callfunc(fail): Error during Execution [code 2].\n")) << log.text();
        for (const char* line : c.lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        EXPECT_EQ(lua_gettop(instance.L()), 0);
    }
    // A chunk's error too.
    Instance instance;
    LogCapture log;
    EXPECT_EQ(instance.run("error(setmetatable({}, {__tostring = function() return 'chunk text' end}))", "err.lua"), 0);
    EXPECT_TRUE(log.contains("Detailed Error Message: chunk text\n")) << log.text();
}

}  // namespace
