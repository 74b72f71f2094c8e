// The Lua host: the plug-ins' registration, the instances (each a Lua state on
// the budgeted allocator, with its plug-in tables read-only), the protected
// calls that load chunks and call functions, the checks of the names a script
// hands to the host, and the links that tell a later callback whether its
// instance still exists. The allocator (script_alloc.cpp), the entries with
// their hook and interrupt (script_entry.cpp) and the log rate
// (script_lograte.cpp) are their own files.
//
// Invariants: a Lua state is entered only on the main thread and only through a
// protected call, so no error reaches the panic function. An instance gets
// exactly the plug-ins whose tables it received, as read-only proxies, and
// exactly those see its destruction; what its state leaves is freed with it.
#include "script/script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "script/script_internal.h"
#include "script/script_watch.h"

using namespace dnk::script_internal;

u8* dnksc_readScriptFile(const char* name, u32* size);

namespace {

struct PluginNode {
    PluginNode* next;
    dnksc_plugin* plugin;
};

// Written before main (registration) and at start-up and shutdown only.
PluginNode* g_pluginList = nullptr;
u32 g_groupCount[DNKSC_GROUPS];
dnksc_function** g_groupFunctions[DNKSC_GROUPS];

dnksc_fileReader g_fileReader = dnksc_readScriptFile;

void installRows(lua_State* L, u32 maxGroup) {
    for (u32 group = 0; group <= maxGroup && group < DNKSC_GROUPS; ++group) {
        for (u32 i = 0; i < g_groupCount[group]; ++i) {
            const dnksc_function* row = g_groupFunctions[group][i];
            lua_getglobal(L, row->tableName);
            if (!lua_istable(L, -1)) {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_setglobal(L, row->tableName);
                lua_getglobal(L, row->tableName);
            }
            lua_pushcclosure(L, row->function, 0);
            lua_setfield(L, -2, row->functionName);
            lua_pop(L, 1);
        }
    }
}

// Replaces the plug-in's global by the read-only proxy of the real table.
void installProxy(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    dnksc_pushPluginProxy(L, -1);
    lua_setglobal(L, name);
    lua_pop(L, 1);
}

// Whether the instance received a table for the plug-in. Read raw: a script
// may have put a metatable on its globals (strict mode raises on unknown
// names), and the host must not run script code, unprotected, to find its own.
bool hasPluginTable(lua_State* L, const char* name) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    const bool present = lua_istable(L, -1);
    lua_pop(L, 2);
    return present;
}

void startPlugins(ScriptInstance* instance, u32 maxGroup) {
    lua_State* L = instance->state;
    for (PluginNode* node = g_pluginList; node; node = node->next) {
        dnksc_plugin* plugin = node->plugin;
        if (!hasPluginTable(L, plugin->name)) continue;
        if (plugin->onNewInstance(instance) != 1)
            DNK_THROW_FATAL("dnksc_newInstance(%u, \"%s\"): Error - Plugin '%s' onNewInstance failed.\n", maxGroup,
                            instance->name, plugin->name);
        instance->startedPlugins.push_back(plugin);
        installProxy(L, plugin->name);
    }
}

// The protected part of dnksc_callfunc: the lookup, which may run the
// script's own metamethods (a strict-mode __index raises on a missing name),
// and the call.
struct GlobalCall {
    const char* name;
    bool lookedUp;  // the lookup began: a failure before it is the call's
    bool found;
};

int callGlobal(lua_State* L) {
    auto* call = static_cast<GlobalCall*>(lua_touserdata(L, 1));
    call->lookedUp = true;
    lua_getglobal(L, call->name);
    if (!lua_isfunction(L, -1)) return 0;
    call->found = true;
    lua_callk(L, 0, 0, 0, nullptr);
    return 0;
}

// The protected part of dnksc_loadScript: compiling and running the chunk.
struct ChunkRun {
    const char* text;
    size_t size;
    const char* file;
    int loadStatus;
};

int loadAndRun(lua_State* L) {
    auto* run = static_cast<ChunkRun*>(lua_touserdata(L, 1));
    // Text only: precompiled chunks are not verified by the engine.
    run->loadStatus = luaL_loadbufferx(L, run->text, run->size, run->file, "t");
    if (run->loadStatus != LUA_OK) return lua_error(L);
    lua_callk(L, 0, 0, 0, nullptr);
    return 0;
}

int unrefRegistry(lua_State* L) {
    luaL_unref(L, LUA_REGISTRYINDEX, *static_cast<i32*>(lua_touserdata(L, 1)));
    return 0;
}

