// GLSL programs built from the shader files, and the type codes shared by
// attributes and uniforms. Every GL object of a failed build is deleted, and
// the report says which stage failed and why.
#include "render/r_program.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "render/r_glerror.h"

namespace dnk::r {

namespace {

// The GL type a shader must declare for one type code, and the code's size in bytes.
struct TypeInfo {
    u32 glType;
    u32 size;
};

// Indexed by TypeCode value, so the order must follow the enum; entry 0 only fills the slot before
// TYPE_VEC2 = 1. For example kTypes[TYPE_MAT3] is {GL_FLOAT_MAT3, 36}, nine 4-byte floats.
constexpr TypeInfo kTypes[] = {
    {0, 0},
    {GL_FLOAT_VEC2, 8},
    {GL_FLOAT_VEC3, 12},
    {GL_FLOAT_MAT3, 36},
    {GL_FLOAT_MAT4, 64},
    {GL_SAMPLER_2D, 4},
    {GL_FLOAT, 4},
    {GL_INT, 4},
};

// Every lookup in kTypes goes through this check to stay in bounds; a new code needs both a table
// entry and a new upper bound here.
bool knownCode(u32 typeCode) { return typeCode >= TYPE_VEC2 && typeCode <= TYPE_INT; }

// A shader source through the file system; null for a missing or empty file.
char* readSource(const char* pattern, const char* programName, u32* size) {
    char path[256];
    // The pattern holds one %s for the program name; a path longer than the 256-byte buffer is cut
    // short and read under the shortened name.
    std::snprintf(path, sizeof(path), pattern, programName);
    u8* data = dnk::vfs_readFile(path, size, 0);
    // An empty file is freed and reported as null, so the constructor treats it as missing.
    if (data && *size == 0) {
        vdfree(data);
        data = nullptr;
    }
    return reinterpret_cast<char*>(data);
}

// Appends to a report of fixed capacity, always NUL-terminated.
class Report {
public:
    void add(const char* format, ...) DNK_PRINTF(2, 3) {
        va_list args;
        va_start(args, format);
        // vsnprintf writes at most room() bytes including the NUL but returns the full length
        // wanted. With used 16380 and a 10-character text, it writes 3 characters and the NUL, and
        // used becomes min(16390, 16383) = 16383.
        int n = std::vsnprintf(text + used, room(), format, args);
        va_end(args);
        // Clamping at kCapacity - 1 keeps used on the terminator, so later adds get a room of 1
        // and write nothing but the NUL.
        if (n > 0) used = std::min<u32>(used + static_cast<u32>(n), kCapacity - 1);
    }
    // Reads an info log straight into the remaining room.
    template <typename ReadLog>
    void addLog(ReadLog read) {
        GLsizei length = 0;
        // The log is skipped when only the terminator would fit; the length GL reports excludes
        // its NUL.
        if (room() > 1) read(static_cast<GLsizei>(room()), &length, text + used);
        if (length > 0) used = std::min<u32>(used + static_cast<u32>(length), kCapacity - 1);
        // Terminates the text even when read was never called.
        text[used] = 0;
    }
    const char* str() const { return text; }

private:
    // 16 KiB, which is why throwReport allocates the report on the heap.
    static constexpr u32 kCapacity = 16384;
    u32 room() const { return kCapacity - used; }
    char text[kCapacity] = {};
    u32 used = 0;
};

// The GL objects of one build; whatever was created is deleted on failure.
struct Build {
    // The sources are given with explicit sizes, so they need no terminator.
    const char* fragmentSource;
    u32 fragmentSize;
    const char* vertexSource;
    u32 vertexSize;
    // Zero until the matching creation stage runs; destroy deletes only the nonzero ones.
    GLuint fragment = 0;
    GLuint vertex = 0;
    GLuint program = 0;
    // Set only by the link check, since a failed link raises no GL error.
    GLenum linkError = GL_NO_ERROR;

