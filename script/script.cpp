// The Lua host: the plug-ins' registration, the instances (each a Lua state on
// the budgeted allocator, with its plug-in tables read-only), every entry into
// a script under its time budget and the close, the log rate of the lines a
// script writes, and the protected calls that load chunks and call functions.
//
// Invariants: a Lua state is entered only on the main thread and only through a
// protected call, so no error reaches the panic function. An instance's blocks
// count against its memory budget (the reserve only for finalizers, the close
// and an interrupted entry), and a refused block is the script's memory error,
// never the client's; shrinking never fails. An entry that overruns its budget,
// or sees a close pending, stops with an error at its running line and can run
// no further instruction; the hook is quiet between the watch thread's ticks.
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
#include "script/script_watch.h"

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

constexpr u32 kMinBlock = 128;
constexpr size_t kHeader = sizeof(ScriptBlock);
static_assert(kHeader % 16 == 0, "user bytes must stay 16-byte aligned");

ScriptBlock* headerOf(void* ptr) { return reinterpret_cast<ScriptBlock*>(static_cast<char*>(ptr) - kHeader); }

void* blockUser(void* block) { return static_cast<char*>(block) + kHeader; }

// The tracked allocator takes 32-bit sizes; larger requests fail as an
// allocation failure of the script instead of wrapping around.
bool fitsBlock(size_t size) { return size <= size_t(dnk::kMaxBlockSize) - kHeader; }

// What the process holds for a block of that usable size.
u64 heldFor(size_t usable) { return vdalloc_footprint(u64(usable) + kHeader); }

// The budget in force. A running finalizer or the close may use the
// reserve, and so may an interrupted entry: it runs no further script
// instruction, and its interrupt error is made and travels up in the reserve.
u64 budgetNow(const ScriptInstance* instance) {
    const bool reserveOpen = instance->reserveUsers > 0 || instance->entry.interrupted;
    return u64(instance->memoryBudget) + (reserveOpen ? DNKSC_FINALIZER_RESERVE : 0);
}

// Takes grow held bytes of the instance's budget; false when they do not fit.
bool reserve(ScriptInstance* instance, u64 grow) {
    const u64 budget = budgetNow(instance);
    u64 held = instance->bytesHeld.load();
    do {
        if (grow > budget || held > budget - grow) return false;
    } while (!instance->bytesHeld.compare_exchange_weak(held, held + grow));
    return true;
}

// A refused block is null, which the engine raises as its memory error in
// the script: the script may catch it, and the client goes on. The first
// refusal of an entry is logged; the others are only counted (a script that
// retries in a loop would otherwise format a line for each), and their count
// is logged when the entry ends. Once the entry is interrupted, the engine's
// emergency collection before it gives up is switched off until the entry
// ends: the script is stopping, and each such collection walks its whole heap.
void* refuse(ScriptInstance* instance, size_t nsize, bool overBudget) {
    ScriptEntryState& entry = instance->entry;
    if (entry.interrupted && !entry.collectorStopped && instance->state) {
        lua_gc(instance->state, LUA_GCSTOP, 0);
        entry.collectorStopped = true;
    }
    if (entry.refusals++ > 0) return nullptr;
    if (overBudget)
        log_printf('2', "dnksc_alloc: Script Instance '%s' exceeds its memory budget - %llu Bytes refused (%llu of %u Bytes in use)\n",
                   instance->name, static_cast<unsigned long long>(nsize),
                   static_cast<unsigned long long>(instance->bytesHeld.load()), instance->memoryBudget);
    else
        log_printf('2', "dnksc_alloc: Script Instance '%s' - out of memory, %llu Bytes refused\n", instance->name,
                   static_cast<unsigned long long>(nsize));
    return nullptr;
}

void reportRefusals(ScriptInstance* instance) {
    ScriptEntryState& entry = instance->entry;
    if (entry.refusals > 1)
        log_printf('2', "dnksc_alloc: Script Instance '%s' - %u more allocations refused\n", instance->name,
                   entry.refusals - 1);
    entry.refusals = 0;
}