void logDetail(const char* label, lua_State* L) {
    dnksc_describeError(L);
    log_printf('2', "%s: %s\n", label, dnksc_errorText(L, -1));
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration

bool dnksc_pluginRegister(dnksc_plugin* plugin) {
    for (dnksc_function* row = plugin->functions; row->functionName; ++row) row->tableName = plugin->name;
    PluginNode* node = static_cast<PluginNode*>(std::malloc(sizeof(PluginNode)));
    if (!node) DNK_THROW_FATAL("dnksc_pluginRegister: OUT OF MEMORY\n");
    node->next = g_pluginList;
    node->plugin = plugin;
    g_pluginList = node;
    return true;
}

void dnksc_init() {
    log_setLineFilter(dnksc_logFilter);
    dnk::scriptWatch_start(entryHook);
    for (u32 g = 0; g < DNKSC_GROUPS; ++g) g_groupCount[g] = 0;
    dnksc_resetHandleTypes();
    for (PluginNode* node = g_pluginList; node; node = node->next) {
        if (node->plugin->onInit() != 1)
            DNK_THROW_FATAL("dnksc Plugin(%s) - Initialization failed!", node->plugin->name);
        for (const dnksc_function* row = node->plugin->functions; row->functionName; ++row)
            if (row->group < DNKSC_GROUPS) ++g_groupCount[row->group];
    }
    for (u32 g = 0; g < DNKSC_GROUPS; ++g) {
        g_groupFunctions[g] = nullptr;
        if (g_groupCount[g])
            g_groupFunctions[g] = static_cast<dnksc_function**>(vdalloc(g_groupCount[g] * sizeof(dnksc_function*)));
        g_groupCount[g] = 0;
    }
    for (PluginNode* node = g_pluginList; node; node = node->next)
        for (dnksc_function* row = node->plugin->functions; row->functionName; ++row)
            if (row->group < DNKSC_GROUPS) g_groupFunctions[row->group][g_groupCount[row->group]++] = row;
}

void dnksc_final() {
    log_setLineFilter(nullptr);
    dnk::scriptWatch_stop();
    while (PluginNode* node = g_pluginList) {
        node->plugin->onFinal();
        g_pluginList = node->next;
        std::free(node);
    }
    dnksc_freeHandleTypes();
    for (u32 g = 0; g < DNKSC_GROUPS; ++g) {
        if (g_groupFunctions[g]) vdfree(g_groupFunctions[g]);
        g_groupFunctions[g] = nullptr;
        g_groupCount[g] = 0;
    }
}

// ---------------------------------------------------------------------------
// Instances

ScriptInstance* dnksc_newInstance(u32 maxGroup, const char* name) {
    ScriptInstance* instance = new (vdalloc(sizeof(ScriptInstance))) ScriptInstance{};
    instance->allocMutex = osal_createMutex();
    instance->blocks = nullptr;
    instance->bytesInUse = 0;
    instance->bytesHeld = 0;
    instance->memoryBudget = DNKSC_MEMORY_BUDGET;
    instance->name = vdstrdup(name);
    instance->link = new (vdalloc(sizeof(ScriptInstanceLink))) ScriptInstanceLink{instance, 1};

    lua_State* L = lua_newstate(dnksc_alloc, instance);
    if (!L) DNK_THROW_FATAL("dnksc_newInstance(%u, \"%s\"): cannot create the Lua state.\n", maxGroup, name);
    instance->state = L;
    lua_atpanic(L, dnkscLuaAtPanic);
    dnksc_setupFinalizers(L);

    installRows(L, maxGroup);
    startPlugins(instance, maxGroup);
    dnksc_setupHandles(instance);

    lua_pushinteger(L, -1);
    lua_setglobal(L, "INVALID_HANDLE_VALUE");
    const luaL_Reg handleMethods[] = {
        {"__gc", dnksc_handleGc}, {"__tostring", dnksc_handleToString}, {nullptr, nullptr}};
    luaL_newmetatable(L, "handle");
    luaL_setfuncs(L, handleMethods, 0);
    dnksc_protectMetatable(L, -1);
    lua_pop(L, 1);
    return instance;
}

void dnksc_destroyInstance(ScriptInstance* instance) {
    if (!instance) return;
    lua_State* L = instance->state;
    // From the record, not from the globals: a lookup in the state could run
    // finalizers unprotected, and a script may have replaced a plug-in's global.
    for (dnksc_plugin* plugin : instance->startedPlugins) plugin->onDestroyInstance(instance);
    {
        // The native objects' finalizers run here, under a final's budget,
        // with the reserve open: what the engine needs to call a finalizer
        // is there whatever the script left of its budget.
        dnksc_entry entry(instance, dnksc_entryKind::close);
        ++instance->reserveUsers;
        lua_close(L);
        --instance->reserveUsers;
        instance->state = nullptr;
    }
    dnksc_finalHandles(instance);
    reportDroppedLines(instance);
    // Callbacks still owed to the instance find it gone.
    instance->link->instance = nullptr;
    dnksc_releaseLink(instance->link);
    instance->link = nullptr;

    while (ScriptBlock* block = instance->blocks) {
        log_printf('8', "dnksc_destroyInstance(%s): LEAK (%u bytes) enforcing free\n", instance->name, block->size);
        freeBlock(instance, block);
    }
    osal_destroyMutex(instance->allocMutex);
    vdfree(instance->name);
    instance->~ScriptInstance();
    vdfree(instance);
}

void dnksc_checkNameBytes(lua_State* L, int arg) {
    if (lua_type(L, arg) != LUA_TSTRING) return;
    size_t length = 0;
    const char* name = lua_tolstring(L, arg, &length);
    // The host takes names as C strings: what follows a NUL would be lost.
    if (const void* nul = std::memchr(name, '\0', length))
        luaL_error(L, "argument %d expects a name without NUL bytes, byte %s is NUL", arg,
                   std::to_string(static_cast<const char*>(nul) - name + 1).c_str());
}

void dnksc_checkName(lua_State* L, int arg) {
    dnksc_checkNameBytes(L, arg);
    if (lua_type(L, arg) != LUA_TSTRING) return;
    const size_t length = lua_rawlen(L, arg);
    if (length > DNKSC_MAX_NAME)
        luaL_error(L, "argument %d expects a name of at most %d bytes, %s bytes given", arg, int(DNKSC_MAX_NAME),
                   std::to_string(length).c_str());
}

// ---------------------------------------------------------------------------
// Callbacks owed to an instance

ScriptInstanceLink* dnksc_retainLink(ScriptInstance* instance) {
    instance->link->references.fetch_add(1);
    return instance->link;
}

void dnksc_releaseLink(ScriptInstanceLink* link) {
    if (link->references.fetch_sub(1) != 1) return;
    link->~ScriptInstanceLink();
    vdfree(link);
}

ScriptInstance* dnksc_linkedInstance(const ScriptInstanceLink* link) { return link->instance; }

// ---------------------------------------------------------------------------
// Running scripts

void dnksc_setFileReader(dnksc_fileReader reader) { g_fileReader = reader ? reader : dnksc_readScriptFile; }

int dnksc_protectedCall(lua_State* L, lua_CFunction fn, void* data) {
    // A light C function and a light userdata: neither allocates.
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, data);
    return lua_pcallk(L, 1, 0, 0, 0, nullptr);
}