    void destroy() {
        if (program) glDeleteProgram(program);
        if (fragment) glDeleteShader(fragment);
        if (vertex) glDeleteShader(vertex);
    }
};

// The explicit length passes the file bytes exactly as read. A compile failure raises no GL error
// either, so it appears only at the link check.
void compileShader(GLuint shader, const char* source, u32 size) {
    const GLchar* text = source;
    GLint length = static_cast<GLint>(size);
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
}

// The name is what the failure report shows; act performs one GL step on the build.
struct Stage {
    const char* name;
    void (*act)(Build&);
};

// A shader that does not compile shows up at the link check, with its log.
constexpr Stage kStages[] = {
    {"Fragment Shader Creation", [](Build& b) { b.fragment = glCreateShader(GL_FRAGMENT_SHADER); }},
    {"Vertex Shader Creation", [](Build& b) { b.vertex = glCreateShader(GL_VERTEX_SHADER); }},
    {"Program Creation", [](Build& b) { b.program = glCreateProgram(); }},
    {"Compile Fragment Shader", [](Build& b) { compileShader(b.fragment, b.fragmentSource, b.fragmentSize); }},
    {"Compile Vertex Shader", [](Build& b) { compileShader(b.vertex, b.vertexSource, b.vertexSize); }},
    {"Attach Fragment Shader to Program", [](Build& b) { glAttachShader(b.program, b.fragment); }},
    {"Attach Vertex Shader to Program", [](Build& b) { glAttachShader(b.program, b.vertex); }},
    {"Link", [](Build& b) { glLinkProgram(b.program); }},
    {"Link (check)",
     [](Build& b) {
         GLint status = 0;
         glGetProgramiv(b.program, GL_LINK_STATUS, &status);
         // Anything but GL_TRUE (1) becomes GL_INVALID_OPERATION, so runStages stops on this stage
         // with that code.
         if (status != 1) b.linkError = GL_INVALID_OPERATION;
     }},
};

// Returns the failing stage (null when all passed) and its GL error code.
const char* runStages(Build& b, GLenum* error) {
    // Stages run in table order and stop at the first error, so no later stage acts on an object
    // id that was never created.
    for (const Stage& s : kStages) {
        s.act(b);
        // The constructor clears pending errors first, so the first stage's error is its own.
        GLenum err = glGetError();
        // linkError stays GL_NO_ERROR until the link check, so earlier stages are judged on
        // glGetError alone.
        if (err == GL_NO_ERROR) err = b.linkError;
        if (err != GL_NO_ERROR) {
            *error = err;
            return s.name;
        }
    }
    return nullptr;
}

// Each log section is filled only when its object exists; a build that failed at creation shows
// empty logs after it.
[[noreturn]] void throwReport(const char* name, const char* stage, GLenum error, const Build& b) {
    static constexpr const char* kSeparator = "== == == == == == == == == == == == == == == == == ==\n";
    auto* report = new Report;
    report->add("%s", kSeparator);
    report->add("Loading of Shader '%s' failed.\n", name);
    report->add("Error in Stage '%s'\n", stage);
    report->add("OpenGL errno %u (%s)\n", error, glErrorText(error));
    report->add("GL Fragment Shader Log:\n");
    if (b.fragment) report->addLog([&](GLsizei n, GLsizei* len, char* out) { glGetShaderInfoLog(b.fragment, n, len, out); });
    report->add("GL Vertex Shader Log:\n");
    if (b.vertex) report->addLog([&](GLsizei n, GLsizei* len, char* out) { glGetShaderInfoLog(b.vertex, n, len, out); });
    report->add("GL Program Log:\n");
    if (b.program) report->addLog([&](GLsizei n, GLsizei* len, char* out) { glGetProgramInfoLog(b.program, n, len, out); });
    report->add("%s", kSeparator);
    auto* e = new Exception("%s", report->str());
    delete report;
    throw e;
}

}  // namespace

// For example TYPE_VEC3 gives 12; code 0 or 8 throws.
u32 getTypeSpace(u32 typeCode) {
    if (!knownCode(typeCode)) DNK_THROW_FATAL("ProgramAttribs, getTypeSpace() %u is unknown!\n", typeCode);
    return kTypes[typeCode].size;
}

// The 0 for an unknown code makes the attribute type check in addAttrib skip the comparison.
u32 glTypeOf(u32 typeCode) { return knownCode(typeCode) ? kTypes[typeCode].glType : 0; }

// Names more types than the type codes cover, so a mismatch message can name whatever type the
// shader declared.
const char* glTypeName(u32 glType) {
    switch (glType) {
        case GL_FLOAT: return "Float";
        case GL_FLOAT_VEC2: return "Float Vec2";
        case GL_FLOAT_VEC3: return "Float Vec3";
        case GL_FLOAT_VEC4: return "Float Vec4";
        case GL_INT: return "Int";
        case GL_INT_VEC2: return "Int Vec2";
        case GL_INT_VEC3: return "Int Vec3";
        case GL_INT_VEC4: return "Int Vec4";
        case GL_BOOL: return "Bool";
        case GL_BOOL_VEC2: return "Bool Vec2";
        case GL_BOOL_VEC3: return "Bool Vec3";
        case GL_BOOL_VEC4: return "Bool Vec4";
        case GL_FLOAT_MAT2: return "Mat2";
        case GL_FLOAT_MAT3: return "Mat3";
        case GL_FLOAT_MAT4: return "Mat4";
        case GL_FLOAT_MAT2x3: return "Mat2x3";
        case GL_FLOAT_MAT2x4: return "Mat2x4";
        case GL_FLOAT_MAT3x2: return "Mat3x2";
        case GL_FLOAT_MAT3x4: return "Mat3x4";
        case GL_FLOAT_MAT4x2: return "Mat4x2";
        case GL_FLOAT_MAT4x3: return "Mat4x3";
        case GL_SAMPLER_1D: return "Sampler1D";
        case GL_SAMPLER_2D: return "Sampler2D";
        case GL_SAMPLER_3D: return "Sampler3D";
        case GL_SAMPLER_CUBE: return "Sampler Cube";
        case GL_SAMPLER_1D_SHADOW: return "Sampler1D Shadow";
        case GL_SAMPLER_2D_SHADOW: return "Sampler2D Shadow";
        default: return "Unknown";
    }
}

// Scans the active variables in order and takes the first whose name matches exactly; a name over
// 255 characters is cut short in found and never matches.
bool activeVariableType(u32 program, const char* name, bool uniform, u32* glType) {
    GLint count = 0;
    glGetProgramiv(program, uniform ? GL_ACTIVE_UNIFORMS : GL_ACTIVE_ATTRIBUTES, &count);
    for (GLint i = 0; i < count; ++i) {
        char found[256] = {};
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        if (uniform) glGetActiveUniform(program, static_cast<GLuint>(i), sizeof(found), &length, &size, &type, found);
        else glGetActiveAttrib(program, static_cast<GLuint>(i), sizeof(found), &length, &size, &type, found);
        if (std::strcmp(found, name) != 0) continue;
        *glType = type;
        // A match still fails when any GL error is pending at this point.
        return glGetError() == GL_NO_ERROR;
    }
    return false;
}

Program::Program(const char* name_) {
    const double start = osal_getTime();
    u32 fragmentSize = 0, vertexSize = 0;
    // The fragment source is read first; when the vertex source is missing it is freed before
    // throwing.
    char* fragmentSource = readSource("dnkData/shader/%s.fragment.glsl", name_, &fragmentSize);
    if (!fragmentSource) throw new Exception("Program::Program(%s): fragment shader does not exist\n", name_);
    char* vertexSource = readSource("dnkData/shader/%s.vertex.glsl", name_, &vertexSize);
    if (!vertexSource) {
        vdfree(fragmentSource);
        throw new Exception("Program::Program(%s): vertex shader does not exist\n", name_);
    }

    // Clears pending errors so each stage's glGetError reports only that stage.
    glClearErrors();
    Build build{fragmentSource, fragmentSize, vertexSource, vertexSize};
    GLenum error = GL_NO_ERROR;
    const char* failed = runStages(build, &error);
    // The sources are freed before any report is built; the report reads only the GL logs.
    vdfree(fragmentSource);
    vdfree(vertexSource);
    // throwReport always throws; the catch deletes every object the build created, then rethrows
    // the same exception.
    if (failed) {
        try {
            throwReport(name_, failed, error, build);
        } catch (...) {
            build.destroy();
            throw;
        }
    }
    programId = build.program;
    name = name_;
    log_printf('1', "new Program: loaded Shader '%s' in %0.5f Seconds\n", name_, osal_getTime() - start);
}

Program::~Program() {
    // A zero id means no program to delete.
    if (programId) glDeleteProgram(programId);
}

}  // namespace dnk::r
