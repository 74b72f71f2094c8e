// Shader programs, vertex attributes and uniforms against Mesa: the build
// report, attribute offsets proved by drawn pixels, and uniform checks.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/asyncworker.h"
#include "render/r_buffer.h"
#include "render/r_program.h"
#include "render/r_programattribs.h"
#include "render/r_uniform.h"
#include "rtest_gl.h"

using namespace dnk::r;

namespace {

// Draws points whose colour is (texCoord, 0); the normal of format 1 is not
// declared, so its values sit unused between position and texCoord.
const char* kPointVertex = R"(#version 120
attribute vec3 position;
attribute vec2 texCoord;
varying vec2 vColour;
void main() {
    vColour = texCoord;
    gl_PointSize = 1.0;
    gl_Position = vec4(position, 1.0);
}
)";
// The red and green channels come from the texture coordinates and blue is 0: for example, (0, 1)
// draws pure green and (1, 1) draws yellow.
const char* kPointFragment = R"(#version 120
varying vec2 vColour;
void main() { gl_FragColor = vec4(vColour, 0.0, 1.0); }
)";

// unused is declared but never read, so the program has no location for it. wrong is a vec4 that
// the test asks for as VEC3, and tint is a vec3 that it asks for as a float.
const char* kUniformVertex = R"(#version 120
attribute vec3 position;
uniform mat4 mvp;
uniform mat3 nm;
uniform vec3 tint;
uniform vec4 wrong;
uniform float unused;
varying vec3 vTint;
void main() {
    vTint = nm * tint + wrong.xyz;
    gl_Position = mvp * vec4(position, 1.0);
}
)";
// tex and scale live only in the fragment stage, so these handles are looked up across the whole
// linked program.
const char* kUniformFragment = R"(#version 120
uniform sampler2D tex;
uniform float scale;
varying vec3 vTint;
void main() { gl_FragColor = texture2D(tex, vec2(0.5)) * scale + vec4(vTint, 1.0); }
)";

class ProgramTest : public rtest::GlTest {
protected:
    void shader(const std::string& name, const char* vertex, const char* fragment) const {
        // A null source leaves that file absent, which is how the missing-source cases are made.
        if (vertex) scratch->put("dnkData/shader/" + name + ".vertex.glsl", vertex);
        if (fragment) scratch->put("dnkData/shader/" + name + ".fragment.glsl", fragment);
    }
};

TEST_F(ProgramTest, ValidPairLinksAndLogs) {
    shader("points", kPointVertex, kPointFragment);
    Program p("points");
    EXPECT_NE(p.getId(), 0u);
    EXPECT_TRUE(glIsProgram(p.getId()));
    EXPECT_STREQ(p.getName(), "points");
    // Only the start of the line is matched, because the text after "in " varies from run to run.
    EXPECT_TRUE(scratch->logged("new Program: loaded Shader 'points' in "));
}

TEST_F(ProgramTest, MissingAndEmptySourcesAreRefused) {
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        const char* want;
    } cases[] = {
        {"none", nullptr, nullptr, "Program::Program(none): fragment shader does not exist\n"},
        {"novert", nullptr, kPointFragment, "Program::Program(novert): vertex shader does not exist\n"},
        {"nofrag", kPointVertex, nullptr, "Program::Program(nofrag): fragment shader does not exist\n"},
        {"emptyfrag", kPointVertex, "", "Program::Program(emptyfrag): fragment shader does not exist\n"},
        {"emptyvert", "", kPointFragment, "Program::Program(emptyvert): vertex shader does not exist\n"},
    };
    for (const Case& c : cases) {
        shader(c.name, c.vertex, c.fragment);
        // Each case uses its own name, so files written by earlier cases cannot satisfy a later
        // one.
        EXPECT_EQ(rtest::exceptionMessage([&] { Program p(c.name); }), c.want);
    }
}

