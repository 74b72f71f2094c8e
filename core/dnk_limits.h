#pragma once
// The client's limits in one place, each with its reason: the length of a
// name a script hands to the host, the memory a script or the configuration's
// chunk may hold, the size of the log and of the configuration file, and the
// times that together bound a close. A limit lives here when it is a number
// another part of the client relies on; a module's own tuning stays with its
// code. The names are those of the modules that use them.
//
// What it keeps true (checked when it compiles): once a close is requested,
// the frame's slice of main-queue work, the grace a running script gets, the
// shared budget of the finals and a watch tick for each look add up to less
// than the 2 seconds in which a close ends the client, and those 2 seconds
// stay well below the close watchdog (platform/osal.h), which ends a process
// whose orderly shutdown is stuck.
#include <cstddef>

#include "core/types.h"
#include "platform/osal.h"

// ---------------------------------------------------------------------------
// Names

// A name handed to the host by a script: a longer file of include is refused
// with an argument error; a longer map of scene.request is answered as a
// failed load.
constexpr u32 DNKSC_MAX_NAME = 255;

namespace dnk {
// The longest name a read of the virtual file system can ask for: game
// paths are far shorter, and a name past it is no file (the archive writer
// refuses to store one, as no read could find it).
constexpr u32 VFS_MAX_NAME = 511;
}  // namespace dnk

// ---------------------------------------------------------------------------
// Memory and sizes

// What one instance's Lua state may hold at once, counted as the process
// holds it: each block as the runtime heap takes it, the host's and the
// tracked allocator's headers included. Beyond it an allocation fails as the
// engine's memory error ("not enough memory"), which the script can catch;
// the client itself never ends because a script asked for memory.
constexpr u32 DNKSC_MEMORY_BUDGET = 256u << 20;

namespace dnk::qvf_limits {
// An archive's file table (its record area) larger than this is not a table:
// 100,000 names take about 6 MB, so this leaves room for millions while a
// broken or hostile header cannot make a mount inflate gigabytes.
// tools/checkarchive.py holds the same limit, so scripts/run and the client
// agree on what mounts.
constexpr unsigned long long kMaxTableSize = 256ull << 20;
}  // namespace dnk::qvf_limits

namespace dnk::log_limits {
// A session logs a few hundred kilobytes; whatever floods the log (a script's
// chain of failing requests, a broken file asked for in every frame) stops
// here instead of filling the disk. The closing lines are always written.
constexpr unsigned long long kFileLimit = 64ull << 20;
}  // namespace dnk::log_limits

namespace dnk::rconf_limits {
// A configuration file is a few hundred bytes; anything beyond this is not one.
constexpr long kMaxConfigSize = 16L * 1024 * 1024;
// The memory the configuration's chunk may hold while it is parsed and run:
// a few assignments need kilobytes; a string doubled without end stops here
// and the defaults stay.
constexpr std::size_t kChunkMemory = 64u << 20;
}  // namespace dnk::rconf_limits

// ---------------------------------------------------------------------------
// Time: script entries and the close

// Time budgets of one entry into a script, in seconds. A script still
// running at the end of its budget gets a Lua error (and the client goes on),
// so a script that loops cannot freeze the client. The budget guards against
// hangs, it is no speed limit: a correct entry three times slower than on a
// fast machine (a sanitizer build, a loaded machine) still ends in it.
// Entries are a loaded chunk (main.lua, skin.lua), a called function such as
// dnkInit, and a ready callback. A final (dnkFinal, and the finalizers that run when an instance
// is destroyed) runs while the client shuts down, usually because it was
// asked to close: the finals of an instance share one short budget, so the
// close ends the client within 2 seconds.
constexpr double DNKSC_ENTRY_BUDGET = 10.0;
constexpr double DNKSC_FINAL_BUDGET = 0.5;
// Preemption by time. While an entry runs, the host's watch thread ticks
// every DNKSC_WATCH_TICK seconds: it arms the count hook of the running
// thread to fire at its very next instruction (lua_sethook may be called from
// another thread, as the standalone interpreter does on CTRL-C) and marks the
// interrupt meter of native code due. Whatever the script is doing, the
// budget and the close requests are looked at within a tick of wall time
// after the instruction or native step in progress; no count of instructions
// stands between two looks. The window is asked for a close request at most
// every DNKSC_CLOSE_POLL seconds of script time.
constexpr double DNKSC_WATCH_TICK = 0.05;
constexpr double DNKSC_CLOSE_POLL = 0.1;
// A close request interrupts a script that is still running this long after
// the hook first saw the request: a script that was about to end anyway
// ends normally, one that loops is stopped well within the 2 seconds.
constexpr double DNKSC_CLOSE_GRACE = 0.25;

namespace dnk::frame_limits {
// The most main-queue work one frame does (after its first task): answers
// beyond it, and those queued while it runs, wait for the next frame.
constexpr double kMainQueueSlice = 0.03;
}  // namespace dnk::frame_limits

// The time in which a close request ends the client through its orderly
// shutdown (the window's close button, SIGTERM, SIGINT, SIGHUP).
constexpr double DNK_CLOSE_SECONDS = 2.0;

// The script time a close can meet: the frame's slice in progress, then a
// running entry stopped after its grace (seen within a tick), then the
// instance's finals under their shared budget (an overrun seen within a
// tick). The rest of the 2 seconds is the shutdown's own work.
static_assert(dnk::frame_limits::kMainQueueSlice + DNKSC_CLOSE_GRACE + DNKSC_WATCH_TICK + DNKSC_FINAL_BUDGET +
                      DNKSC_WATCH_TICK <
                  DNK_CLOSE_SECONDS / 2,
              "the close's script time must leave the shutdown most of its 2 seconds");
static_assert(DNKSC_CLOSE_GRACE + DNKSC_FINAL_BUDGET + DNKSC_WATCH_TICK < DNK_CLOSE_SECONDS,
              "a close must end the client within 2 seconds");
static_assert(DNKSC_CLOSE_POLL < DNKSC_CLOSE_GRACE,
              "the window is asked for a close at least once within the grace");
// The watchdog ends a process whose shutdown is stuck; an orderly close on a
// loaded machine must never meet it.
static_assert(2 * DNK_CLOSE_SECONDS < OSAL_CLOSE_WATCHDOG_SECONDS,
              "the close watchdog must stay far beyond the orderly close");
