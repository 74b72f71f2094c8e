// A map whose water frames claim an enormous picture in a few hundred bytes
// (as one met in the field: 23000 x 23000 from 631 bytes, its scan cut
// short) loads through the scene and texture managers without the memory
// such a picture would take, and draws its water with the default texture.
#include <GL/glew.h>

#include <fstream>
#include <mutex>
#include <string>

#include "data/tex_testsupport.h"
#include "frame_support.h"
#include "render/renderer.h"
#include "render/scenemgr.h"
#include "render/texturemgr.h"
#include "support/procstatus.h"

namespace {

// Peak resident memory of this process in bytes, from a fresh start when reset.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
using testutil::statusKiB;

struct Delivery {
    std::mutex mutex;
    dnk::Scene* scene = nullptr;
    bool arrived = false;
    static void onReady(const char*, dnk::Scene* scene, uintptr_t user1, uintptr_t) {
        auto* d = reinterpret_cast<Delivery*>(user1);
        std::lock_guard<std::mutex> lock(d->mutex);
        d->scene = scene;
        d->arrived = true;
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }
};

class WaterFrameLimits : public frametest::FrameTest {
protected:
    void SetUp() override {
        frametest::FrameTest::SetUp();
        if (!scratch) return;
        scratch->put("data/texture/black.bmp", texmgrtest::solidBmp(8, 8, {0, 0, 0}));
        scratch->put("data/texture/t0.bmp", texmgrtest::solidBmp(4, 4, {200, 100, 50}));
        scratch->put("data/texture/grid.tga", texmgrtest::tga24(4, 4, {255, 255, 255}));
        dnk::aw_startWorkers(3, true);
        dnk::render_initManagers();
        started = true;
    }
    void TearDown() override {
        if (started) {
            dnk::setSceneActive(nullptr, nullptr);
            delete cam;
            if (delivery.scene) dnk::sceneMgr_free(delivery.scene);
            dnk::render_finalManagers();
        }
        frametest::FrameTest::TearDown();
    }

    // A 16 x 16 ground under the water level everywhere, unlit, water type 2
    // without waves; every one of its 32 frames is the given file.
    void putLake(const std::string& frame) {
        scratch->put("data/lake.rsw", scenetest::mapFile("rsw", "{\"gndFile\":\"lake.gnd\",\"gatFile\":\"lake.gat\","
                                                                "\"light\":{\"opacity\":0},"
                                                                "\"water\":{\"type\":2,\"level\":5,\"waveHeight\":0}}"));
        scratch->put("data/lake.gnd", scenetest::mapFile("gnd", scenetest::flatGround(16, 16, 10.0f)));
        scratch->put("data/lake.gat", scenetest::mapFile("gat", scenetest::flatAltitude(32, 32)));
        for (int i = 0; i < 32; ++i) scratch->put(framePath(i), frame);
    }
    static std::string framePath(int i) {
        char path[64];
        std::snprintf(path, sizeof(path), "data/texture/\xBF\xF6\xC5\xCD/water2%02d.jpg", i);
        return path;
    }

    dnk::Scene* load() {
        dnk::sceneMgr_get("lake", Delivery::onReady, reinterpret_cast<uintptr_t>(&delivery), 0);
        EXPECT_TRUE(rtest::pumpUntil([&] { return delivery.done(); }));
        return delivery.scene;
    }

    bool started = false;
    Delivery delivery;
    dnk::camera* cam = nullptr;
};

TEST_F(WaterFrameLimits, AFrameClaimingAHugePictureLoadsAsTheDefaultTextureWithinLittleMemory) {
    GLint driverMax = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &driverMax);
    ASSERT_EQ(g_maxTextureSize.load(), static_cast<u32>(driverMax)) << "the texture manager's start-up sets the limit";
    ASSERT_LT(driverMax, 23000);

    const std::string hostile =
        testutil::readFile(textest::fixtureDir("imgfixtures.py").file("jpeg_claims_23000_cut.in"));
    ASSERT_LT(hostile.size(), 1000u);
    putLake(hostile);

    const u64 residentBefore = statusKiB("VmRSS");
    resetPeakMemory();
    dnk::Scene* scene = load();
    ASSERT_NE(scene, nullptr);
    // A decoder that believed the header would take 2 GiB per frame; the
    // load itself takes a few MiB.
    const u64 peak = statusKiB("VmHWM");
    EXPECT_LT(peak, residentBefore + 256 * 1024) << "peak " << peak << " KiB, before " << residentBefore << " KiB";

    // Refused from its header, before the file is read whole.
    const std::string refusal = "textureMgr: load(" + framePath(0) + ") - 23000x23000 is larger than a texture can be (largest " +
                                std::to_string(driverMax) + ") - not read, using default texture!\n";
    EXPECT_TRUE(scratch->logged(refusal)) << refusal;
    for (int i : {0, 31})
        EXPECT_TRUE(scratch->logged("textureMgr: load(" + framePath(i) + ") - due to previous error, using default texture!\n") &&
                    scratch->logged("textureMgr: load(" + framePath(i) + ") - 23000x23000 is larger than a texture can be"))
            << framePath(i);
    for (u32 id : scene->waterTextures) {
        ASSERT_TRUE(glIsTexture(id));
        glBindTexture(GL_TEXTURE_2D, id);
        GLint width = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, 8) << "the default texture's size";
    }
    dnk::draw_resetTextureCache();

    // The water covers the whole ground: black at 60 % over the ground's
    // (200, 100, 50) leaves 40 % of it.
    cam = new dnk::camera(scene, 8.0f, 8.0f);
    ASSERT_EQ(cam->hasWater, 1);
    dnk::setSceneActive(scene, cam);
    frame();
    frame();
    const rtest::Rgba centre = rtest::readPixel(rtest::kWindowSize / 2, rtest::kWindowSize / 2);
    EXPECT_NEAR(centre.r, 80, 3) << centre;
    EXPECT_NEAR(centre.g, 40, 3) << centre;
    EXPECT_NEAR(centre.b, 20, 3) << centre;
}

}  // namespace
