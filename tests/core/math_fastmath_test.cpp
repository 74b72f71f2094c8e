// The sine, cosine and tangent tables against the standard functions (within
// half a table step, for bad input too) and the square roots chosen by SSE.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/fastmath.h"
#include "math_support.h"

using namespace dnk;

namespace {
class MathFast : public math_test::FastMath {};
constexpr double kStep = 2 * M_PI / 16384;
}  // namespace

TEST_F(MathFast, TableEntries) {
    EXPECT_EQ(g_sinTable[0], 0.0f);
    EXPECT_EQ(g_tanTable[0], 0.0f);
    EXPECT_EQ(g_sinTable[4096], 1.0f);
    EXPECT_EQ(g_sinTable[12288], -1.0f);
    // A quarter turn rounded to single precision lies just past pi/2.
    EXPECT_LT(g_tanTable[4096], -2.2e7f);
    EXPECT_GT(g_tanTable[4096], -2.4e7f);
    EXPECT_EQ(g_tanScale, 2607.594482421875f);
}

TEST_F(MathFast, SineAndCosineAtKeyAngles) {
    const f32 pi = 3.14159265358979f;
    EXPECT_EQ(fastSin(0), 0.0f);
    EXPECT_EQ(fastCos(0), 1.0f);
    EXPECT_EQ(fastSin(pi / 2), g_sinTable[4096]);
    EXPECT_EQ(fastSin(-pi / 2), g_sinTable[12288]);
    EXPECT_EQ(fastSin(2 * pi), fastSin(0));
    EXPECT_EQ(fastCos(-pi), -1.0f);
}

TEST_F(MathFast, SweepStaysWithinHalfATableStep) {
    // Half a step in the angle, plus single-precision rounding of the angle.
    double worstSin = 0, worstCos = 0;
    for (double x = -1600; x <= 1600; x += 0.0137) {
        f32 xf = static_cast<f32>(x);
        double bound = kStep / 2 + std::fabs(xf) * 6e-8 + 1e-7;
        double es = std::fabs(fastSin(xf) - std::sin(double(xf)));
        double ec = std::fabs(fastCos(xf) - std::cos(double(xf)));
        ASSERT_LE(es, bound) << "sin " << x;
        ASSERT_LE(ec, bound) << "cos " << x;
        worstSin = std::max(worstSin, es);
        worstCos = std::max(worstCos, ec);
    }
    EXPECT_GT(worstSin, kStep / 4) << "the sweep reaches the quantisation error";
}

TEST_F(MathFast, TangentAcrossRangesAndBadInput) {
    // Truncation: up to one whole step below the angle.
    for (double x = 0; x < 1.4; x += 0.001) {
        f32 xf = static_cast<f32>(x);
        double lo = std::tan(double(xf) - kStep - 1e-6), hi = std::tan(double(xf)) + 1e-6;
        EXPECT_GE(fastTan(xf), lo - 1e-6) << x;
        EXPECT_LE(fastTan(xf), hi) << x;
    }
    // Negative angles wrap through the mask like positive ones.
    EXPECT_NEAR(fastTan(-0.5f), std::tan(-0.5), 2e-3);
    EXPECT_NEAR(fastTan(-3.0f), std::tan(-3.0), 2e-3);
    EXPECT_NEAR(fastTan(0.5f + 100 * f32(M_PI)), std::tan(0.5), 3e-3);
    // Out-of-range and non-finite angles read inside the table or give NaN.
    for (f32 x : {1e12f, -1e12f, 3e38f, -3e38f}) EXPECT_TRUE(std::isfinite(fastTan(x)) || std::isnan(fastTan(x)));
    EXPECT_TRUE(std::isnan(fastTan(INFINITY)));
    EXPECT_TRUE(std::isnan(fastTan(-INFINITY)));
    EXPECT_TRUE(std::isnan(fastTan(NAN)));
    // Sine and cosine stay inside the table for any input as well.
    for (f32 x : {1e30f, -1e30f, INFINITY, NAN}) {
        EXPECT_LE(std::fabs(fastSin(x)), 1.0f);
        EXPECT_LE(std::fabs(fastCos(x)), 1.0f);
    }
}

TEST_F(MathFast, SquareRootSelection) {
    useSSE(false);
    EXPECT_EQ(g_useSSE, 0);
    EXPECT_EQ(g_invSqrt(4), 0.5f);
    EXPECT_EQ(g_invSqrtFast(4), 0.5f);
    EXPECT_EQ(g_sqrt(2), static_cast<f32>(std::sqrt(2.0)));

    useSSE(true);
    EXPECT_EQ(g_useSSE, 1);
    EXPECT_EQ(g_sqrt(2), static_cast<f32>(std::sqrt(2.0))) << "the SSE root is correctly rounded";
    for (f32 x : {4.0f, 0.01f, 3.0f, 12345.0f}) {
        double want = 1 / std::sqrt(double(x));
        EXPECT_NEAR(g_invSqrt(x), want, want * 1e-6) << x;
        EXPECT_NEAR(g_invSqrtFast(x), want, want * 1.0 / 2048) << x;
    }
}
