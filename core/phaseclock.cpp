// The per-phase and per-mark clocks of the load benchmarks: atomics summed over
// every thread, so any thread may stamp without a lock; a phase inside another
// counts only in the inner one.
#include "core/phaseclock.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace dnk {

namespace {

constexpr u32 kPhases = static_cast<u32>(LoadPhase::count);
constexpr u32 kMarks = static_cast<u32>(LoadMark::count);

std::atomic<u64> g_phaseNanos[kPhases];
std::atomic<u64> g_phaseCpuNanos[kPhases];
std::atomic<u64> g_markNanos[kMarks];
std::atomic<u64> g_markCpuNanos[kMarks];
std::atomic<u64> g_resetNanos{0};
// Innermost open clock on this thread: the constructor pushes itself here and the destructor pops
// back to `outer`, so clocks on one thread must end in reverse order of starting.
thread_local PhaseClock* t_current = nullptr;

u64 nowNanos() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

u64 threadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // CPU time of the calling thread only, so each thread's clocks and marks measure that thread's
    // own work.
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

}  // namespace

PhaseClock::PhaseClock(LoadPhase phase_)
    : phase(phase_), start(nowNanos()), startCpu(threadCpuNanos()), outer(t_current) {
    t_current = this;
}

PhaseClock::~PhaseClock() {
    const u64 elapsed = nowNanos() - start, elapsedCpu = threadCpuNanos() - startCpu;
    const u32 p = static_cast<u32>(phase);
    // Inner phases' time is taken out so it counts once: an outer phase of 10 ms holding a 4 ms
    // inner one adds 6 ms here, after the inner destructor already added its 4 ms.
    g_phaseNanos[p].fetch_add(elapsed - inner, std::memory_order_relaxed);
    // CPU time is clamped at zero when the inner phases' CPU time exceeds this phase's own.
    g_phaseCpuNanos[p].fetch_add(elapsedCpu > innerCpu ? elapsedCpu - innerCpu : 0, std::memory_order_relaxed);
    if (outer) {
        // Hands this phase's whole time to the enclosing clock, which subtracts it when it ends.
        outer->inner += elapsed;
        outer->innerCpu += elapsedCpu;
    }
    t_current = outer;
}

f64 phaseclock_seconds(LoadPhase phase) {
    return static_cast<f64>(g_phaseNanos[static_cast<u32>(phase)].load()) * 1e-9;
}

f64 phaseclock_cpuSeconds(LoadPhase phase) {
    return static_cast<f64>(g_phaseCpuNanos[static_cast<u32>(phase)].load()) * 1e-9;
}

void phaseclock_mark(LoadMark mark) {
    g_markNanos[static_cast<u32>(mark)].store(nowNanos(), std::memory_order_relaxed);
    g_markCpuNanos[static_cast<u32>(mark)].store(threadCpuNanos(), std::memory_order_relaxed);
}

f64 phaseclock_markSeconds(LoadMark mark) {
    const u64 at = g_markNanos[static_cast<u32>(mark)].load();
    // Zero means not stamped since the last reset.
    if (at == 0) return -1.0;
    return (static_cast<f64>(at) - static_cast<f64>(g_resetNanos.load())) * 1e-9;
}

f64 phaseclock_markCpuSeconds(LoadMark mark) {
    // The thread's raw CPU clock at the stamp, not measured from the reset.
    return static_cast<f64>(g_markCpuNanos[static_cast<u32>(mark)].load()) * 1e-9;
}

void phaseclock_reset() {
    for (auto& n : g_phaseNanos) n.store(0);
    for (auto& n : g_phaseCpuNanos) n.store(0);
    for (auto& n : g_markNanos) n.store(0);
    for (auto& n : g_markCpuNanos) n.store(0);
    g_resetNanos.store(nowNanos());
}

}  // namespace dnk
