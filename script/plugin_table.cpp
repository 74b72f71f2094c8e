// table: the engine's table library.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"concat", "pack", "unpack", "remove", "sort"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

constexpr const char* kGuardedNames[] = {"insert"};
lua_CFunction g_insert = nullptr;

// insert writes raw: read-only tables refuse it as they refuse assignments.
// remove and sort only move what a table holds raw, and a read-only one
// holds nothing.
int table_insert(lua_State* L) {
    dnksc_checkWritable(L, 1, lua_gettop(L) >= 3 ? 2 : 0);
    return g_insert(L);
}

constinit auto g_functions = dnksc_stockRows<g_stock, kNames>(std::make_index_sequence<kCount>{},
                                                               dnksc_function{nullptr, "insert", 1, table_insert});

bool onInit() {
    return dnksc_stockFunctions("table", kNames, g_stock, kCount) &&
           dnksc_stockFunctions("table", kGuardedNames, &g_insert, 1);
}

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
