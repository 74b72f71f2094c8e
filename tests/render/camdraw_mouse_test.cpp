// Mouse input: the virtual cursor with its speed scaling and edges, drags
// handed to the active camera, wheel zoom and the click that moves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "camdraw_support.h"
#include "core/globals.h"
#include "core/rconf.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/mouse.h"
#include "rtest_gl.h"

namespace {

class Mouse : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<rtest::Scratch>();
        g_rconf->fSetVar(dnk::RCONF_Mouse_Speed, 1.0f);
        g_rconf->bSetVar(dnk::RCONF_Mouse_WindowLock, 0);
        g_windowWidth = 640;
        g_windowHeight = 480;
        g_windowMode = 1;
        g_initializationDone = 1;
        osal_setMouseButtonOverride(1, 0);
        dnk::mouse_init();
    }
    void TearDown() override {
        g_initializationDone = 0;
        osal_setMouseButtonOverride(1, -1);
        dnk::draw_setActiveCamera(nullptr);
    }
    // First event captures; the move after it only clears the skip flag.
    void capture() {
        dnk::mouse_onPosition(0, 0);
        ASSERT_EQ(dnk::mouse_isCaptured(), 1);
        dnk::mouse_onPosition(1, 1);
        rawX = rawY = 1;
        g_mouseX = 100;
        g_mouseY = 100;
    }
    void moveBy(i32 dx, i32 dy) {
        rawX += dx;
        rawY += dy;
        dnk::mouse_onPosition(rawX, rawY);
    }
    std::unique_ptr<rtest::Scratch> scratch;
    i32 rawX = 0, rawY = 0;
};

TEST_F(Mouse, InitCentresTheCursorAndIgnoresEventsBeforeStartUpEnds) {
    EXPECT_EQ(g_mouseX, 320);
    EXPECT_EQ(g_mouseY, 240);
    EXPECT_EQ(dnk::mouse_isCaptured(), 0);
    g_initializationDone = 0;
    dnk::mouse_onPosition(5, 5);
    dnk::mouse_onButton(0, 1);
    dnk::mouse_onWheel(3);
    EXPECT_EQ(dnk::mouse_isCaptured(), 0);
    EXPECT_EQ(g_mouseX, 320);
}

TEST_F(Mouse, FirstMoveAfterCaptureOnlyClearsTheSkip) {
    dnk::mouse_onPosition(0, 0);  // captures; accumulated position unchanged
    EXPECT_EQ(dnk::mouse_isCaptured(), 1);
    g_mouseX = 100;
    g_mouseY = 100;
    dnk::mouse_onPosition(4, 4);
    EXPECT_EQ(g_mouseX, 100) << "skipped";
    dnk::mouse_onPosition(7, 2);
    EXPECT_EQ(g_mouseX, 103);
    EXPECT_EQ(g_mouseY, 98);
}

TEST_F(Mouse, SpeedScalesAndAccumulatesFractions) {
    g_rconf->fSetVar(dnk::RCONF_Mouse_Speed, 0.5f);
    dnk::mouse_init();
    capture();  // 0.5: (1, 1) truncates to 0, the skip is still set
    moveBy(1, 0);  // 1.0: first change, skipped
    moveBy(1, 0);  // 1.5
    EXPECT_EQ(g_mouseX, 100);
    moveBy(1, 0);  // 2.0
    EXPECT_EQ(g_mouseX, 101);
    moveBy(10, 0);
    EXPECT_EQ(g_mouseX, 106);
}

TEST_F(Mouse, EdgesReleaseOnlyInAWindowWithoutTheLock) {
    struct Case {
        u8 windowMode;
        u8 lock;
        u8 capturedAfter;
    } cases[] = {{1, 0, 0}, {1, 1, 1}, {0, 0, 1}};
    for (const Case& c : cases) {
        g_windowMode = c.windowMode;
        g_rconf->bSetVar(dnk::RCONF_Mouse_WindowLock, c.lock);
        dnk::mouse_init();
        capture();
        moveBy(600, 0);  // past the right edge
        EXPECT_EQ(g_mouseX, 640) << int(c.windowMode) << int(c.lock);
        EXPECT_EQ(dnk::mouse_isCaptured(), c.capturedAfter) << int(c.windowMode) << int(c.lock);
        if (!c.capturedAfter) continue;
        moveBy(-1000, -1000);
        EXPECT_EQ(g_mouseX, 0);
        EXPECT_EQ(g_mouseY, 0);
        EXPECT_EQ(dnk::mouse_isCaptured(), 1);
    }
}

