#pragma once
// The math layer in one include: vectors, matrices, quaternions and the
// fast trigonometry they use.
#include "core/fastmath.h"
#include "core/mat3.h"
#include "core/mat4.h"
#include "core/quat.h"
#include "core/vec3.h"
