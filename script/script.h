#pragma once
// The script host: Lua 5.2 states in named instances, each with its own
// allocator, handle slots and plug-in tables. Plug-ins register themselves
// before main through a static dnksc_registrar.
#include <lua.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "core/dnk_limits.h"
#include "core/types.h"

struct osal_mutex;
namespace dnk {
struct rbdb;
}

// One row of a plug-in's function table; a row with a null function name ends it.
struct dnksc_function {
    const char* tableName;  // stamped with the plug-in name at registration
    const char* functionName;
    u32 group;  // 0 to 8
    lua_CFunction function;
};

struct ScriptInstance;

// Tells a callback that arrives later whether its instance still exists.
// Every entry into a Lua state happens on the main thread (callbacks from the
// workers are handed to the main queue first), so no lock guards the state;
// the link only outlives its instance while callbacks are still owed to it:
// each holder has a reference, and the instance is null once it is destroyed.
struct ScriptInstanceLink {
    ScriptInstance* instance;  // main thread only
    std::atomic<u32> references;
};

struct dnksc_plugin {
    const char* name;
    const char* description;
    u32 version;
    dnksc_function* functions;
    bool (*onInit)();
    void (*onFinal)();
    bool (*onNewInstance)(ScriptInstance* instance);
    void (*onDestroyInstance)(ScriptInstance* instance);
};

constexpr u32 DNKSC_GROUPS = 9;
constexpr u32 DNKSC_MAX_HANDLES = 4096;
constexpr u32 DNKSC_MAX_HANDLE_TYPES = 64;
// DNKSC_MEMORY_BUDGET, what one instance's Lua state may hold, is in
// core/dnk_limits.h with the other limits.
// While a finalizer runs, while an instance closes and once an entry is
// interrupted, its state may go this far past its budget: what the engine
// needs to call a finalizer (a call frame, a stack) and the interrupt's
// error are then always there, so a finalizer at a full budget runs, and an
// interrupted entry ends with its interrupt error.
constexpr u32 DNKSC_FINALIZER_RESERVE = 1u << 20;
// Header in front of every block handed to a Lua state. Kept at a multiple
// of 16 bytes so the user bytes stay 16-byte aligned.
struct alignas(16) ScriptBlock {
    ScriptBlock* next;
    ScriptBlock* prev;
    u32 size;   // usable size
    void* ptr;  // the address the Lua state holds: this header + sizeof(ScriptBlock)
};

struct ScriptHandleType {
    char* name;
    void (*destructor)(void* object);
};

struct ScriptHandle {
    void* object;  // null while free
    u8 invalid;    // 1 while free or after dnksc_destroyHandle
    u32 index;     // 0 to 4095
    i32 type;      // -1 while free
    ScriptHandle* nextFree;
    ScriptHandle* nextSameKey;  // chain of slots whose objects share one pointer-table key
};

// The entries' time budgets (DNKSC_ENTRY_BUDGET, DNKSC_FINAL_BUDGET), the
// watch tick (DNKSC_WATCH_TICK), the close poll (DNKSC_CLOSE_POLL) and the
// close grace (DNKSC_CLOSE_GRACE) are in core/dnk_limits.h, where the close's
// arithmetic is checked against the 2 seconds and the close watchdog.
// Script finalizers that fail are logged one line each up to this many per
// entry; the rest are counted in one line at the entry's end, so a script
// cannot fill the log with them.
constexpr u32 DNKSC_FINALIZER_LINES = 20;

// Caps on what a script makes the host hold or write.
// A name handed to the host: DNKSC_MAX_NAME (core/dnk_limits.h).
// Map requests of one instance still waiting for their answer; one more
// raises an error.
constexpr u32 DNKSC_MAX_REQUESTS = 256;
// Distinct map names of one instance whose load failed: the scene manager
// keeps each failed map for good, so past this many a request for a map not
// among them raises an error (asking again for one of them is answered from
// what is kept).
constexpr u32 DNKSC_MAX_FAILED_MAPS = 1024;
// The log lines written while an instance's script runs (its own and the
// host's on its behalf, ready callbacks included): a burst of
// DNKSC_LOG_BURST bytes, refilled at DNKSC_LOG_RATE bytes a second, which
// any ordinary output fits (a debug dump at start-up, a line per frame) and
// which still bounds a script that logs without end. Lines beyond it are
// dropped; a line counts them at the first drop and then at most every
// DNKSC_LOG_REPORT_INTERVAL seconds while lines are dropped (checked at each
// line, in the count hook and by the frame loop), so every dropped line is
// counted within that time; a line that passes after dropped ones is
// preceded by the count too, and so is the instance's end. A line costs its
// length, at least DNKSC_LOG_LINE_COST bytes (the time stamp and the
// datagram).
constexpr u32 DNKSC_LOG_BURST = 8u << 20;
constexpr u32 DNKSC_LOG_RATE = 64u << 10;
constexpr u32 DNKSC_LOG_LINE_COST = 32;
constexpr double DNKSC_LOG_REPORT_INTERVAL = 1.0;

