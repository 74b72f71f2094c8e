// What a script can make the host hold or write: names handed to the host,
// map requests awaiting their answer, log lines, and the host's own walks
// over script tables, which stop at the entry's budget.
#include <gtest/gtest.h>

#include <string>

#include "core/asyncworker.h"
#include "platform/osal.h"
#include "script/plugin_world.h"
#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The bytes of the lines that begin with part, their line feeds included.
size_t bytesOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n += text.find('\n', at) - at + 1;
    return n;
}

// The requests go to the worker queue, which has no workers here: they stay
// pending until the queues shut down and drop them.
class ScriptCaps : public testing::Test {
protected:
    void SetUp() override { dnk::aw_initQueues(); }
    void TearDown() override { dnk::aw_final(); }
};

// A name handed to the host is checked before anything is held: a NUL byte
// is an argument error for both, a file name for include over the limit too.
// No error text ends in a line feed.
TEST_F(ScriptCaps, NamesHandedToTheHostAreCheckedWhole) {
    scripttest::files()["ran.lua"] = "ran = (ran or 0) + 1\n";
    struct Case {
        const char* call;
        const char* result;
    };
    const Case cases[] = {
        {"scene.request, 'miss\\0junk', ready", "argument 1 expects a name without NUL bytes, byte 5 is NUL"},
        {"scene.request, '\\0', ready", "argument 1 expects a name without NUL bytes, byte 1 is NUL"},
        {"scene.request, string.rep('m', 300) .. '\\0', ready",
         "argument 1 expects a name without NUL bytes, byte 301 is NUL"},
        {"include, 'ran.lua\\0junk'", "argument 1 expects a name without NUL bytes, byte 8 is NUL"},
        {"include, string.rep('f', 256) .. '.lua'", "argument 1 expects a name of at most 255 bytes, 260 bytes given"},
        {"include, string.rep('f', 32 * 2^20)", "argument 1 expects a name of at most 255 bytes, 33554432 bytes given"},
        {"scene.request, string.rep('m', 255), ready", "ok"},
        {"scene.request, string.rep('m', 256), ready", "ok"},
        {"include, 'ran.lua'", "ok"},
    };
    Instance instance(2, "GameLogic");
    ASSERT_EQ(instance.run("function ready() end\n"
                           "function try(f, ...) local ok, err = pcall(f, ...) return ok and 'ok' or err end\n"),
              1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(instance.run(std::string("out = try(") + c.call + ")\n"), 1);
        EXPECT_EQ(instance.globalString("out"), c.result);
    }
    // Only the include without a NUL ran its file.
    EXPECT_EQ(instance.globalNumber("ran"), 1);
    // The error carries the calling line, as the host's other errors do.
    ASSERT_EQ(instance.run("\nout = try(function() scene.request('a\\0b', ready) end)\n"), 1);
    EXPECT_EQ(instance.globalString("out"),
              "[string \"chunk.lua\"]:2: argument 1 expects a name without NUL bytes, byte 2 is NUL");
}

