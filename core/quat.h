#pragma once
// Rotation quaternions: normalising, the shorter-arc slerp and conversion to a
// matrix. A zero quaternion stays zero instead of becoming NaN.
#include <cmath>

#include "core/fastmath.h"
#include "core/mat4.h"
#include "core/types.h"

namespace dnk {

// Rotation quaternion; w is the scalar part.
struct quat {
    f32 x, y, z, w;

    quat() = default;  // components left unset
    constexpr quat(f32 x_, f32 y_, f32 z_, f32 w_) : x(x_), y(y_), z(z_), w(w_) {}

    // A zero quaternion comes back unchanged rather than as NaN.
    quat normalize() const {
        f32 len = g_sqrt(x * x + y * y + z * z + w * w);
        if (len == 0.0f) return *this;
        return quat(x / len, y / len, z / len, w / len);
    }

    // Interpolates from a to b into this, along the shorter arc: b is negated
    // in place when that is shorter.
    void slerp(const quat& a, quat& b, f32 t) {
        f32 diff = sq(a.x - b.x) + sq(a.y - b.y) + sq(a.z - b.z) + sq(a.w - b.w);
        f32 sum = sq(a.x + b.x) + sq(a.y + b.y) + sq(a.z + b.z) + sq(a.w + b.w);
        if (diff > sum) b = quat(-b.x, -b.y, -b.z, -b.w);
        f32 cosom = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
        if (1.0f + cosom > 1e-8) {
            f32 ka = 1.0f - t, kb = t;
            if (1.0f - cosom > 1e-8) {
                f32 omega = std::acos(cosom);
                // Below a few table steps the table sines are too coarse (both
                // weights can come out 0); linear weights are exact enough there.
                if (omega >= kLinearBelow) {
                    f32 sinom = fastSin(omega);
                    ka = fastSin((1.0f - t) * omega) / sinom;
                    kb = fastSin(t * omega) / sinom;
                }
            }
            *this = quat(ka * a.x + kb * b.x, ka * a.y + kb * b.y, ka * a.z + kb * b.z, ka * a.w + kb * b.w);
            return;
        }
        // Opposite keys: turn through a perpendicular quaternion.
        const f32 halfPi = 1.57079632679489661923f;
        quat p(-a.y, a.x, -a.w, a.z);
        f32 ka = fastSin((1.0f - t) * halfPi), kb = fastSin(t * halfPi);
        *this = quat(ka * a.x + kb * p.x, ka * a.y + kb * p.y, ka * a.z + kb * p.z, p.w);
    }

    // Rotation matrix of a unit quaternion.
    mat4 toMat4() const {
        mat4 r;
        r.m[0] = 1.0f - 2.0f * y * y - 2.0f * z * z;
        r.m[1] = 2.0f * x * y + 2.0f * w * z;
        r.m[2] = 2.0f * x * z - 2.0f * w * y;
        r.m[4] = 2.0f * x * y - 2.0f * w * z;
        r.m[5] = 1.0f - 2.0f * x * x - 2.0f * z * z;
        r.m[6] = 2.0f * y * z + 2.0f * w * x;
        r.m[8] = 2.0f * x * z + 2.0f * w * y;
        r.m[9] = 2.0f * y * z - 2.0f * w * x;
        r.m[10] = 1.0f - 2.0f * x * x - 2.0f * y * y;
        return r;
    }

private:
    static constexpr f32 kLinearBelow = 1e-3f;  // radians, about 2.6 table steps
    static f32 sq(f32 v) { return v * v; }
};

}  // namespace dnk
