// fixedArray: fixed-size arrays indexed from 0, values kept in the registry.
#include <cstddef>
#include <cstdio>

#include "script/script.h"

namespace {

// Caps a fixedArray at 4194304 slots, so its userdata is at most 4 bytes of count plus 4194304
// four-byte references, about 16 MiB.
constexpr lua_Integer kMaxElements = 4194304;
constexpr const char* kMeta = "fixedArray";

// The userdata is allocated by arrayBytes with room for count references, so refs is indexed past
// its declared single element. A slot holding LUA_REFNIL takes no registry entry.
struct FixedArray {
    u32 count;
    i32 refs[1];  // count registry references, LUA_REFNIL for nil
};

// Counts the header through offsetof so that any padding before refs is included; for example,
// count 3 gives 4 + 3 * 4 = 16 bytes.
size_t arrayBytes(lua_Integer count) { return offsetof(FixedArray, refs) + size_t(count) * sizeof(i32); }

// Raises a Lua error unless argument 1 is a userdata carrying the fixedArray metatable.
FixedArray* checkArray(lua_State* L) { return static_cast<FixedArray*>(luaL_checkudata(L, 1, kMeta)); }

// Formats with 64-bit indices, so a huge index is reported as given.
int boundsError(lua_State* L, const char* operation, const FixedArray* array, lua_Integer index) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "%s: access is out of bounds (fixedArray size: %u,  requested access to element %lld)", operation,
                  array->count, static_cast<long long>(index));
    return luaL_error(L, "%s", text);
}

int fixedArray_size(lua_State* L) {
    lua_pushinteger(L, checkArray(L)->count);
    return 1;
}

int fixedArray_create(lua_State* L) {
    lua_Integer count = luaL_checkinteger(L, 1);
    // The lower bound is checked before the u32 cast, so a zero or negative count raises an error
    // instead of wrapping.
    if (count < 1) return luaL_error(L, "fixedArray size must be at least 1");
    if (count > kMaxElements) return luaL_error(L, "fixedArray size cannot exceed %d elements", int(kMaxElements));
    auto* array = static_cast<FixedArray*>(lua_newuserdata(L, arrayBytes(count)));
    array->count = u32(count);
    // Every slot is set to LUA_REFNIL before the metatable is attached, so fixedArray_gc never
    // reads an uninitialised reference.
    for (u32 i = 0; i < array->count; ++i) array->refs[i] = LUA_REFNIL;
    luaL_setmetatable(L, kMeta);
    return 1;
}

// Serves both fixedArray.set(array, index, value) and __newindex. The new value is referenced and
// stored first. The old value is then pushed from the registry before its reference is released,
// so it can be returned. It returns one value when a slot is replaced, and nothing when the slot
// was nil.
int fixedArray_set(lua_State* L) {
    FixedArray* array = checkArray(L);
    lua_Integer index = luaL_checkinteger(L, 2);
    if (index < 0 || index >= lua_Integer(array->count)) return boundsError(L, "set", array, index);
    i32 old = array->refs[index];
    i32 fresh = LUA_REFNIL;
    // A nil or missing value stores LUA_REFNIL, so clearing a slot frees its registry entry
    // without taking a new one.
    if (!lua_isnoneornil(L, 3)) {
        lua_pushvalue(L, 3);
        fresh = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    array->refs[index] = fresh;
    if (old == LUA_REFNIL) return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, old);
    luaL_unref(L, LUA_REGISTRYINDEX, old);
    return 1;
}

// Serves __index as well, so the string key "size" yields fixedArray_size and array:size() works.
// Any other key that is not a number raises an error.
int fixedArray_get(lua_State* L) {
    FixedArray* array = checkArray(L);
    if (!lua_isnumber(L, 2)) {
        size_t length = 0;
        const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &length) : nullptr;
        if (key && length == 4 && key[0] == 's' && key[1] == 'i' && key[2] == 'z' && key[3] == 'e') {
            lua_pushcfunction(L, fixedArray_size);
            return 1;
        }
        return luaL_error(L, "invalid value for parameter 2 (offset), offset expects to be Number (interger)");
    }
    lua_Integer index = lua_tointegerx(L, 2, nullptr);
    if (index < 0 || index >= lua_Integer(array->count)) return boundsError(L, "get", array, index);
    if (array->refs[index] == LUA_REFNIL)
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, array->refs[index]);
    return 1;
}

// Releases the values when the array is collected, so they do not stay in
// the registry until the instance ends. Safe to call twice.
int fixedArray_gc(lua_State* L) {
    // luaL_testudata returns null for a value of another type instead of raising. Each slot is
    // reset to LUA_REFNIL after its unref, so a second run releases nothing twice.
    auto* array = static_cast<FixedArray*>(luaL_testudata(L, 1, kMeta));
    if (!array) return 0;
    for (u32 i = 0; i < array->count; ++i) {
        if (array->refs[i] == LUA_REFNIL) continue;
        luaL_unref(L, LUA_REGISTRYINDEX, array->refs[i]);
        array->refs[i] = LUA_REFNIL;
    }
    return 0;
}

dnksc_function g_functions[] = {
    {nullptr, "create", 1, fixedArray_create},
    {nullptr, "size", 1, fixedArray_size},
    {nullptr, "set", 1, fixedArray_set},
    {nullptr, "get", 1, fixedArray_get},
    {nullptr, nullptr, 0, nullptr},
};

// Registers the fixedArray metatable in each new instance, which fixedArray_create needs for
// luaL_setmetatable.
bool onNewInstance(ScriptInstance* instance) {
    lua_State* L = instance->state;
    const luaL_Reg methods[] = {
        {"__index", fixedArray_get}, {"__newindex", fixedArray_set}, {"__gc", fixedArray_gc}, {nullptr, nullptr}};
    luaL_newmetatable(L, kMeta);
    luaL_setfuncs(L, methods, 0);
    dnksc_protectMetatable(L, -1);
    lua_pop(L, 1);
    return true;
}

dnksc_plugin g_plugin =
    dnksc_plainPlugin("fixedArray", "fixedArray is a simple, fixed size Array with Integer as Index", g_functions,
                      dnksc_pluginInitNothing, onNewInstance);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