// A map name longer than any map file raises nothing: it ends as a failed
// load, with its line and the callback's -1 in a later frame, and the name
// handed back is the script's own string. The scene manager keeps nothing of
// it, so it is not one of the failed maps.
TEST_F(ScriptCaps, MapNamesTooLongEndAsFailedLoads) {
    Instance instance(2, "GameLogic");
    LogCapture log;
    ASSERT_EQ(instance.run(R"(
answers = {}
big = string.rep("M", 32 * 2^20)
local function ready(name, h) answers[#answers + 1] = {name, h} end
scene.request(string.rep("m", 256), ready)
scene.request(big, ready)
answeredAtOnce = #answers
)"),
              1);
    EXPECT_EQ(instance.globalNumber("answeredAtOnce"), 0);
    EXPECT_EQ(scene_requestsInFlight(instance.get()), 2u);
    dnk::aw_process(0);
    ASSERT_EQ(instance.run("out = #answers .. ' ' .. answers[1][1] .. ' ' .. answers[1][2] .. ' ' ..\n"
                           "  tostring(rawequal(answers[2][1], big)) .. ' ' .. answers[2][2]\n"),
              1);
    EXPECT_EQ(instance.globalString("out"), "2 " + std::string(256, 'm') + " -1 true -1");
    EXPECT_TRUE(log.contains("sceneMgr: load(" + std::string(64, 'm') +
                             "...) -> the map name is too long (256 bytes, at most 255).\n"))
        << log.text();
    EXPECT_TRUE(log.contains("sceneMgr: load(" + std::string(64, 'M') +
                             "...) -> the map name is too long (33554432 bytes, at most 255).\n"));
    EXPECT_EQ(scene_requestsInFlight(instance.get()), 0u);
    EXPECT_EQ(scene_failedMapCount(instance.get()), 0u);
}

// The failed maps are kept by the names the scene manager gives them; a
// request is compared with them in that form.
TEST_F(ScriptCaps, FailedMapsAreComparedByTheirNormalisedNames) {
    Instance instance(2, "GameLogic");
    ASSERT_EQ(instance.run("function ready(name, h) answers = (answers or 0) + 1 end\n"
                           "function try(f, ...) local ok, err = pcall(f, ...) return ok and 'ok' or err end\n"),
              1);
    // 1024 maps failed, as the scene manager names them.
    for (int i = 0; i < int(DNKSC_MAX_FAILED_MAPS); ++i) {
        const std::string name = i == 0 ? "dir/map" : i == 1 ? "77" : "miss" + std::to_string(i);
        lua_getglobal(instance.L(), "ready");
        const i32 ref = luaL_ref(instance.L(), LUA_REGISTRYINDEX);
        onSceneReady(name.c_str(), nullptr, reinterpret_cast<uintptr_t>(dnksc_retainLink(instance.get())),
                     uintptr_t(u32(ref)));
    }
    dnk::aw_process(0);
    ASSERT_EQ(instance.globalNumber("answers"), DNKSC_MAX_FAILED_MAPS);
    struct Case {
        const char* name;
        const char* result;
    };
    const std::string refused = "scene.request: 1024 maps asked for did not load - request for another one refused";
    const Case cases[] = {
        {"'miss5'", "ok"},
        {"'MISS5'", "ok"},
        {"'Miss1023'", "ok"},
        {"'DIR\\\\Map'", "ok"},
        {"'miss1024'", refused.c_str()},
        {"'dir\\\\map2'", refused.c_str()},
        {"77", "ok"},
        {"1234", refused.c_str()},
        {"string.rep('x', 300)", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(instance.run(std::string("out = try(scene.request, ") + c.name + ", ready)\n"), 1);
        EXPECT_EQ(instance.globalString("out"), c.result);
    }
}

TEST_F(ScriptCaps, RequestsAwaitingTheirAnswerAreCappedPerInstance) {
    Instance first(2, "GameLogic");
    Instance second(2, "Other");
    const std::string fill = R"(
function ready() answers = (answers or 0) + 1 end
for i = 1, 256 do scene.request("map" .. i, ready) end
ok, err = pcall(scene.request, "one more", ready)
ok = tostring(ok)
)";
    ASSERT_EQ(first.run(fill), 1);
    EXPECT_EQ(first.globalString("ok"), "false");
    EXPECT_EQ(first.globalString("err"),
              "scene.request: 256 requests are waiting for their answer already - request refused");
    // The cap is the instance's own.
    ASSERT_EQ(second.run("ok = tostring(pcall(scene.request, 'map', function() end))\n"), 1);
    EXPECT_EQ(second.globalString("ok"), "true");

    // An answer delivered frees one place.
    lua_getglobal(first.L(), "ready");
    const i32 ref = luaL_ref(first.L(), LUA_REGISTRYINDEX);
    onSceneReady("map1", nullptr, reinterpret_cast<uintptr_t>(dnksc_retainLink(first.get())), uintptr_t(u32(ref)));
    dnk::aw_process(0);
    EXPECT_EQ(first.globalNumber("answers"), 1);
    ASSERT_EQ(first.run("okAfter = tostring(pcall(scene.request, 'after', ready))\n"
                        "okAgain = tostring(pcall(scene.request, 'again', ready))\n"),
              1);
    EXPECT_EQ(first.globalString("okAfter"), "true");
    EXPECT_EQ(first.globalString("okAgain"), "false");
}

// The lines "Script (<name>): <n> log lines dropped - ..." in text: how
// many there are, and the lines they count, summed.
struct DropReports {
    size_t lines = 0;
    size_t dropped = 0;
};

DropReports reportedDrops(const std::string& text, const std::string& name) {
    const std::string head = "Script (" + name + "): ";
    const std::string tail = " log lines dropped - more than 65536 bytes a second\n";
    DropReports reports;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at + 1);
        const size_t number = head.size();
        const size_t digits = line.find(' ', number);
        if (digits == std::string::npos || line.substr(digits) != tail) continue;
        ++reports.lines;
        reports.dropped += std::stoul(line.substr(number, digits - number));
    }
    return reports;
}

