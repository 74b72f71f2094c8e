// The picking pass of whole frames: the cell under the cursor, at the window
// edges and at cell centres, is the one the CPU projection of the picking
// grid through the camera predicts, whatever the window's colour depth or
// multisampling.
#include <unistd.h>

#include <memory>

#include "frame_support.h"
#include "render/draw_picktarget.h"

namespace {

using frametest::Cell;

constexpr u32 kAltitudeSide = 64;
constexpr double kPickingPlane = -0.1;  // altitude height 0, lowered by 0.1

bool walkableCell(u32 x, u32 y) { return (x + y) % 2 == 0; }

class PickingFrame : public frametest::FrameTest {
protected:
    // A flat map over the whole picking grid, walkable cells checkered; processed.
    std::unique_ptr<scenetest::Map> checkeredMap() {
        auto map = std::make_unique<scenetest::Map>(
            "{}", scenetest::flatGround(32, 32, 0.0f),
            frametest::altitudeSpec(kAltitudeSide, kAltitudeSide,
                                    [](u32 x, u32 y) { return walkableCell(x, y) ? 0u : 1u; }));
        map->scene->groundTextures[0] = {texture(200, 100, 50), 1.0f, 1.0f};
        map->scene->gridTexture = texture(255, 255, 255);
        map->scene->process();
        map->scene->compileAttribs();
        return map;
    }
};

TEST_F(PickingFrame, WindowEdgesAndCellCentresPickTheProjectedCell) {
    // The window is of the kind the run asked for.
    const std::string kind = rtest::windowKind();
    GLint red = 0, green = 0, samples = 0;
    glGetIntegerv(GL_RED_BITS, &red);
    glGetIntegerv(GL_GREEN_BITS, &green);
    glGetIntegerv(GL_SAMPLES, &samples);
    EXPECT_EQ(red, kind == "rgb565" ? 5 : 8) << kind;
    EXPECT_EQ(green, kind == "rgb565" ? 6 : 8) << kind;
    EXPECT_EQ(samples > 1, kind == "msaa4") << kind;
    EXPECT_EQ(g_enableMultiSample, kind == "msaa4" ? 1 : 0);

    const std::unique_ptr<scenetest::Map> owned = checkeredMap();
    scenetest::Map& map = *owned;

    // Turned a little, so that no cell edge runs along a pixel row.
    dnk::camera* cam = new dnk::camera(map.scene.get(), 32.0f, 32.0f);
    cam->yaw = 30;
    cam->dirty = 1;
    while (cam->dirty) cam->update();
    dnk::setSceneActive(map.scene.get(), cam);
    g_mouseX = g_mouseY = rtest::kWindowSize / 2;
    frame();
    ASSERT_EQ(dnk::draw_getActiveCamera(), cam);
    const frametest::Projector view = frametest::projectorOf(*cam);
    const frametest::ProjectedGrid grid(view, kPickingPlane, kAltitudeSide, kAltitudeSide, 1.0);

    struct Cursor {
        int x, y;
        bool centreOf;  // the cursor is on the projected centre of `cell`
        Cell cell;
    };
    const int w = rtest::kWindowSize;
    std::vector<Cursor> cursors = {
        {0, 0, false, {}},     {w, 0, false, {}},     {0, w, false, {}},     {w, w, false, {}},
        {w / 2, 0, false, {}}, {0, w / 2, false, {}}, {w, w / 2, false, {}}, {w / 2, w, false, {}},
        {w - 1, w - 1, false, {}}, {-3, w + 5, false, {}},
    };
    for (Cell c : std::vector<Cell>{{32, 32}, {30, 33}, {34, 29}, {29, 30}, {35, 35}}) {
        double wx = 0, wy = 0;
        ASSERT_TRUE(view.toWindow(c.first + 0.5, kPickingPlane, c.second + 0.5, &wx, &wy));
        cursors.push_back({int(wx), w - 1 - int(wy), true, c});
    }

    for (const Cursor& c : cursors) {
        SCOPED_TRACE("cursor " + std::to_string(c.x) + "," + std::to_string(c.y) + " on " + kind);
        g_mouseX = c.x;
        g_mouseY = c.y;
        frame();
        const std::set<Cell> predicted = grid.cellsUnderCursor(std::clamp(c.x, 0, w - 1), std::clamp(c.y, 0, w - 1));
        ASSERT_FALSE(predicted.empty()) << "the map covers the window";
        if (c.centreOf) {
            ASSERT_EQ(predicted, std::set<Cell>{c.cell}) << "a cell centre lies inside its cell";
        }
        const Cell picked{map.scene->pickedCell.x, map.scene->pickedCell.y};
        EXPECT_EQ(predicted.count(picked), 1u) << "picked " << picked.first << "," << picked.second << ", predicted "
                                               << predicted.begin()->first << "," << predicted.begin()->second;
        EXPECT_EQ(map.scene->pickedCell.walkable, walkableCell(picked.first, picked.second) ? 1 : 0);
    }
    delete cam;
}

// The picking pass draws the altitude cells of the sections the camera
// lists, and only those: across the border of two listed sections each cell
// is picked, a cell of a section left off the list is not.
TEST_F(PickingFrame, OnlyTheListedSectionsArePickedAndTheirBorderCellsDecode) {
    // 24 x 24 ground cells: sections of 16 x 16 altitude cells, 4 x 4 of them.
    scenetest::Map map("{}", scenetest::flatGround(24, 24, 0.0f),
                       frametest::altitudeSpec(48, 48, [](u32 x, u32 y) { return walkableCell(x, y) ? 0u : 1u; }));
    map.scene->groundTextures[0] = {texture(200, 100, 50), 1.0f, 1.0f};
    map.scene->gridTexture = texture(255, 255, 255);
    map.scene->process();
    map.scene->compileAttribs();
    ASSERT_EQ(map.scene->sectionsAcross, 4u);

    // Looking at the corner that four sections share.
    dnk::camera* cam = new dnk::camera(map.scene.get(), 16.0f, 16.0f);
    cam->yaw = 30;
    cam->dirty = 1;
    while (cam->dirty) cam->update();
    dnk::setSceneActive(map.scene.get(), cam);
    frame();
    const frametest::Projector view = frametest::projectorOf(*cam);
    const frametest::ProjectedGrid grid(view, kPickingPlane, 48, 48, 1.0);
    auto cursorOn = [&](Cell c) {
        double wx = 0, wy = 0;
        EXPECT_TRUE(view.toWindow(c.first + 0.5, kPickingPlane, c.second + 0.5, &wx, &wy));
        g_mouseX = int(wx);
        g_mouseY = rtest::kWindowSize - 1 - int(wy);
        EXPECT_EQ(grid.cellsUnderCursor(g_mouseX, g_mouseY), std::set<Cell>{c}) << "on screen, inside the cell";
        frame();
        return Cell{map.scene->pickedCell.x, map.scene->pickedCell.y};
    };

    // Sections (0, 1) and (1, 1) only: altitude rows 16 to 31.
    cam->sectionStack[0] = map.scene->getSectionId(0, 1);
    cam->sectionStack[1] = map.scene->getSectionId(1, 1);
    cam->sectionCount = 2;
    for (Cell c : std::vector<Cell>{{15, 16}, {16, 16}, {15, 17}, {16, 17}}) {
        SCOPED_TRACE("listed cell " + std::to_string(c.first) + "," + std::to_string(c.second));
        EXPECT_EQ(cursorOn(c), c);
        EXPECT_EQ(map.scene->pickedCell.walkable, walkableCell(c.first, c.second) ? 1 : 0);
    }
    for (Cell c : std::vector<Cell>{{15, 15}, {16, 15}}) {
        SCOPED_TRACE("unlisted cell " + std::to_string(c.first) + "," + std::to_string(c.second));
        EXPECT_EQ(cursorOn(c), Cell(0, 0));
        EXPECT_EQ(map.scene->pickedCell.walkable, 0);
    }
    // The camera's own list holds them again.
    cam->recalcSections();
    EXPECT_EQ(cursorOn({16, 15}), Cell(16, 15));
    delete cam;
}

// A GL 2 driver: without glClearBuffer the cell is still picked and the
// window's clear values stay; without framebuffer objects the frame goes on
// with nothing picked and one line, and picks again once they are back.
TEST_F(PickingFrame, GlTwoDriversPickOrGoOnWithoutPicking) {
    const std::unique_ptr<scenetest::Map> owned = checkeredMap();
    scenetest::Map& map = *owned;
    dnk::camera* cam = new dnk::camera(map.scene.get(), 32.0f, 32.0f);
    dnk::setSceneActive(map.scene.get(), cam);
    frame();
    const frametest::Projector view = frametest::projectorOf(*cam);
    const Cell target{33, 30};
    double wx = 0, wy = 0;
    ASSERT_TRUE(view.toWindow(target.first + 0.5, kPickingPlane, target.second + 0.5, &wx, &wy));
    g_mouseX = int(wx);
    g_mouseY = rtest::kWindowSize - 1 - int(wy);
    auto picked = [&] { return Cell{map.scene->pickedCell.x, map.scene->pickedCell.y}; };

    const auto clearBuffer = __glewClearBufferfv;
    __glewClearBufferfv = nullptr;
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClearDepth(0.5);
    frame();
    __glewClearBufferfv = clearBuffer;
    EXPECT_EQ(picked(), target);
    GLfloat colour[4] = {0, 0, 0, 0}, depth = 0;
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(std::vector<GLfloat>(colour, colour + 4), (std::vector<GLfloat>{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_FLOAT_EQ(depth, 0.5f);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);

    const auto genFramebuffers = __glewGenFramebuffers;
    __glewGenFramebuffers = nullptr;
    dnk::pickTarget_release();
    frame();
    frame();
    __glewGenFramebuffers = genFramebuffers;
    EXPECT_EQ(picked(), Cell(0, 0));
    EXPECT_EQ(map.scene->pickedCell.walkable, 0);
    const std::string log = scratch->log();
    const std::string line = "cannot be made (status 0x0) - nothing is picked";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once\n" << log;

    frame();
    EXPECT_EQ(picked(), target);
    delete cam;
}

// The same frames on a 16-bit (BPP 16) window of a 16-bit X screen and on a
// four-sample window, each in a test process of its own.
TEST(PickingWindows, SixteenBitAndMultisampledWindowsPickTheProjectedCell) {
    if (!testutil::hasDisplay()) GTEST_SKIP() << "no GL display";
    if (std::string(rtest::windowKind()) != "rgba8") GTEST_SKIP() << "started from the plain window only";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    struct Case {
        const char* kind;
        int depth;
    } cases[] = {{"rgb565", 16}, {"msaa4", 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        testutil::PrivateDisplay display(c.depth);
        ASSERT_TRUE(display.ok());
        testutil::TempDir dir;
        const testutil::ProcessResult r =
            testutil::runProcess({self, "--gtest_filter=PickingFrame.WindowEdgesAndCellCentresPickTheProjectedCell"},
                                 dir.path(), 240, {display.env(), std::string("RTEST_WINDOW=") + c.kind});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << "ran, not skipped:\n" << r.out;
    }
}

}  // namespace