TEST_F(ProgramTest, CompileErrorsFailAtTheLinkCheckWithTheirLogs) {
    const char* brokenFragment = "#version 120\nvoid main() { gl_FragColor = vec4(1.0) +; }\n";
    const char* brokenVertex = "#version 120\nvoid main() { gl_Position = undeclared; }\n";
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        const char* brokenSection;  // the log section that must hold the compiler's text
        // The section that follows in the log marks where the broken section ends; the log order
        // is fragment, vertex, then program.
        const char* nextSection;
    } cases[] = {
        {"badfrag", kPointVertex, brokenFragment, "GL Fragment Shader Log:\n", "GL Vertex Shader Log:\n"},
        {"badvert", brokenVertex, kPointFragment, "GL Vertex Shader Log:\n", "GL Program Log:\n"},
    };
    const std::string separator = "== == == == == == == == == == == == == == == == == ==\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shader(c.name, c.vertex, c.fragment);
        std::string m = rtest::exceptionMessage([&] { Program p(c.name); });
        // rfind with position 0 matches only at the start, so this is a prefix check. 1282 is
        // GL_INVALID_OPERATION.
        EXPECT_EQ(m.rfind(separator + "Loading of Shader '" + c.name + "' failed.\nError in Stage 'Link (check)'\n" +
                              "OpenGL errno 1282 (",
                          0),
                  0u)
            << m;
        ASSERT_GE(m.size(), separator.size());
        EXPECT_EQ(m.substr(m.size() - separator.size()), separator);
        size_t from = m.find(c.brokenSection), to = m.find(c.nextSection);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        // The broken section must hold more than its heading plus a few characters, so the
        // compiler's text was really copied into it.
        EXPECT_GT(to - from, std::string(c.brokenSection).size() + 5) << "compiler text missing: " << m;
    }
}

// NDC of the centre of window pixel (x, y).
float ndc(int pixel) { return (pixel + 0.5f) / rtest::kWindowSize * 2.0f - 1.0f; }

TEST_F(ProgramTest, SkippedAttributeKeepsLaterOffsetsAndColumnsDrawFromTheirOffsets) {
    shader("points", kPointVertex, kPointFragment);
    Program p("points");
    Buffer b(1, "points", 2, 0, 0);
    // Normals are 0.25 everywhere: reading texCoord from the normal's offset
    // would draw (64, 64) instead of the texCoord colours.
    b.addRow(0, ndc(4), ndc(4), 0, 0.25, 0.25, 0.25, 1.0, 0.0);
    b.addRow(1, ndc(20), ndc(30), 0, 0.25, 0.25, 0.25, 0.0, 1.0);
    b.addRow(1, ndc(50), ndc(10), 0, 0.25, 0.25, 0.25, 1.0, 1.0);
    b.compile();

    // The normal is skipped because the shader does not declare it, but its three floats still
    // count toward the row layout, so texCoord is read from float 6.
    ProgramAttribs a(&p, &b);
    a.addAttrib("position", TYPE_VEC3);
    a.addAttrib("normal", TYPE_VEC3);
    a.addAttrib("texCoord", TYPE_VEC2);
    a.compile();
    EXPECT_TRUE(scratch->logged("ProgramAttribs::addAtrib() -> 'normal' does not exist in Program 'points' - skipping\n"));

    glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(p.getId());
    a.bind();
    // Only column 1's two rows are drawn, starting at that column's first row.
    glDrawArrays(GL_POINTS, b.getColOffset(1), b.getRowCount(1));
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();

    EXPECT_EQ(rtest::readPixel(20, 30), (rtest::Rgba{0, 255, 0, 255}));
    EXPECT_EQ(rtest::readPixel(50, 10), (rtest::Rgba{255, 255, 0, 255}));
    // Column 0's point has texture coordinates (1, 0) and would draw red, so the pixel must keep
    // the blue clear colour.
    EXPECT_EQ(rtest::readPixel(4, 4), (rtest::Rgba{0, 0, 255, 255})) << "column 0 must not be drawn";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ProgramTest, MistypedAttributeIsLoggedAndLeftOut) {
    shader("points", kPointVertex, kPointFragment);
    Program p("points");
    Buffer b(1, "points", 1, 0, 0);
    b.addRow(0, 0, 0, 0, 0, 0, 0, 0, 0);
    b.compile();
    ProgramAttribs a(&p, &b);
    a.addAttrib("position", TYPE_VEC3);
    a.addAttrib("normal", TYPE_VEC3);
    // The shader declares texCoord as vec2, so asking for VEC3 is refused at compile time.
    a.addAttrib("texCoord", TYPE_VEC3);
    a.compile();
    EXPECT_TRUE(scratch->logged("ProgramAttribs::addAtrib() -> Specified type (VEC3) for attribute 'texCoord' in "
                                "Program 'points' does not match the shaders type (Float Vec2)\n"));
    // The value starts at 1, so a query that wrote nothing would fail the check.
    GLint enabled = 1;
    a.bind();
    glGetVertexAttribiv(static_cast<GLuint>(glGetAttribLocation(p.getId(), "texCoord")), GL_VERTEX_ATTRIB_ARRAY_ENABLED,
                        &enabled);
    glBindVertexArray(0);
    EXPECT_EQ(enabled, 0);
}