void* newBlock(ScriptInstance* instance, size_t nsize) {
    if (nsize < kMinBlock) nsize = kMinBlock;
    if (!fitsBlock(nsize) || !reserve(instance, heldFor(nsize))) return refuse(instance, nsize, true);
    void* raw = _vdallocTry(u32(nsize + kHeader), __FILE__, __LINE__, "dnksc_alloc");
    if (!raw) {
        instance->bytesHeld -= heldFor(nsize);
        return refuse(instance, nsize, false);
    }
    ScriptBlock* block = static_cast<ScriptBlock*>(raw);
    block->size = u32(nsize);
    block->ptr = blockUser(raw);
    block->prev = nullptr;
    osal_lockMutex(instance->allocMutex);
    block->next = instance->blocks;
    if (instance->blocks) instance->blocks->prev = block;
    instance->blocks = block;
    osal_unlockMutex(instance->allocMutex);
    instance->bytesInUse += u32(nsize);
    return block->ptr;
}

// Shrinking never fails (the engine relies on it, and so does every
// allocator the manual allows): when the runtime cannot serve the smaller
// block, the old one stays, with its larger size, and nothing is refused.
void* resizeBlock(ScriptInstance* instance, ScriptBlock* block, size_t nsize) {
    const size_t old = block->size;
    const bool grows = nsize > old;
    const u64 grow = grows ? heldFor(nsize) - heldFor(old) : 0;
    if (grows && (!fitsBlock(nsize) || !reserve(instance, grow))) return refuse(instance, nsize, true);
    osal_lockMutex(instance->allocMutex);
    void* raw = _vdreallocTry(block, u32(nsize + kHeader), __FILE__, __LINE__, "dnksc_alloc");
    if (!raw) {
        osal_unlockMutex(instance->allocMutex);
        if (!grows) return block->ptr;
        instance->bytesHeld -= grow;
        return refuse(instance, nsize, false);
    }
    ScriptBlock* moved = static_cast<ScriptBlock*>(raw);
    moved->ptr = blockUser(raw);
    moved->size = u32(nsize);
    if (moved != block) {
        if (moved->prev)
            moved->prev->next = moved;
        else
            instance->blocks = moved;
        if (moved->next) moved->next->prev = moved;
    }
    osal_unlockMutex(instance->allocMutex);
    if (grows) {
        instance->bytesInUse += u32(nsize - old);
    } else {
        instance->bytesInUse -= u32(old - nsize);
        instance->bytesHeld -= heldFor(old) - heldFor(nsize);
    }
    return moved->ptr;
}

void freeBlock(ScriptInstance* instance, ScriptBlock* block) {
    osal_lockMutex(instance->allocMutex);
    if (block->next) block->next->prev = block->prev;
    if (block->prev)
        block->prev->next = block->next;
    else
        instance->blocks = block->next;
    osal_unlockMutex(instance->allocMutex);
    instance->bytesInUse -= block->size;
    instance->bytesHeld -= heldFor(block->size);
    _vdfree(block, __FILE__, __LINE__, "dnksc_alloc");
}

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

// The instance whose entry runs on this thread, and whether the line being
// logged is exempt from its rate (the host's own report lines).
thread_local ScriptInstance* t_running = nullptr;
thread_local bool t_logUnlimited = false;

// Lines logged while it lives pass the log rate: the host's own reports.
struct UnlimitedLines {
    bool was = t_logUnlimited;
    UnlimitedLines() { t_logUnlimited = true; }
    ~UnlimitedLines() { t_logUnlimited = was; }
};

// The instances with dropped lines not yet counted (main thread): exactly
// those whose count is not 0, linked through their limits, so that keeping
// the list allocates nothing.
ScriptInstance* g_droppingInstances = nullptr;

