// base: the engine's core functions, also copied into plain globals, and include.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"assert",   "error",  "getmetatable", "ipairs",   "next",    "pairs",
                                  "pcall",    "rawequal", "rawget",     "rawlen",   "select",  "tonumber",
                                  "tostring", "type"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

constexpr const char* kGuardedNames[] = {"setmetatable", "rawset"};
lua_CFunction g_guarded[std::size(kGuardedNames)];

// A metatable with __gc gives the table a script finalizer, which the host
// runs under the budget of an entry; the checks and messages before it are
// the library's own.
int base_setmetatable(lua_State* L) {
    if (lua_istable(L, 2)) {
        lua_pushliteral(L, "__gc");
        lua_rawget(L, 2);
        const bool finalizer = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (finalizer) {
            luaL_checktype(L, 1, LUA_TTABLE);
            if (luaL_getmetafield(L, 1, "__metatable")) return luaL_error(L, "cannot change a protected metatable");
            dnksc_setFinalizedMetatable(L, 1, 2);
            lua_settop(L, 1);
            return 1;
        }
    }
    return g_guarded[0](L);
}

// Read-only tables refuse raw writes as they refuse assignments.
int base_rawset(lua_State* L) {
    dnksc_checkWritable(L, 1, 2);
    return g_guarded[1](L);
}

int base_include(lua_State* L) {
    const char* file = nullptr;
    dnksc_checkName(L, 1);
    dnksc_getArgs(L, "s", &file, DNKSC_NO_LENGTH);
    if (!dnksc_loadScript(dnksc_instanceOf(L), file)) return luaL_error(L, "including '%s' failed.", file);
    return 0;
}

constinit auto g_functions = dnksc_stockRows<g_stock, kNames>(
    std::make_index_sequence<kCount>{}, dnksc_function{nullptr, "rawset", 1, base_rawset},
    dnksc_function{nullptr, "setmetatable", 1, base_setmetatable}, dnksc_function{nullptr, "include", 2, base_include});

bool onInit() {
    return dnksc_stockFunctions("_G", kNames, g_stock, kCount) &&
           dnksc_stockFunctions("_G", kGuardedNames, g_guarded, std::size(kGuardedNames));
}

// Every base function is also a plain global (assert, pairs, include, ...).
bool onNewInstance(ScriptInstance* instance) {
    lua_State* L = instance->state;
    lua_getglobal(L, "base");
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pushglobaltable(L);
        lua_pushvalue(L, -3);
        lua_pushvalue(L, -3);
        lua_rawset(L, -3);
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
    return true;
}

dnksc_plugin g_plugin =
    dnksc_plainPlugin("base", "LUA Core functions (base auxlib)", g_functions.data(), onInit, onNewInstance);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
