// Script finalizers, run under the budget of an entry. The engine calls a
// __gc with the hooks of the collecting thread switched off, so the tables a
// script finalizes never carry a __gc the engine would call: a native
// sentinel, alive exactly as long as the table, is finalized in its place
// and runs the table's __gc function on a thread of its own.
#include "core/log.h"
#include "script/script.h"

namespace {

// The sentinels' metatable and the table -> sentinel map (weak keys: the
// sentinel is reachable while its table is, and it holds the table as its
// user value, so the table comes back for its finalizer).
constexpr const char* kSentinelMeta = "dnk.finalizer";
constexpr const char* kSentinels = "dnk.finalizerSentinels";
// A finalizer that collects (a full handle table) runs finalizers inside
// itself; this deep, the inner ones are skipped rather than grow the C stack.
constexpr u32 kMaxNested = 4;

// Forgets the sentinel of the table at index, so that a later setmetatable
// with __gc watches the table again (as the engine marks it again).
void forgetSentinel(lua_State* L, int index) {
    lua_getfield(L, LUA_REGISTRYINDEX, kSentinels);
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (present) {
        // The key is there: clearing its value allocates nothing.
        lua_pushvalue(L, index);
        lua_pushnil(L);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}

// Calls function fn with the table t on a fresh thread, where the count hook
// runs. The instance's state is that thread meanwhile, so what the script
// calls (handles, include) works on the running thread. Nothing here may
// raise on L while the entry is open: the thread is made first.
void runFinalizer(lua_State* L, ScriptInstance* instance, int fn, int t) {
    lua_State* thread = lua_newthread(L);
    lua_pushvalue(L, fn);
    lua_pushvalue(L, t);
    lua_xmove(L, thread, 2);
    dnksc_entry entry(instance, dnksc_entryKind::run);
    dnksc_watchThread(thread);
    lua_State* running = instance->state;
    instance->state = thread;
    ++instance->finalizerDepth;
    if (lua_pcallk(thread, 1, 0, 0, 0, nullptr) != LUA_OK &&
        ++instance->entry.finalizerFailures <= DNKSC_FINALIZER_LINES) {
        dnksc_describeError(thread);
        log_printf('2', "Script (%s) - finalizer failed: %s\n", instance->name, dnksc_errorText(thread, -1));
    }
    --instance->finalizerDepth;
    instance->state = running;
    // Cut off, the finalizer used up the entry: the collecting thread stops
    // at its next instruction too.
    dnksc_watchThread(L);
    lua_pop(L, 1);
}

// The __gc of a sentinel (argument 1).
int sentinelGc(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    lua_settop(L, 1);
    lua_getuservalue(L, 1);
    if (!lua_istable(L, 2)) return 0;
    forgetSentinel(L, 2);
    // The table's metatable and __gc now, as the engine would read them.
    if (!lua_getmetatable(L, 2)) return 0;
    lua_pushliteral(L, "__gc");
    lua_rawget(L, 3);
    if (!lua_isfunction(L, 4)) return 0;
    if (instance->finalizerDepth >= kMaxNested) {
        log_printf('2', "Script (%s) - finalizer not run: finalizers nested too deep\n", instance->name);
        return 0;
    }
    runFinalizer(L, instance, 4, 2);
    return 0;
}

}  // namespace

void dnksc_setupFinalizers(lua_State* L) {
    luaL_newmetatable(L, kSentinelMeta);
    lua_pushcfunction(L, sentinelGc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    dnksc_pushWeakKeyed(L, kSentinels);
    lua_pop(L, 1);
}

void dnksc_setFinalizedMetatable(lua_State* L, int t, int mt) {
    t = lua_absindex(L, t);
    mt = lua_absindex(L, mt);
    // Set without its __gc, so the engine does not mark the table itself;
    // the field is back before anything else runs.
    lua_pushliteral(L, "__gc");
    lua_rawget(L, mt);
    lua_pushliteral(L, "__gc");
    lua_pushnil(L);
    lua_rawset(L, mt);
    lua_pushvalue(L, mt);
    lua_setmetatable(L, t);
    lua_pushliteral(L, "__gc");
    lua_insert(L, -2);
    lua_rawset(L, mt);

    lua_getfield(L, LUA_REGISTRYINDEX, kSentinels);
    lua_pushvalue(L, t);
    lua_rawget(L, -2);
    const bool watched = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!watched) {
        lua_pushvalue(L, t);
        lua_newuserdata(L, 1);
        lua_pushvalue(L, t);
        lua_setuservalue(L, -2);
        luaL_setmetatable(L, kSentinelMeta);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}
