#pragma once
// The watch thread of the script host: preemption by time. While a script
// thread is registered (an entry or a finalizer runs on it), the watch thread
// ticks every DNKSC_WATCH_TICK seconds; each tick arms the hook of every
// registered thread to fire at its next instruction and marks the native
// interrupt meter due (g_scriptLookDue). The hook and the meter then look at
// the budget and the close on the main thread, so a script is looked at
// within a tick of wall time whatever it runs, and nothing here touches a
// state but lua_sethook, which the engine allows from another thread.
//
// A thread is registered only while it is alive and running script code:
// the main thread registers and removes it, under the watch's lock, which the
// watch thread holds while it arms the hooks, so it never arms a freed state.
#include <lua.hpp>

namespace dnk {

// Starts the thread with the hook that every tick arms; stopped by
// scriptWatch_stop (main thread, start-up and shutdown).
void scriptWatch_start(lua_Hook hook);
void scriptWatch_stop();
// Registers a running thread, and removes it before it stops running or is
// freed. Registrations nest: a thread added twice needs two removals.
void scriptWatch_add(lua_State* thread);
void scriptWatch_remove(lua_State* thread);

}  // namespace dnk
