// Texture manager on real worker threads with shared contexts: callbacks on
// the workers, a request/release stress (run it under ThreadSanitizer too),
// and the mipmap path of GL versions before 3.0.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/asyncworker.h"
#include "core/globals.h"
#include "render/texturemgr.h"
#include "rtest_gl.h"
#include "texmgr_support.h"

using namespace texmgrtest;

namespace {

// Polls every millisecond until done returns true, and returns false once the deadline has passed
// so the caller's assertion fails instead of hanging.
bool waitFor(const std::function<bool()>& done, double seconds = 60) {
    const double until = osal_getTime() + seconds;
    while (!done()) {
        if (osal_getTime() > until) return false;
        osal_sleep(0.001);
    }
    return true;
}

class TexMgrWorkers : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        // Setup runs only when the base class produced a scratch area. TearDown checks the same
        // condition, so it never finalizes anything that was not initialized.
        if (!scratch) return;
        scratch->put("data/texture/black.bmp", solidBmp(8, 8, {0, 0, 0}));
        // The queues are created before the four workers start, and the texture manager is
        // initialized last. TearDown undoes these steps in reverse order.
        dnk::aw_initQueues();
        dnk::aw_startWorkers(4, true);
        dnk::textureMgr_init();
    }
    void TearDown() override {
        if (!scratch) return;
        dnk::textureMgr_final();
        dnk::aw_final();
        scratch.reset();
    }
};

TEST_F(TexMgrWorkers, CallbackRunsOnAWorkerWithAFinishedTexture) {
    scratch->put("data/texture/w.bmp", solidBmp(16, 16, {33, 66, 99}));
    Delivery d;
    dnk::textureMgr_get("data/texture/w.bmp", record, reinterpret_cast<uintptr_t>(&d), 5);
    // Exactly one callback is expected for one request.
    ASSERT_TRUE(waitFor([&] { return d.calls.load() == 1; }));
    EXPECT_NE(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.width, 16u);
    // The main context sees the whole image as soon as the callback ran.
    glBindTexture(GL_TEXTURE_2D, d.id);
    std::vector<u8> t(16 * 16 * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.data());
    EXPECT_EQ(t[0], 33);
    // The image is 1024 bytes. The last texel starts at byte 1020, so byte 1021 is its green
    // channel, which should be 66.
    EXPECT_EQ(t[t.size() - 3], 66);
    dnk::textureMgr_free(d.id);
}

TEST_F(TexMgrWorkers, ConcurrentRequestsAndReleasesBalance) {
    // Four threads each make 60 requests, 240 in total, spread over six files. Each file has a
    // different width, from 4 to 9.
    constexpr u32 kNames = 6, kThreads = 4, kRounds = 60;
    for (u32 i = 0; i < kNames; ++i)
        scratch->put("data/texture/s" + std::to_string(i) + ".bmp", solidBmp(4 + i, 4, {u8(i), 0, 0}));

    struct Shared {
        std::mutex mutex;
        std::set<u32> ids;
        std::atomic<u32> delivered{0};
    } shared;
    auto onLoaded = [](const char*, u32 id, u32, u32, f32, f32, uintptr_t user1, uintptr_t) {
        auto* s = reinterpret_cast<Shared*>(user1);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->ids.insert(id);
        }
        // Release from the callback, as managers do, racing other requests.
        dnk::textureMgr_free(id);
        s->delivered.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (u32 r = 0; r < kRounds; ++r) {
                // These names use backslashes and capitals, unlike the stored files. The log
                // checks below also confirm that each name still resolved to its file.
                const std::string name = "Data\\Texture\\S" + std::to_string((r + t) % kNames) + ".bmp";
                dnk::textureMgr_get(name.c_str(), onLoaded, reinterpret_cast<uintptr_t>(&shared), 0);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Waits until all 240 callbacks have run, each of which also freed its id.
    ASSERT_TRUE(waitFor([&] { return shared.delivered.load() == kThreads * kRounds; }));
    // Finalizing and then reinitializing the manager makes it settle every texture it holds. None
    // of the three messages may appear in the log afterwards.
    dnk::textureMgr_final();
    dnk::textureMgr_init();
    EXPECT_FALSE(scratch->logged("Unknown Texture ID"));
    EXPECT_FALSE(scratch->logged("still referenced"));
    EXPECT_FALSE(scratch->logged("default texture"));
    // Every id that was delivered must no longer be a GL texture.
    for (u32 id : shared.ids) EXPECT_FALSE(glIsTexture(id)) << id;
}

// Runs inside a child started with MESA_GL_VERSION_OVERRIDE=2.1: the levels
// come from the uploading worker there too, not from the driver.
TEST(TexMgrLegacyGl, MipmapsBuiltBelowGl30) {
    if (!rtest::openGL()) GTEST_SKIP() << "no GL display";
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    // This checks that the version string begins with "2.".
    if (version.rfind("2.", 0) != 0) GTEST_SKIP() << "runs under a GL 2.x context only";
    rtest::Scratch scratch;
    // The image is 4x4, with red 0 in columns 0-1 and red 200 in columns 2-3. Level 1 averages to
    // 0 and 200, so the 1x1 level 2 should be about 100.
    scratch.put("data/texture/m.bmp", bmp24(4, 4, [](u32 x, u32) { return Rgb{u8(x < 2 ? 0 : 200), 0, 0}; }));
    dnk::aw_initQueues();
    dnk::textureMgr_init();
    Delivery d;
    dnk::textureMgr_get("data/texture/m.bmp", record, reinterpret_cast<uintptr_t>(&d), 0);
    // No workers are started here, so aw_process runs the queued work on this thread. The next
    // line requires that one pass delivered the callback.
    dnk::aw_process(1);
    ASSERT_EQ(d.calls.load(), 1);
    glBindTexture(GL_TEXTURE_2D, d.id);
    GLint generate = 0, top = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, &generate);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 2, GL_TEXTURE_WIDTH, &top);
    // Automatic generation is off, so the levels checked below did not come from the driver.
    EXPECT_EQ(generate, GL_FALSE);
    ASSERT_EQ(top, 1);
    u8 texel[4] = {};
    glGetTexImage(GL_TEXTURE_2D, 2, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    EXPECT_NEAR(texel[0], 100, 2);
    dnk::textureMgr_final();
    dnk::aw_final();
    // The parent test searches the child's output for this marker.
    std::printf("legacy mipmap path checked\n");
}

TEST(TexMgrLegacyGl, RunUnderGl21) {
    // Runs the test above in a child process under GL 2.1 and expects the marker in its output.
    rtest::expectPassesUnderGl21("TexMgrLegacyGl.MipmapsBuiltBelowGl30", "legacy mipmap path checked");
}

}  // namespace
