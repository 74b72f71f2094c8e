#pragma once
// What the parts of the script host share and nobody else sees: the budgeted
// allocator (script_alloc.cpp), the entries with their hook and interrupt
// (script_entry.cpp), the log rate (script_lograte.cpp) and the registration
// and instances (script.cpp). Only script/*.cpp of the host include it.
//
// Invariants: everything here runs on the main thread but for the thread-local
// marks, which belong to the thread of the running entry; none of it allocates
// in a Lua state.
#include "script/script.h"

namespace dnk::script_internal {

// The instance whose entry runs on this thread (script_entry.cpp).
extern thread_local ScriptInstance* t_running;
// Whether the line being logged is exempt from its instance's rate: the
// host's own report lines (script_lograte.cpp).
extern thread_local bool t_logUnlimited;

// Lines logged while it lives pass the log rate: the host's own reports.
struct UnlimitedLines {
    bool was = t_logUnlimited;
    UnlimitedLines() { t_logUnlimited = true; }
    ~UnlimitedLines() { t_logUnlimited = was; }
};

// The allocator: logs the count of the entry's refusals past its first and
// resets it (at the entry's end); frees one block of the instance.
void reportRefusals(ScriptInstance* instance);
void freeBlock(ScriptInstance* instance, ScriptBlock* block);

// The hook the watch thread arms on a running thread.
void entryHook(lua_State* L, lua_Debug*);

// The log rate: writes the count of the instance's dropped lines now (when
// there are any), or only once the last count is old enough.
void reportDroppedLines(ScriptInstance* instance);
void reportDroppedLinesWhenDue(ScriptInstance* instance);

}  // namespace dnk::script_internal
