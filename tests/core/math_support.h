#pragma once
// Shared pieces of the math tests: reference products in double precision
// and a fixture that sets the fast-math module up for a chosen processor.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/vdmath.h"

namespace math_test {

// Double-precision column-major product, the reference for every mat4 path.
inline void naiveProduct(const f32* a, const f32* b, double* out) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += double(a[4 * k + r]) * double(b[4 * c + k]);
            out[4 * c + r] = s;
        }
}

inline dnk::mat4 randomMatrix(std::mt19937& rng, float range = 4.0f) {
    std::uniform_real_distribution<float> d(-range, range);
    dnk::mat4 m(u8(0));
    for (f32& e : m.m) e = d(rng);
    return m;
}

inline void expectNear(const dnk::mat4& got, const double* want, double tolerance, const char* what) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(got.m[i], want[i], tolerance) << what << " element " << i;
}

// Sets the module up as on a processor with or without SSE, and back to SSE
// at the end.
class FastMath : public testing::Test {
protected:
    static void useSSE(bool sse) {
        dnk::cpuFeatures f{1, 0, u8(sse ? 1 : 0), u8(sse ? 1 : 0)};
        dnk::fastmath_init(&f);
    }
    void SetUp() override { useSSE(true); }
    void TearDown() override { useSSE(true); }
};

}  // namespace math_test
