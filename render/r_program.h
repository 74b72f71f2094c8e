#pragma once
// GLSL programs read from dnkData/shader through the file system, and the type
// codes their attributes and uniforms use.
#include <string>

#include "core/types.h"

namespace dnk::r {

// Type codes shared by attributes and uniforms.
enum TypeCode : u32 {
    TYPE_VEC2 = 1,
    TYPE_VEC3 = 2,
    TYPE_MAT3 = 3,
    TYPE_MAT4 = 4,
    TYPE_SAMPLER2D = 5,
    TYPE_FLOAT = 6,
    TYPE_INT = 7,
};

// Size in bytes of a type code; any other code is fatal.
u32 getTypeSpace(u32 typeCode);
// The GL type a shader must declare for a type code (0 for an unknown code).
u32 glTypeOf(u32 typeCode);
// Text of a GL type for messages ("Float Vec3", ..., "Unknown").
const char* glTypeName(u32 glType);
// The GL type of a program's active attribute (or uniform) of that name;
// false when GL failed or the program has no such active variable.
bool activeVariableType(u32 program, const char* name, bool uniform, u32* glType);

// One GLSL program from "dnkData/shader/<name>.vertex.glsl" and
// "dnkData/shader/<name>.fragment.glsl", read through the file system.
// Construction throws Exception with a report when a source is missing or
// empty or the program does not build.
class Program {
public:
    explicit Program(const char* name);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    u32 getId() const { return programId; }
    const char* getName() const { return name.c_str(); }

private:
    std::string name;
    u32 programId = 0;
};

}  // namespace dnk::r
