// table: the engine's table library.
#include <iterator>

#include "script/plugin_stock.h"
#include "script/script.h"

namespace {

constexpr const char* kNames[] = {"concat", "pack", "unpack"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

constexpr const char* kGuardedNames[] = {"sort"};
lua_CFunction g_guarded[1];

// The length the library's insert and remove work with: the table's, its
// __len included, as a C int.
int lengthOf(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    return int(luaL_len(L, 1));
}

// t[to] = t[from], raw. A __len may claim far more elements than the table
// holds, so the moves are metered: they stop at the entry's budget and at a
// close as the script's own loops do.
void moveElement(lua_State* L, int from, int to) {
    script_meter(L);
    lua_rawgeti(L, 1, from);
    lua_rawseti(L, 1, to);
}

// table.insert as the library does it, its moves metered. It writes raw:
// read-only tables refuse it as they refuse assignments.
int table_insert(lua_State* L) {
    dnksc_checkWritable(L, 1, lua_gettop(L) >= 3 ? 2 : 0);
    const int end = lengthOf(L) + 1;  // first empty element
    int pos = end;
    switch (lua_gettop(L)) {
        case 2: break;
        case 3:
            pos = luaL_checkint(L, 2);
            luaL_argcheck(L, 1 <= pos && pos <= end, 2, "position out of bounds");
            for (int i = end; i > pos; --i) moveElement(L, i - 1, i);
            break;
        default: return luaL_error(L, "wrong number of arguments to " LUA_QL("insert"));
    }
    lua_rawseti(L, 1, pos);
    return 0;
}

// table.remove as the library does it, its moves metered. It only moves
// what a table holds raw, and a read-only one holds nothing.
int table_remove(lua_State* L) {
    const int size = lengthOf(L);
    int pos = luaL_optint(L, 2, size);
    if (pos != size) luaL_argcheck(L, 1 <= pos && pos <= size + 1, 1, "position out of bounds");
    lua_rawgeti(L, 1, pos);
    for (; pos < size; ++pos) moveElement(L, pos + 1, pos);
    lua_pushnil(L);
    lua_rawseti(L, 1, pos);
    return 1;
}

// The comparison the library's sort calls: the script's function (upvalue 1)
// or the plain less-than. Sorting a table of millions with the plain one
// runs no script instruction the hook could see, so this is metered.
int compareChecked(lua_State* L) {
    script_meter(L);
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
    return g_guarded[0](L);
}

constinit auto g_functions = dnksc_stockRows<g_stock, kNames>(std::make_index_sequence<kCount>{},
                                                               dnksc_function{nullptr, "insert", 1, table_insert},
                                                               dnksc_function{nullptr, "remove", 1, table_remove},
                                                               dnksc_function{nullptr, "sort", 1, table_sort});

bool onInit() {
    return dnksc_stockFunctions("table", kNames, g_stock, kCount) &&
           dnksc_stockFunctions("table", kGuardedNames, g_guarded, 1);
}

dnksc_plugin g_plugin = dnksc_plainPlugin("table", "LUA Table Manipulation", g_functions.data(), onInit);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
