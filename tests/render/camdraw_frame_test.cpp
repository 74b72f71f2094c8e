// Whole frames of a processed scene through the real scene and model
// programs in the client's fixed GL state: activation uploads the projection
// and light, the picking pass reads the cell under the virtual cursor, the
// ground reaches the screen lit by its lightmap, the debug text keeps its
// colour over any ground.
#include "frame_support.h"

namespace {

using frametest::Cell;

class Frame : public frametest::FrameTest {};

TEST_F(Frame, ActiveSceneIsPickedUnderTheCursorAndDrawn) {
    // Light opacity 0 shows the bare ground texture.
    g_mouseX = g_mouseY = rtest::kWindowSize / 2;
    scenetest::Map map("{\"light\":{\"opacity\":0},\"water\":{\"level\":1000}}", scenetest::flatGround(8, 8, 0.0f), scenetest::flatAltitude(16, 16));
    const u32 tex = texture(200, 100, 50), white = texture(255, 255, 255);
    map.scene->groundTextures[0] = {tex, 1.0f, 1.0f};
    map.scene->gridTexture = white;
    map.scene->process();
    map.scene->compileAttribs();

    dnk::camera* cam = new dnk::camera(map.scene.get(), 6.0f, 9.0f);
    ASSERT_GT(cam->sectionCount, 0u);
    EXPECT_EQ(cam->hasWater, 0);
    dnk::setSceneActive(map.scene.get(), cam);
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
}

// Each switch goes to the front of the main queue; those made together still
// apply in the order they were made, and the frame shows the last one.
TEST_F(Frame, SwitchesMadeTogetherApplyInTheirOrder) {
    g_mouseX = g_mouseY = rtest::kWindowSize / 2;
    scenetest::Map map("{\"light\":{\"opacity\":0},\"water\":{\"level\":1000}}", scenetest::flatGround(8, 8, 0.0f),
                       scenetest::flatAltitude(16, 16));
    map.scene->groundTextures[0] = {texture(200, 100, 50), 1.0f, 1.0f};
    map.scene->gridTexture = texture(255, 255, 255);
    map.scene->process();
    map.scene->compileAttribs();
    dnk::camera* cam = new dnk::camera(map.scene.get(), 6.0f, 9.0f);
    dnk::Scene* scene = map.scene.get();
    struct Case {
        const char* name;
        std::vector<std::pair<dnk::Scene*, dnk::camera*>> switches;
        bool drawn;
    };
    const Case cases[] = {
        {"off, then on", {{nullptr, nullptr}, {scene, cam}}, true},
        {"on, then off", {{scene, cam}, {nullptr, nullptr}}, false},
        {"on, off, on", {{scene, cam}, {nullptr, nullptr}, {scene, cam}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [s, k] : c.switches) dnk::setSceneActive(s, k);
        frame();
        EXPECT_EQ(dnk::draw_getActiveScene(), c.drawn ? scene : nullptr);
        EXPECT_EQ(dnk::draw_getActiveCamera(), c.drawn ? cam : nullptr);
        EXPECT_EQ(rtest::readPixel(20, 32) == (rtest::Rgba{200, 100, 50, 255}), c.drawn);
    }
    // Applied at once, as before the owner of a switch's objects goes: the
    // queued tasks then change nothing.
    dnk::setSceneActive(scene, cam);
    dnk::setSceneActive(nullptr, nullptr);
    dnk::draw_applyQueuedSwitches();
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr);
    dnk::setSceneActive(scene, cam);
    dnk::draw_applyQueuedSwitches();
    EXPECT_EQ(dnk::draw_getActiveCamera(), cam);
    frame();
    EXPECT_EQ(dnk::draw_getActiveScene(), scene);
    dnk::setSceneActive(nullptr, nullptr);
    frame();
    delete cam;
}

// A pixel in the middle of a ground tile that the predicate accepts (its
// whole 3 x 3 neighbourhood on that one tile), as the ground plane projects.
bool tilePixel(const frametest::ProjectedGrid& ground, const std::function<bool(Cell)>& accept, int* px, int* py) {
    for (int y = 1; y < rtest::kWindowSize - 1; ++y)
        for (int x = 1; x < rtest::kWindowSize - 1; ++x) {
            std::set<Cell> around;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const std::set<Cell> c = ground.cellsAt(x + dx + 0.5, y + dy + 0.5);
                    around.insert(c.begin(), c.end());
                }
            if (around.size() == 1 && accept(*around.begin())) {
                *px = x;
                *py = y;
                return true;
            }
        }
    return false;
}