TEST_F(ProgramTest, VertexArrayCompileRules) {
    shader("points", kPointVertex, kPointFragment);
    Program p("points");
    Buffer b(1, "points", 1, 0, 0);
    b.compile();

    ProgramAttribs twice(&p, &b);
    twice.addAttrib("position", TYPE_VEC3);
    twice.compile();
    const u32 first = twice.getVertexArrayId();
    // A second compile is refused and keeps the same vertex array rather than making another.
    twice.compile();
    EXPECT_EQ(twice.getVertexArrayId(), first);
    EXPECT_TRUE(scratch->logged("ProgramAttribs::compile() -> Already Compiled!\n"));

    ProgramAttribs unknown(&p, &b);
    unknown.addAttrib("position", 9);
    EXPECT_EQ(rtest::fatalMessage([&] { unknown.compile(); }), "ProgramAttribs, getTypeSpace() 9 is unknown!\n");
    glBindVertexArray(0);

    const u32 sizes[] = {0, 8, 12, 36, 64, 4, 4, 4};
    // Each size is the byte count of a value of that type: 8, 12, 36 and 64 bytes are 2, 3, 9 and
    // 16 floats, and 4 bytes is a single value. Index 0 is only a placeholder, since code 0 is
    // fatal.
    for (u32 code = 1; code <= 7; ++code) EXPECT_EQ(getTypeSpace(code), sizes[code]) << code;
    EXPECT_EQ(rtest::fatalMessage([] { getTypeSpace(0); }), "ProgramAttribs, getTypeSpace() 0 is unknown!\n");
}

TEST_F(ProgramTest, VertexArraysAreDeletedOnTheMainThread) {
    shader("points", kPointVertex, kPointFragment);
    Program p("points");
    Buffer b(1, "points", 1, 0, 0);
    b.compile();

    auto here = std::make_unique<ProgramAttribs>(&p, &b);
    here->addAttrib("position", TYPE_VEC3);
    here->compile();
    const u32 hereId = here->getVertexArrayId();
    // This thread has the context, so the vertex array is deleted during the reset.
    here.reset();
    EXPECT_FALSE(glIsVertexArray(hereId));

    auto away = std::make_unique<ProgramAttribs>(&p, &b);
    away->addAttrib("position", TYPE_VEC3);
    away->compile();
    const u32 awayId = away->getVertexArrayId();
    // A worker has no current context here: a GL call on it would crash.
    std::thread([&] { away.reset(); }).join();
    // Deletion from a thread without a context is deferred, so the array survives until
    // vertexArrays_flush runs on this thread.
    EXPECT_TRUE(glIsVertexArray(awayId));
    vertexArrays_flush();
    EXPECT_FALSE(glIsVertexArray(awayId));

    // With the queues running, the main queue's next drain deletes it.
    dnk::aw_initQueues();
    auto queued = std::make_unique<ProgramAttribs>(&p, &b);
    queued->addAttrib("position", TYPE_VEC3);
    queued->compile();
    const u32 queuedId = queued->getVertexArrayId();
    std::thread([&] { queued.reset(); }).join();
    EXPECT_TRUE(glIsVertexArray(queuedId));
    // A single pass over the main queue is enough to delete the deferred array. aw_final then
    // tears down the queues this fixture set up only for this check.
    dnk::aw_process(0);
    EXPECT_FALSE(glIsVertexArray(queuedId));
    dnk::aw_final();
}

