// Vectors, matrices and quaternions against explicit products and the
// standard library: builders, rotations, the SSE and plain products, the
// projections and the normal matrix, slerp.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/vdmath.h"
#include "math_support.h"

using namespace dnk;
using math_test::expectNear;
using math_test::naiveProduct;
using math_test::randomMatrix;

namespace {

// Separate fixture names per group, all built on math_test::FastMath.
class MathVec3 : public math_test::FastMath {};
class MathMat4 : public math_test::FastMath {};
class MathQuat : public math_test::FastMath {};

// A tolerance of 0 requires each component to be exact.
void expectVec(const vec3& v, f32 x, f32 y, f32 z, f32 tol = 1e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

// Explicit rotation matrices from the same table values the members use.
mat4 rotationX(f32 a) {
    // A default mat4 is the identity and is indexed 4 * column + row, so 5, 6, 9 and 10 are the
    // Y/Z block: column 1 is (0, c, s, 0) and column 2 is (0, -s, c, 0).
    mat4 r;
    f32 c = fastCos(a), s = fastSin(a);
    r[5] = c;
    r[6] = s;
    r[9] = -s;
    r[10] = c;
    return r;
}
// Entry 2 (column 0, row 2) gets -s and entry 8 (column 2, row 0) gets s. A quarter turn therefore
// takes Z to X.
mat4 rotationY(f32 a) {
    mat4 r;
    f32 c = fastCos(a), s = fastSin(a);
    r[0] = c;
    r[2] = -s;
    r[8] = s;
    r[10] = c;
    return r;
}

}  // namespace

// Each check runs on the plain path and the SSE path. A zero vector must normalize to zero, with
// no NaN.
TEST_F(MathVec3, NormalizeAndLength) {
    for (bool sse : {false, true}) {
        useSSE(sse);
        expectVec(vec3_normalize(vec3(3, 4, 0)), 0.6f, 0.8f, 0);
        expectVec(vec3_normalize(vec3(0, 0, 0)), 0, 0, 0);
        vec3 unit(1, 0, 0);
        // A vector already of unit length must come back exactly.
        expectVec(vec3_normalize(unit), 1, 0, 0, 0);
        EXPECT_NEAR(vec3(3, 4, 0).length(), 5.0f, 1e-6f);
        expectVec(vec3(3, 4, 0).normalized(), 0.6f, 0.8f, 0);
        expectVec(vec3(0, 0, 0).normalized(), 0, 0, 0, 0);
        vec3 v(0, -2, 0);
        v.normalize();
        expectVec(v, 0, -1, 0);
    }
}

TEST_F(MathVec3, ArithmeticCrossAndScale) {
    vec3 a(1, 2, 3), b(4, 5, 6);
    expectVec(a + b, 5, 7, 9, 0);
    expectVec(vec3_sub(a, b), -3, -3, -3, 0);
    expectVec(b / 2, 2, 2.5f, 3, 0);
    expectVec(a * 2, 2, 4, 6, 0);
    a += b;
    expectVec(a, 5, 7, 9, 0);
    a[1] = -1;
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], -1);
    EXPECT_EQ(a[2], 9);

    // The cross product reads its inputs before writing, so they may alias.
    vec3 x(1, 0, 0), y(0, 1, 0), dst(9, 9, 9);
    expectVec(vec3_cross(x, y, &dst), 0, 0, 1, 0);
    expectVec(dst, 0, 0, 1, 0);
    expectVec(x, 1, 0, 0, 0);
    // A null destination writes the result into the first argument: x becomes x cross y = (0, 0,
    // 1).
    vec3_cross(x, y, nullptr);
    expectVec(x, 0, 0, 1, 0);
    vec3 p(1, 2, 3);
    // Both inputs and the output are the same vector, and the result must still be zero.
    vec3_cross(p, p, &p);
    expectVec(p, 0, 0, 0, 0);

    vec3 s(1, 2, 3), out(0, 0, 0);
    expectVec(vec3_scale(s, 2, &out), 2, 4, 6, 0);
    expectVec(s, 1, 2, 3, 0);
    // Scaling into the source vector works in place, and so does a null destination below.
    vec3_scale(s, 3, &s);
    expectVec(s, 3, 6, 9, 0);
    vec3_scale(s, 0.5f, nullptr);
    expectVec(s, 1.5f, 3, 4.5f, 0);
}

