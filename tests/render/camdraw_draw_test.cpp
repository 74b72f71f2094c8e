// Frame drawing: the light rule, the debug line, the projection and 2-D
// state, the lazy fonts with the text at the mouse, and minimised frames.
#include <gtest/gtest.h>

#include <cmath>

#include "camdraw_support.h"
#include "app/vdmain.h"
#include "core/asyncworker.h"
#include "core/globals.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/draw_texunit.h"
#include "render/mouse.h"
#include "render/r_program.h"
#include "render/r_uniform.h"
#include "rtest_gl.h"

namespace {

TEST(DrawRules, LightDirectionFollowsTheAngles) {
    struct Case {
        u32 ax, ay;
        f32 x, y, z;
    } cases[] = {{45, 0, 0, 0.7071f, 0.7071f}, {45, 123, 0, 0.7071f, 0.7071f}, {0, 77, 0, 1, 0}, {90, 0, 0, 0, 1}};
    for (const Case& c : cases) {
        dnk::vec3 d = dnk::draw_lightDirection(c.ax, c.ay);
        EXPECT_NEAR(d.x, c.x, 1e-3) << c.ax << "," << c.ay;
        EXPECT_NEAR(d.y, c.y, 1e-3) << c.ax << "," << c.ay;
        EXPECT_NEAR(d.z, c.z, 1e-3) << c.ax << "," << c.ay;
    }
}

TEST(DrawRules, DebugLine) {
    char line[128];
    dnk::draw_formatDebugLine(line, sizeof(line), 12, 34, 1, 1.0f / 60.0f);
    EXPECT_STREQ(line, "*Mouse @ 12 34 (Walkable) | FPS: 60.00");
    dnk::draw_formatDebugLine(line, sizeof(line), 0, 0, 0, 0.5f);
    EXPECT_STREQ(line, "*Mouse @ 0 0 (NonWalkable) | FPS: 2.00");
}

// Deleting a camera or a scene named by a switch still in the main queue
// turns the switch's name to null instead of activating a dead object.
TEST(DrawActivation, QueuedSwitchForgetsDeletedObjects) {
    rtest::Scratch scratch;
    dnk::aw_initQueues();
    camdrawtest::MapScene map(16, 16, 32, 32, 1.5f);
    dnk::camera* cam = new dnk::camera(map.scene.get(), 2.0f, 2.0f);
    dnk::setSceneActive(map.scene.get(), cam);
    delete cam;
    dnk::aw_process(0);
    EXPECT_EQ(dnk::draw_getActiveScene(), map.scene.get());
    EXPECT_EQ(dnk::draw_getActiveCamera(), nullptr);

    dnk::setSceneActive(map.scene.get(), nullptr);
    dnk::draw_forgetScene(map.scene.get());
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr) << "the active one is cleared at once";
    dnk::aw_process(0);
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr) << "and the queued one switches to null";

    dnk::setSceneActive(map.scene.get(), nullptr);
    dnk::aw_final();  // the shutdown finishes or drops it: no stale entry either way
    dnk::draw_forgetScene(map.scene.get());
}

class Draw : public rtest::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        if (IsSkipped()) return;
        g_windowWidth = g_windowHeight = rtest::kWindowSize;
        g_windowWidthF = g_windowHeightF = f32(rtest::kWindowSize);
        g_enableMultiSample = 0;
        dnk::draw_resetTextureCache();
        dnk::aw_initQueues();
        dnk::draw_init();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            dnk::setSceneActive(nullptr, nullptr);
            dnk::aw_final();
            dnk::draw_final();
            glUseProgram(0);
        }
        GlTest::TearDown();
    }
    void generateFonts() {
        testutil::ProcessResult r = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/fontgen.py", "dnkData/font"},
            scratch->dir().path(), 120);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // The fixed state the client sets up once.
    static void fixedState() {
        glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
        glClearColor(0.0f, 0.0f, 1.0f, 0.0f);
        glEnable(GL_TEXTURE_2D);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_DEPTH_TEST);
    }
    static void resetState() {
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_BLEND);
        glEnable(GL_DEPTH_TEST);
        glClearColor(0, 0, 0, 0);
    }
    struct Box {
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        void add(int x, int y) {
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
        bool empty() const { return x1 < 0; }
    };
    // Bounding boxes (y from the top) of the pixels of one colour.
    static Box find(rtest::Rgba colour) {
        Box box;
        std::vector<rtest::Rgba> px(rtest::kWindowSize * rtest::kWindowSize);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, rtest::kWindowSize, rtest::kWindowSize, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        for (int y = 0; y < rtest::kWindowSize; ++y)
            for (int x = 0; x < rtest::kWindowSize; ++x) {
                rtest::Rgba p = px[y * rtest::kWindowSize + x];
                if (p.r == colour.r && p.g == colour.g && p.b == colour.b) add(box, x, rtest::kWindowSize - 1 - y);
            }
        return box;
    }
    static void add(Box& b, int x, int y) { b.add(x, y); }
};

