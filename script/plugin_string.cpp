// string: the engine's string library, also reachable as methods of every string.
#include <cstring>
#include <iterator>
#include <string_view>

#include "script/plugin_stock.h"
#include "script/script.h"
#include "script/script_pattern.h"

namespace {

constexpr const char* kNames[] = {"byte",  "char",  "find", "format",  "gmatch", "gsub", "len",
                                  "lower", "match", "rep",  "reverse", "sub",    "upper"};
constexpr u32 kCount = std::size(kNames);
lua_CFunction g_stock[kCount];

constinit auto g_functions = dnksc_stockRows<g_stock, kNames>(std::make_index_sequence<kCount>{});
constexpr u32 kRep = 9;
static_assert(std::string_view(kNames[kRep]) == "rep");
lua_CFunction g_stockRep;

// string.rep as the library, but an empty result is made at once: the
// library copies nothing n times, billions of steps no budget could see.
int string_rep(lua_State* L) {
    size_t length = 0, separatorLength = 0;
    luaL_checklstring(L, 1, &length);
    const int copies = luaL_checkint(L, 2);
    luaL_optlstring(L, 3, "", &separatorLength);
    if (copies > 0 && length == 0 && separatorLength == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    return g_stockRep(L);
}

// The pattern functions are our own, with the library's results: they
// look at the time budget and the close requests while they match.
struct OwnFunction {
    const char* name;
    lua_CFunction function;
};
constexpr OwnFunction kOwn[] = {{"find", dnk::pattern_find},
                                {"gmatch", dnk::pattern_gmatch},
                                {"gsub", dnk::pattern_gsub},
                                {"match", dnk::pattern_match},
                                {"rep", string_rep}};

bool onInit() {
    if (!dnksc_stockFunctions("string", kNames, g_stock, kCount)) return false;
    g_stockRep = g_stock[kRep];
    for (const OwnFunction& own : kOwn)
        for (u32 i = 0; i < kCount; ++i)
            if (std::strcmp(kNames[i], own.name) == 0) g_stock[i] = own.function;
    return true;
}

// Strings index the real table, which stays reachable after the global
// becomes a read-only proxy. Scripts see the string metatable as a read-only
// table whose __index is that proxy (the global string), so the metatable
// cannot be changed through it, and the library only as the global allows.
bool onNewInstance(ScriptInstance* instance) {
    lua_State* L = instance->state;
    lua_getglobal(L, "string");
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    lua_createtable(L, 0, 1);
    dnksc_pushPluginProxy(L, -3);
    lua_setfield(L, -2, "__index");
    dnksc_pushReadOnly(L, -1, dnksc_protectBuiltin);
    lua_setfield(L, -3, "__metatable");
    lua_pop(L, 1);
    lua_pushliteral(L, "");
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 3);
    return true;
}

dnksc_plugin g_plugin =
    dnksc_plainPlugin("string", "LUA String Manipulation", g_functions.data(), onInit, onNewInstance);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