TEST_F(MathVec3, TriangleNormal) {
    // For a unit normal, raw 0 and raw 1 give the same answer.
    for (u8 raw : {u8(0), u8(1)}) expectVec(vec3_triangleNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, raw), 0, 0, 1, 0);
    // With raw 1 the normal keeps its length. The edges (2, 0, 0) and (0, 0, 3) give (0*3 - 0*0,
    // 0*0 - 2*3, 2*0 - 0*0) = (0, -6, 0). With raw 0 the same normal comes out as (0, -1, 0).
    expectVec(vec3_triangleNormal({1, 1, 1}, {3, 1, 1}, {1, 1, 4}, 1), 0, -6, 0, 0);
    expectVec(vec3_triangleNormal({1, 1, 1}, {3, 1, 1}, {1, 1, 4}, 0), 0, -1, 0);
}

TEST_F(MathMat4, ConstructionAndBuilders) {
    mat4 id;
    // The u8 constructor yields all zeros. In the identity, the indices divisible by 5 (0, 5, 10,
    // 15) are the diagonal, as 0, 4 and 8 are for mat3.
    mat4 zero(u8(1));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(id[i], i % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(zero[i], 0.0f);
    }
    mat3 i3;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i3[i], i % 4 == 0 ? 1.0f : 0.0f);

    expectVec(mat4::translation(1, 2, 3).transform({1, 1, 1}), 2, 3, 4, 0);
    expectVec(mat4::scaling(2, 3, 4).transform({1, 1, 1}), 2, 3, 4, 0);
    mat3 a;
    for (int i = 0; i < 9; ++i) a[i] = f32(i + 1);
    // Each 3-element column gets a 0 row added, and the last column is (0, 0, 0, 1).
    mat4 b = mat4::fromMat3(a);
    const f32 want[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], want[i]) << i;

    mat4 t = mat4::scaling(2, 2, 2);
    t.translate(1, 2, 3);  // right multiplication: scale applies to the translation
    // Scaling by 2 then translating by (1, 2, 3) sends the origin to (2, 4, 6).
    expectVec(t.transform({0, 0, 0}), 2, 4, 6, 0);
    mat4 c(u8(1));
    // load copies t in, then setIdentity must overwrite all of it.
    c.load(t);
    c.setIdentity();
    expectVec(c.transform({5, 6, 7}), 5, 6, 7, 0);
}

TEST_F(MathMat4, RotationsMatchExplicitProducts) {
    // A fixed seed keeps the random matrices the same on every run. Angles reach past a full turn
    // to exercise wrapping.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> angle(-6.5f, 6.5f), offset(-10, 10);
    for (int i = 0; i < 200; ++i) {
        mat4 m = randomMatrix(rng);
        f32 a = angle(rng);
        double want[16];
        struct Case {
            const char* name;
            mat4 step;
            void (*apply)(mat4&, f32, f32, f32, f32);
        };
        f32 x = offset(rng), y = offset(rng), z = offset(rng);
        mat4 tr = mat4::translation(x, y, z);
        const Case cases[] = {
            {"rotateX", rotationX(a), [](mat4& r, f32 a, f32, f32, f32) { r.rotateX(a); }},
            {"rotateY", rotationY(a), [](mat4& r, f32 a, f32, f32, f32) { r.rotateY(a); }},
            {"translate", tr, [](mat4& r, f32, f32 x, f32 y, f32 z) { r.translate(x, y, z); }},
        };
        for (const Case& c : cases) {
            // naiveProduct(m, step) is m times step, so each member must multiply on the right.
            naiveProduct(m.m, c.step.m, want);
            mat4 got = m;
            c.apply(got, a, x, y, z);
            expectNear(got, want, 1e-4, c.name);
        }
    }
    // A right-handed quarter turn about X takes Y to Z; about Y takes Z to X.
    mat4 rx;
    // The quarter turn rounded to single precision is checked with a tolerance of 1e-6.
    rx.rotateX(1.5707964f);
    expectVec(rx.transform({0, 1, 0}), 0, 0, 1, 1e-6f);
    mat4 ry;
    ry.rotateY(1.5707964f);
    expectVec(ry.transform({0, 0, 1}), 1, 0, 0, 1e-6f);
}

