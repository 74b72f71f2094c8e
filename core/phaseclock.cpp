#include "core/phaseclock.h"

#include <atomic>
#include <chrono>

namespace dnk {

namespace {

std::atomic<u64> g_phaseNanos[static_cast<u32>(LoadPhase::count)];
thread_local PhaseClock* t_current = nullptr;

u64 nowNanos() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

PhaseClock::PhaseClock(LoadPhase phase_) : phase(phase_), start(nowNanos()), outer(t_current) { t_current = this; }

PhaseClock::~PhaseClock() {
    const u64 elapsed = nowNanos() - start;
    g_phaseNanos[static_cast<u32>(phase)].fetch_add(elapsed - inner, std::memory_order_relaxed);
    if (outer) outer->inner += elapsed;
    t_current = outer;
}

f64 phaseclock_seconds(LoadPhase phase) {
    return static_cast<f64>(g_phaseNanos[static_cast<u32>(phase)].load()) * 1e-9;
}

void phaseclock_reset() {
    for (auto& n : g_phaseNanos) n.store(0);
}

}  // namespace dnk
