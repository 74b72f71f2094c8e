// The pattern functions against Lua 5.2's own string library, running side
// by side in one plain state: the same results and the same messages on a
// generated table of patterns and subjects. Then the point of having them:
// in a script instance the time budget and a close cut a pattern that would
// backtrack for hours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/osal.h"
#include "script/script_pattern.h"
#include "script_fixture.h"

namespace {

// Serialises results and errors; strings quoted byte for byte, tables by
// kind only (their addresses differ).
constexpr const char* kHarness = R"lua(
local function one(v)
  local t = type(v)
  if t == "string" then return string.format("%q", v) end
  if t == "number" or t == "boolean" or t == "nil" then return t .. ":" .. tostring(v) end
  return t
end
local function show(ok, ...)
  local out = { ok and "ok" or "error" }
  for i = 1, select("#", ...) do out[#out + 1] = one((select(i, ...))) end
  return table.concat(out, " ")
end
-- Every value of every step of a gmatch iteration, as the library's for loop takes them.
local function steps(it)
  local out = {}
  for _ = 1, 2000 do
    local r = table.pack(pcall(it))
    if r[1] and r[2] == nil then break end
    out[#out + 1] = show(table.unpack(r, 1, r.n))
    if not r[1] then break end
  end
  return table.concat(out, " | ")
end
-- Replacements of every kind; each function call leaves a trace in the result.
replacer = {
  join = function(...) return "<" .. table.concat(table.pack(...), ",") .. ">" end,
  keep = function() return false end,
  nothing = function() end,
  number = function(s) return #tostring(s) end,
  bad = function() return {} end,
}
lookup = setmetatable({ a = "A", l = false, o = 0.5, ["1"] = "one", [1] = "first" },
                      { __index = function(_, k) if k == "e" then return "E" end end })
badLookup = { a = true }
return function(call, fn, isIterator)
  local r = table.pack(pcall(call, fn))
  if not r[1] or not isIterator then return show(table.unpack(r, 1, r.n)) end
  return "ok " .. steps(r[2])
end
)lua";

// A plain state with the library loaded, plus our four functions.
class Oracle {
public:
    Oracle() {
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        // An argument error names the function as the library's lookup finds
        // it in package.loaded; without that entry both sides name it by the
        // call, so their messages can be compared.
        luaL_dostring(L_, "package.loaded.string = nil");
        EXPECT_EQ(luaL_loadstring(L_, kHarness), LUA_OK) << lua_tostring(L_, -1);
        EXPECT_EQ(lua_pcall(L_, 0, 1, 0), LUA_OK) << lua_tostring(L_, -1);
        compare_ = luaL_ref(L_, LUA_REGISTRYINDEX);
    }
    ~Oracle() { lua_close(L_); }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    struct Outcome {
        std::string stock;
        std::string ours;
    };
    // args: the Lua text of the arguments. The call is written as a call of
    // a local "f", so both sides get the same name in argument errors.
    Outcome run(const char* function, const std::string& args) {
        const std::string name = function;
        const bool iterator = name == "gmatch";
        const std::string chunk = "return function(f) return f(" + args + ") end";
        if (luaL_loadstring(L_, chunk.c_str()) != LUA_OK || lua_pcall(L_, 0, 1, 0) != LUA_OK) {
            ADD_FAILURE() << "case does not compile: " << chunk << ": " << lua_tostring(L_, -1);
            lua_pop(L_, 1);
            return {};
        }
        const int call = lua_gettop(L_);
        Outcome outcome;
        lua_getglobal(L_, "string");
        lua_getfield(L_, -1, function);
        outcome.stock = compare(call, lua_gettop(L_), iterator);
        lua_pushcfunction(L_, ours(name));
        outcome.ours = compare(call, lua_gettop(L_), iterator);
        lua_settop(L_, call - 1);
        return outcome;
    }

private:
    static lua_CFunction ours(const std::string& name) {
        if (name == "find") return dnk::pattern_find;
        if (name == "match") return dnk::pattern_match;
        if (name == "gmatch") return dnk::pattern_gmatch;
        return dnk::pattern_gsub;
    }
    std::string compare(int call, int fn, bool iterator) {
        lua_rawgeti(L_, LUA_REGISTRYINDEX, compare_);
        lua_pushvalue(L_, call);
        lua_pushvalue(L_, fn);
        lua_pushboolean(L_, iterator);
        if (lua_pcall(L_, 3, 1, 0) != LUA_OK) return std::string("harness failed: ") + lua_tostring(L_, -1);
        std::string text = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        return text;
    }

    lua_State* L_;
    int compare_;
};

// A Lua string literal of any bytes.
std::string quoted(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\%03u", c);
        out += escaped;
    }
    return out + "\"";
}

// Subjects and patterns crossed with every way of calling the four functions.
TEST(PatternDifferential, GeneratedTableMatchesTheLibrary) {
    const std::vector<std::string> subjects = {
        "",
        "a",
        "aaa",
        "aaab",
        "hello world",
        "  key = value  ",
        "THE (quick) fox",
        "f(a(b)c, d)",
        "abc123def 0x1F",
        std::string("x\0y\0\0z", 6),
        "a.b-c+d*e?f[g]^h$",
        "%%1",
        "\xff\x80\x7f\x01" "ab",
        "ab\ncd\r\n",
        "\"quoted\" and \"more\"",
        "xyxxyyxy",
        "^abc$",
        "aXbXc",
    };
    const std::vector<std::string> patterns = {
        // Items and quantifiers.
        "", "a", "b", "a*", "a+", "a-", "a?", ".", ".*", ".-", ".+", "a.-b", ".-b", "x*y+", "[xy]-y",
        // Anchors, and '^' and '$' where they are plain characters.
        "^a", "a$", "^$", "$", "^", "^^", "$$", "a$b", "^.-$", "x*$", "%^", "%$", "[$^]", "$?", "$*",
        // Classes and their complements.
        "%a+", "%A+", "%d+", "%D", "%l%u", "%u+", "%s*", "%S+", "%w+", "%W", "%x+", "%X", "%p", "%P+", "%c", "%C+",
        "%g+", "%G", "%z", "%z+", "%Z+", "%.", "%%", "%%1", "%-", "%]", "%q", "%Q",
        // Sets: ranges, escapes, ']' first, '-' at the edges, complements.
        "[abc]", "[^abc]+", "[a-z]+", "[%a%d]+", "[]]", "[^]]", "[]a]+", "[a-]", "[-a]", "[%]]", "[.]", "[a%-z]",
        "[%a-z]", "[z-a]", "[^%s]+", "[%w_]+", "[\x01-\x7f]+", "[\x80-\xff]", "[^\0]+", "[%z]", "[a-c-e]+",
        // Balanced runs and frontiers.
        "%bxy", "%b()", "%b\"\"", "%b))", "%bab", "%f[%w]%w+", "%f[%W]", "%f[%a]", "%f[%z]", "%f[^%z]", "%f[a-z]",
        "%f[%s]", "%f[^%s]",
        // Captures, position captures and back-references.
        "(a)", "()", "()a()", "(a*(.)%w(%s*))", "(%w+)=(%w+)", "(%w+) = (%w+)", "(h)(e)(l)(l)(o)", "(.)%1",
        "(a)%1", "((a))", "(x)(y)%2%1", "^(a+)(.-)$", "(a-)b", "([aeiou])", "(()a)", "(.-)%1", "(()b)%2",
        "(%b())", "((%a+)%s*)", "(.)(.)%2%1",
        // What the library refuses.
        "%", "a%", "[a", "[a%", "[", "[^", "[]", "[^]", "(a", "a)", ")", "%1", "(a%2)", "%0", "(a)%0", "(a%1)",
        "%b", "%bx", "%f", "%fa", "%f[a", "%f", "%g%", "((((((((((((((((((((((((((((((((()))))))))))))))))))))))))))))))))",
        "(%1)", "%b()%",
    };
    struct Call {
        const char* function;
        const char* extra;  // further arguments, after subject and pattern
    };
    const Call calls[] = {
        {"find", ""},
        {"find", ", 3"},
        {"find", ", -3"},
        {"find", ", 1, true"},
        {"match", ""},
        {"match", ", -2"},
        {"gmatch", ""},
        {"gsub", ", '<%0>'"},
        {"gsub", ", '%1-'"},
        {"gsub", ", replacer.join"},
        {"gsub", ", lookup"},
        {"gsub", ", 'x', 1"},
    };
    Oracle oracle;
    int mismatches = 0;
    for (const std::string& subject : subjects) {
        for (const std::string& pattern : patterns) {
            for (const Call& call : calls) {
                const std::string args = quoted(subject) + ", " + quoted(pattern) + call.extra;
                const Oracle::Outcome outcome = oracle.run(call.function, args);
                if (outcome.stock == outcome.ours) continue;
                // The first ones tell the story; all of them would drown it.
                if (++mismatches <= 40)
                    ADD_FAILURE() << call.function << "(" << args << ")\n  library: " << outcome.stock
                                  << "\n  ours:    " << outcome.ours;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Arguments, positions, replacement values and the limits, one call each.
TEST(PatternDifferential, ArgumentsAndLimitsMatchTheLibrary) {
    const struct {
        const char* function;
        const char* args;
    } cases[] = {
        // Arguments: missing, of the wrong type, numbers taken as strings.
        {"find", ""},
        {"find", "nil, 'a'"},
        {"find", "'a'"},
        {"find", "'a', {}"},
        {"find", "12345, 3"},
        {"find", "12345, 3, 2, true"},
        {"find", "'abc', 'b', 'x'"},
        {"find", "'abc', 'b', '2'"},
        {"find", "'abc', 'b', 2.9"},
        {"match", "'abc'"},
        {"gmatch", "'abc'"},
        {"gmatch", "nil, 'a'"},
        {"gmatch", "123, '%d'"},
        {"gsub", "'abc', 'b'"},
        {"gsub", "'abc', 'b', true"},
        {"gsub", "'abc', 'b', nil, 1"},
        {"gsub", "'abc', 'b', true, 'x'"},
        {"gsub", "'abc', 'b', 5"},
        {"gsub", "'abc', 'b', 'x', 'x'"},
        {"gsub", "123, 2, 9"},
        // Start positions: before the start, at and past the end, negative beyond the length.
        {"find", "'abc', 'b', -100"},
        {"find", "'abc', 'c', -1"},
        {"find", "'abc', 'b', 0"},
        {"find", "'abc', '', 3"},
        {"find", "'abc', '', 4"},
        {"find", "'abc', '', 5"},
        {"find", "'abc', '', 10, true"},
        {"find", "'abc', 'c', 4, true"},
        {"find", "'', ''"},
        {"find", "'', '', 1"},
        {"find", "'', '', 2"},
        {"match", "'abc', '()', 4"},
        {"match", "'abc', '()', 5"},
        {"match", "'abc', '^b', 2"},
        {"find", "'abc', '^b', -2"},
        // Plain finds: anything true makes it plain, specials are then bytes.
        {"find", "'a.b', '.', 1, true"},
        {"find", "'a.b', '.', 1, 0"},
        {"find", "'a.b', '.', 1, false"},
        {"find", "'a.b', '.', 1, nil"},
        {"find", "'a[b', '[', 1, true"},
        {"find", "'a%b', '%', 1, 1"},
        {"find", "'ab]c', ']'"},
        {"find", "'aaab', 'aab', 1, true"},
        {"find", "'aaab', 'aabb', 1, true"},
        {"find", "'a\\0b\\0c', '\\0c'"},
        {"find", "string.rep('ab', 500) .. 'c', string.rep('ab', 100) .. 'c', 1, true"},
        // gmatch: '^' is a plain character there; empty matches step on.
        {"gmatch", "'^a^a', '^a'"},
        {"gmatch", "'abc', 'a*'"},
        {"gmatch", "'abc', ''"},
        {"gmatch", "'', ''"},
        {"gmatch", "'a,b,,c', '([^,]*)'"},
        {"gmatch", "'k1=v1, k2=v2', '(%w+)=(%w+)'"},
        {"gmatch", "'abc', '()'"},
        {"gmatch", "'abc', '(a'"},
        // gsub: counts, anchors, every kind of replacement value.
        {"gsub", "'abc', 'a*', '-'"},
        {"gsub", "'abc', '', '-'"},
        {"gsub", "'abc', '', '-', -1"},
        {"gsub", "'abc', '', '-', 0"},
        {"gsub", "'abc', '', '-', 2.7"},
        {"gsub", "'abc', '', '-', '2'"},
        {"gsub", "'aaa', '^a', 'b'"},
        {"gsub", "'aaa', '^', 'b'"},
        {"gsub", "'', '', 'x'"},
        {"gsub", "'', '^', 'x'"},
        {"gsub", "'hello world', '(o)', '[%1%0%%]'"},
        {"gsub", "'hello', 'l', '%'"},
        {"gsub", "'hello', 'l', 'x%'"},
        {"gsub", "'hello', 'l', '%x'"},
        {"gsub", "'hello', 'l', '%1'"},
        {"gsub", "'hello', 'l', '%2'"},
        {"gsub", "'hello', '(l)', '%2'"},
        {"gsub", "'hello', '()l', '%1'"},
        {"gsub", "'hello', '(l)(l)', '%2%1%9'"},
        {"gsub", "'hello', 'l', 7"},
        {"gsub", "'hello', 'l', 1.5"},
        {"gsub", "'hello', 'l', '\\0'"},
        {"gsub", "'hello', '(l)', replacer.keep"},
        {"gsub", "'hello', '(l)', replacer.nothing"},
        {"gsub", "'hello', '(l)', replacer.number"},
        {"gsub", "'hello', '(l)', replacer.bad"},
        {"gsub", "'hello', '()(l)', replacer.join"},
        {"gsub", "'hello', 'x*', replacer.join"},
        {"gsub", "'hello', '%w', lookup"},
        {"gsub", "'hello', '(%w)(%w)', lookup"},
        {"gsub", "'a1', '%d', lookup"},
        {"gsub", "'a1', '()', lookup"},
        {"gsub", "'abc', '%w', badLookup"},
        {"gsub", "'abc', '(b', 'x'"},
        {"gsub", "'abc', '(b', replacer.join"},
        {"gsub", "'abc', '(b)', error"},
        // An unfinished capture fails only when a match reaches it.
        {"find", "'b', '(a'"},
        {"find", "'a', '(a'"},
        {"match", "'a', '(a'"},
        {"match", "'a', 'a)'"},
        {"match", "'b', '(()'"},
        // Captures: 32 and 33 of them.
        {"match", "string.rep('a', 40), string.rep('(a)', 32)"},
        {"match", "string.rep('a', 40), string.rep('(a)', 33)"},
        {"match", "'a', string.rep('()', 32)"},
        {"match", "'a', string.rep('()', 33)"},
        {"match", "'ab', '(a)%1(b)'"},
        {"match", "'aa', '(a)(%1)'"},
        // The depth of the matcher: optional items and captures nest; items that
        // do not match, and plain characters, do not.
        {"find", "string.rep('a', 300), string.rep('a?', 199)"},
        {"find", "string.rep('a', 300), string.rep('a?', 200)"},
        {"find", "string.rep('b', 300), string.rep('a?', 400)"},
        {"find", "string.rep('a', 300), string.rep('a', 300)"},
        {"find", "string.rep('a', 100), string.rep('(', 31) .. string.rep(')', 31)"},
        {"match", "string.rep('a', 300), string.rep('a*', 199)"},
        {"match", "string.rep('a', 300), string.rep('a*', 200)"},
        {"match", "string.rep('a', 300), string.rep('a-', 200)"},
        {"match", "string.rep('ab', 250), string.rep('a+b', 199)"},
        {"match", "string.rep('ab', 250), string.rep('a+b', 200)"},
        {"match", "string.rep('a', 10), string.rep('%f[a]', 300)"},
        {"match", "string.rep('(a)', 50), string.rep('%b()', 50)"},
        {"gsub", "string.rep('a', 300), string.rep('a?', 200), 'x'"},
        {"gmatch", "string.rep('a', 300), string.rep('a?', 200)"},
        // Long subjects: backtracking over the whole of it.
        {"match", "string.rep('a', 5000), '.-b'"},
        {"match", "string.rep('a', 5000) .. 'b', '(.*)b'"},
        {"gsub", "string.rep('ab', 3000), '%w', '%0%0'"},
        {"find", "string.rep('(', 2000) .. string.rep(')', 1999), '%b()'"},
        // Sets: long ones, with ranges, classes, escapes and complements, and
        // more of them in one pattern than the matcher keeps compiled, so
        // they are compiled again as the match goes back and forth.
        {"find", "string.rep('a', 3000) .. 'b', '[' .. string.rep('xyz', 1000) .. 'b]'"},
        {"gsub", "'a1-b2_c3 ]^%', '[' .. string.rep('%d', 500) .. '_%]%^%%z-]', '.'"},
        {"match", "'abc-DEF-123', '([^' .. string.rep('%l', 300) .. ']+)'"},
        {"match", "'abcdefghijk', '[a][b][c][d][e][f][g][h][i][j][k]'"},
        {"match", "'12a' .. string.rep('3', 20), '^[%d]-' .. string.rep('[%d%a]', 9) .. '$'"},
        {"find", "'12a' .. string.rep('3', 20), '[%d]-' .. string.rep('[%d%a]', 9) .. '$'"},
        {"gmatch", "'a1b2c3d4e5f6g7h8i9j0', '([a-c])([1-3])[^a-z]-[%a-][%d]?[ab][cd][ef][gh][ij][k]?'"},
        {"gsub", "'the quick brown fox', '%f[%w]([a-e])([f-j]?)([k-o]?)([p-t]?)([u-z]?)[a-z]-%f[%W]', '%5%4%3%2%1'"},
        {"match", "string.rep('abcdefghij', 10), string.rep('[abcdefghij]', 12) .. '[%a]-x'"},
        // Runs over subject and replacement bytes longer than the pieces the
        // matcher charges them in, ending at, before and after a piece's end.
        {"gsub", "'abc', '(b)', string.rep('x', 5000) .. '%0' .. string.rep('y', 4094) .. '%%' .. string.rep('z', 4097) .. '%1'"},
        {"gsub", "'abc', 'b', string.rep('x', 4096) .. '%'"},
        {"gsub", "'abc', 'b', string.rep('x', 4095) .. '%q'"},
        {"find", "'(' .. string.rep('()', 3000) .. ')', '%b()'"},
        {"find", "'(' .. string.rep('()', 3000), '%b()'"},
        {"match", "string.rep('a', 8192), '(a*)$'"},
        {"match", "string.rep('a', 4096) .. 'b', '(a+)b'"},
        {"match", "string.rep('a', 4097), '(a*)a$'"},
    };
    Oracle oracle;
    for (const auto& c : cases) {
        const Oracle::Outcome outcome = oracle.run(c.function, c.args);
        EXPECT_EQ(outcome.stock, outcome.ours) << c.function << "(" << c.args << ")";
    }
}

// The messages themselves, which the comparison above could only show equal:
// the library's exact texts, for the table of error cases.
TEST(PatternDifferential, RefusedPatternsGiveTheLibrarysMessages) {
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"'a', '%'", "malformed pattern (ends with '%')"},
        {"'a', '[a'", "malformed pattern (missing ']')"},
        {"'a', '(a'", "unfinished capture"},
        {"'a', 'a)'", "invalid pattern capture"},
        {"'a', '%1'", "invalid capture index %1"},
        {"'a', '%bx'", "malformed pattern (missing arguments to '%b')"},
        {"'a', '%fa'", "missing '[' after '%f' in pattern"},
        {"'a', string.rep('()', 33)", "too many captures"},
        {"string.rep('a', 300), string.rep('a?', 200)", "pattern too complex"},
    };
    Oracle oracle;
    for (const auto& c : cases) {
        const Oracle::Outcome outcome = oracle.run("match", c.args);
        // After the position of the calling line, as luaL_error gives it.
        const std::string tail = std::string("]:1: ") + c.message + "\"";
        EXPECT_TRUE(outcome.ours.starts_with("error ")) << outcome.ours;
        EXPECT_TRUE(outcome.ours.ends_with(tail)) << outcome.ours;
        EXPECT_EQ(outcome.stock, outcome.ours) << c.args;
    }
}

// ---------------------------------------------------------------------------
// In a script instance

using scripttest::Instance;
using scripttest::LogCapture;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Patterns that would run for hours (the library's own functions do), in
// the forms scripts write them: the global functions and string methods.
const char* const kEndless[] = {
    "local r = ('a'):rep(100000):find('.-.-.-b')",
    "local r = string.match(('a'):rep(100000), '(.-)(.-)(.-)b')",
    "local r = ('a'):rep(100000):gsub('.-.-.-b', 'x')",
    "for w in ('a'):rep(100000):gmatch('a*a*a*b') do end",
    "local r = string.find(('a'):rep(2 ^ 24), ('a'):rep(2 ^ 16) .. 'b', 1, true)",
    "local r = ('x'):rep(50000):find(('x?'):rep(150) .. ('x'):rep(150) .. 'y')",
    // Nine sets of a MiB each, more than the matcher keeps compiled: at every
    // start each is compiled again (the library scans each at every byte).
    "local r = ('a'):rep(100000):find(('[' .. ('b'):rep(2 ^ 20) .. 'a]'):rep(9) .. 'c')",
};

TEST(PatternInScripts, TheBudgetCutsAnEndlessPatternAtItsLine) {
    for (const char* code : kEndless) {
        SCOPED_TRACE(code);
        Instance instance;
        ASSERT_EQ(instance.run(std::string("\nfunction spin()\n ") + code + "\nend\n"), 1);
        scripttest::expectCutByFinalBudget(instance, "spin", 3);
        // The instance goes on, with patterns that end.
        ASSERT_EQ(instance.run("n = select(2, ('abcabc'):gsub('b', 'x'))"), 1);
        EXPECT_EQ(instance.globalNumber("n"), 2);
    }
}

// A set of a MiB on a subject of 100,000 bytes: the library looks at the
// whole set at every byte (about a minute); here it is compiled once, so the
// call ends at once with the library's result.
TEST(PatternInScripts, ALongSetCostsItsLengthOncePerCall) {
    Instance instance;
    LogCapture log;
    ASSERT_EQ(instance.run("local set = '[' .. ('b'):rep(2 ^ 20) .. ']'\n"
                           "local subject = ('a'):rep(100000)\n"
                           "absent = tostring(subject:find(set))\n"
                           "at = (subject .. 'b'):find(set)\n"
                           "n = select(2, (subject .. 'b'):gsub('[^' .. ('a'):rep(2 ^ 20) .. ']', 'x'))\n"),
              1)
        << log.text();
    EXPECT_EQ(instance.globalString("absent"), "nil");
    EXPECT_EQ(instance.globalNumber("at"), 100001);
    EXPECT_EQ(instance.globalNumber("n"), 1);
}

// A close request stays for the rest of the process, so this runs in a
// child of its own.
TEST(PatternInScriptsDeathTest, ACloseRequestCutsAnEndlessPatternLongBeforeTheBudget) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Instance instance;
            const bool loaded = instance.run(std::string("\nfunction spin()\n ") + kEndless[0] + "\nend\n") == 1;
            LogCapture log;
            osal_requestClose();
            const Clock::time_point start = Clock::now();
            const bool failed = dnksc_callfunc(instance.get(), "spin") == 0;
            const double seconds = secondsSince(start);
            const bool cut = log.contains(
                "Script (test): interrupted at [string \"chunk.lua\"]:3 - the client is closing\n");
            const bool inTime = seconds >= DNKSC_CLOSE_GRACE - 0.01 && seconds < DNKSC_CLOSE_GRACE + 1.5 &&
                                seconds < DNKSC_ENTRY_BUDGET;
            std::fprintf(stderr, "loaded %d failed %d cut %d after %.2f s\n%s", loaded, failed, cut, seconds,
                         log.text().c_str());
            std::exit(loaded && failed && cut && inTime ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Inside a script: globals and string methods, a function replacement that
// runs script code, and the library's messages at the calling line.
TEST(PatternInScripts, ScriptsReachThemAsGlobalsAndMethods) {
    Instance instance;
    LogCapture log;
    ASSERT_EQ(instance.run("a, b = ('key = value'):match('(%w+) = (%w+)')\n"
                           "s = string.gsub('hello', '(l+)', function(l) return #l end)\n"
                           "ok, e = pcall(string.find, 'x', '[x')\n"
                           "local function f() return ('x'):find('%') end\n"
                           "ok2, e2 = pcall(f)\n"),
              1)
        << log.text();
    EXPECT_EQ(instance.globalString("a"), "key");
    EXPECT_EQ(instance.globalString("b"), "value");
    EXPECT_EQ(instance.globalString("s"), "he2o");
    EXPECT_EQ(instance.globalString("e"), "malformed pattern (missing ']')");
    EXPECT_EQ(instance.globalString("e2"), "[string \"chunk.lua\"]:4: malformed pattern (ends with '%')");
}

}  // namespace
