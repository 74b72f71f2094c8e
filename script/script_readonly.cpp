// Read-only proxies: what scripts see of the plug-in tables and of the
// metatables of native objects and strings.
#include "script/script.h"

namespace {

// Registry tables, both with weak keys: the proxies (proxy -> its refusal),
// and the proxy of each table that has one (table -> proxy).
constexpr const char* kProxies = "dnk.readOnly";
constexpr const char* kProxyOf = "dnk.readOnlyOf";

int refuseNativeMetafield(lua_State* L) {
    return luaL_error(L, "the metatable of a native object cannot be changed");
}

}  // namespace

void dnksc_pushWeakKeyed(lua_State* L, const char* name) {
    lua_getfield(L, LUA_REGISTRYINDEX, name);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, name);
}

namespace {

// The proxy of the table at index, made on first use. A hidden metatable
// (getmetatable gives false) also carries __metatable; a plug-in's proxy has
// only __index and __newindex.
void pushProxy(lua_State* L, int index, lua_CFunction refuse, bool hideMetatable) {
    index = lua_absindex(L, index);
    dnksc_pushWeakKeyed(L, kProxyOf);
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, hideMetatable ? 3 : 2);
    lua_pushvalue(L, index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, refuse);
    lua_setfield(L, -2, "__newindex");
    if (hideMetatable) {
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    lua_pushvalue(L, index);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
    lua_remove(L, -2);
    // The refusal is kept beside the proxy, so the raw writes refuse with it
    // whatever a script did to a metatable it can see.
    dnksc_pushWeakKeyed(L, kProxies);
    lua_pushvalue(L, -2);
    lua_pushcfunction(L, refuse);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

}  // namespace

void dnksc_pushReadOnly(lua_State* L, int index, lua_CFunction refuse) { pushProxy(L, index, refuse, true); }

void dnksc_pushPluginProxy(lua_State* L, int index) { pushProxy(L, index, dnksc_protectBuiltin, false); }

void dnksc_checkWritable(lua_State* L, int index, int keyIndex) {
    if (!lua_istable(L, index)) return;
    index = lua_absindex(L, index);
    if (keyIndex) keyIndex = lua_absindex(L, keyIndex);
    lua_CFunction refuse = nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, kProxies);
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, index);
        lua_rawget(L, -2);
        refuse = lua_tocfunction(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (!refuse) return;
    // The proxy's own refusal, so the message is the one an assignment gives.
    lua_pushcfunction(L, refuse);
    lua_pushvalue(L, index);
    if (keyIndex)
        lua_pushvalue(L, keyIndex);
    else
        lua_pushinteger(L, lua_Integer(lua_rawlen(L, index)) + 1);
    lua_pushnil(L);
    lua_callk(L, 3, 0, 0, nullptr);
}

void dnksc_protectMetatable(lua_State* L, int index) {
    index = lua_absindex(L, index);
    dnksc_pushReadOnly(L, index, refuseNativeMetafield);
    lua_setfield(L, index, "__metatable");
}
