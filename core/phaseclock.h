#pragma once
// Time spent per phase of loading, summed over every thread, for the load
// benchmarks. A phase timed inside another counts only once, in the inner
// one: the time of an upload inside the geometry step is upload time.
#include "core/types.h"

namespace dnk {

enum class LoadPhase : u32 { readInflate, decode, glUpload, cellGeometry, count };

class PhaseClock {
public:
    explicit PhaseClock(LoadPhase phase);
    ~PhaseClock();
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;

private:
    LoadPhase phase;
    u64 start;
    u64 inner = 0;  // nanoseconds of the phases timed inside this one
    PhaseClock* outer;
};

f64 phaseclock_seconds(LoadPhase phase);
void phaseclock_reset();

}  // namespace dnk
