// Our string.find, match, gmatch and gsub next to Lua 5.2's own library
// functions, on the same calls over a 2 MB text, measured in the same run.
// Each call runs once on both sides before the timing and must give the same
// results; the program ends non-zero when one does not. After the run it
// prints our time as a ratio of the library's for each call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "script/script_pattern.h"

namespace {

constexpr size_t kSubjectBytes = 2u << 20;

// Words, numbers, punctuation and runs of spaces and line ends, as a
// script's data file or a log holds them.
std::string makeSubject() {
    static const char* const words[] = {"prontera", "key", "value", "0x1F", "item_42", "the", "(quick)", "fox",
                                        "3.25",     "a=b", "Alpha", "omega", "[set]",   "x",   "%d",      "name"};
    std::string s;
    s.reserve(kSubjectBytes + 32);
    unsigned state = 12345;
    while (s.size() < kSubjectBytes) {
        state = state * 1103515245u + 12345u;
        s += words[(state >> 16) % 16];
        const unsigned gap = (state >> 8) % 8;
        s += gap == 0 ? "\n" : gap == 1 ? "  " : gap == 2 ? ", " : " ";
    }
    s.resize(kSubjectBytes);
    return s;
}

struct Case {
    const char* name;
    const char* function;  // find, match, gmatch or gsub
    const char* call;      // Lua text of the call of f on the subject s, giving one value
};

// The calls: gmatch ones count (and sum the lengths of) what they iterate over.
const Case kCases[] = {
    {"gsub_spaces", "gsub", "return (f(s, '%s+', ' '))"},
    {"gsub_words_capture", "gsub", "return (f(s, '(%w+)', '<%1>'))"},
    {"gsub_set", "gsub", "return (f(s, '[%w_]+', '#'))"},
    {"gsub_function", "gsub", "local n = 0 return (f(s, '%d+', function(d) n = n + 1 end)), n"},
    {"gsub_every_byte", "gsub", "return (f(s, '.', '%0'))"},
    {"gsub_vowels", "gsub", "return (f(s, '[aeiou]', ''))"},
    {"gmatch_every_byte", "gmatch", "local n = 0 for c in f(s, '.') do n = n + 1 end return n"},
    {"gmatch_lines", "gmatch", "local n = 0 for l in f(s, '[^\\n]+') do n = n + #l end return n"},
    {"gmatch_words", "gmatch",
     "local n, l = 0, 0 for w in f(s, '%a+') do n = n + 1 l = l + #w end return n .. ':' .. l"},
    {"gmatch_pairs", "gmatch",
     "local n = 0 for k, v in f(s, '(%w+)=(%w+)') do n = n + #k + #v end return n"},
    {"find_set_absent", "find", "return tostring(f(s, '[qjz][qjz]'))"},
    // The library reads the whole set at every byte; ours reads it once.
    {"find_long_set_absent", "find", "return tostring(f(s, '[' .. ('Q'):rep(200) .. ']'))"},
    {"find_plain_absent", "find", "return tostring(f(s, 'prontera!'))"},
    {"find_anchored_tail", "find", "local a, b = f(s, '(%a+)%s*$') return tostring(a) .. ':' .. tostring(b)"},
    {"match_balanced", "match", "local n = 0 for i = 1, 2000 do n = n + #(f(s, '%b()', i * 1000) or '') end return n"},
};

lua_State* g_L = nullptr;
int g_subject = LUA_NOREF;

lua_CFunction ours(const std::string& name) {
    if (name == "find") return dnk::pattern_find;
    if (name == "match") return dnk::pattern_match;
    if (name == "gmatch") return dnk::pattern_gmatch;
    return dnk::pattern_gsub;
}

// A registry reference to the case's chunk compiled as function(f, s).
int compile(const Case& c) {
    const std::string chunk = std::string("return function(f, s) ") + c.call + " end";
    if (luaL_loadstring(g_L, chunk.c_str()) != LUA_OK || lua_pcall(g_L, 0, 1, 0) != LUA_OK) {
        std::fprintf(stderr, "%s: %s\n", c.name, lua_tostring(g_L, -1));
        std::exit(2);
    }
    return luaL_ref(g_L, LUA_REGISTRYINDEX);
}

// Runs the case's chunk with the library's function or ours; the result as text.
std::string run(int chunk, const Case& c, bool stock) {
    lua_rawgeti(g_L, LUA_REGISTRYINDEX, chunk);
    if (stock) {
        lua_getglobal(g_L, "string");
        lua_getfield(g_L, -1, c.function);
        lua_remove(g_L, -2);
    } else {
        lua_pushcfunction(g_L, ours(c.function));
    }
    lua_rawgeti(g_L, LUA_REGISTRYINDEX, g_subject);
    if (lua_pcall(g_L, 2, 2, 0) != LUA_OK) {
        std::string error = std::string("error ") + lua_tostring(g_L, -1);
        lua_pop(g_L, 1);
        return error;
    }
    size_t length = 0;
    const char* text = luaL_tolstring(g_L, -2, &length);
    std::string out(text, length);
    lua_pop(g_L, 1);
    out += " | ";
    out += luaL_tolstring(g_L, -2, nullptr);
    lua_pop(g_L, 3);
    return out;
}

void BM_pattern(benchmark::State& state, const Case* c, int chunk, bool stock) {
    for (auto _ : state) benchmark::DoNotOptimize(run(chunk, *c, stock));
    lua_gc(g_L, LUA_GCCOLLECT, 0);
}

}  // namespace

int main(int argc, char** argv) {
    g_L = luaL_newstate();
    luaL_openlibs(g_L);
    const std::string subject = makeSubject();
    lua_pushlstring(g_L, subject.data(), subject.size());
    g_subject = luaL_ref(g_L, LUA_REGISTRYINDEX);

    int mismatches = 0;
    for (const Case& c : kCases) {
        const int chunk = compile(c);
        const std::string library = run(chunk, c, true);
        const std::string mine = run(chunk, c, false);
        if (library != mine) {
            std::fprintf(stderr, "%s: results differ\n  library: %.200s\n  ours:    %.200s\n", c.name,
                         library.c_str(), mine.c_str());
            ++mismatches;
        }
        benchmark::RegisterBenchmark((std::string(c.name) + "/ours").c_str(), BM_pattern, &c, chunk, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(c.name) + "/library").c_str(), BM_pattern, &c, chunk, true)
            ->Unit(benchmark::kMillisecond);
    }
    if (mismatches) return 1;

    std::vector<char*> args = bench_ratio::withRepetitions(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    bench_ratio::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const Case& c : kCases) {
        const std::string label = std::string(c.name) + ":";
        reporter.printRatio(label.c_str(), std::string(c.name) + "/ours", std::string(c.name) + "/library",
                            "liblua5.2", 1.5);
    }
    lua_close(g_L);
    return 0;
}
