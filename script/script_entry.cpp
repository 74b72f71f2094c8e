// The entries into a script (dnksc_entry) and what stops them: the count
// hook that the watch thread arms, the interrupt meter of native code
// (script_checkInterrupt), the threads watched while they run, and the full
// collection after an entry's refusals.
//
// Invariants: an entry that overruns its budget, or sees a close pending past
// its grace (a final only a close newer than itself), stops with an error at
// its running line and can run no further instruction; nested entries keep
// the outer one's budget; the hook is quiet between the watch thread's ticks,
// and an entry's end leaves its thread unwatched with the hook quiet.
#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "platform/osal.h"
#include "script/script.h"
#include "script/script_internal.h"
#include "script/script_watch.h"

using namespace dnk::script_internal;

namespace dnk::script_internal {
thread_local ScriptInstance* t_running = nullptr;
}  // namespace dnk::script_internal

namespace {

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

}  // namespace

namespace dnk::script_internal {

// The hook the watch thread arms: looks at the budget and the close, and
// goes quiet again until the next tick when the script may run on.
void entryHook(lua_State* L, lua_Debug*) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    if (instance->logLimit.dropped) reportDroppedLinesWhenDue(instance);
    if (mustInterrupt(instance->entry)) raiseInterrupt(L, instance);
    quietHook(L);
}

}  // namespace dnk::script_internal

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
    if (osal_closeRequests() > entry.closesBefore) return;  // the instance is about to go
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
