// Whole frames of a processed scene through the real scene and model
// programs: activation uploads the projection and light, the picking pass
// reads the cell under the virtual cursor, the ground reaches the screen.
#include <gtest/gtest.h>

#include "core/asyncworker.h"
#include "core/globals.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/draw_texunit.h"
#include "render/model.h"
#include "render/mouse.h"
#include "render/r_program.h"
#include "scene_support.h"

namespace {

u32 solidTexture(u8 r, u8 g, u8 b) {
    const u8 texel[4] = {r, g, b, 255};
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    dnk::draw_resetTextureCache();
    return id;
}

class Frame : public scenetest::ProgramsTest {
protected:
    void SetUp() override {
        scenetest::ProgramsTest::SetUp();
        if (!scratch) return;
        model_init();
        g_windowWidth = g_windowHeight = rtest::kWindowSize;
        g_windowWidthF = g_windowHeightF = f32(rtest::kWindowSize);
        g_enableMultiSample = 0;
        dnk::aw_initQueues();
        dnk::draw_resetTextureCache();
        glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glClearColor(0, 0, 0, 0);
        // The client's fixed state: the debug text (when an earlier test left
        // the fonts loaded) covers only its ink.
        glEnable(GL_TEXTURE_2D);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        dnk::draw_init();
    }
    void TearDown() override {
        if (!scratch) return;
        dnk::setSceneActive(nullptr, nullptr);
        aw_final();
        dnk::draw_final();
        glBindVertexArray(0);
        glUseProgram(0);
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_BLEND);
        model_final();
        scenetest::ProgramsTest::TearDown();
    }
    static void frame() {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        aw_process(0);
        dnk::draw_frame();
        glFinish();
    }
    static std::vector<f32> uniform(const dnk::r::Program* p, const char* name, u32 n) {
        std::vector<f32> v(n);
        glGetUniformfv(p->getId(), glGetUniformLocation(p->getId(), name), v.data());
        return v;
    }
};

TEST_F(Frame, ActiveSceneIsPickedUnderTheCursorAndDrawn) {
    // Light opacity 0 shows the bare ground texture.
    scenetest::Map map("{\"light\":{\"opacity\":0},\"water\":{\"level\":1000}}", scenetest::flatGround(8, 8, 0.0f), scenetest::flatAltitude(16, 16));
    const u32 tex = solidTexture(200, 100, 50), white = solidTexture(255, 255, 255);
    map.scene->groundTextures[0] = {tex, 1.0f, 1.0f};
    map.scene->gridTexture = white;
    map.scene->process();
    map.scene->compileAttribs();

    dnk::camera* cam = new dnk::camera(map.scene.get(), 6.0f, 9.0f);
    ASSERT_GT(cam->sectionCount, 0u);
    EXPECT_EQ(cam->hasWater, 0);
    dnk::setSceneActive(map.scene.get(), cam);
    g_mouseX = rtest::kWindowSize / 2;
    g_mouseY = rtest::kWindowSize / 2;
    frame();
    ASSERT_EQ(dnk::draw_getActiveCamera(), cam);

    // Activation put the projection and the world light into the programs.
    const dnk::scenePrograms& p = dnk::g_scenePrograms;
    const dnk::mat4* projection = dnk::draw_getProjection();
    for (const dnk::r::Program* program : {p.picking, p.ground, p.water, p.gridcursor}) {
        std::vector<f32> m = uniform(program, "projectionMat", 16);
        EXPECT_FLOAT_EQ(m[0], projection->m[0]) << program->getName();
        EXPECT_FLOAT_EQ(m[14], projection->m[14]) << program->getName();
    }
    const dnk::vec3 light = dnk::draw_lightDirection(map.world->light.angleX, map.world->light.angleY);
    std::vector<f32> d = uniform(p.ground, "lightDirection", 3);
    EXPECT_FLOAT_EQ(d[1], light.y);
    EXPECT_FLOAT_EQ(d[2], light.z);
    EXPECT_FLOAT_EQ(uniform(p.water, "waveHeight", 1)[0], map.world->water.waveHeight / 2.0f);
    // The view matrix went up with the camera's first bind.
    EXPECT_FLOAT_EQ(uniform(p.ground, "modelViewMat", 16)[14], cam->view.m[14]);

    // The camera looks at cell (6, 9): that is the cell under the window centre.
    EXPECT_EQ(map.scene->pickedCell.x, 6u);
    EXPECT_EQ(map.scene->pickedCell.y, 9u);
    EXPECT_EQ(map.scene->pickedCell.walkable, 1);
    // The ground is on screen with the grid cursor (0.05, 0.7, 0.4) on the
    // picked cell; the picking colours are not.
    const rtest::Rgba cursor = rtest::readPixel(32, 32);
    EXPECT_NEAR(cursor.r, 13, 1);
    EXPECT_NEAR(cursor.g, 179, 1);
    EXPECT_NEAR(cursor.b, 102, 1);
    EXPECT_EQ(rtest::readPixel(32, 45), (rtest::Rgba{200, 100, 50, 255}));
    EXPECT_EQ(rtest::readPixel(20, 32), (rtest::Rgba{200, 100, 50, 255}));

    // A cursor over another part of the ground picks another cell.
    g_mouseX = 10;
    frame();
    EXPECT_LT(map.scene->pickedCell.x, 6u);
    EXPECT_EQ(map.scene->pickedCell.walkable, 1);

    // Deactivated: the scene passes stop, nothing is picked any more.
    dnk::setSceneActive(nullptr, nullptr);
    map.scene->pickedCell = {0, 0, 0};
    frame();
    EXPECT_EQ(map.scene->pickedCell.x, 0u);
    EXPECT_EQ(rtest::readPixel(32, 32), (rtest::Rgba{0, 0, 0, 0}));
    delete cam;
    glDeleteTextures(1, &tex);
    glDeleteTextures(1, &white);
    dnk::draw_textureReleased();
}

}  // namespace
