// table: the engine's table library.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"concat", "insert", "pack", "unpack", "remove", "sort"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

dnksc_function g_functions[] = {
    {nullptr, "concat", 1, dnksc_stockCall<g_stock, 0>},
    {nullptr, "insert", 1, dnksc_stockCall<g_stock, 1>},
    {nullptr, "pack", 1, dnksc_stockCall<g_stock, 2>},
    {nullptr, "unpack", 1, dnksc_stockCall<g_stock, 3>},
    {nullptr, "remove", 1, dnksc_stockCall<g_stock, 4>},
    {nullptr, "sort", 1, dnksc_stockCall<g_stock, 5>},
    {nullptr, nullptr, 0, nullptr},
};

bool onInit() { return dnksc_stockFunctions("table", kNames, g_stock, kCount); }
void onFinal() {}
bool onNewInstance(ScriptInstance*) { return true; }
void onDestroyInstance(ScriptInstance*) {}

dnksc_plugin g_plugin = {"table", "LUA Table Manipulation", 1, g_functions, onInit, onFinal, onNewInstance,
                         onDestroyInstance};

bool registerPlugin() { return dnksc_pluginRegister(&g_plugin); }
dnksc_registrar g_registrar(registerPlugin);

}  // namespace
