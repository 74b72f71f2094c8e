// The sine and tangent tables and the choice between the SSE and plain square
// roots. All of it is written once by fastmath_init at start-up and only read
// afterwards.
#include "core/fastmath.h"

#include <xmmintrin.h>

namespace dnk {

f32 g_sinTable[kFastTableSize];
f32 g_tanTable[kFastTableSize];
f32 g_tanScale = 2607.5945f;
u8 g_useSSE = 0;

namespace {

cpuFeatures g_features{};

f32 sqrtPlain(f32 x) { return static_cast<f32>(std::sqrt(static_cast<double>(x))); }
f32 invSqrtPlain(f32 x) { return static_cast<f32>(1.0 / std::sqrt(static_cast<double>(x))); }

f32 sqrtSSE(f32 x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
f32 invSqrtFastSSE(f32 x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }
// The 12-bit estimate refined by one Newton-Raphson step.
f32 invSqrtSSE(f32 x) {
    f32 r = invSqrtFastSSE(x);
    return 0.5f * r * (3.0f - x * r * r);
}

void fillTables() {
    const double pi = static_cast<double>(static_cast<f32>(3.14159265358979323846));
    for (u32 i = 0; i < kFastTableSize; ++i) {
        f32 angle = static_cast<f32>(2.0 * i * pi / kFastTableSize);
        g_sinTable[i] = static_cast<f32>(std::sin(static_cast<double>(angle)));
        g_tanTable[i] = static_cast<f32>(std::tan(static_cast<double>(angle)));
    }
    g_tanScale = 2607.5945f;
}

}  // namespace

fastmath_fn g_sqrt = sqrtPlain;
fastmath_fn g_invSqrt = invSqrtPlain;
fastmath_fn g_invSqrtFast = invSqrtPlain;

bool fastmath_init(const cpuFeatures* features) {
    g_features = *features;
    bool sse = g_features.sse != 0;
    g_sqrt = sse ? sqrtSSE : sqrtPlain;
    g_invSqrt = sse ? invSqrtSSE : invSqrtPlain;
    g_invSqrtFast = sse ? invSqrtFastSSE : invSqrtPlain;
    fillTables();
    g_useSSE = sse ? 1 : 0;
    return true;
}

}  // namespace dnk