struct ScriptLogLimit {
    double bytes = DNKSC_LOG_BURST;  // what may still be written now
    double refilled = 0;             // osal time of the last refill
    u32 dropped = 0;                 // lines dropped since the last report
    double reported = -1.0e9;        // osal time of the last report
    ScriptInstance* nextDropping = nullptr;  // the host's list of instances with dropped lines
};

enum class dnksc_entryKind : u8 {
    run,    // any close request interrupts it (after DNKSC_CLOSE_GRACE)
    final,  // only a close request that came after it began interrupts it
    close,  // the instance's close: a final in which only finalizers run script code
};

// What the count hook needs to know about the entry in progress.
struct ScriptEntryState {
    double deadline = 0;  // osal time; 0 while no entry is in progress
    double nextPoll = 0;
    double budget = 0;
    double finalDeadline = 0;   // set by the instance's first final; its later finals end by it too
    unsigned closesBefore = 0;  // close requests that do not interrupt this entry
    double closeSeen = 0;       // when the hook first saw a close request that counts; 0 before
    u32 depth = 0;
    bool interrupted = false;
    u32 finalizerFailures = 0;  // script finalizers that failed in this entry
    u32 finalizersSkipped = 0;  // finalizers not run because the entry was over
    u32 refusals = 0;           // allocations refused in this entry
    bool collectorStopped = false;  // the collector is off until the entry ends
    char reason[48] = {};  // why it was interrupted
    lua_State* watched = nullptr;  // the thread the watch arms for this entry
};

// State a plug-in keeps for each instance (the scene plug-in's requests in
// flight and failed maps). It lives as long as the instance, past its Lua
// state, so a finalizer that runs at the close may still use it.
struct dnksc_pluginState {
    virtual ~dnksc_pluginState() = default;
};

struct ScriptInstance {
    lua_State* state;
    char* name;
    osal_mutex* allocMutex;
    ScriptBlock* blocks;
    std::atomic<u32> bytesInUse;  // usable bytes of the blocks the state holds
    std::atomic<u64> bytesHeld;   // what the process holds for them; the budget counts this
    u32 memoryBudget;             // DNKSC_MEMORY_BUDGET
    u32 reserveUsers;             // finalizers running or a close in progress: the reserve is open
    // Handles.
    ScriptHandle* freeHandles;
    ScriptHandle* handles;         // DNKSC_MAX_HANDLES slots
    ScriptHandle** handleByIndex;  // the slot while in use, else null
    dnk::rbdb* handlePtrTable;     // object -> chain of slots
    osal_mutex* handleMutex;
    ScriptInstanceLink* link;
    ScriptEntryState entry;
    u32 finalizerDepth;  // script finalizers running now, one inside another
    ScriptLogLimit logLimit;  // main thread
    // What plug-ins keep per instance (dnksc_stateOf); main thread.
    std::vector<std::pair<const void*, std::unique_ptr<dnksc_pluginState>>> pluginStates;
    // The plug-ins whose onNewInstance ran: exactly these get onDestroyInstance.
    std::vector<dnksc_plugin*> startedPlugins;
};

// One entry of the host into an instance's script (main thread). Nested
// entries keep the outer one's budget.
class dnksc_entry {
public:
    dnksc_entry(ScriptInstance* instance, dnksc_entryKind kind);
    ~dnksc_entry();
    dnksc_entry(const dnksc_entry&) = delete;
    dnksc_entry& operator=(const dnksc_entry&) = delete;

private:
    ScriptInstance* instance_;
    ScriptInstance* outer_;  // the instance whose entry this one is nested in, if any
};