TEST_F(MathMat4, QuarterTurnAboutXUsesTableValues) {
    mat4 m;
    // Rounded to single precision, the angle lies just past pi/2. The cosine may be tiny rather
    // than zero, so it is read from the matrix and then required in both of its places.
    m.rotateX(1.5707963267948966f);
    f32 c = m[5], s = m[6];
    EXPECT_LT(std::fabs(c), 1e-7f);
    EXPECT_EQ(s, 1.0f);
    const f32 col1[4] = {0, c, s, 0}, col2[4] = {0, -s, c, 0};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(m[4 + r], col1[r]);
        EXPECT_EQ(m[8 + r], col2[r]);
    }
}

TEST_F(MathMat4, AxisAngle) {
    // A long axis is normalised, a short one kept as it is.
    mat4 longAxis = mat4::axisAngle(90, 0, 0, 2);
    mat4 unitAxis = mat4::axisAngle(90, 0, 0, 1);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(longAxis[i], unitAxis[i]) << i;
    expectVec(unitAxis.transform({1, 0, 0}), 0, 1, 0, 1e-6f);
    // The length-0.5 axis is used as it is. With c = 0 and s = 1: m[1] = z*s = 0.5, m[4] = -z*s =
    // -0.5, m[10] = c + z*z*(1 - c) = 0.25 and m[0] = c = 0.
    mat4 shortAxis = mat4::axisAngle(90, 0, 0, 0.5f);
    EXPECT_NEAR(shortAxis[1], 0.5f, 1e-6f);
    EXPECT_NEAR(shortAxis[4], -0.5f, 1e-6f);
    EXPECT_NEAR(shortAxis[10], 0.25f, 1e-6f);
    EXPECT_NEAR(shortAxis[0], 0.0f, 1e-6f);

    // Against Rodrigues' formula in double precision, within the table step.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1, 1), deg(-360, 360);
    for (int i = 0; i < 200; ++i) {
        vec3 axis = vec3_normalize(vec3(d(rng), d(rng), d(rng)));
        vec3 p(d(rng), d(rng), d(rng));
        f32 degrees = deg(rng);
        // Rodrigues: v cos th + (k x v) sin th + k (k . v)(1 - cos th). The angle is given in
        // degrees.
        double th = degrees * M_PI / 180.0, c = std::cos(th), s = std::sin(th);
        double kd = axis.x * p.x + axis.y * p.y + axis.z * p.z;
        vec3 kxp(0, 0, 0);
        vec3_cross(axis, p, &kxp);
        vec3 want(p.x * c + kxp.x * s + axis.x * kd * (1 - c), p.y * c + kxp.y * s + axis.y * kd * (1 - c),
                  p.z * c + kxp.z * s + axis.z * kd * (1 - c));
        // 2e-3 allows for the table step in the sine and cosine.
        expectVec(mat4::axisAngle(degrees, axis.x, axis.y, axis.z).transform(p), want.x, want.y, want.z, 2e-3f);
    }
}

TEST_F(MathMat4, SSEAndPlainProductsAgree) {
    std::mt19937 rng(3);
    for (int i = 0; i < 500; ++i) {
        mat4 a = randomMatrix(rng), b = randomMatrix(rng);
        double want[16], wantSquare[16];
        naiveProduct(a.m, b.m, want);
        naiveProduct(a.m, a.m, wantSquare);
        for (bool sse : {true, false}) {
            useSSE(sse);
            const char* path = sse ? "sse" : "plain";
            expectNear(a.multiply(b), want, 1e-4, path);
            mat4 c = a;
            c *= b;
            expectNear(c, want, 1e-4, path);
            mat4 s = a;
            s *= s;  // the product reads all of both before writing
            expectNear(s, wantSquare, 1e-4, path);
        }
        useSSE(true);
        mat4 viaSSE = a.multiply(b);
        useSSE(false);
        mat4 viaPlain = a.multiply(b);
        // The SSE and plain products must match bit for bit, not just within tolerance.
        for (int e = 0; e < 16; ++e) EXPECT_EQ(viaSSE[e], viaPlain[e]) << "same order of operations, element " << e;
    }
}

