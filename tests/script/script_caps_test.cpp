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

TEST_F(ScriptCaps, NamesLongerThanTheLimitAreArgumentErrors) {
    Instance instance(2, "GameLogic");
    ASSERT_EQ(instance.run(R"(
function ready() end
local function try(f, ...) local ok, err = pcall(f, ...) return ok and "ok" or err end
atLimit = try(scene.request, string.rep("m", 255), ready)
overLimit = try(function() scene.request(string.rep("m", 256), ready) end)
huge = try(scene.request, string.rep("m", 32 * 2^20), ready)
includeOver = try(include, string.rep("f", 256) .. ".lua")
)"),
              1);
    EXPECT_EQ(instance.globalString("atLimit"), "ok");
    EXPECT_EQ(instance.globalString("overLimit"),
              "[string \"chunk.lua\"]:5: argument 1 expects a name of at most 255 bytes, 256 bytes given\n");
    EXPECT_EQ(instance.globalString("huge"),
              "argument 1 expects a name of at most 255 bytes, 33554432 bytes given\n");
    EXPECT_EQ(instance.globalString("includeOver"),
              "argument 1 expects a name of at most 255 bytes, 260 bytes given\n");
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

// The lines "Script (<name>): <n> log lines dropped - ..." in text, summed.
size_t reportedDrops(const std::string& text, const std::string& name) {
    const std::string head = "Script (" + name + "): ";
    const std::string tail = " log lines dropped - more than 4096 bytes a second\n";
    size_t sum = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at + 1);
        const size_t number = head.size();
        const size_t digits = line.find(' ', number);
        if (digits == std::string::npos || line.substr(digits) != tail) continue;
        sum += std::stoul(line.substr(number, digits - number));
    }
    return sum;
}

// Lines beyond the instance's burst are dropped; the next line that passes
// once the rate refilled says how many were, and so does the instance's end.
TEST_F(ScriptCaps, LogLinesBeyondTheRateAreDroppedAndCounted) {
    constexpr int kLines = 20000;
    const std::string linePrefix = "Script (Flood) [[string \"chunk.lua\"]:1]: ";
    auto* flooding = new Instance(2, "Flood");
    Instance quiet(2, "Quiet");
    LogCapture log;
    const double start = osal_getTime();
    ASSERT_EQ(flooding->run("for i = 1, " + std::to_string(kLines) + " do log.putLog('line ' .. i) end\n"), 1);
    const double seconds = osal_getTime() - start;
    const size_t written = countOf(log.text(), linePrefix + "line ");
    EXPECT_GT(written, 1000u);
    EXPECT_LT(written, size_t(kLines) / 2);
    // What the lines took: the burst and what the rate refilled meanwhile.
    EXPECT_LE(bytesOf(log.text(), linePrefix + "line "), DNKSC_LOG_BURST + DNKSC_LOG_RATE * (seconds + 0.1));

    // Another instance logs at once.
    ASSERT_EQ(quiet.run("log.putLog('quiet line')\n"), 1);
    EXPECT_TRUE(log.contains("Script (Quiet) [[string \"chunk.lua\"]:1]: quiet line\n"));

    osal_sleep(0.1);  // the rate refills a line's worth
    ASSERT_EQ(flooding->run("log.putErr('after the flood')\n"), 1);
    const std::string after = log.text();
    // Every line is either written or counted in a report before the next one.
    EXPECT_EQ(written + reportedDrops(after, "Flood"), size_t(kLines)) << after.substr(after.size() - 2000);
    const size_t lastReport = after.rfind("Script (Flood): ");
    EXPECT_LT(lastReport, after.find(linePrefix + "after the flood\n"));

    // Dropped again, then the instance ends: the end reports them.
    LogCapture again;
    ASSERT_EQ(flooding->run("for i = 1, " + std::to_string(kLines) + " do log.putLog('again ' .. i) end\n"), 1);
    const size_t againWritten = countOf(again.text(), linePrefix + "again ");
    delete flooding;
    EXPECT_EQ(againWritten + reportedDrops(again.text(), "Flood"), size_t(kLines))
        << again.text().substr(again.text().size() - 2000);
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
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string chunk = report + c + "\n";
        ASSERT_EQ(instance.run(chunk), 1);
        EXPECT_EQ(instance.globalString("out"), stockResult(chunk));
    }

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
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string chunk = report + c + "\n";
        ASSERT_EQ(instance.run(chunk), 1);
        EXPECT_EQ(instance.globalString("out"), stockResult(chunk));
    }
}

}  // namespace
