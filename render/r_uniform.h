#pragma once
// Typed handles of a program's uniforms, checked once against the program.
#include "core/mat3.h"
#include "core/mat4.h"
#include "core/types.h"
#include "core/vec3.h"
#include "render/r_program.h"

namespace dnk::r {

// A texture unit number for a SAMPLER2D uniform.
struct sampler {
    i32 unit;
};

// Handle of one uniform of a program. Construction checks that the linked
// program has the uniform with the requested type; otherwise it logs why and
// the handle goes inert (type code 0): assignments then upload nothing.
class ProgramVar {
public:
    ProgramVar(Program* program, u32 typeCode, const char* name);

    u32 getTypeCode() const { return typeCode; }
    i32 getLocation() const { return location; }

protected:
    // Uploads to the program in use when the handle's type is `code`.
    void uploadFloats(u32 code, const f32* values);
    void uploadInt(u32 code, i32 value);

private:
    Program* program;
    u32 typeCode = 0;
    i32 location = -1;
};

template <typename T>
struct UniformTraits;

template <>
struct UniformTraits<f32> {
    static constexpr u32 code = TYPE_FLOAT;
    static const f32* floats(const f32& v) { return &v; }
};
template <>
struct UniformTraits<sampler> {
    static constexpr u32 code = TYPE_SAMPLER2D;
};
template <>
struct UniformTraits<vec3> {
    static constexpr u32 code = TYPE_VEC3;
    static const f32* floats(const vec3& v) { return &v.x; }
};
static_assert(sizeof(vec3) == 12 && sizeof(mat3) == 36 && sizeof(mat4) == 64, "uniform values are packed floats");

// mat3 goes up transposed, mat4 column-major as stored.
template <>
struct UniformTraits<mat3> {
    static constexpr u32 code = TYPE_MAT3;
    static const f32* floats(const mat3& v) { return v.m; }
};
template <>
struct UniformTraits<mat4> {
    static constexpr u32 code = TYPE_MAT4;
    static const f32* floats(const mat4& v) { return v.m; }
};

// A typed uniform: assigning a value uploads it to the program that is in
// use at that moment (the caller made it current with glUseProgram).
template <typename T>
class ProgramUniform : public ProgramVar {
public:
    ProgramUniform(Program* program, const char* name) : ProgramVar(program, UniformTraits<T>::code, name) {}

    ProgramUniform& operator=(const T& value) {
        if constexpr (UniformTraits<T>::code == TYPE_SAMPLER2D) uploadInt(TYPE_SAMPLER2D, value.unit);
        else uploadFloats(UniformTraits<T>::code, UniformTraits<T>::floats(value));
        return *this;
    }
};


}  // namespace dnk::r