// Ordinary output passes whole: a debug dump at start-up (the lines of
// about 90 characters), a burst of several MiB.
TEST_F(ScriptCaps, OrdinaryLogOutputPassesWhole) {
    struct Case {
        int lines;
        int padding;  // bytes added to each line
    };
    for (const Case c : {Case{5000, 80}, Case{4096, 1024}}) {
        SCOPED_TRACE(c.lines);
        Instance instance(2, "Dump");
        LogCapture log;
        ASSERT_EQ(instance.run("local pad = string.rep('d', " + std::to_string(c.padding) + ")\n" +
                               "for i = 1, " + std::to_string(c.lines) + " do log.putLog('dump ' .. i .. pad) end\n" +
                               "log.putLog('after the dump')\n"),
                  1);
        const std::string text = log.text();
        EXPECT_EQ(countOf(text, "Script (Dump) [[string \"chunk.lua\"]:2]: dump "), size_t(c.lines));
        EXPECT_TRUE(log.contains("Script (Dump) [[string \"chunk.lua\"]:3]: after the dump\n"));
        EXPECT_EQ(reportedDrops(text, "Dump").lines, 0u);
    }
}

// Lines beyond the instance's burst are dropped and counted: at the first
// drop, then once a second, before the next line that passes, and at the
// instance's end; every line is written or counted.
TEST_F(ScriptCaps, LogLinesBeyondTheRateAreDroppedAndCounted) {
    constexpr int kLines = 12000;  // of about 1 KiB: half again the burst
    const std::string linePrefix = "Script (Flood) [[string \"chunk.lua\"]:1]: ";
    auto* flooding = new Instance(2, "Flood");
    Instance quiet(2, "Quiet");
    LogCapture log;
    const double start = osal_getTime();
    ASSERT_EQ(flooding->run("local pad = string.rep('x', 1000) for i = 1, " + std::to_string(kLines) +
                            " do log.putLog('line ' .. i .. pad) end\n"),
              1);
    const double seconds = osal_getTime() - start;
    const size_t written = countOf(log.text(), linePrefix + "line ");
    EXPECT_LT(written, size_t(kLines));
    // What the lines took: the burst (all but less than one line of it) and
    // what the rate refilled meanwhile.
    const size_t bytes = bytesOf(log.text(), linePrefix + "line ");
    EXPECT_GE(bytes, DNKSC_LOG_BURST - 1100);
    EXPECT_LE(bytes, DNKSC_LOG_BURST + DNKSC_LOG_RATE * (seconds + 0.1));
    // The first drop is counted at once.
    EXPECT_GE(reportedDrops(log.text(), "Flood").lines, 1u);

    // Another instance logs at once.
    ASSERT_EQ(quiet.run("log.putLog('quiet line')\n"), 1);
    EXPECT_TRUE(log.contains("Script (Quiet) [[string \"chunk.lua\"]:1]: quiet line\n"));

    osal_sleep(0.1);  // the rate refills a line's worth
    ASSERT_EQ(flooding->run("log.putErr('after the flood')\n"), 1);
    const std::string after = log.text();
    // Every line is either written or counted in a report before the next one.
    EXPECT_EQ(written + reportedDrops(after, "Flood").dropped, size_t(kLines)) << after.substr(after.size() - 2000);
    const size_t lastReport = after.rfind("Script (Flood): ");
    EXPECT_LT(lastReport, after.find(linePrefix + "after the flood\n"));

    // Dropped again with the rate spent, then the instance ends: the end
    // counts what is left.
    LogCapture again;
    flooding->get()->logLimit.bytes = 0;
    ASSERT_EQ(flooding->run("for i = 1, 2000 do log.putLog('again ' .. i) end\n"), 1);
    const size_t againWritten = countOf(again.text(), linePrefix + "again ");
    delete flooding;
    EXPECT_EQ(againWritten + reportedDrops(again.text(), "Flood").dropped, 2000u)
        << again.text().substr(again.text().size() - 2000);
}

