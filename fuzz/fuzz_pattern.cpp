// Our string.find, match, gmatch and gsub against Lua 5.2's own, on any
// pattern, subject and replacement: the same results and the same error
// messages. The library's matcher has no bound on its work, so an input on
// which ours runs past a step limit is not given to the library.
//
// Input: byte 0 picks the function and its options, byte 1 is the init or
// count argument (signed), byte 2 the pattern length (up to 64), byte 3 the
// replacement length (up to 16); then the pattern, the replacement, and the
// rest (up to 256 bytes) is the subject.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "script/script_pattern.h"

namespace {

constexpr size_t kMaxPattern = 64;
constexpr size_t kMaxReplacement = 16;
constexpr size_t kMaxSubject = 256;
// Checks of our matcher (each after some thousands of steps) before an input counts as too slow to compare.
constexpr int kMaxChecks = 64;
constexpr const char* kTooSlow = "fuzz: step limit";

int g_checks = 0;

constexpr const char* kNames[] = {"find", "match", "gmatch", "gsub"};
lua_CFunction g_library[4];

void countChecks(lua_State* L) {
    if (++g_checks > kMaxChecks) luaL_error(L, "%s", kTooSlow);
}

struct Input {
    int function;     // 0 find, 1 match, 2 gmatch, 3 gsub
    int option;       // find: plain or not; gsub: the kind of replacement
    bool withNumber;  // pass init (find, match) or the count (gsub)
    lua_Integer number;
    std::string pattern;
    std::string replacement;
    std::string subject;
};

bool parse(const uint8_t* data, size_t size, Input& in) {
    if (size < 4) return false;
    in.function = data[0] & 3;
    in.option = (data[0] >> 2) & 3;
    in.withNumber = (data[0] & 0x10) != 0;
    in.number = static_cast<int8_t>(data[1]);
    const size_t lp = data[2] % (kMaxPattern + 1);
    const size_t lr = data[3] % (kMaxReplacement + 1);
    data += 4;
    size -= 4;
    if (size < lp + lr) return false;
    in.pattern.assign(reinterpret_cast<const char*>(data), lp);
    in.replacement.assign(reinterpret_cast<const char*>(data + lp), lr);
    in.subject.assign(reinterpret_cast<const char*>(data + lp + lr), std::min(size - lp - lr, kMaxSubject));
    return true;
}

lua_State* oracleState() {
    static lua_State* L = [] {
        lua_State* state = luaL_newstate();
        luaL_openlibs(state);
        // Replacement values of every kind the library takes or refuses.
        // The library's functions are kept aside: an argument error of a
        // function called from C names it by where the globals hold it, and
        // ours are held nowhere.
        lua_getglobal(state, "string");
        for (int i = 0; i < 4; ++i) {
            lua_getfield(state, -1, kNames[i]);
            g_library[i] = lua_tocfunction(state, -1);
            lua_pop(state, 1);
        }
        lua_pop(state, 1);
        const char* setup =
            "string = nil\n"
            "package.loaded.string = nil\n"
            "join = function(...) local t = table.pack(...) for i = 1, t.n do t[i] = tostring(t[i]) end "
            "return '<' .. table.concat(t, ',') .. '>' end\n"
            "lookup = setmetatable({a = 'A', b = false, c = 1.5, d = {}}, {__index = function(_, k) "
            "if k == 'e' then return 'E' end end})\n";
        if (luaL_dostring(state, setup) != LUA_OK) std::abort();
        return state;
    }();
    return L;
}

// The values on the stack from base + 1 on, as text.
std::string describe(lua_State* L, int base) {
    std::string out;
    for (int i = base + 1; i <= lua_gettop(L); ++i) {
        char number[64];
        switch (lua_type(L, i)) {
            case LUA_TSTRING: {
                size_t length = 0;
                const char* text = lua_tolstring(L, i, &length);
                out += "s" + std::to_string(length) + ":" + std::string(text, length);
                break;
            }
            case LUA_TNUMBER:
                std::snprintf(number, sizeof(number), "n%.17g", lua_tonumber(L, i));
                out += number;
                break;
            default: out += lua_typename(L, lua_type(L, i)); break;
        }
        out += ' ';
    }
    return out;
}

// Calls fn (on the stack top) with the input's arguments, in protected mode.
std::string call(lua_State* L, const Input& in) {
    const int fn = lua_gettop(L);
    lua_pushlstring(L, in.subject.data(), in.subject.size());
    lua_pushlstring(L, in.pattern.data(), in.pattern.size());
    if (in.function == 3) {
        switch (in.option) {
            case 0: lua_pushlstring(L, in.replacement.data(), in.replacement.size()); break;
            case 1: lua_getglobal(L, "join"); break;
            case 2: lua_getglobal(L, "lookup"); break;
            default: lua_pushboolean(L, 1); break;  // refused
        }
        if (in.withNumber) lua_pushinteger(L, in.number);
    } else if (in.withNumber || in.option != 0) {
        lua_pushinteger(L, in.withNumber ? in.number : 1);
        if (in.function == 0 && in.option != 0) lua_pushboolean(L, in.option & 1);
    }
    const int status = lua_pcall(L, lua_gettop(L) - fn, LUA_MULTRET, 0);
    std::string out;
    if (status != LUA_OK) {
        out = "error " + describe(L, fn - 1);
    } else if (in.function != 2) {
        out = "ok " + describe(L, fn - 1);
    } else {
        // Every step of the iteration, as a for loop takes them.
        const int iterator = fn;
        out = "ok";
        for (size_t step = 0; step <= kMaxSubject + 1; ++step) {
            lua_pushvalue(L, iterator);
            if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
                out += " | error " + describe(L, iterator);
                break;
            }
            if (lua_gettop(L) == iterator || lua_isnil(L, iterator + 1)) break;
            out += " | " + describe(L, iterator);
            lua_settop(L, iterator);
        }
    }
    lua_settop(L, fn - 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in;
    if (!parse(data, size, in)) return 0;
    static const lua_CFunction ours[] = {dnk::pattern_find, dnk::pattern_match, dnk::pattern_gmatch,
                                         dnk::pattern_gsub};
    dnk::pattern_setStepCheck(countChecks);
    lua_State* L = oracleState();
    g_checks = 0;
    lua_pushcfunction(L, ours[in.function]);
    const std::string mine = call(L, in);
    if (mine.find(kTooSlow) != std::string::npos) return 0;
    lua_pushcfunction(L, g_library[in.function]);
    const std::string library = call(L, in);
    if (mine != library) {
        std::fprintf(stderr, "%s differs\n  pattern: %s\n  subject: %s\n  library: %s\n  ours:    %s\n",
                     kNames[in.function], in.pattern.c_str(), in.subject.c_str(), library.c_str(), mine.c_str());
        std::abort();
    }
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