// The interrupt meter of native code that works over script data in a loop
// (a plug-in walking a table, moving elements, a pattern matcher, a
// comparison the library's sort calls). script_meter costs one relaxed load
// while no look is due; once the watch thread marks one due (every
// DNKSC_WATCH_TICK while an entry runs, and from the moment an entry is
// interrupted) it calls script_checkInterrupt. Call it at every step; a
// caller must hold nothing that needs releasing when it raises.
extern std::atomic<bool> g_scriptLookDue;
void script_checkInterrupt(lua_State* L);
inline void script_meter(lua_State* L) {
    if (g_scriptLookDue.load(std::memory_order_relaxed)) script_checkInterrupt(L);
}
// Raises the same Lua error as the count hook when the entry in progress is
// over its budget or a close request is pending, and does nothing otherwise
// (also outside an entry and in states that are not script instances).
void script_checkInterrupt(lua_State* L);

// Raises an argument error when argument arg is a string with a NUL byte,
// which a name handed to the host must not have; call it before anything
// that needs releasing.
void dnksc_checkNameBytes(lua_State* L, int arg);
// The same, and also for a string longer than DNKSC_MAX_NAME bytes.
void dnksc_checkName(lua_State* L, int arg);

// The log's line filter (dnksc_init installs it): charges a line logged on
// the thread of a running entry to its instance's log rate.
bool dnksc_logFilter(u8 level, const char* text);
// Logs the count of dropped lines of every instance whose last count is
// DNKSC_LOG_REPORT_INTERVAL old; the frame loop calls it (main thread).
void dnksc_reportDroppedLines();

// The state of type T that the plug-in known by key (the address of
// something of its own) keeps for the instance, made on first use.
template <class T>
T& dnksc_stateOf(ScriptInstance* instance, const void* key) {
    for (auto& [owner, state] : instance->pluginStates)
        if (owner == key) return static_cast<T&>(*state);
    instance->pluginStates.emplace_back(key, std::make_unique<T>());
    return static_cast<T&>(*instance->pluginStates.back().second);
}

// Registration: each plug-in file defines one registrar with a function that
// calls dnksc_pluginRegister for its descriptor.
struct dnksc_registrar {
    explicit dnksc_registrar(bool (*registration)()) { registration(); }
};
bool dnksc_pluginRegister(dnksc_plugin* plugin);
template <dnksc_plugin* Plugin>
bool dnksc_registerPlugin() {
    return dnksc_pluginRegister(Plugin);
}
// Callbacks for plug-ins with nothing to do at that point.
inline bool dnksc_pluginInitNothing() { return true; }
inline void dnksc_pluginFinalNothing() {}
inline bool dnksc_pluginNewInstanceNothing(ScriptInstance*) { return true; }
inline void dnksc_pluginDestroyInstanceNothing(ScriptInstance*) {}
// A version-1 plug-in whose callbacks do nothing, but for an optional onInit
// and onNewInstance.
constexpr dnksc_plugin dnksc_plainPlugin(const char* name, const char* description, dnksc_function* functions,
                                         bool (*onInit)() = dnksc_pluginInitNothing,
                                         bool (*onNewInstance)(ScriptInstance*) = dnksc_pluginNewInstanceNothing) {
    return {name,
            description,
            1,
            functions,
            onInit,
            dnksc_pluginFinalNothing,
            onNewInstance,
            dnksc_pluginDestroyInstanceNothing};
}

void dnksc_init();
void dnksc_final();
ScriptInstance* dnksc_newInstance(u32 maxGroup, const char* name);
void dnksc_destroyInstance(ScriptInstance* instance);
u8 dnksc_loadScript(ScriptInstance* instance, const char* file);
u8 dnksc_callfunc(ScriptInstance* instance, const char* name, dnksc_entryKind kind = dnksc_entryKind::run);

// The host's one way into a state: runs fn with data as its argument 1 (a
// light userdata) in protected mode. Whatever the host pushes there, the
// collector steps that this runs (a script's finalizer that raises) and
// memory errors fail this call instead of reaching the panic function.
// Returns the status; on failure the error value is on top of the stack.
int dnksc_protectedCall(lua_State* L, lua_CFunction fn, void* data);
// luaL_unref on the registry, protected (for use outside a script call).
void dnksc_releaseRef(lua_State* L, i32 ref);

// A reference to the instance's link for a callback that arrives later
// (any thread); dropped with dnksc_releaseLink (any thread), the last
// reference frees the link. dnksc_linkedInstance (main thread) gives the
// instance, or null once it is destroyed.
ScriptInstanceLink* dnksc_retainLink(ScriptInstance* instance);
void dnksc_releaseLink(ScriptInstanceLink* link);
ScriptInstance* dnksc_linkedInstance(const ScriptInstanceLink* link);

