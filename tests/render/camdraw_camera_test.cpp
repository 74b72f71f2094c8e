// The orbit camera on a scene built from fixture readers: start position,
// easing, zoom and drag limits, the visible section list and unlinking.
#include <gtest/gtest.h>

#include <cmath>

#include "camdraw_support.h"
#include "core/rconf.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw.h"
#include "rtest_gl.h"

namespace {

using camdrawtest::MapScene;
using dnk::camera;

// File height 1.5 puts the ground at scene height 0 (height / -5 + 0.3).
constexpr f32 kFlat = 1.5f;

class Camera : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<rtest::Scratch>();
        osal_setMouseButtonOverride(1, 0);
    }
    void TearDown() override {
        osal_setMouseButtonOverride(1, -1);
        dnk::draw_setActiveCamera(nullptr);
    }
    // Applies the view matrix to a point.
    static dnk::vec3 apply(const dnk::mat4& m, f32 x, f32 y, f32 z) {
        return dnk::vec3(m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                         m[2] * x + m[6] * y + m[10] * z + m[14]);
    }
    std::unique_ptr<rtest::Scratch> scratch;
};

TEST_F(Camera, NewCameraLooksAtItsTargetAndIsSettled) {
    MapScene map(64, 64, 128, 128, -25.0f);
    camera* cam = new camera(map.scene.get(), 20.0f, 30.0f);
    const f32 h = map.altitude->getHeight(20.0f, 30.0f);
    EXPECT_NEAR(h, 5.3f, 1e-5);
    EXPECT_EQ(cam->pitch, 240);
    EXPECT_EQ(cam->yaw, 0);
    EXPECT_EQ(cam->distance, 30);
    EXPECT_EQ(cam->dirty, 0);
    EXPECT_EQ(map.scene->cameraList, cam);
    EXPECT_FLOAT_EQ(cam->target.z, h);
    EXPECT_FLOAT_EQ(cam->eye.x, -20.0f);
    EXPECT_FLOAT_EQ(cam->eye.y, -30.0f);
    EXPECT_FLOAT_EQ(cam->eye.z, h);
    // The target cell's centre lies on the view axis, (50 - 30) / 2 = 40 away
    // (the halved zoom offset of -50 - 30).
    dnk::vec3 p = apply(cam->view, 20.5f, -h, 30.5f);
    EXPECT_NEAR(p.x, 0.0f, 1e-3);
    EXPECT_NEAR(p.y, 0.0f, 1e-3);
    EXPECT_NEAR(p.z, -40.0f, 1e-3);
    EXPECT_FALSE(cam->update()) << "a settled camera reports no change";
    delete cam;
    EXPECT_EQ(map.scene->cameraList, nullptr);
}

TEST_F(Camera, EasesTowardANewPositionAndSettlesWithinThree) {
    MapScene map(64, 64, 128, 128, kFlat);
    camera cam(map.scene.get(), 20.0f, 30.0f);
    cam.setPosition(100.0f, 100.0f);
    EXPECT_EQ(cam.dirty, 1);
    ASSERT_TRUE(cam.update());
    EXPECT_NEAR(cam.eye.x, -28.0f, 1e-4);  // 10 % of the way in x
    EXPECT_NEAR(cam.eye.y, -44.0f, 1e-4);  // 20 % in y
    int steps = 1;
    while (cam.dirty && steps < 200) {
        EXPECT_TRUE(cam.update());
        ++steps;
    }
    ASSERT_EQ(cam.dirty, 0);
    EXPECT_GT(steps, 10);
    f32 x, y;
    cam.getPosition(&x, &y);
    EXPECT_FLOAT_EQ(x, -cam.eye.x);
    EXPECT_FLOAT_EQ(y, -cam.eye.y);
    EXPECT_LT(std::fabs(x - 100.0f), 3.0f);
    EXPECT_LT(std::fabs(y - 100.0f), 3.0f);
    EXPECT_GT(std::fabs(x - 100.0f), 0.0f) << "settles short of the goal";
}

TEST_F(Camera, ZoomKeepsTheDistanceBetweenTwoAndEighty) {
    MapScene map(64, 64, 128, 128, kFlat);
    struct Case {
        i32 delta;
        i32 distance;  // after this and every earlier case
    } cases[] = {{-1, 35}, {2, 25}, {-20, 80}, {-1, 80}, {100, 2}, {1, 2}, {-1, 7}};
    camera cam(map.scene.get(), 64.0f, 64.0f);
    for (const Case& c : cases) {
        cam.dirty = 0;
        EXPECT_TRUE(cam.zoom(c.delta));
        EXPECT_EQ(cam.distance, c.distance) << "delta " << c.delta;
        EXPECT_EQ(cam.dirty, 1);
    }
    // A wheel position far out does not overflow the distance.
    cam.zoom(INT32_MIN);
    EXPECT_EQ(cam.distance, 80);
    cam.zoom(INT32_MAX);
    EXPECT_EQ(cam.distance, 2);
}

