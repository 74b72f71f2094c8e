// string: the engine's string library, also reachable as methods of every string.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"byte", "char",  "find", "format", "gmatch",  "gsub", "len",
                                  "lower", "match", "rep",  "reverse", "sub", "upper"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

dnksc_function g_functions[] = {
    {nullptr, "byte", 1, dnksc_stockCall<g_stock, 0>},
    {nullptr, "char", 1, dnksc_stockCall<g_stock, 1>},
    {nullptr, "find", 1, dnksc_stockCall<g_stock, 2>},
    {nullptr, "format", 1, dnksc_stockCall<g_stock, 3>},
    {nullptr, "gmatch", 1, dnksc_stockCall<g_stock, 4>},
    {nullptr, "gsub", 1, dnksc_stockCall<g_stock, 5>},
    {nullptr, "len", 1, dnksc_stockCall<g_stock, 6>},
    {nullptr, "lower", 1, dnksc_stockCall<g_stock, 7>},
    {nullptr, "match", 1, dnksc_stockCall<g_stock, 8>},
    {nullptr, "rep", 1, dnksc_stockCall<g_stock, 9>},
    {nullptr, "reverse", 1, dnksc_stockCall<g_stock, 10>},
    {nullptr, "sub", 1, dnksc_stockCall<g_stock, 11>},
    {nullptr, "upper", 1, dnksc_stockCall<g_stock, 12>},
    {nullptr, nullptr, 0, nullptr},
};

bool onInit() { return dnksc_stockFunctions("string", kNames, g_stock, kCount); }
void onFinal() {}
void onDestroyInstance(ScriptInstance*) {}

// Strings index the real table, which stays reachable after the global
// becomes a read-only proxy.
bool onNewInstance(ScriptInstance* instance) {
    lua_State* L = instance->state;
    lua_getglobal(L, "string");
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "");
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 2);
    return true;
}

dnksc_plugin g_plugin = {"string", "LUA String Manipulation", 1, g_functions, onInit, onFinal, onNewInstance,
                         onDestroyInstance};

bool registerPlugin() { return dnksc_pluginRegister(&g_plugin); }
dnksc_registrar g_registrar(registerPlugin);

}  // namespace
