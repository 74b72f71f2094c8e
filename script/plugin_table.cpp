// table: the engine's table library.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"concat", "insert", "pack", "unpack", "remove", "sort"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

constinit auto g_functions = dnksc_stockRows<g_stock, kNames>(std::make_index_sequence<kCount>{});

bool onInit() { return dnksc_stockFunctions("table", kNames, g_stock, kCount); }

dnksc_plugin g_plugin = {"table",
                         "LUA Table Manipulation",
                         1,
                         g_functions.data(),
                         onInit,
                         dnksc_pluginFinalNothing,
                         dnksc_pluginNewInstanceNothing,
                         dnksc_pluginDestroyInstanceNothing};

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