void dnksc_releaseRef(lua_State* L, i32 ref) {
    if (ref == LUA_NOREF || ref == LUA_REFNIL) return;
    const int top = lua_gettop(L);
    // Refused only when memory is short: the registry then keeps the slot.
    dnksc_protectedCall(L, unrefRegistry, &ref);
    lua_settop(L, top);
}

u8 dnksc_loadScript(ScriptInstance* instance, const char* file) {
    u32 size = 0;
    u8* buffer = g_fileReader(file, &size);
    if (!buffer) {
        log_printf('2', "dnksc_loadScript '%s' for Instance '%s' failed! - I/O Error\n", file, instance->name);
        return 0;
    }
    dnksc_entry entry(instance, dnksc_entryKind::run);
    lua_State* L = instance->state;
    int top = lua_gettop(L);
    ChunkRun run{reinterpret_cast<const char*>(buffer), size, file, LUA_OK};
    const int status = dnksc_protectedCall(L, loadAndRun, &run);
    vdfree(buffer);
    if (status == LUA_OK) return 1;
    if (run.loadStatus == LUA_ERRSYNTAX) {
        log_printf('2', "dnksc_loadScript '%s' precompilation failed! (Instance '%s')\n", file, instance->name);
    } else {
        log_printf('2', "dnksc_loadScript '%s' loading failed Error %d (Instance '%s')\n", file,
                   run.loadStatus != LUA_OK ? run.loadStatus : status, instance->name);
    }
    logDetail("Detailed Error Message", L);
    lua_settop(L, top);
    return 0;
}

