#pragma once
// Column-major 4 x 4 matrices as OpenGL takes them: products (SSE or plain,
// summed in one order), rotations, translations and the orthographic, frustum
// and perspective projections. A product may be written over either operand.
#include <xmmintrin.h>

#include <cstring>

#include "core/fastmath.h"
#include "core/mat3.h"
#include "core/types.h"
#include "core/vec3.h"

namespace dnk {

namespace detail {
// out = a * b for column-major 4 x 4 matrices; out may be a or b. Each
// result column is (a0*b0 + a1*b1) + a2*b2 + a3*b3 on a's columns.
inline void mat4_productSSE(const f32* a, const f32* b, f32* out) {
    __m128 a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 4), a2 = _mm_loadu_ps(a + 8), a3 = _mm_loadu_ps(a + 12);
    __m128 cols[4];
    for (u32 c = 0; c < 4; ++c) {
        const f32* bc = b + 4 * c;
        __m128 r = _mm_add_ps(_mm_mul_ps(a0, _mm_set1_ps(bc[0])), _mm_mul_ps(a1, _mm_set1_ps(bc[1])));
        r = _mm_add_ps(r, _mm_mul_ps(a2, _mm_set1_ps(bc[2])));
        cols[c] = _mm_add_ps(r, _mm_mul_ps(a3, _mm_set1_ps(bc[3])));
    }
    for (u32 c = 0; c < 4; ++c) _mm_storeu_ps(out + 4 * c, cols[c]);
}

inline void mat4_productPlain(const f32* a, const f32* b, f32* out) {
    f32 tmp[16];
    for (u32 c = 0; c < 4; ++c)
        for (u32 r = 0; r < 4; ++r)
            tmp[4 * c + r] = ((a[r] * b[4 * c] + a[4 + r] * b[4 * c + 1]) + a[8 + r] * b[4 * c + 2]) +
                             a[12 + r] * b[4 * c + 3];
    std::memcpy(out, tmp, sizeof(tmp));
}
}  // namespace detail

// Column-major 4 x 4 as OpenGL takes it: element index = column * 4 + row,
// translation in 12, 13, 14. Transforms multiply on the right (M = M * R).
struct mat4 {
    f32 m[16];

    mat4() { setIdentity(); }
    // All zeros when zero is 1, elements left unset otherwise.
    explicit mat4(u8 zero) {
        if (zero == 1) std::memset(m, 0, sizeof(m));
    }
    mat4(const mat4&) = default;
    mat4& operator=(const mat4&) = default;

    void load(const mat4& o) { std::memcpy(m, o.m, sizeof(m)); }
    void setIdentity() {
        std::memset(m, 0, sizeof(m));
        m[0] = m[5] = m[10] = m[15] = 1.0f;
    }
    f32& operator[](u32 i) { return m[i]; }
    const f32& operator[](u32 i) const { return m[i]; }

    // this = this * b.
    mat4& operator*=(const mat4& b) {
        if (g_useSSE) detail::mat4_productSSE(m, b.m, m);
        else detail::mat4_productPlain(m, b.m, m);
        return *this;
    }
    mat4 multiply(const mat4& b) const {
        mat4 r(*this);
        r *= b;
        return r;
    }