TEST_F(Mouse, CaptureOutsideTheWindowStartsAtItsEdge) {
    // The capturing event lies outside the window: the virtual cursor starts
    // on the edge, so a step back inside keeps it captured instead of every
    // move counting as a crossing.
    struct Case {
        i32 x, y;  // the capturing event
        i32 startX, startY;
        i32 backX, backY;  // one step back
    } cases[] = {{-20, 4, 0, 4, 1, 0},  {60, 4, 10, 4, -1, 0},  {5, -30, 5, 0, 0, 1},
                 {5, 50, 5, 8, 0, -1}, {60, 50, 10, 8, -1, -1}};
    for (const Case& c : cases) {
        g_windowWidth = 10;
        g_windowHeight = 8;
        dnk::mouse_init();
        dnk::mouse_onPosition(c.x, c.y);  // captures; its change is the skipped one
        EXPECT_EQ(g_mouseX, c.startX) << c.x << "," << c.y;
        EXPECT_EQ(g_mouseY, c.startY) << c.x << "," << c.y;
        dnk::mouse_onPosition(c.x + c.backX, c.y + c.backY);
        EXPECT_EQ(dnk::mouse_isCaptured(), 1) << c.x << "," << c.y;
        EXPECT_EQ(g_mouseX, c.startX + c.backX) << c.x << "," << c.y;
        EXPECT_EQ(g_mouseY, c.startY + c.backY) << c.x << "," << c.y;
    }
}

// The events a delivery brings after the crossing still come from the held
// cursor: they neither capture it again nor move the virtual cursor. Once
// the frame has let the cursor out, the next event captures where it is.
TEST_F(Mouse, EventsAfterACrossingWaitForTheRelease) {
    capture();
    moveBy(600, 0);
    ASSERT_EQ(dnk::mouse_isCaptured(), 0);
    moveBy(-700, 5);
    moveBy(3, 3);
    EXPECT_EQ(dnk::mouse_isCaptured(), 0);
    EXPECT_EQ(g_mouseX, 640);
    EXPECT_EQ(g_mouseY, 100);
    dnk::mouse_update();
    dnk::mouse_onPosition(100, 200);
    EXPECT_EQ(dnk::mouse_isCaptured(), 1);
    EXPECT_EQ(g_mouseX, 100);
    EXPECT_EQ(g_mouseY, 200);
}

class MouseCamera : public Mouse {
protected:
    void SetUp() override {
        Mouse::SetUp();
        map = std::make_unique<camdrawtest::MapScene>(64, 64, 128, 128, 1.5f);
        cam = new dnk::camera(map->scene.get(), 20.0f, 20.0f);
        dnk::draw_setActiveCamera(cam);
    }
    void TearDown() override {
        Mouse::TearDown();
        delete cam;
        map.reset();
    }
    std::unique_ptr<camdrawtest::MapScene> map;
    dnk::camera* cam = nullptr;
};

TEST_F(MouseCamera, RightDragTurnsTheCameraAndHoldsTheCursor) {
    g_rconf->fSetVar(dnk::RCONF_CamMouseSpeedX, 0.4f);
    capture();
    moveBy(0, 5);
    EXPECT_EQ(g_mouseY, 105) << "button up: the cursor moves";
    EXPECT_EQ(cam->pitch, 240);
    osal_setMouseButtonOverride(1, 1);
    moveBy(0, 100);
    EXPECT_EQ(cam->pitch, 250);
    EXPECT_EQ(g_mouseY, 105) << "a consumed move leaves the cursor";
}

