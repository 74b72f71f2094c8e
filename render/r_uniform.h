#pragma once
#include "core/types.h"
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
};
template <>
struct UniformTraits<sampler> {
    static constexpr u32 code = TYPE_SAMPLER2D;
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

template <>
inline ProgramUniform<f32>& ProgramUniform<f32>::operator=(const f32& value) {
    uploadFloats(TYPE_FLOAT, &value);
    return *this;
}

}  // namespace dnk::r