TEST_F(Camera, RightDragRotatesWithinItsLimits) {
    MapScene map(64, 64, 128, 128, kFlat);
    g_rconf->fSetVar(dnk::RCONF_CamMouseSpeedX, 0.4f);
    g_rconf->fSetVar(dnk::RCONF_CamMOuseSpeedY, 1.0f);
    camera cam(map.scene.get(), 64.0f, 64.0f);

    EXPECT_FALSE(cam.mouseMove(500, 500)) << "button up: only the position is kept";
    EXPECT_EQ(cam.pitch, 240);
    osal_setMouseButtonOverride(1, 1);

    struct Case {
        i32 x, y;
        i32 pitch, yaw;
    } cases[] = {
        {500, 510, 244, 0},    // 10 down x 0.4
        {500, 507, 243, 0},    // -1.2 truncates to -1
        {500, 607, 250, 0},    // +40 clamps at 250
        {500, 207, 210, 0},    // -160 clamps at 210
        {150, 207, 210, 350},  // 350 left turns the yaw up
        {130, 207, 210, 10},   // 370 wraps to 10
        {850, 207, 210, -350}, // 10 - 720 = -710 wraps to -350
    };
    for (const Case& c : cases) {
        cam.dirty = 0;
        EXPECT_TRUE(cam.mouseMove(c.x, c.y));
        EXPECT_EQ(cam.pitch, c.pitch) << c.x << "," << c.y;
        EXPECT_EQ(cam.yaw, c.yaw) << c.x << "," << c.y;
        EXPECT_EQ(cam.dirty, 1);
    }
    ASSERT_TRUE(cam.update());
    EXPECT_EQ(cam.viewYaw, -350);
    EXPECT_EQ(cam.direction, -7);  // trunc(-327.5 / 45) = -7
}

TEST_F(Camera, SectionsAroundTheTarget) {
    // 64 x 64 tiles: 9 x 9 sections. Target cell (64, 64) is tile (32, 32);
    // at distance 30 the radius is 10 tiles: tiles 14..49, sections 1..6.
    MapScene map(64, 64, 128, 128, kFlat);
    map.giveSections({map.scene->getSectionId(6, 6)});
    camera cam(map.scene.get(), 64.0f, 64.0f);
    ASSERT_EQ(cam.sectionCount, 36u);
    EXPECT_EQ(cam.sectionStack[0], map.scene->getSectionId(1, 1));
    EXPECT_EQ(cam.sectionStack[1], map.scene->getSectionId(1, 2)) << "y runs inside x";
    EXPECT_EQ(cam.sectionStack[6], map.scene->getSectionId(2, 1));
    EXPECT_EQ(cam.sectionStack[35], map.scene->getSectionId(6, 6));
    EXPECT_EQ(cam.hasWater, 1);

    // At the corner the box is clamped to the ground: tiles 0..17.
    cam.setPosition(0.0f, 0.0f);
    EXPECT_EQ(cam.sectionCount, 9u);
    EXPECT_EQ(cam.sectionStack[8], map.scene->getSectionId(2, 2));
    EXPECT_EQ(cam.hasWater, 0);

    // Zooming in narrows the radius (2 / 3 = 0): tiles 0..7.
    cam.zoom(100);
    EXPECT_EQ(cam.sectionCount, 1u);
}

TEST_F(Camera, MoreThan4096SectionsAreCutWithALogLine) {
    // 16400 x 16 tiles: 2051 x 3 sections. A ground 8200 units high makes the
    // radius reach every tile: 2050 x 2 = 4100 sections.
    MapScene map(16400, 16, 4, 4, -41000.0f);
    camera cam(map.scene.get(), 16400.0f, 8.0f);
    EXPECT_EQ(cam.sectionCount, dnk::kCameraMaxSections);
    EXPECT_EQ(scratch->logCount("Camera->recalcSections(): sectionStack too small! / overflow\n"), 4u);
}

TEST_F(Camera, DestroyingUnlinksAndClearsTheActiveCamera) {
    MapScene map(64, 64, 128, 128, kFlat);
    camera* a = new camera(map.scene.get(), 1.0f, 1.0f);
    camera* b = new camera(map.scene.get(), 2.0f, 2.0f);
    camera* c = new camera(map.scene.get(), 3.0f, 3.0f);
    ASSERT_EQ(map.scene->cameraList, c);
    dnk::draw_setActiveCamera(b);
    delete b;
    EXPECT_EQ(dnk::draw_getActiveCamera(), nullptr);
    EXPECT_TRUE(scratch->logged("camera::~camera() -> this camera is active! enforcing unset\n"));
    EXPECT_EQ(map.scene->cameraList, c);
    EXPECT_EQ(c->next, a);

    map.scene->cameraList = a;  // c is no longer listed
    delete c;
    EXPECT_TRUE(scratch->logged("camera::~camera() -> cannot find this in Scene->cameraList\n"));
    EXPECT_EQ(map.scene->cameraList, a);
    // The scene deletes the camera still attached to it.
}

}  // namespace
