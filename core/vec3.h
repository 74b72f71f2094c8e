#pragma once
// A three-component vector of f32; a zero vector normalises to itself.
#include "core/fastmath.h"
#include "core/types.h"

namespace dnk {

struct vec3 {
    f32 x, y, z;

    vec3() = default;  // components left unset
    constexpr vec3(f32 x_, f32 y_, f32 z_) : x(x_), y(y_), z(z_) {}

    // 0 x, 1 y, 2 z.
    f32& operator[](u32 i) { return i == 0 ? x : (i == 1 ? y : z); }
    const f32& operator[](u32 i) const { return i == 0 ? x : (i == 1 ? y : z); }

    vec3 operator+(const vec3& o) const { return vec3(x + o.x, y + o.y, z + o.z); }
    vec3 operator/(f32 s) const { return vec3(x / s, y / s, z / s); }
    vec3 operator*(f32 s) const { return vec3(x * s, y * s, z * s); }
    vec3& operator+=(const vec3& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }

    f32 length() const { return g_sqrt(x * x + y * y + z * z); }
    // An unchanged copy when the length is exactly 0.
    vec3 normalized() const {
        f32 len = length();
        return len == 0.0f ? *this : *this / len;
    }
    void normalize() { *this = normalized(); }
};

inline vec3 vec3_sub(const vec3& a, const vec3& b) { return vec3(a.x - b.x, a.y - b.y, a.z - b.z); }

// a x b, written to dst (or over a when dst is null) and returned; the inputs
// may alias dst.
inline vec3 vec3_cross(vec3& a, const vec3& b, vec3* dst) {
    vec3 r(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    *(dst ? dst : &a) = r;
    return r;
}

// Zero stays zero; a unit vector is returned as it is.
inline vec3 vec3_normalize(const vec3& v) {
    f32 len = g_sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (len == 0.0f) return vec3(0.0f, 0.0f, 0.0f);
    if (len == 1.0f) return v;
    f32 inv = 1.0f / len;
    return vec3(v.x * inv, v.y * inv, v.z * inv);
}

// (p1 - p0) x (p2 - p0), normalised unless raw is nonzero.
inline vec3 vec3_triangleNormal(vec3 p0, vec3 p1, vec3 p2, u8 raw) {
    vec3 e1 = vec3_sub(p1, p0);
    vec3 n = vec3_cross(e1, vec3_sub(p2, p0), nullptr);
    return raw ? n : vec3_normalize(n);
}

// v * s written to dst when dst is given and is not v, else v is scaled.
inline vec3 vec3_scale(vec3& v, f32 s, vec3* dst) {
    vec3 r = v * s;
    *(dst && dst != &v ? dst : &v) = r;
    return r;
}

}  // namespace dnk