void* dnksc_alloc(void* ud, void* ptr, size_t osize, size_t nsize);
inline void* dnksc_malloc(ScriptInstance* instance, size_t size) { return dnksc_alloc(instance, nullptr, 0, size); }
inline void* dnksc_realloc(ScriptInstance* instance, void* ptr, size_t size) {
    return dnksc_alloc(instance, ptr, 0, size);
}
inline void dnksc_free(ScriptInstance* instance, void* ptr) { dnksc_alloc(instance, ptr, 0, 0); }

int dnkscLuaAtPanic(lua_State* L);
int dnksc_protectBuiltin(lua_State* L);

// Pushes the registry table of that name, with weak keys, made on first use.
void dnksc_pushWeakKeyed(lua_State* L, const char* name);

// Read-only tables. Pushes the read-only proxy of the table at index (one per
// table, made on first use): an empty table whose reads go through to it and
// whose writes call refuse, which raises. Its metatable is hidden
// (getmetatable gives false) and cannot be replaced, and the raw writes that
// scripts have (rawset, table.insert) are refused as well, through
// dnksc_checkWritable.
void dnksc_pushReadOnly(lua_State* L, int index, lua_CFunction refuse);
// The proxy that stands for a plug-in's table (the same one for the same
// table): writes and raw writes raise dnksc_protectBuiltin's error; its
// metatable is {__index = the table, __newindex = dnksc_protectBuiltin},
// with no other field, so getmetatable shows it.
void dnksc_pushPluginProxy(lua_State* L, int index);
// Raises the refusal of the table at index when it is a read-only proxy, for
// a write of the key at keyIndex (0: the next array index). Does nothing otherwise.
void dnksc_checkWritable(lua_State* L, int index, int keyIndex);
// Locks the metatable at index (of a native object type): getmetatable shows
// scripts its read-only proxy, so no field, __gc and __metatable included,
// can be changed or removed.
void dnksc_protectMetatable(lua_State* L, int index);

// Script finalizers. The engine runs a __gc with the hooks of the collecting
// thread switched off, so a script function must never be one itself: a
// table given a metatable with __gc is watched by a native sentinel instead,
// whose own finalizer calls the table's current __gc function on a fresh
// thread that carries the count hook, inside an entry (so under the budget
// and the close interrupt). An error there is logged
// ("Script (<instance>) - finalizer failed: <message>") and goes no further.
void dnksc_setupFinalizers(lua_State* L);
// Sets the metatable at index mt on the table at index t, which the caller
// has checked (base.setmetatable's checks passed); mt has a __gc field, so t
// is watched from now on.
void dnksc_setFinalizedMetatable(lua_State* L, int t, int mt);
// Gives a thread of the instance the hook of its entries and lets the watch
// thread arm it while it runs; dnksc_unwatchThread before it stops running.
void dnksc_watchThread(lua_State* thread);
void dnksc_unwatchThread(lua_State* thread);
// Sets the hook of a thread as its entry needs it now: at its next
// instruction once the entry is interrupted, quiet otherwise.
void dnksc_armHook(lua_State* thread);
// Whether the entry in progress is over (its budget spent, or a close that
// counts): marks it interrupted, with its line, without raising. For native
// steps between script calls, such as running the next finalizer.
bool dnksc_entryOver(lua_State* L);
// Replaces the error value on top of the stack by its __tostring text when
// it has one (run protected, under the entry's budget); other values stay.
void dnksc_describeError(lua_State* L);

// The user pointer given to lua_newstate: the instance that owns L.
inline void* lua_getallocud(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return ud;
}
inline ScriptInstance* dnksc_instanceOf(lua_State* L) { return static_cast<ScriptInstance*>(lua_getallocud(L)); }

// Text for the error value at idx: the string itself, a number as the engine
// writes it, or a description of any other value (error({}) gives a table).
// Allocates nothing in the state, so it is safe outside a protected call; a
// text made here stays valid until the next call on this thread.
const char* dnksc_errorText(lua_State* L, int idx);

// Where the calling script function stands: short source and current line,
// "?" and 0 when there is no function at that level; a native function
// there has the source "[C]" and line 4294967295 (the engine's -1).
struct dnksc_where {
    char source[LUA_IDSIZE];
    u32 line;
};
dnksc_where dnksc_callerPosition(lua_State* L, int level);