TEST_F(MathMat4, ProjectionsMapTheViewVolumeToNDC) {
    mat4 p;
    // For a fovy of 20 degrees: p[11] = -1, p[10] = (far + near)/(near - far) and p[5] = 1/tan(10
    // degrees).
    p.perspective(20, 4.0f / 3.0f, 0.1f, 480);
    EXPECT_EQ(p[11], -1.0f);
    EXPECT_FLOAT_EQ(p[10], 480.1f / (0.1f - 480.0f));
    EXPECT_NEAR(p[5], 1.0 / std::tan(10 * M_PI / 180), 0.01);

    struct Case {
        f32 fovy, aspect, nearZ, farZ;
    } cases[] = {{60, 1.5f, 1, 100}, {45, 0.75f, 0.5f, 50}, {90, 1, 2, 20}};
    for (const Case& c : cases) {
        mat4 m;
        m.perspective(c.fovy, c.aspect, c.nearZ, c.farZ);
        double tanHalf = std::tan(c.fovy * M_PI / 360);
        for (f32 depth : {c.nearZ, c.farZ})
            for (int sx : {-1, 1})
                for (int sy : {-1, 1}) {
                    // A frustum corner at this depth: x = ±depth*tan(fovy/2)*aspect, y =
                    // ±depth*tan(fovy/2), z = -depth.
                    vec3 corner(f32(sx * depth * tanHalf * c.aspect), f32(sy * depth * tanHalf), -depth);
                    vec3 clip = m.transform(corner);
                    f32 w = -corner.z;  // row 3 of a frustum is (0, 0, -1, 0)
                    EXPECT_NEAR(clip.x / w, sx, 2e-3);
                    EXPECT_NEAR(clip.y / w, sy, 2e-3);
                    // Dividing by w must put the near plane at -1 and the far plane at +1.
                    EXPECT_NEAR(clip.z / w, depth == c.nearZ ? -1 : 1, 1e-4);
                }
    }

    mat4 o;
    // The box x -4..8, y -2..6, z -1..-11 must map onto the cube from -1 to 1. For example, x = -4
    // maps to -1 and z = -11 maps to +1.
    o.ortho(-4, 8, -2, 6, 1, 11);
    for (f32 x : {-4.0f, 8.0f})
        for (f32 y : {-2.0f, 6.0f})
            for (f32 z : {-1.0f, -11.0f})
                expectVec(o.transform({x, y, z}), x < 0 ? -1 : 1, y < 0 ? -1 : 1, z == -1 ? -1 : 1, 1e-6f);
    EXPECT_EQ(o[15], 1.0f);
}

TEST_F(MathMat4, NormalMatrixInvertsTheUpperBlock) {
    std::mt19937 rng(17);
    for (int i = 0; i < 300; ++i) {
        mat4 m = randomMatrix(rng, 2);
        mat3 n = m.normalMatrix();
        // n * A = I for the upper 3 x 3 block A.
        double worst = 0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                // n is indexed 3 * column + row, so s is entry (r, c) of n times the upper block
                // of m.
                for (int k = 0; k < 3; ++k) s += double(n[3 * k + r]) * m[4 * c + k];
                worst = std::max(worst, std::fabs(s - (r == c)));
            }
        double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) +
                     m[8] * (m[1] * m[6] - m[2] * m[5]);
        // Only matrices with |det| > 0.5 are checked, since a nearly singular block inverts with
        // large rounding errors.
        if (std::fabs(det) > 0.5) {
            EXPECT_LT(worst, 1e-4) << "matrix " << i;
        }
    }
    mat4 singular;
    // Zeroing entry 10 makes the block singular, and the result must be the identity.
    singular[10] = 0;
    mat3 id = singular.normalMatrix();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(id[i], i % 4 == 0 ? 1.0f : 0.0f);
    // The inverse of scaling by 2 is 0.5 on the diagonal.
    mat3 half = mat4::scaling(2, 2, 2).normalMatrix();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(half[i], i % 4 == 0 ? 0.5f : 0.0f);
}

