// Uniform handles: the uniform's type is checked against the linked program
// once, at construction; a handle whose check failed uploads nothing.
#include "render/r_uniform.h"

#include <GL/glew.h>

#include <cstring>

#include "core/log.h"
#include "render/r_glerror.h"

namespace dnk::r {

namespace {

// Stage text of a uniform whose shader type differs from the requested one.
const char* mismatchText(u32 typeCode) {
    // One text per type code, at the index equal to that code, so a new type code needs its text
    // added here at the same position.
    static const char* const texts[] = {
        "",
        "Requested Type (VEC2) does'nt match the shader's type",
        "Requested Type (VEC3) does'nt match the shader's type",
        "Requested Type (MAT3) doesn't match the shader's type",
        "Requested Type (MAT4) doesn't match the shader's type",
        "Requested Type (SAMPLER2D) doesn't match the shader's type",
        "Requested Type (FLOAT) doesn't match the shader's type",
        "Requested Type (INT) doesn't match the shader's type",
    };
    return texts[typeCode];
}

}  // namespace

// The checks run in order (location, active type, type match) and the first one that fails becomes
// the logged reason; a type code whose glTypeOf is 0 skips the match, so any shader type is
// accepted.
ProgramVar::ProgramVar(Program* program_, u32 typeCode_, const char* name) : program(program_) {
    const GLuint id = program->getId();
    u32 shaderType = 0;
    const char* failure = nullptr;
    // Earlier errors are cleared so the glGetError below reports only this lookup.
    glClearErrors();
    location = glGetUniformLocation(id, name);
    if (glGetError() != GL_NO_ERROR || location == -1) failure = "get uniform location (Var is Missing in Shader)";
    else if (!activeVariableType(id, name, true, &shaderType)) failure = "get uniform type";
    else if (glTypeOf(typeCode_) != 0 && shaderType != glTypeOf(typeCode_)) failure = mismatchText(typeCode_);

    if (!failure) {
        typeCode = typeCode_;
        return;
    }
    // When the location lookup failed, shaderType is still 0 here.
    log_printf('2', "ProgramVar(%s): %s, Uniform Type: %s [ID: %u, ShaderName: %s]\n", name, failure,
               glTypeName(shaderType), id, program->getName());
    typeCode = 0;
}

// Nothing is sent unless the requested code equals the stored one, so a handle that failed its
// check (code 0) never uploads.
void ProgramVar::uploadFloats(u32 code, const f32* values) {
    if (typeCode != code) return;
    switch (code) {
        case TYPE_VEC3: glUniform3fv(location, 1, values); break;
        case TYPE_MAT3: glUniformMatrix3fv(location, 1, GL_TRUE, values); break;
        case TYPE_MAT4: glUniformMatrix4fv(location, 1, GL_FALSE, values); break;
        case TYPE_FLOAT: glUniform1f(location, values[0]); break;
        default: break;
    }
}

void ProgramVar::uploadInt(u32 code, i32 value) {
    // A sampler's texture unit goes up as a plain integer.
    if (typeCode == code) glUniform1i(location, value);
}

}  // namespace dnk::r