// The log since the capture that a test's Lua functions look at.
const LogCapture* g_capture = nullptr;

int luaNow(lua_State* L) {
    lua_pushnumber(L, osal_getTime());
    return 1;
}

int luaCounted(lua_State* L) {
    lua_pushinteger(L, lua_Integer(reportedDrops(g_capture->text(), "Drop").dropped));
    return 1;
}

// Dropped lines are counted within a second of the last count, also when
// the script logs nothing more: from the count hook while it runs, from the
// frame loop once it ended. Counts come at most once a second.
TEST_F(ScriptCaps, DroppedLinesAreCountedWithinASecond) {
    const std::string prefix = "Script (Drop) [[string \"chunk.lua\"]:";
    const std::string flood = "for i = 1, 1000 do log.putLog('drop ' .. i) end\n";
    // A rate spent for longer than the test runs: every line is dropped.
    auto spent = [](Instance& instance) { instance.get()->logLimit.bytes = -1e12; };

    {
        SCOPED_TRACE("the script runs on without logging");
        Instance instance(2, "Drop");
        lua_register(instance.L(), "now", luaNow);
        lua_register(instance.L(), "counted", luaCounted);
        LogCapture log;
        g_capture = &log;
        spent(instance);
        // Each pass of the spin runs thousands of instructions after reading
        // the clock, so the hook runs after the second is over.
        ASSERT_EQ(instance.run(flood + "local t0 = now()\n"
                                       "while true do\n"
                                       "  local t = now()\n"
                                       "  local x = 0 for i = 1, 20000 do x = x + i end\n"
                                       "  if t - t0 >= 1.2 then break end\n"
                                       "end\n"
                                       "midway = counted()\n"),
                  1);
        const size_t written = countOf(log.text(), prefix + "1]: drop ");
        EXPECT_EQ(written + size_t(instance.globalNumber("midway")), 1000u) << log.text();
    }
    {
        SCOPED_TRACE("the entry ended");
        Instance instance(2, "Drop");
        LogCapture log;
        spent(instance);
        ASSERT_EQ(instance.run(flood), 1);
        const double end = osal_getTime();
        // What the frame loop does once a frame.
        size_t counted = 0;
        const size_t written = countOf(log.text(), prefix + "1]: drop ");
        while (written + counted < 1000 && osal_getTime() - end < 30) {
            osal_sleep(0.01);
            dnksc_reportDroppedLines();
            counted = reportedDrops(log.text(), "Drop").dropped;
        }
        EXPECT_EQ(written + counted, 1000u) << log.text();
    }
    {
        SCOPED_TRACE("many entries that drop");
        Instance instance(2, "Drop");
        LogCapture log;
        spent(instance);
        const double start = osal_getTime();
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(instance.run("for i = 1, 20 do log.putLog('drop ' .. i) end\n"), 1);
            dnksc_reportDroppedLines();
        }
        const double seconds = osal_getTime() - start;
        EXPECT_LE(reportedDrops(log.text(), "Drop").lines, size_t(seconds / DNKSC_LOG_REPORT_INTERVAL) + 1);
    }
}