// Full sunlight (ambient 1), so that only the lightmap changes the texture:
// brightness scales it, the colour bytes add to it, a tile without a
// lightmap keeps it.
TEST_F(Frame, GroundTakesTheLightmapBrightnessAndAddsItsColour) {
    const char* world = "{\"light\":{\"opacity\":1,\"ambient\":[1,1,1],\"diffuse\":[0,0,0]}}";
    struct Case {
        const char* label;
        frametest::LightmapUnit unit;
        GLint atlasFormat;
        rtest::Rgba lit;  // tiles with the lightmap; the others stay (200, 100, 50)
    } cases[] = {
        {"alpha-only atlas", {128, 0, 0, 0}, GL_ALPHA8, {100, 50, 25, 255}},
        {"coloured atlas", {128, 40, 0, 80}, GL_RGBA, {140, 50, 105, 255}},
        {"dark colour, full brightness", {255, 10, 10, 10}, GL_RGBA, {210, 110, 60, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Tiles left of x 4 have the lightmap, the rest none.
        scenetest::Map map(world,
                           frametest::groundSpec(8, 8, 1, {0, 0}, {0, -1}, {c.unit},
                                                 [](u32 x, u32) { return frametest::Tile{0.0f, x < 4 ? 0 : 1}; }),
                           scenetest::flatAltitude(16, 16, 1));
        map.scene->groundTextures[0] = {texture(200, 100, 50), 1.0f, 1.0f};
        map.scene->process();
        map.scene->compileAttribs();
        glBindTexture(GL_TEXTURE_2D, map.ground->lightmapTexture);
        GLint format = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glBindTexture(GL_TEXTURE_2D, 0);
        dnk::draw_resetTextureCache();
        EXPECT_EQ(format, c.atlasFormat);

        dnk::camera* cam = new dnk::camera(map.scene.get(), 8.0f, 8.0f);
        dnk::setSceneActive(map.scene.get(), cam);
        frame();
        const frametest::ProjectedGrid ground(frametest::projectorOf(*cam), 0.0, 8, 8, 2.0);
        int x = 0, y = 0;
        // A tile away from the edge between the two kinds: the atlas is filtered.
        ASSERT_TRUE(tilePixel(ground, [](Cell t) { return t.first <= 2; }, &x, &y));
        const rtest::Rgba lit = rtest::readPixel(x, y);
        EXPECT_NEAR(lit.r, c.lit.r, 1) << lit;
        EXPECT_NEAR(lit.g, c.lit.g, 1) << lit;
        EXPECT_NEAR(lit.b, c.lit.b, 1) << lit;
        ASSERT_TRUE(tilePixel(ground, [](Cell t) { return t.first >= 5; }, &x, &y));
        const rtest::Rgba plain = rtest::readPixel(x, y);
        EXPECT_NEAR(plain.r, 200, 1) << plain;
        EXPECT_NEAR(plain.g, 100, 1) << plain;
        EXPECT_NEAR(plain.b, 50, 1) << plain;
        dnk::setSceneActive(nullptr, nullptr);
        frame();
        delete cam;
    }
}

// The ground pass leaves a dark lightmap on unit 1; the debug line drawn
// after it keeps its own red.
TEST_F(Frame, DebugTextIsRedOverADarkLightmap) {
    const testutil::ProcessResult fonts = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/fontgen.py", "dnkData/font"}, scratch->dir().path(),
        120);
    ASSERT_EQ(fonts.exitCode, 0) << fonts.err;
    scenetest::Map map("{\"light\":{\"opacity\":1}}",
                       frametest::groundSpec(8, 8, 1, {0}, {0}, {{20, 10, 10, 10}},
                                             [](u32, u32) { return frametest::Tile{0.0f, 0}; }),
                       scenetest::flatAltitude(16, 16, 1));
    map.scene->groundTextures[0] = {texture(200, 200, 200), 1.0f, 1.0f};
    map.scene->process();
    map.scene->compileAttribs();
    dnk::camera* cam = new dnk::camera(map.scene.get(), 8.0f, 8.0f);
    dnk::setSceneActive(map.scene.get(), cam);
    g_mouseX = 4;
    g_mouseY = 24;
    frame();  // loads the fonts
    frame();
    std::vector<rtest::Rgba> px(rtest::kWindowSize * rtest::kWindowSize);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, rtest::kWindowSize, rtest::kWindowSize, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    int red = 0, reddish = 0;
    for (const rtest::Rgba& p : px) {
        red += p.r == 238 && p.g == 0 && p.b == 0;
        reddish += p.r > 40 && p.g < 10 && p.b < 10;
    }
    EXPECT_GT(red, 30) << "pure text red";
    EXPECT_EQ(red, reddish) << "no tinted red";
    delete cam;
}

}  // namespace