// One-pixel events at the default camera speeds: each step alone is less
// than a degree, the drag as a whole turns by its full product.
TEST_F(MouseCamera, SlowDragsTurnByTheirFractions) {
    g_rconf->fSetVar(dnk::RCONF_CamMouseSpeedX, 0.4f);
    g_rconf->fSetVar(dnk::RCONF_CamMOuseSpeedY, 0.7f);
    capture();
    moveBy(1, 1);  // button up: the camera takes the position only
    g_mouseX = g_mouseY = 100;
    osal_setMouseButtonOverride(1, 1);
    for (int i = 0; i < 10; ++i) moveBy(0, 1);
    EXPECT_EQ(cam->pitch, 244);
    for (int i = 0; i < 15; ++i) moveBy(1, 0);
    EXPECT_EQ(cam->yaw, -10) << "15 x 0.7";
    for (int i = 0; i < 20; ++i) moveBy(0, -1);
    EXPECT_EQ(cam->pitch, 236);
    EXPECT_EQ(g_mouseX, 100) << "the drag held the cursor";
    EXPECT_EQ(g_mouseY, 100);
}

// Every speed the configuration can hold, with raw positions from one end
// of the i32 range to the other, button up and dragging: the arithmetic stays
// defined (the sanitizer build checks) and the cursor and camera in range.
TEST_F(MouseCamera, AnySpeedAndPositionKeepsCursorAndCameraInRange) {
    const f32 speeds[] = {1e9f, 1e30f, 3.4e38f, -1e30f, 1e-30f, std::numeric_limits<f32>::infinity(),
                          std::numeric_limits<f32>::quiet_NaN()};
    const i32 positions[][2] = {{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MIN},
                                {0, 0},                 {1, -1},                {INT32_MIN, INT32_MAX}};
    for (f32 speed : speeds) {
        for (int button : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "speed " << speed << ", right button " << button);
            g_rconf->fSetVar(dnk::RCONF_Mouse_Speed, speed);
            osal_setMouseButtonOverride(1, 0);
            dnk::mouse_init();
            osal_setMouseButtonOverride(1, button);
            for (int round = 0; round < 3; ++round)
                for (const auto& p : positions) {
                    dnk::mouse_onPosition(p[0], p[1]);
                    dnk::mouse_update();
                    ASSERT_GE(g_mouseX, 0);
                    ASSERT_LE(g_mouseX, g_windowWidth);
                    ASSERT_GE(g_mouseY, 0);
                    ASSERT_LE(g_mouseY, g_windowHeight);
                    ASSERT_GE(cam->pitch, 210);
                    ASSERT_LE(cam->pitch, 250);
                    ASSERT_GE(cam->yaw, -360);
                    ASSERT_LE(cam->yaw, 360);
                }
        }
    }
}

TEST_F(MouseCamera, WheelZoomsByFivePerStep) {
    dnk::mouse_onWheel(1);  // position up by one: delta -1
    EXPECT_EQ(cam->distance, 35);
    dnk::mouse_onWheel(-1);
    EXPECT_EQ(cam->distance, 25);
}

// Wheel positions from one end of the i32 range to the other.
TEST_F(MouseCamera, WheelAtAnyPositionKeepsTheDistanceInRange) {
    for (i32 position : {INT32_MAX, INT32_MIN, INT32_MAX, 0, INT32_MIN}) {
        dnk::mouse_onWheel(position);
        EXPECT_GE(cam->distance, 2) << position;
        EXPECT_LE(cam->distance, 80) << position;
    }
}

TEST_F(MouseCamera, LeftClickMovesToAWalkablePickedCell) {
    dnk::mouse_onButton(0, 1);
    f32 x, y;
    cam->getPosition(&x, &y);
    EXPECT_EQ(x, 20.0f) << "no active scene";

    map->scene->pickedCell = {0, 40, 50};
    dnk::aw_initQueues();
    dnk::setSceneActive(map->scene.get(), cam);
    dnk::aw_process(0);
    ASSERT_EQ(dnk::draw_getActiveScene(), map->scene.get());
    dnk::mouse_onButton(0, 1);
    cam->getPosition(&x, &y);
    EXPECT_EQ(x, 20.0f) << "not walkable";

    map->scene->pickedCell = {1, 40, 50};
    dnk::mouse_onButton(0, 0);
    dnk::mouse_onButton(1, 1);
    cam->getPosition(&x, &y);
    EXPECT_EQ(x, 20.0f) << "release and other buttons do nothing";
    dnk::mouse_onButton(0, 1);
    cam->getPosition(&x, &y);
    EXPECT_EQ(x, 40.0f);
    EXPECT_EQ(y, 50.0f);
    dnk::setSceneActive(nullptr, nullptr);
    dnk::aw_process(0);
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr);
    dnk::aw_final();
}

}  // namespace