TEST_F(Draw, ProjectionAndTwoDimensionalState) {
    const dnk::mat4* p = dnk::draw_getProjection();
    ASSERT_NE(p, nullptr);
    const f32 f = 1.0f / std::tan(10.0f * 3.14159265f / 180.0f);  // fovy 20
    EXPECT_NEAR(p->m[0], f, 5e-3);  // fast tangent table
    EXPECT_NEAR(p->m[5], f, 5e-3);
    EXPECT_NEAR(p->m[11], -1.0f, 1e-6);
    EXPECT_NEAR(p->m[14], -2.0f * 480.0f * 0.1f / (480.0f - 0.1f), 1e-4);
    EXPECT_TRUE(scratch->logged("draw_initModes: Window Size -> 64x64\n"));

    fixedState();
    dnk::draw_frame();  // the 2-D list leaves an orthographic, y-down projection
    f32 m[16];
    glGetFloatv(GL_PROJECTION_MATRIX, m);
    EXPECT_NEAR(m[0], 2.0f / 64.0f, 1e-6);
    EXPECT_NEAR(m[5], -2.0f / 64.0f, 1e-6);
    EXPECT_NEAR(m[12], -1.0f, 1e-6);
    EXPECT_NEAR(m[13], 1.0f, 1e-6);
    resetState();
}

TEST_F(Draw, MinimisedWindowSleepsAndDrawsNothing) {
    generateFonts();
    g_windowWidth = g_windowHeight = 0;
    f64 start = osal_getTime();
    dnk::draw_frame();
    EXPECT_GE(osal_getTime() - start, 0.14);
    EXPECT_FALSE(scratch->logged("font_load")) << "the frame stopped before the fonts";
}

// Iconified at full size (the window library's callback, as the client
// registers it): the frame stops before anything, fonts included, until the
// window is restored.
TEST_F(Draw, IconifiedWindowDrawsNothingUntilRestored) {
    generateFonts();
    fixedState();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    onWindowIconify(1);
    dnk::draw_frame();
    EXPECT_FALSE(scratch->logged("font_load"));
    f32 m[16];
    glGetFloatv(GL_PROJECTION_MATRIX, m);
    EXPECT_EQ(m[0], 1.0f) << "no 2-D state either";
    onWindowIconify(0);
    dnk::draw_frame();
    EXPECT_TRUE(scratch->logged("font_load(dnkData/font/system_14pt_bold.fnt): done"));
    resetState();
}

TEST_F(Draw, FontsLoadOnTheFirstFrameAndTextFollowsOnTheNext) {
    fixedState();
    // Without font files the frame goes on and tries again next time.
    dnk::draw_frame();
    EXPECT_EQ(scratch->logCount("font_load(dnkData/font/system_14pt_bold.fnt): vfs error.\n"), 1u);
    generateFonts();

    camdrawtest::MapScene map(16, 16, 32, 32, 1.5f);
    map.scene->pickedCell = {1, 12, 34};
    dnk::setSceneActive(map.scene.get(), nullptr);  // no camera: no scene passes
    dnk::aw_process(0);
    g_mouseX = 20;
    g_mouseY = 30;
    g_frameDelta = 1.0f / 60.0f;

    glClear(GL_COLOR_BUFFER_BIT);
    dnk::draw_frame();
    EXPECT_TRUE(scratch->logged("font_load(dnkData/font/system_14pt_bold.fnt): done - height: 16\n"));
    EXPECT_TRUE(scratch->logged("font_load(dnkData/font/system_14pt.fnt): done - height: 16\n"));
    EXPECT_TRUE(find({238, 0, 0, 0}).empty()) << "no text on the loading frame";

    glClear(GL_COLOR_BUFFER_BIT);
    dnk::draw_frame();
    Box red = find({238, 0, 0, 0}), shadow = find({0, 0, 0, 0});
    ASSERT_FALSE(red.empty());
    ASSERT_FALSE(shadow.empty());
    // Glyph ink starts one texel into its cell ('*' leads, 'M' reaches the top row).
    EXPECT_EQ(red.x0, 20 - 1 + 1);
    EXPECT_EQ(red.y0, 30 - 1 + 1);
    EXPECT_EQ(shadow.x1, std::min(red.x1 + 1, rtest::kWindowSize - 1)) << "shadow one pixel right";
    EXPECT_EQ(shadow.y1, red.y1 + 1) << "shadow one pixel down";

    dnk::setSceneActive(nullptr, nullptr);
    dnk::aw_process(0);
    glClear(GL_COLOR_BUFFER_BIT);
    dnk::draw_frame();
    EXPECT_TRUE(find({238, 0, 0, 0}).empty()) << "no active scene, no text";

    // Shutdown releases the fonts (no leak report); a later start loads them again.
    dnk::draw_final();
    dnk::draw_init();
    dnk::draw_frame();
    EXPECT_EQ(scratch->logCount("font_load(dnkData/font/system_14pt_bold.fnt): done"), 2u);
    resetState();
}

}  // namespace