// uiSkin.register walks a table of any size: past the budget, once the watch
// thread's tick makes a look due, it stops at its next entry with the
// interrupt error.
TEST_F(ScriptCaps, SkinRegisterStopsAtTheEntrysBudget) {
    Instance skin(8, "UIInternal");
    ASSERT_EQ(skin.run("t = {} for i = 1, 5000 do t[i] = i end\n"), 1);
    LogCapture log;
    lua_State* L = skin.L();
    int status = LUA_OK;
    {
        dnksc_entry entry(skin.get(), dnksc_entryKind::run);
        skin.get()->entry.deadline = osal_getTime() - 1.0;  // the budget is over
        g_scriptLookDue = true;                              // and a tick came
        lua_getglobal(L, "uiSkin");
        lua_getfield(L, -1, "register");
        lua_getglobal(L, "t");
        status = lua_pcallk(L, 1, 0, 0, 0, nullptr);
        EXPECT_NE(std::string(dnksc_errorText(L, -1)).find("script interrupted - it ran longer than 10.0 seconds"),
                  std::string::npos)
            << dnksc_errorText(L, -1);
        lua_settop(L, 0);
    }
    EXPECT_EQ(status, LUA_ERRRUN);
    const size_t listed = countOf(log.text(), "number - number\n");
    EXPECT_LE(listed, 1u);
    // Within its budget the whole table is listed.
    LogCapture whole;
    ASSERT_EQ(skin.run("uiSkin.register(t)\n"), 1);
    EXPECT_EQ(countOf(whole.text(), "number - number\n"), 5000u);
}

// What chunk leaves in the global "out", run by the engine with its own libraries.
std::string stockResult(const std::string& chunk) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string out;
    if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "chunk.lua", "t") == LUA_OK &&
        lua_pcallk(L, 0, 0, 0, 0, nullptr) == LUA_OK) {
        lua_getglobal(L, "out");
        out = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no out)";
    } else {
        out = std::string("(chunk failed) ") + lua_tostring(L, -1);
    }
    lua_close(L);
    return out;
}

// Runs each case after the report functions in the host's instance and in
// the engine's own state: what they leave in "out" must be the same.
template <size_t N>
void expectAsTheLibrary(Instance& instance, const std::string& report, const char* const (&cases)[N]) {
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string chunk = report + c + "\n";
        ASSERT_EQ(instance.run(chunk), 1);
        EXPECT_EQ(instance.globalString("out"), stockResult(chunk));
    }
}

// table.sort checks the budget in its comparisons and otherwise sorts, and
// fails, exactly as the library's.
TEST_F(ScriptCaps, TableSortMatchesTheLibraryAndStopsAtTheBudget) {
    const std::string report = R"(
local function show(ok, err, t)
  if not ok then return "error: " .. tostring(err) end
  local parts = {}
  for i = 1, #t do parts[i] = tostring(t[i]) end
  return table.concat(parts, ",")
end
local function try(t, ...) local ok, err = pcall(table.sort, t, ...) return show(ok, err, t) end
local function tryLine(t, f) local ok, err = pcall(function() table.sort(t, f) end) return show(ok, err, t) end
)";
    const char* const cases[] = {
        "out = try({5, 3, 9, 1, 3})",
        "out = try({'pear', 'apple', 'fig'})",
        "out = try({5, 3, 9, 1}, function(a, b) return a > b end)",
        "out = try({5, 3, 9, 1}, function(a, b) return nil end)",
        "out = try({})",
        "out = try({1, 'x', 3})",
        "out = try({1, {}, 3})",
        "out = tryLine(nil)",
        "out = tryLine({2, 1}, 'not a function')",
        "out = tryLine({3, 2, 1}, function(a, b) error('comparator raised') end)",
        "local t = {} for i = 1, 200 do t[i] = (i * 37) % 101 end out = try(t, function(a, b) return true end)",
        "local t = {} for i = 1, 300 do t[i] = (i * 7919) % 1000 end out = try(t)",
    };
    Instance instance(2, "GameLogic");
    expectAsTheLibrary(instance, report, cases);

    // Sorting without a comparison runs no script instruction: the sort
    // itself stops once the budget is over.
    ASSERT_EQ(instance.run("big = {} for i = 1, 100000 do big[i] = (i * 7919) % 100003 end\n"), 1);
    lua_State* L = instance.L();
    {
        dnksc_entry entry(instance.get(), dnksc_entryKind::run);
        instance.get()->entry.deadline = osal_getTime() - 1.0;
        g_scriptLookDue = true;  // as the watch thread's tick does
        lua_getglobal(L, "table");
        lua_getfield(L, -1, "sort");
        lua_getglobal(L, "big");
        EXPECT_EQ(lua_pcallk(L, 1, 0, 0, 0, nullptr), LUA_ERRRUN);
        EXPECT_NE(std::string(dnksc_errorText(L, -1)).find("script interrupted - it ran longer than 10.0 seconds"),
                  std::string::npos)
            << dnksc_errorText(L, -1);
        lua_settop(L, 0);
    }
}

