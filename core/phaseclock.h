#pragma once
// Time spent per phase of loading, summed over every thread, for the load
// benchmarks: wall time and the threads' CPU time. A phase timed inside
// another counts only once, in the inner one: the time of an upload inside
// the geometry step is upload time.
//
// Marks stamp the points of a map load on its critical path with the wall
// time and the CPU time of the thread that reaches them.
#include "core/types.h"

namespace dnk {

enum class LoadPhase : u32 { readInflate, decode, glUpload, mipBuild, cellGeometry, count };

enum class LoadMark : u32 {
    requestStart,     // a worker takes the map request
    groundRead,       // world and ground parsed
    dependenciesSent, // texture and model requests queued
    altitudeRead,     // altitude parsed
    groundStart,      // the atlas, beside the textures and models
    atlasDone,
    groundSizeStart,  // the ground's row counts and buffer stores, beside the atlas
    groundSized,
    groundGeometry,   // the ground and water, once the stores and ground textures are in
    groundEnd,
    lastArrival,      // the last texture, model or ground step is in
    processStart,     // grid and objects
    processEnd,
    attribsStart,     // main thread
    attribsEnd,
    count
};

class PhaseClock {
public:
    explicit PhaseClock(LoadPhase phase);
    ~PhaseClock();
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;

private:
    LoadPhase phase;
    u64 start, startCpu;
    u64 inner = 0, innerCpu = 0;  // nanoseconds of the phases timed inside this one
    PhaseClock* outer;
};

f64 phaseclock_seconds(LoadPhase phase);
f64 phaseclock_cpuSeconds(LoadPhase phase);
void phaseclock_mark(LoadMark mark);
// Seconds from the last reset to the mark's stamp (negative when not
// reached), and the reaching thread's CPU seconds at it.
f64 phaseclock_markSeconds(LoadMark mark);
f64 phaseclock_markCpuSeconds(LoadMark mark);
void phaseclock_reset();

}  // namespace dnk