void unlistDropping(ScriptInstance* instance) {
    for (ScriptInstance** link = &g_droppingInstances; *link; link = &(*link)->logLimit.nextDropping) {
        if (*link != instance) continue;
        *link = instance->logLimit.nextDropping;
        instance->logLimit.nextDropping = nullptr;
        return;
    }
}

bool chargeLine(ScriptInstance* instance, size_t length) {
    ScriptLogLimit& limit = instance->logLimit;
    const double now = osal_getTime();
    limit.bytes = std::min(double(DNKSC_LOG_BURST), limit.bytes + (now - limit.refilled) * DNKSC_LOG_RATE);
    limit.refilled = now;
    const double cost = double(std::max<size_t>(length, DNKSC_LOG_LINE_COST));
    if (limit.bytes < cost) {
        if (limit.dropped++ == 0) {
            limit.nextDropping = g_droppingInstances;
            g_droppingInstances = instance;
        }
        return false;
    }
    limit.bytes -= cost;
    return true;
}

// The line that counts the dropped ones; its length is what it costs.
int droppedLinesText(const ScriptInstance* instance, char* text, size_t size) {
    return std::snprintf(text, size, "Script (%s): %u log lines dropped - more than %u bytes a second\n",
                         instance->name, instance->logLimit.dropped, DNKSC_LOG_RATE);
}

void reportDroppedLines(ScriptInstance* instance) {
    ScriptLogLimit& limit = instance->logLimit;
    if (limit.dropped == 0) return;
    char text[256];
    droppedLinesText(instance, text, sizeof(text));
    limit.dropped = 0;
    limit.reported = osal_getTime();
    unlistDropping(instance);
    UnlimitedLines unlimited;
    log_printf('2', "%s", text);
}

// Counts the dropped lines when the last count is old enough: counts come at
// most once an interval, and no dropped line waits longer for its count.
void reportDroppedLinesWhenDue(ScriptInstance* instance) {
    ScriptLogLimit& limit = instance->logLimit;
    if (limit.dropped != 0 && osal_getTime() - limit.reported >= DNKSC_LOG_REPORT_INTERVAL)
        reportDroppedLines(instance);
}

void logDetail(const char* label, lua_State* L) {
    dnksc_describeError(L);
    log_printf('2', "%s: %s\n", label, dnksc_errorText(L, -1));
}

// Why the entry in progress has to stop now, kept in the entry's reason;
// false while it may run on.
bool mustInterrupt(ScriptEntryState& entry) {
    if (entry.depth == 0) return false;
    if (entry.interrupted) return true;
    const double now = osal_getTime();
    const bool poll = now >= entry.nextPoll;
    if (poll) entry.nextPoll = now + DNKSC_CLOSE_POLL;
    if (osal_closeRequests(poll) > entry.closesBefore) {
        if (entry.closeSeen == 0) entry.closeSeen = now;
        if (now - entry.closeSeen >= DNKSC_CLOSE_GRACE) {
            std::snprintf(entry.reason, sizeof(entry.reason), "the client is closing");
            return true;
        }
    }
    if (now < entry.deadline) return false;
    std::snprintf(entry.reason, sizeof(entry.reason), "it ran longer than %.1f seconds", entry.budget);
    return true;
}

// The line of script code nearest to the top of the stack: the running
// function in the hook, the calling script line in a native function.
dnksc_where nearestScriptPosition(lua_State* L) {
    constexpr int kMaxLevels = 32;
    lua_Debug record;
    for (int level = 0; level < kMaxLevels && lua_getstack(L, level, &record); ++level)
        if (lua_getinfo(L, "l", &record) && record.currentline >= 0) return dnksc_callerPosition(L, level);
    return dnksc_callerPosition(L, 0);
}

void entryHook(lua_State* L, lua_Debug*);

