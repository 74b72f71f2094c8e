// The scene programs drawing a processed scene: the ground shows its
// texture, the grid cursor lies on the picked cell. (Picking through whole
// frames: camdraw_picking_test.cpp.)
#include <GL/glew.h>
#include <gtest/gtest.h>

#include "render/r_program.h"
#include "render/r_programattribs.h"
#include "scene_support.h"

using scenetest::Map;

namespace {

// Looking straight down: scene X to the right, scene Z up the window, Y
// toward the viewer.
dnk::mat4 topView() {
    dnk::mat4 m(u8(1));
    m[0] = 1.0f;
    m[6] = 1.0f;
    m[9] = 1.0f;
    m[15] = 1.0f;
    return m;
}

// Depth runs from -100 to 100 so the flat ground at Y = 0 stays inside the clip volume; the tests
// below map 4 units across the window, 16 pixels per unit in their pixel checks.
dnk::mat4 ortho(f32 left, f32 right, f32 bottom, f32 top) {
    dnk::mat4 p;
    p.ortho(left, right, bottom, top, -100.0f, 100.0f);
    return p;
}

// A 1 x 1 opaque texture: nearest filtering with no mipmaps keeps it complete and returns that one
// texel at any coordinate. The caller deletes it.
u32 solidTexture(u8 r, u8 g, u8 b) {
    const u8 texel[4] = {r, g, b, 255};
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    return id;
}

class SceneRender : public scenetest::ProgramsTest {
protected:
    // Depth test and blending are off so each read pixel is the last fragment's colour alone, and
    // the viewport covers the whole window so readPixel coordinates match the projection.
    void SetUp() override {
        scenetest::ProgramsTest::SetUp();
        if (!scratch) return;
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
    }
    void TearDown() override {
        if (!scratch) return;
        // Unbinds the vertex array and program before the base teardown runs.
        glBindVertexArray(0);
        glUseProgram(0);
        scenetest::ProgramsTest::TearDown();
    }
    const dnk::scenePrograms& p = dnk::g_scenePrograms;
};

TEST_F(SceneRender, ProgramsLoadWithEveryUniformTheFrameDrawingSets) {
    EXPECT_FALSE(scratch->logged("ProgramVar("));
    // Each uniform must have been found in its program with a type and a location of zero or more;
    // no "ProgramVar(" line may have been logged.
    for (dnk::r::ProgramVar* u : std::initializer_list<dnk::r::ProgramVar*>{
             p.pickingProjectionMat, p.pickingModelViewMat, p.groundProjectionMat, p.groundModelViewMat,
             p.waterProjectionMat, p.waterModelViewMat, p.gridcursorProjectionMat, p.gridcursorModelViewMat,
             p.groundNormalMat, p.waterNormalMat, p.groundLightAmbient, p.groundLightDiffuse,
             p.groundLightDirection, p.waterLightDirection, p.groundDiffuse, p.groundLightmap, p.waterDiffuse,
             p.gridcursorTex, p.groundLightOpacity, p.waterWaveHeight, p.waterTick}) {
        ASSERT_NE(u, nullptr);
        EXPECT_NE(u->getTypeCode(), 0u);
        EXPECT_GE(u->getLocation(), 0);
    }
}

TEST_F(SceneRender, ProgramsFinalTwiceAndWithoutInit) {
    // Finalising nulls the program pointers, and a second call must not fail on them; init
    // afterwards leaves the programs in place for TearDown.
    scene_finalPrograms();
    EXPECT_EQ(p.picking, nullptr);
    scene_finalPrograms();
    scene_initPrograms();  // for TearDown
}

TEST_F(SceneRender, GroundShowsItsTextureAndTheCursorLiesOnThePickedCell) {
    Map map("{\"water\":{\"level\":100,\"waveHeight\":1}}", scenetest::flatGround(2, 2, 0.0f),
            scenetest::flatAltitude(4, 4));
    const u32 tex = solidTexture(200, 100, 50);
    // The texture goes in with scales of 1 before process(), so the ground's texture coordinates
    // span it whole; compileAttribs() then builds the vertex arrays over those buffers.
    map.scene->groundTextures[0] = {tex, 1.0f, 1.0f};
    map.scene->process();
    map.scene->compileAttribs();

    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(p.ground->getId());
    *p.groundProjectionMat = ortho(0, 4, 0, 4);
    *p.groundModelViewMat = topView();
    *p.groundNormalMat = dnk::mat3();
    *p.groundLightAmbient = dnk::vec3(1, 1, 1);
    *p.groundLightDiffuse = dnk::vec3(0, 0, 0);
    *p.groundLightDirection = dnk::vec3(0, 1, 0);
    *p.groundDiffuse = dnk::r::sampler{0};
    *p.groundLightmap = dnk::r::sampler{1};
    *p.groundLightOpacity = 0.0f;  // the bare texture
    // The lightmap sits on unit 1 to match sampler 1; unit 0 is made active last so the diffuse
    // texture and later binds land there.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, map.ground->lightmapTexture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    map.scene->groundAttribs->bind();
    // Draws only the first ground range of section 0.
    const auto& range = map.scene->sections[0].groundRanges[0];
    glDrawArrays(GL_TRIANGLES, static_cast<GLint>(range.first), static_cast<GLsizei>(range.count));
    glFinish();
    // Two points in different ground cells, (0, 1) and (1, 0) at 32 pixels a cell, both show the
    // unlit texture, since opacity 0 and ambient 1 leave the texel unchanged.
    EXPECT_EQ(rtest::readPixel(16, 48), (rtest::Rgba{200, 100, 50, 255}));
    EXPECT_EQ(rtest::readPixel(48, 16), (rtest::Rgba{200, 100, 50, 255}));

    // Cursor on altitude cell (2, 1): 16 x 16 pixels at (32..48, 16..32).
    const u8 pick[4] = {0x02, 0x04, 0x10, 0xFF};
    map.scene->setPickedCell(pick);
    ASSERT_EQ(map.scene->pickedCell.walkable, 1);
    const u32 white = solidTexture(255, 255, 255);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(p.gridcursor->getId());
    *p.gridcursorProjectionMat = ortho(0, 4, 0, 4);
    *p.gridcursorModelViewMat = topView();
    *p.gridcursorTex = dnk::r::sampler{0};
    glBindTexture(GL_TEXTURE_2D, white);
    map.scene->gridCursorAttribs->bind();
    // The cursor is a four-vertex strip, one quad.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish();
    // The cursor colour (0.05, 0.7, 0.4) within one step of rounding.
    const rtest::Rgba on = rtest::readPixel(40, 24);
    // 0.05 x 255 = 12.75 and 0.7 x 255 = 178.5 round to 13 and 179, or one off; 0.4 x 255 = 102.
    EXPECT_NEAR(on.r, 13, 1);
    EXPECT_NEAR(on.g, 179, 1);
    EXPECT_NEAR(on.b, 102, 1);
    EXPECT_EQ(on.a, 255);
    EXPECT_FALSE(scratch->logged("ProgramAttribs::"));
    // Points beside and above the cursor keep the cleared colour.
    EXPECT_EQ(rtest::readPixel(24, 24), (rtest::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(rtest::readPixel(40, 40), (rtest::Rgba{0, 0, 0, 0}));
    glDeleteTextures(1, &white);
    glDeleteTextures(1, &tex);
}

}  // namespace