u8 dnksc_callfunc(ScriptInstance* instance, const char* name, dnksc_entryKind kind) {
    dnksc_entry entry(instance, kind);
    lua_State* L = instance->state;
    int top = lua_gettop(L);
    GlobalCall call{name, false, false};
    // Entering the protected call may already run a collector step, and
    // with it a finalizer that raises: that fails the call, not the lookup.
    const int status = dnksc_protectedCall(L, callGlobal, &call);
    if (call.lookedUp && !call.found) {
        log_printf('2', "Script (%s) - callfunc(%s): is not a function or does not exist.\n", instance->name, name);
        if (status != LUA_OK) logDetail("Detailed Message", L);
        lua_settop(L, top);
        return 0;
    }
    if (status != LUA_OK) {
        log_printf('2', "Script (%s) - callfunc(%s): Error during Execution [code %d].\n", instance->name, name,
                   status);
        logDetail("Detailed Message", L);
        lua_settop(L, top);
        return 0;
    }
    lua_settop(L, top);
    return 1;
}

const char* dnksc_errorText(lua_State* L, int idx) {
    thread_local char text[64];
    switch (lua_type(L, idx)) {
        case LUA_TSTRING: return lua_tolstring(L, idx, nullptr);
        case LUA_TNUMBER:
            std::snprintf(text, sizeof(text), LUA_NUMBER_FMT, static_cast<double>(lua_tonumberx(L, idx, nullptr)));
            return text;
        default:
            std::snprintf(text, sizeof(text), "(error object is a %s value)", luaL_typename(L, idx));
            return text;
    }
}

namespace {
int errorToString(lua_State* L) {
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

}  // namespace

void dnksc_describeError(lua_State* L) {
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) return;
    if (!luaL_getmetafield(L, -1, "__tostring")) return;
    lua_pop(L, 1);
    // A script's __tostring may raise, loop or return no string: the
    // description then stays the value's type.
    lua_pushcfunction(L, errorToString);
    lua_pushvalue(L, -2);
    if (lua_pcallk(L, 1, 1, 0, 0, nullptr) == LUA_OK && lua_type(L, -1) == LUA_TSTRING)
        lua_replace(L, -2);
    else
        lua_pop(L, 1);
}

dnksc_where dnksc_callerPosition(lua_State* L, int level) {
    dnksc_where where{};
    lua_Debug record;
    if (lua_getstack(L, level, &record) && lua_getinfo(L, "nSl", &record)) {
        std::snprintf(where.source, sizeof(where.source), "%s", record.short_src);
        // A native caller has no line: the engine's -1, shown as an unsigned number.
        where.line = u32(record.currentline);
    } else {
        std::snprintf(where.source, sizeof(where.source), "?");
    }
    return where;
}

int dnkscLuaAtPanic(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    dnksc_where where = dnksc_callerPosition(L, 1);
    const char* message = dnksc_errorText(L, -1);
    throw new fatalErrorException(__FILE__, __LINE__, "dnkscLuaAtPanic",
                                  "Fatal Script Error in Instance '%s' File '%s:%u' - Error: %s\n",
                                  instance ? instance->name : "?", where.source, where.line, message);
}

int dnksc_protectBuiltin(lua_State* L) {
    const char* key = luaL_tolstring(L, 2, nullptr);
    return luaL_error(L, "Tried to modify a buildin function %s", key);
}

// ---------------------------------------------------------------------------
// Standard library functions

bool dnksc_stockFunctions(const char* library, const char* const* names, lua_CFunction* out, u32 count) {
    lua_CFunction opener = nullptr;
    if (std::strcmp(library, "_G") == 0)
        opener = luaopen_base;
    else if (std::strcmp(library, "string") == 0)
        opener = luaopen_string;
    else if (std::strcmp(library, "table") == 0)
        opener = luaopen_table;
    if (!opener) return false;
    lua_State* L = luaL_newstate();
    if (!L) return false;
    luaL_requiref(L, library, opener, 1);
    bool complete = lua_istable(L, -1);
    for (u32 i = 0; complete && i < count; ++i) {
        lua_getfield(L, -1, names[i]);
        out[i] = lua_tocfunction(L, -1);
        complete = out[i] != nullptr;
        lua_pop(L, 1);
    }
    lua_close(L);
    return complete;
}

// A loose file in the working folder wins over an archive entry.
u8* dnksc_readScriptFile(const char* name, u32* size) { return dnk::vfs_readFile(name, size, 1); }