// Marks the entry interrupted, once, with the line that says where and why.
// From then on the meter of native code looks at every step.
void markInterrupted(ScriptInstance* instance, const dnksc_where& where) {
    ScriptEntryState& entry = instance->entry;
    g_scriptLookDue.store(true, std::memory_order_relaxed);
    if (entry.interrupted) return;
    entry.interrupted = true;
    UnlimitedLines unlimited;
    log_printf('2', "Script (%s): interrupted at %s:%d - %s\n", instance->name, where.source, int(where.line),
               entry.reason);
}

// Raises the interrupt error at the nearest script line. From then on the
// hook runs at every instruction, so a script that catches the error cannot
// go on; the entry's end resets it.
void raiseInterrupt(lua_State* L, ScriptInstance* instance) {
    lua_sethook(L, entryHook, LUA_MASKCOUNT, 1);
    const dnksc_where where = nearestScriptPosition(L);
    markInterrupted(instance, where);
    lua_pushfstring(L, "%s:%d: script interrupted - %s", where.source, int(where.line), instance->entry.reason);
    lua_error(L);
}

// The hook between two ticks: off, so a script runs at full speed.
void quietHook(lua_State* L) { lua_sethook(L, nullptr, 0, 0); }

// The hook the watch thread arms: looks at the budget and the close, and
// goes quiet again until the next tick when the script may run on.
void entryHook(lua_State* L, lua_Debug*) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    if (instance->logLimit.dropped) reportDroppedLinesWhenDue(instance);
    if (mustInterrupt(instance->entry)) raiseInterrupt(L, instance);
    quietHook(L);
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

void* dnksc_alloc(void* ud, void* ptr, size_t /*osize*/, size_t nsize) {
    ScriptInstance* instance = static_cast<ScriptInstance*>(ud);
    if (!instance) {
        log_printf('2', "dnksc_alloc:  invalid script Instance (%p)\n", ud);
        return nullptr;
    }
    ScriptBlock* block = ptr ? headerOf(ptr) : nullptr;
    if (block && block->ptr != ptr) {
        log_printf('2', "dnksc_alloc:  invalid block!  (block->ptr != ptr)\n");
        return nullptr;
    }
    if (nsize == 0) {
        if (block) freeBlock(instance, block);
        return nullptr;
    }
    if (!block) return newBlock(instance, nsize);
    if (nsize <= kMinBlock) return ptr;
    return resizeBlock(instance, block, nsize);
}

// ---------------------------------------------------------------------------
// Entries into a script

dnksc_entry::dnksc_entry(ScriptInstance* instance, dnksc_entryKind kind) : instance_(instance), outer_(t_running) {
    t_running = instance;
    ScriptEntryState& entry = instance->entry;
    if (entry.depth++ > 0) return;
    const double now = osal_getTime();
    const bool final = kind != dnksc_entryKind::run;
    entry.budget = final ? DNKSC_FINAL_BUDGET : DNKSC_ENTRY_BUDGET;
    entry.deadline = now + entry.budget;
    // The finals of one instance (dnkFinal, then its finalizers as it
    // closes) share one budget, so its shutdown stays within it.
    if (final && entry.finalDeadline == 0) entry.finalDeadline = entry.deadline;
    if (final) entry.deadline = std::min(entry.deadline, entry.finalDeadline);
    entry.nextPoll = now + DNKSC_CLOSE_POLL;
    // The close that started the shutdown does not stop a final; a later one does.
    entry.closesBefore = final ? osal_closeRequests() : 0;
    entry.closeSeen = 0;
    entry.interrupted = false;
    entry.finalizerFailures = 0;
    entry.finalizersSkipped = 0;
    entry.refusals = 0;
    entry.reason[0] = '\0';
    // The state being closed runs no script of its own; its finalizers
    // register their threads as they run.
    entry.watched = kind == dnksc_entryKind::close ? nullptr : instance->state;
    if (entry.watched) dnk::scriptWatch_add(entry.watched);
}

