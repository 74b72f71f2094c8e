// base: the engine's core functions, also copied into plain globals, and include.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"assert", "error",  "getmetatable", "ipairs", "next",         "pairs",
                                  "pcall",  "rawequal", "rawget",     "rawlen", "rawset",       "select",
                                  "setmetatable", "tonumber", "tostring", "type"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

int base_include(lua_State* L) {
    const char* file = nullptr;
    dnksc_getArgs(L, "s", &file, DNKSC_NO_LENGTH);
    if (!dnksc_loadScript(dnksc_instanceOf(L), file)) return luaL_error(L, "including '%s' failed.", file);
    return 0;
}

dnksc_function g_functions[] = {
    {nullptr, "assert", 1, dnksc_stockCall<g_stock, 0>},
    {nullptr, "error", 1, dnksc_stockCall<g_stock, 1>},
    {nullptr, "getmetatable", 1, dnksc_stockCall<g_stock, 2>},
    {nullptr, "ipairs", 1, dnksc_stockCall<g_stock, 3>},
    {nullptr, "next", 1, dnksc_stockCall<g_stock, 4>},
    {nullptr, "pairs", 1, dnksc_stockCall<g_stock, 5>},
    {nullptr, "pcall", 1, dnksc_stockCall<g_stock, 6>},
    {nullptr, "rawequal", 1, dnksc_stockCall<g_stock, 7>},
    {nullptr, "rawget", 1, dnksc_stockCall<g_stock, 8>},
    {nullptr, "rawlen", 1, dnksc_stockCall<g_stock, 9>},
    {nullptr, "rawset", 1, dnksc_stockCall<g_stock, 10>},
    {nullptr, "select", 1, dnksc_stockCall<g_stock, 11>},
    {nullptr, "setmetatable", 1, dnksc_stockCall<g_stock, 12>},
    {nullptr, "tonumber", 1, dnksc_stockCall<g_stock, 13>},
    {nullptr, "tostring", 1, dnksc_stockCall<g_stock, 14>},
    {nullptr, "type", 1, dnksc_stockCall<g_stock, 15>},
    {nullptr, "include", 2, base_include},
    {nullptr, nullptr, 0, nullptr},
};

bool onInit() { return dnksc_stockFunctions("_G", kNames, g_stock, kCount); }
void onFinal() {}
void onDestroyInstance(ScriptInstance*) {}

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

dnksc_plugin g_plugin = {"base", "LUA Core functions (base auxlib)", 1, g_functions, onInit, onFinal,
                         onNewInstance, onDestroyInstance};

bool registerPlugin() { return dnksc_pluginRegister(&g_plugin); }
dnksc_registrar g_registrar(registerPlugin);

}  // namespace
