#pragma once
// A column-major 3 x 3 matrix, the identity by default.
#include "core/types.h"

namespace dnk {

// Column-major 3 x 3: element index = column * 3 + row.
struct mat3 {
    f32 m[9];

    mat3() : m{1, 0, 0, 0, 1, 0, 0, 0, 1} {}
    f32& operator[](u32 i) { return m[i]; }
    const f32& operator[](u32 i) const { return m[i]; }
};

}  // namespace dnk