namespace {

// Builds (axis*sin(half angle), cos(half angle)) in double precision. w is the last constructor
// argument.
quat axisQuat(vec3 axis, double radians) {
    double s = std::sin(radians / 2);
    return quat(f32(axis.x * s), f32(axis.y * s), f32(axis.z * s), f32(std::cos(radians / 2)));
}

f32 quatLength(const quat& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

}  // namespace

TEST_F(MathQuat, ToMat4MatchesAxisAngle) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> d(-1, 1), deg(-180, 180);
    // Degrees are turned into radians for axisQuat, while axisAngle takes the degrees themselves.
    for (int i = 0; i < 200; ++i) {
        vec3 axis = vec3_normalize(vec3(d(rng), d(rng), d(rng)));
        f32 degrees = deg(rng);
        mat4 fromQuat = axisQuat(axis, degrees * M_PI / 180).toMat4();
        mat4 fromAxis = mat4::axisAngle(degrees, axis.x, axis.y, axis.z);
        for (int e = 0; e < 16; ++e) EXPECT_NEAR(fromQuat[e], fromAxis[e], 1e-3) << e;
    }
}

TEST_F(MathQuat, SlerpEndpointsAndUnitLength) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> d(-1, 1), unit(0, 1);
    for (int i = 0; i < 300; ++i) {
        quat a = quat(d(rng), d(rng), d(rng), d(rng)).normalize();
        quat b = quat(d(rng), d(rng), d(rng), d(rng)).normalize();
        // flips is true when the dot product is negative. slerp then negates its second argument
        // in place to take the shorter arc.
        bool flips = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0;
        quat bFlipped = b, r;
        // At t = 0 the result is a.
        r.slerp(a, bFlipped, 0);
        EXPECT_NEAR(r.x, a.x, 1e-6f);
        EXPECT_NEAR(r.w, a.w, 1e-6f);
        EXPECT_EQ(bFlipped.x, flips ? -b.x : b.x) << "b is negated in place for the shorter arc";
        quat b1 = b;
        // b1 may have been negated by the call, so the endpoint at t = 1 is compared with b1 as it
        // stands afterwards.
        r.slerp(a, b1, 1);
        EXPECT_NEAR(r.x, b1.x, 1e-6f);
        EXPECT_NEAR(r.y, b1.y, 1e-6f);
        EXPECT_NEAR(r.z, b1.z, 1e-6f);
        EXPECT_NEAR(r.w, b1.w, 1e-6f);
        quat bt = b;
        r.slerp(a, bt, unit(rng));
        EXPECT_NEAR(quatLength(r), 1.0f, 3e-3f);
    }
}

TEST_F(MathQuat, NearlyEqualKeysStayFinite) {
    // cos = 0.99999994: an angle below one table step.
    f32 w = 0.99999994f;
    // b has unit length because its x is sqrt(1 - w*w).
    quat a(0, 0, 0, 1), b(std::sqrt(1 - w * w), 0, 0, w);
    // The dot product must be exactly w, so this case sits at the intended angle.
    ASSERT_EQ(a.x * b.x + a.w * b.w, w);
    for (f32 t : {0.25f, 0.5f, 0.75f}) {
        quat r;
        r.slerp(a, b, t);
        quat n = r.normalize();
        EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.w)) << t;
        EXPECT_NEAR(quatLength(n), 1.0f, 1e-6f);
        // At this tiny angle the result's x must equal (1 - t)*a.x + t*b.x, which is t*b.x because
        // a.x is 0.
        EXPECT_NEAR(r.x, t * b.x, 1e-7f) << t;
    }
    quat zero(0, 0, 0, 0);
    // Normalizing the zero quaternion must give zero, not NaN.
    quat z = zero.normalize();
    EXPECT_EQ(z.x, 0.0f);
    EXPECT_EQ(z.w, 0.0f);
}