namespace {
int collectFully(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// An entry that ran out of memory ends with a full collection. The engine's
// own collection before it refuses a request runs no finalizer, and its
// pacing waits for memory to double before the next step: the tables a
// script dropped that have a finalizer would hold the budget for good.
// This one runs them, within what is left of the entry.
void collectAfterRefusals(ScriptInstance* instance) {
    ScriptEntryState& entry = instance->entry;
    if (entry.refusals == 0 || entry.interrupted || !entry.watched) return;
    lua_State* L = instance->state;
    // Not inside a finalizer: the engine has paused its collector there.
    if (!lua_gc(L, LUA_GCISRUNNING, 0)) return;
    const int top = lua_gettop(L);
    dnksc_protectedCall(L, collectFully, nullptr);
    lua_settop(L, top);
}
}  // namespace

dnksc_entry::~dnksc_entry() {
    ScriptEntryState& entry = instance_->entry;
    if (entry.depth == 1) collectAfterRefusals(instance_);
    t_running = outer_;
    if (--entry.depth > 0) return;
    if (entry.watched) {
        dnk::scriptWatch_remove(entry.watched);
        quietHook(entry.watched);
        entry.watched = nullptr;
    }
    entry.deadline = 0;
    if (entry.finalizerFailures > DNKSC_FINALIZER_LINES)
        log_printf('2', "Script (%s) - %u more finalizer failures not logged\n", instance_->name,
                   entry.finalizerFailures - DNKSC_FINALIZER_LINES);
    if (entry.finalizersSkipped)
        log_printf('2', "Script (%s) - finalizers not run, the entry was interrupted: %u\n", instance_->name,
                   entry.finalizersSkipped);
    reportRefusals(instance_);
    if (entry.collectorStopped && instance_->state) lua_gc(instance_->state, LUA_GCRESTART, 0);
    entry.collectorStopped = false;
    entry.interrupted = false;
}

void dnksc_armHook(lua_State* thread) {
    if (dnksc_instanceOf(thread)->entry.interrupted)
        lua_sethook(thread, entryHook, LUA_MASKCOUNT, 1);
    else
        quietHook(thread);
}

void dnksc_watchThread(lua_State* thread) {
    // Once the entry is interrupted, the thread stops at its first instruction.
    dnksc_armHook(thread);
    dnk::scriptWatch_add(thread);
}

void dnksc_unwatchThread(lua_State* thread) {
    dnk::scriptWatch_remove(thread);
    quietHook(thread);
}

bool dnksc_entryOver(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    if (!mustInterrupt(instance->entry)) return false;
    markInterrupted(instance, nearestScriptPosition(L));
    return true;
}

void script_checkInterrupt(lua_State* L) {
    void* ud = nullptr;
    // States of other owners (the configuration's, a test's) have no budget.
    if (lua_getallocf(L, &ud) != dnksc_alloc || !ud) return;
    g_scriptLookDue.store(false, std::memory_order_relaxed);
    ScriptInstance* instance = static_cast<ScriptInstance*>(ud);
    if (mustInterrupt(instance->entry)) raiseInterrupt(L, instance);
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

bool dnksc_logFilter(u8, const char* text) {
    ScriptInstance* instance = t_running;
    if (!instance || t_logUnlimited) return true;
    // A line that passes after dropped ones pays for the line counting them
    // too, so that the two together keep to the rate.
    char report[256];
    const int reportLength = instance->logLimit.dropped ? droppedLinesText(instance, report, sizeof(report)) : 0;
    if (!chargeLine(instance, std::strlen(text) + size_t(std::max(reportLength, 0)))) {
        reportDroppedLinesWhenDue(instance);
        return false;
    }
    reportDroppedLines(instance);
    return true;
}

void dnksc_reportDroppedLines() {
    // The next one is read first: a report takes its instance out of the list.
    for (ScriptInstance* instance = g_droppingInstances; instance;) {
        ScriptInstance* next = instance->logLimit.nextDropping;
        reportDroppedLinesWhenDue(instance);
        instance = next;
    }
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
