// Script finalizers, run under the budget of an entry. The engine calls a
// __gc with the hooks of the collecting thread switched off, so the tables a
// script finalizes never carry a __gc the engine would call: a native
// sentinel, alive exactly as long as the table, is finalized in its place
// and runs the table's __gc function on a thread of its own.
//
// A finalizer may run when the script has spent its whole budget, and at the
// close. So nothing between the engine's call of a sentinel and the
// protected call of the script's function allocates: the threads the
// finalizers run on are made with the instance, one per level of nesting, and
// reused; while a finalizer runs the budget's reserve is open. Once the entry
// in which the collector runs is over (its budget spent, a close), the
// finalizers still due are not run, only counted.
#include "core/log.h"
#include "script/script.h"

namespace {

// The sentinels' metatable and the table -> sentinel map (weak keys: the
// sentinel is reachable while its table is, and it holds the table as its
// user value, so the table comes back for its finalizer).
constexpr const char* kSentinelMeta = "dnk.finalizer";
constexpr const char* kSentinels = "dnk.finalizerSentinels";
constexpr const char* kThreads = "dnk.finalizerThreads";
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

// The thread of nesting level depth, made with the instance. Found by an
// interned key in the registry: allocates nothing.
lua_State* finalizerThread(lua_State* L, u32 depth) {
    lua_getfield(L, LUA_REGISTRYINDEX, kThreads);
    lua_rawgeti(L, -1, int(depth) + 1);
    lua_State* thread = lua_tothread(L, -1);
    lua_pop(L, 2);
    return thread;
}

// Calls function fn with the table t on the finalizer thread of its level,
// where the hook runs. The instance's state is that thread meanwhile, so what
// the script calls (handles, include) works on the running thread. Nothing
// here allocates or raises on L: only the protected call on the thread can
// fail, and its failure is the finalizer's.
void runFinalizer(lua_State* L, ScriptInstance* instance, int fn, int t) {
    lua_State* thread = finalizerThread(L, instance->finalizerDepth);
    if (!thread) return;
    lua_settop(thread, 0);
    lua_pushvalue(L, fn);
    lua_pushvalue(L, t);
    lua_xmove(L, thread, 2);
    dnksc_entry entry(instance, dnksc_entryKind::run);
    dnksc_watchThread(thread);
    lua_State* running = instance->state;
    instance->state = thread;
    ++instance->finalizerDepth;
    ++instance->reserveUsers;
    if (lua_pcallk(thread, 1, 0, 0, 0, nullptr) != LUA_OK &&
        ++instance->entry.finalizerFailures <= DNKSC_FINALIZER_LINES) {
        dnksc_describeError(thread);
        log_printf('2', "Script (%s) - finalizer failed: %s\n", instance->name, dnksc_errorText(thread, -1));
    }
    --instance->reserveUsers;
    --instance->finalizerDepth;
    instance->state = running;
    dnksc_unwatchThread(thread);
    lua_settop(thread, 0);
    // Cut off, the finalizer used up the entry: the collecting thread stops
    // at its next instruction too.
    if (instance->entry.interrupted) dnksc_armHook(L);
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
    if (dnksc_entryOver(L)) {
        ++instance->entry.finalizersSkipped;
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
    lua_createtable(L, int(kMaxNested), 0);
    for (u32 depth = 1; depth <= kMaxNested; ++depth) {
        lua_newthread(L);
        lua_rawseti(L, -2, int(depth));
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kThreads);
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