// table.insert, table.remove and string.rep are the host's own, metered or
// quick where the library loops over nothing: results and errors as the
// library's.
TEST_F(ScriptCaps, InsertRemoveAndRepMatchTheLibrary) {
    const std::string report = R"(
local function show(ok, ...)
  if not ok then return "error: " .. tostring((...)) end
  local parts = {}
  for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  return table.concat(parts, ",")
end
local function dump(t)
  local parts = {}
  for i = 1, 8 do parts[i] = tostring(rawget(t, i)) end
  return table.concat(parts, " ")
end
local function try(f, t, ...) return show(pcall(f, t, ...)) .. " | " .. (type(t) == 'table' and dump(t) or '') end
)";
    const char* const cases[] = {
        "out = try(function(t) return table.insert(t, 'x') end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 1, 'x') end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 4, 'x') end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 5, 'x') end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 0, 'x') end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 'two', 'x') end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t) end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 1, 2, 3) end, {1, 2, 3})",
        "out = try(function(t) return table.insert(t, 1) end, 'nope')",
        "out = try(function(t) return table.insert(t, 1, nil) end, {})",
        "out = try(function(t) return table.insert(t, 2, 'x') end, setmetatable({}, {__len = function() return 3 end}))",
        "out = try(function(t) return table.insert(t, 'v') end, setmetatable({}, {__len = function() return 'x' end}))",
        "out = try(function(t) return table.remove(t) end, {1, 2, 3})",
        "out = try(function(t) return table.remove(t, 1) end, {1, 2, 3})",
        "out = try(function(t) return table.remove(t, 4) end, {1, 2, 3})",
        "out = try(function(t) return table.remove(t, 5) end, {1, 2, 3})",
        "out = try(function(t) return table.remove(t, 0) end, {1, 2, 3})",
        "out = try(function(t) return table.remove(t) end, {})",
        "out = try(function(t) return table.remove(t, 0) end, {})",
        "out = try(function(t) return table.remove(t, 1) end, {})",
        "out = try(function(t) return table.remove(t) end, 7)",
        "out = try(function(t) return table.remove(t, 1) end, setmetatable({1, 2}, {__len = function() return 4 end}))",
        "out = show(pcall(function() return string.rep('ab', 3) end))",
        "out = show(pcall(function() return string.rep('ab', 3, '-') end))",
        "out = show(pcall(function() return string.rep('', 5) end))",
        "out = show(pcall(function() return string.rep('', 5, '') end))",
        "out = show(pcall(function() return string.rep('', 3, ',') end))",
        "out = show(pcall(function() return string.rep('x', 0) end))",
        "out = show(pcall(function() return string.rep('x', -1, ',') end))",
        "out = show(pcall(function() return string.rep('', 2^20) end))",
        "out = show(pcall(function() return string.rep({}, 2) end))",
        "out = show(pcall(function() return string.rep('x') end))",
        "out = show(pcall(function() return string.rep('', 'n') end))",
        "out = show(pcall(function() return string.rep('', 2, {}) end))",
    };
    Instance instance(2, "GameLogic");
    expectAsTheLibrary(instance, report, cases);
}

}  // namespace