TEST_F(ProgramTest, UniformHandlesCheckNameAndType) {
    shader("uni", kUniformVertex, kUniformFragment);
    Program p("uni");
    glUseProgram(p.getId());

    ProgramUniform<f32> scale(&p, "scale");
    ProgramUniform<sampler> tex(&p, "tex");
    ProgramUniform<f32> unused(&p, "unused");
    ProgramUniform<f32> tintAsFloat(&p, "tint");
    // The type is given explicitly here rather than taken from the template, so the shader's vec4
    // can be requested as VEC3.
    ProgramVar wrong(&p, TYPE_VEC3, "wrong");
    ProgramUniform<dnk::mat4> mvp(&p, "mvp");
    ProgramUniform<dnk::mat3> nm(&p, "nm");

    EXPECT_EQ(scale.getTypeCode(), static_cast<u32>(TYPE_FLOAT));
    EXPECT_EQ(tex.getTypeCode(), static_cast<u32>(TYPE_SAMPLER2D));
    EXPECT_EQ(mvp.getTypeCode(), static_cast<u32>(TYPE_MAT4));
    EXPECT_EQ(nm.getTypeCode(), static_cast<u32>(TYPE_MAT3));
    // Each refused handle reports type code 0, whether the uniform is absent or its type does not
    // match.
    EXPECT_EQ(unused.getTypeCode(), 0u);
    EXPECT_EQ(tintAsFloat.getTypeCode(), 0u);
    EXPECT_EQ(wrong.getTypeCode(), 0u);

    const std::string id = std::to_string(p.getId());
    EXPECT_TRUE(scratch->logged("ProgramVar(unused): get uniform location (Var is Missing in Shader), Uniform Type: "
                                "Unknown [ID: " + id + ", ShaderName: uni]\n"));
    EXPECT_TRUE(scratch->logged("ProgramVar(wrong): Requested Type (VEC3) does'nt match the shader's type, Uniform "
                                "Type: Float Vec4 [ID: " + id + ", ShaderName: uni]\n"));
    EXPECT_TRUE(scratch->logged("ProgramVar(tint): Requested Type (FLOAT) doesn't match the shader's type, Uniform "
                                "Type: Float Vec3 [ID: " + id + ", ShaderName: uni]\n"));

    // The program is in use, so these assignments upload at once, and reading them back proves it.
    scale = 0.75f;
    tex = sampler{1};
    GLfloat gotScale = 0;
    GLint gotUnit = -1;
    glGetUniformfv(p.getId(), scale.getLocation(), &gotScale);
    glGetUniformiv(p.getId(), tex.getLocation(), &gotUnit);
    EXPECT_EQ(gotScale, 0.75f);
    EXPECT_EQ(gotUnit, 1);

    // An inert handle uploads nothing, even where a location exists.
    const GLint tintLocation = glGetUniformLocation(p.getId(), "tint");
    const GLfloat tint[3] = {0.1f, 0.2f, 0.3f};
    // tint is first set directly through GL, so the check below can show that the refused float
    // handle wrote nothing.
    glUniform3fv(tintLocation, 1, tint);
    tintAsFloat = 9.0f;
    GLfloat gotTint[3] = {};
    glGetUniformfv(p.getId(), tintLocation, gotTint);
    EXPECT_EQ(gotTint[0], 0.1f);
    // Besides leaving the value alone, the refused handle must not raise a GL error.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glUseProgram(0);
}

TEST_F(ProgramTest, MatrixAndVectorUniformsUploadInTheirLayouts) {
    shader("uni", kUniformVertex, kUniformFragment);
    Program p("uni");
    glUseProgram(p.getId());
    ProgramUniform<dnk::mat4> mvp(&p, "mvp");
    ProgramUniform<dnk::mat3> nm(&p, "nm");
    ProgramUniform<dnk::vec3> tint(&p, "tint");

    dnk::mat4 m4;
    dnk::mat3 m3;
    // The distinct values 1 to 16 and 1 to 9 make any reordering of elements visible.
    for (u32 i = 0; i < 16; ++i) m4.m[i] = static_cast<f32>(i + 1);
    for (u32 i = 0; i < 9; ++i) m3.m[i] = static_cast<f32>(i + 1);
    mvp = m4;
    nm = m3;
    tint = dnk::vec3(0.5f, 0.25f, 0.125f);

    GLfloat got4[16] = {}, got3[9] = {}, gotTint[3] = {};
    glGetUniformfv(p.getId(), mvp.getLocation(), got4);
    glGetUniformfv(p.getId(), nm.getLocation(), got3);
    glGetUniformfv(p.getId(), tint.getLocation(), gotTint);
    // The mat4 is read back in exactly the order it is stored.
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(got4[i], m4.m[i]) << "mat4 element " << i;
    for (u32 c = 0; c < 3; ++c)
        for (u32 r = 0; r < 3; ++r) EXPECT_EQ(got3[c * 3 + r], m3.m[r * 3 + c]) << "mat3 goes up transposed";
    EXPECT_EQ(gotTint[0], 0.5f);
    EXPECT_EQ(gotTint[1], 0.25f);
    EXPECT_EQ(gotTint[2], 0.125f);
    glUseProgram(0);
}

}  // namespace