// Reads the functions of one standard library from a scratch state opened
// with its own loader ("_G" for the base library). False when one is missing.
bool dnksc_stockFunctions(const char* library, const char* const* names, lua_CFunction* out, u32 count);

// Reads a script file; the default reads through the virtual file system.
// Tests may install their own reader. Returns a tracked buffer or null.
using dnksc_fileReader = u8* (*)(const char* name, u32* size);
void dnksc_setFileReader(dnksc_fileReader reader);

// Handles. When no slot is free, handle creation collects the instance once
// (handles the script dropped give theirs back) before it raises "handle
// Creation failed, out of free Handles!"; that collection runs finalizers,
// so it may raise their errors too.
u32 dnksc_newHandleType(const char* name, void (*destructor)(void*));
// A registry reference to a new handle of object. Once the handle owns the
// object nothing raises any more: a raise leaves no handle of the object.
i32 dnksc_newHandle(ScriptInstance* instance, u32 type, void* object);
// Pushes a new handle that owns no object yet and returns its slot; whatever
// can raise is over when it returns. dnksc_bindHandle then gives it its
// object, so a caller can make the object only once the handle exists.
ScriptHandle* dnksc_pushHandle(ScriptInstance* instance, u32 type);
void dnksc_bindHandle(ScriptInstance* instance, ScriptHandle* slot, void* object);
// Runs the destructor when the handle is valid and owns an object.
void dnksc_releaseHandle(ScriptInstance* instance, ScriptHandle* slot);
void dnksc_destroyHandle(ScriptInstance* instance, void* object);
int dnksc_handleGc(lua_State* L);
int dnksc_handleToString(lua_State* L);
void dnksc_setupHandles(ScriptInstance* instance);
void dnksc_finalHandles(ScriptInstance* instance);  // cleanup of what is left, then release
void dnksc_resetHandleTypes();
void dnksc_freeHandleTypes();
const ScriptHandleType* dnksc_handleType(u32 type);
// The slot behind the handle userdata held by registry reference ref, or null
// when ref is no handle or its slot was already released. Leaves the stack as it was.
ScriptHandle* dnksc_handleSlot(lua_State* L, i32 ref);

// Argument checking. The format letters take, in order: i -> i32*, b -> u8*,
// f -> float*, s -> const char** and size_t* (may be null), c and h -> i32*
// (a new registry reference owned by the caller); '|' makes the rest optional.
// Every failure raises a Lua error; no reference is made unless all arguments pass.
u32 dnksc_getArgsArray(lua_State* L, const char* format, void* const* outputs, u32 outputCount);

namespace dnk::detail {
template <class T>
constexpr bool argMatches(char letter) {
    switch (letter) {
        case 'i':
        case 'c':
        case 'h':
            return std::is_same_v<T, i32>;
        case 'b':
            return std::is_same_v<T, u8>;
        case 'f':
            return std::is_same_v<T, float>;
        case 's':
            return std::is_same_v<T, const char*>;
        default:
            return false;
    }
}

// Walks the format and the output types together; false on any mismatch.
template <class... T>
constexpr bool formatMatches(const char* format) {
    constexpr bool (*checks[])(char) = {argMatches<T>..., nullptr};
    constexpr bool isLength[] = {std::is_same_v<T, size_t>..., false};
    std::size_t out = 0;
    for (const char* p = format; *p; ++p) {
        char c = *p;
        if (c != 'i' && c != 'b' && c != 'f' && c != 's' && c != 'c' && c != 'h') continue;
        if (out >= sizeof...(T) || !checks[out](c)) return false;
        ++out;
        if (c == 's') {
            if (out >= sizeof...(T) || !isLength[out]) return false;
            ++out;
        }
    }
    return out == sizeof...(T);
}
}  // namespace dnk::detail

// A format checked at compile time against the output pointers.
template <class... T>
struct dnksc_argFormat {
    const char* text;
    consteval dnksc_argFormat(const char* format) : text(format) {
        if (!dnk::detail::formatMatches<T...>(format)) throw "format letters do not match the output pointers";
    }
};

// For an 's' whose length is not wanted.
inline constexpr size_t* DNKSC_NO_LENGTH = nullptr;

template <class... T>
u32 dnksc_getArgs(lua_State* L, std::type_identity_t<dnksc_argFormat<T...>> format, T*... outputs) {
    void* const list[] = {static_cast<void*>(outputs)..., nullptr};
    return dnksc_getArgsArray(L, format.text, list, sizeof...(T));
}