    // this = this * Rx (right-handed rotation about X).
    void rotateX(f32 radians) {
        f32 c = fastCos(radians), s = fastSin(radians);
        for (u32 r = 0; r < 4; ++r) {
            f32 c1 = m[4 + r], c2 = m[8 + r];
            m[4 + r] = c1 * c + c2 * s;
            m[8 + r] = c2 * c - c1 * s;
        }
    }
    void rotateY(f32 radians) {
        f32 c = fastCos(radians), s = fastSin(radians);
        for (u32 r = 0; r < 4; ++r) {
            f32 c0 = m[r], c2 = m[8 + r];
            m[r] = c0 * c - c2 * s;
            m[8 + r] = c0 * s + c2 * c;
        }
    }
    void translate(f32 x, f32 y, f32 z) {
        for (u32 r = 0; r < 4; ++r) m[12 + r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    }

    static mat4 translation(f32 x, f32 y, f32 z) {
        mat4 r;
        r.m[12] = x;
        r.m[13] = y;
        r.m[14] = z;
        return r;
    }
    static mat4 scaling(f32 x, f32 y, f32 z) {
        mat4 r(u8(1));
        r.m[0] = x;
        r.m[5] = y;
        r.m[10] = z;
        r.m[15] = 1.0f;
        return r;
    }
    // Rotation by degrees about an axis; only an axis longer than 1 is
    // normalised, a shorter one is used as it is.
    static mat4 axisAngle(f32 degrees, f32 x, f32 y, f32 z) {
        mat4 r;
        f32 len2 = x * x + y * y + z * z;
        if (len2 > 1.0f) {
            f32 len = g_sqrt(len2);
            x /= len;
            y /= len;
            z /= len;
        }
        f32 radians = degrees / 57.2957763671875f;
        f32 c = fastCos(radians), s = fastSin(radians), t = 1.0f - c;
        r.m[0] = x * x * t + c;
        r.m[1] = y * x * t + z * s;
        r.m[2] = z * x * t - y * s;
        r.m[4] = x * y * t - z * s;
        r.m[5] = y * y * t + c;
        r.m[6] = z * y * t + x * s;
        r.m[8] = x * z * t + y * s;
        r.m[9] = y * z * t - x * s;
        r.m[10] = z * z * t + c;
        return r;
    }
    static mat4 fromMat3(const mat3& a) {
        mat4 r;
        for (u32 c = 0; c < 3; ++c)
            for (u32 row = 0; row < 3; ++row) r.m[4 * c + row] = a.m[3 * c + row];
        return r;
    }

    void ortho(f32 left, f32 right, f32 bottom, f32 top, f32 nearZ, f32 farZ) {
        std::memset(m, 0, sizeof(m));
        m[0] = 2.0f / (right - left);
        m[5] = 2.0f / (top - bottom);
        m[10] = -2.0f / (farZ - nearZ);
        m[12] = -(right + left) / (right - left);
        m[13] = -(top + bottom) / (top - bottom);
        m[14] = -(farZ + nearZ) / (farZ - nearZ);
        m[15] = 1.0f;
    }
    void frustum(f32 left, f32 right, f32 bottom, f32 top, f32 nearZ, f32 farZ) {
        std::memset(m, 0, sizeof(m));
        m[0] = 2.0f * nearZ / (right - left);
        m[5] = 2.0f * nearZ / (top - bottom);
        m[8] = (right + left) / (right - left);
        m[9] = (top + bottom) / (top - bottom);
        m[10] = (farZ + nearZ) / (nearZ - farZ);
        m[11] = -1.0f;
        m[14] = 2.0f * farZ * nearZ / (nearZ - farZ);
    }
    void perspective(f32 fovyDegrees, f32 aspect, f32 nearZ, f32 farZ) {
        f32 top = fastTan(static_cast<f32>(fovyDegrees * 0.008726646192371845)) * nearZ;
        frustum(-top * aspect, top * aspect, -top, top, nearZ, farZ);
    }

    // M * (p, 1) without the division by w.
    vec3 transform(const vec3& p) const {
        return vec3(m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
                    m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]);
    }

    // Inverse of the upper-left 3 x 3 block (identity when singular); the
    // uniform upload transposes it into the normal matrix.
    mat3 normalMatrix() const {
        auto a = [this](u32 r, u32 c) { return m[4 * c + r]; };
        f32 det = a(0, 0) * (a(1, 1) * a(2, 2) - a(2, 1) * a(1, 2)) + a(1, 0) * (a(2, 1) * a(0, 2) - a(2, 2) * a(0, 1)) +
                  a(2, 0) * (a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2));
        mat3 inv;
        if (det == 0.0f) return inv;
        f32 d = 1.0f / det;
        auto set = [&inv](u32 r, u32 c, f32 v) { inv.m[3 * c + r] = v; };
        set(0, 0, (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) * d);
        set(0, 1, (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) * d);
        set(0, 2, (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) * d);
        set(1, 0, (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) * d);
        set(1, 1, (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) * d);
        set(1, 2, (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) * d);
        set(2, 0, (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) * d);
        set(2, 1, (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) * d);
        set(2, 2, (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) * d);
        return inv;
    }
};

}  // namespace dnk
