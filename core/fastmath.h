#pragma once
// Table-driven sine, cosine and tangent and the square roots picked by the
// processor's SSE support.
#include <bit>
#include <cmath>
#include <limits>

#include "core/cpuinfo.h"
#include "core/types.h"

namespace dnk {

// Sine and tangent over one full turn in 16384 steps, and the square roots
// chosen by the processor's SSE support. Written once by fastmath_init at
// start-up, read-only afterwards.
constexpr u32 kFastTableSize = 16384;
constexpr u32 kFastTableMask = kFastTableSize - 1;

extern f32 g_sinTable[kFastTableSize];
extern f32 g_tanTable[kFastTableSize];
extern f32 g_tanScale;
extern u8 g_useSSE;

typedef f32 (*fastmath_fn)(f32);
// Plain versions until fastmath_init picks.
extern fastmath_fn g_sqrt;
extern fastmath_fn g_invSqrt;
extern fastmath_fn g_invSqrtFast;

// Always true.
bool fastmath_init(const cpuFeatures* features);

namespace detail {
// Adding 1.5 * 2^23 leaves the rounded step count in the low mantissa bits,
// modulo 16384, for negative angles too (|x| below about 1608 radians).
inline u32 fastTableIndex(f32 radians, double offset) {
    f32 biased = static_cast<f32>(static_cast<double>(radians) * 2607.594482421875 + offset);
    return std::bit_cast<u32>(biased) & kFastTableMask;
}
}  // namespace detail

inline f32 fastSin(f32 radians) { return g_sinTable[detail::fastTableIndex(radians, 12582912.0)]; }
// A quarter turn (4096 steps) further on.
inline f32 fastCos(f32 radians) { return g_sinTable[detail::fastTableIndex(radians, 12587008.0)]; }

// Tangent of the table step below the angle. The step count is reduced with a
// mask, so negative angles wrap like positive ones; NaN for a non-finite angle.
inline f32 fastTan(f32 radians) {
    f32 steps = radians * g_tanScale;
    if (!(std::fabs(steps) < 2147483648.0f)) {
        if (!std::isfinite(steps)) return std::numeric_limits<f32>::quiet_NaN();
        steps = std::fmod(steps, static_cast<f32>(kFastTableSize));
    }
    return g_tanTable[static_cast<u32>(static_cast<i32>(steps)) & kFastTableMask];
}

}  // namespace dnk
