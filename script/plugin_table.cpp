// table: the engine's table library.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"concat", "pack", "unpack", "remove"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

constexpr const char* kGuardedNames[] = {"insert", "sort"};
lua_CFunction g_guarded[2];
constexpr u32 kCompareChecks = 1024;  // comparisons between two budget checks

// insert writes raw: read-only tables refuse it as they refuse assignments.
// remove and sort only move what a table holds raw, and a read-only one
// holds nothing.
int table_insert(lua_State* L) {
    dnksc_checkWritable(L, 1, lua_gettop(L) >= 3 ? 2 : 0);
    return g_guarded[0](L);
}

// The comparison the library's sort calls: the script's function (upvalue 1)
// or the plain less-than. Sorting a table of millions with the plain one
// runs no script instruction the count hook could see, so this checks the
// budget and the close itself.
int compareChecked(lua_State* L) {
    static u32 calls = 0;  // main thread only, as every script call
    if (++calls % kCompareChecks == 0) script_checkInterrupt(L);
    if (lua_isnil(L, lua_upvalueindex(1))) {
        lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_callk(L, 2, 1, 0, nullptr);
    return 1;
}

// table.sort as the library does it, with the comparison above.
int table_sort(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    lua_pushcclosure(L, compareChecked, 1);
    return g_guarded[1](L);
}

constinit auto g_functions = dnksc_stockRows<g_stock, kNames>(std::make_index_sequence<kCount>{},
                                                               dnksc_function{nullptr, "insert", 1, table_insert},
                                                               dnksc_function{nullptr, "sort", 1, table_sort});

bool onInit() {
    return dnksc_stockFunctions("table", kNames, g_stock, kCount) &&
           dnksc_stockFunctions("table", kGuardedNames, g_guarded, 2);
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
