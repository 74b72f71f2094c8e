// The model manager on real worker threads with shared contexts, the texture
// manager and the real "model" program: one load per name, delivery order,
// failures that stay failed, texture hand-over, release and the forced
// unload at final.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/asyncworker.h"
#include "data/vdrsm.h"
#include "model_support.h"
#include "render/model.h"
#include "render/modelmgr.h"
#include "render/r_buffer.h"
#include "render/texturemgr.h"
#include "rtest_gl.h"
#include "texmgr_support.h"

using namespace modeltest;
using dnk::Model;

namespace {

// drainWorkers must be given exactly this count. With fewer barriers, a worker could stay free;
// with more, the barriers would wait for workers that do not exist.
constexpr u32 kWorkers = 3;

// Holds the arguments of one callback and the thread that ran it, copied so tests can compare them
// later.
struct Delivery {
    std::string name;
    Model* model;
    uintptr_t user2;
    std::thread::id thread;
};

// The callback appends from whichever thread completes a load while the test thread reads, so both
// sides lock the mutex. at() returns a copy so nothing points into the vector after the lock is
// released.
struct Deliveries {
    std::mutex mutex;
    std::vector<Delivery> list;

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    Delivery at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return list.at(i);
    }
};

// user1 carries the Deliveries to append to, and user2 is a per-request tag that lets a test tell
// apart which request was served. The name is copied into a std::string at once.
void record(const char* name, Model* model, uintptr_t user1, uintptr_t user2) {
    auto* d = reinterpret_cast<Deliveries*>(user1);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->list.push_back({name, model, user2, std::this_thread::get_id()});
}

class ModelMgrTest : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        // Without a scratch area, running stays false, so shutDown later has nothing to undo.
        if (!scratch) return;
        copyModelShaders(*scratch);
        scratch->put("data/texture/black.bmp", texmgrtest::solidBmp(4, 4, {0, 0, 0}));
        scratch->put("data/texture/red.bmp", texmgrtest::solidBmp(4, 4, {255, 0, 0}));
        // odd.bmp is 3 x 3, the only size here that is not 4 x 4; the texture tests rely on it
        // being padded.
        scratch->put("data/texture/odd.bmp", texmgrtest::solidBmp(3, 3, {0, 255, 0}));
        scratch->put("data/texture/blue.bmp", texmgrtest::solidBmp(4, 4, {0, 0, 255}));
        // The queues must exist before workers start taking from them, and the managers and model
        // program start after that; shutDown undoes them in reverse order.
        dnk::aw_initQueues();
        dnk::aw_startWorkers(kWorkers, true);
        dnk::textureMgr_init();
        dnk::modelMgr_init();
        model_init();
        running = true;
    }
    void TearDown() override {
        if (!scratch) return;
        shutDown();
        scratch.reset();
    }
    void shutDown() {
        // Tests can call shutDown early to check what final logs, and TearDown's call then does
        // nothing.
        if (!running) return;
        running = false;
        model_final();
        dnk::modelMgr_final();
        dnk::textureMgr_final();
        dnk::aw_final();
    }

    void putModel(const std::string& file, const std::vector<Node>& nodes, const std::vector<std::string>& textures) {
        std::vector<u8> bytes = rsmFile(nodes, textures);
        // The file is written where modelMgr_get looks for names beginning "data/model/".
        scratch->put("data/model/" + file, std::string(bytes.begin(), bytes.end()));
    }

    // Runs the main queue (the vertex-array steps) until done holds.
    static bool pumpUntil(const std::function<bool()>& done, double seconds = 60) {
        return rtest::pumpUntil(done, seconds);
    }
    // Waits without running the main queue.
    static bool waitFor(const std::function<bool()>& done, double seconds = 60) {
        // The test polls every millisecond until done holds, returning false once the time runs
        // out. Work queued for the main thread stays pending, so a success proves it did not need
        // that work.
        const double until = osal_getTime() + seconds;
        while (!done()) {
            if (osal_getTime() > until) return false;
            osal_sleep(0.001);
        }
        return true;
    }

    Model* load(const char* name, Deliveries& d, uintptr_t user2 = 0) {
        // Only a delivery made after this call counts, so earlier deliveries in the same
        // Deliveries are skipped.
        const size_t before = d.size();
        dnk::modelMgr_get(name, record, reinterpret_cast<uintptr_t>(&d), user2);
        // A timeout also returns null; callers that expect a null model check d.size() to tell a
        // delivered null from no delivery.
        if (!pumpUntil([&] { return d.size() > before; })) return nullptr;
        return d.at(before).model;
    }

    bool running = false;
};

// Holds every worker in one barrier at once: each worker took its barrier
// only after the task it ran before, so every task queued ahead of them has
// run when this returns.
void drainWorkers(u32 workers) {
    // Each worker that takes a barrier spins until all have arrived, so no worker can take a
    // second barrier or any later task meanwhile.
    struct Barrier : dnk::Task {
        std::atomic<u32>* arrived;
        std::atomic<u32>* left;
        u32 workers;
        void run() override {
            arrived->fetch_add(1);
            while (arrived->load() < workers) osal_sleep(0.001);
            // The counters live on drainWorkers' stack; this increment is each barrier's last use
            // of them, and the function waits for all of them before returning.
            left->fetch_add(1);
        }
        void finish() override {}
    };
    std::atomic<u32> arrived{0}, left{0};
    for (u32 i = 0; i < workers; ++i) {
        auto* barrier = new Barrier;
        barrier->arrived = &arrived;
        barrier->left = &left;
        barrier->workers = workers;
        // The barriers are pushed to the back of the worker queue, so they run only after every
        // task queued before them.
        dnk::aw_push(dnk::AW_WORKER_QUEUE, barrier, dnk::AW_STAYS, dnk::AW_BACK);
    }
    while (left.load() < workers) osal_sleep(0.001);
}

TEST_F(ModelMgrTest, ConcurrentRequestsShareOneLoadAndLatestWaiterIsServedFirst) {
    putModel("tree.rsm", {quad("root", "", 0, 0, 1, 1)}, {"odd.bmp"});
    Deliveries d;
    // This spelling differs in case and separators from the one at the second request, yet both
    // are served the same model, so they reach one entry.
    dnk::modelMgr_get("Data\\Model\\TREE.rsm", record, reinterpret_cast<uintptr_t>(&d), 1);
    // The first request has made the entry once its texture was asked for;
    // the load cannot complete before the main queue runs.
    ASSERT_TRUE(waitFor([&] { return scratch->logged("textureMgr: load(data/texture/odd.bmp) - fixed texture"); }));
    dnk::modelMgr_get("data/model/tree.rsm", record, reinterpret_cast<uintptr_t>(&d), 2);
    // The second request has joined the entry before the main queue lets
    // the load complete (however late a loaded machine runs its worker).
    drainWorkers(kWorkers);
    // Both callbacks fire only when the main queue is pumped, and only once both requests are
    // waiting.
    ASSERT_TRUE(pumpUntil([&] { return d.size() == 2; }));

    EXPECT_EQ(d.at(0).user2, 2u) << "waiting requests are served latest first";
    EXPECT_EQ(d.at(1).user2, 1u);
    EXPECT_EQ(d.at(0).name, "data/model/tree.rsm");
    ASSERT_NE(d.at(0).model, nullptr);
    EXPECT_EQ(d.at(0).model, d.at(1).model);
    // Both callbacks ran from one completion, and it was not on the test thread.
    EXPECT_EQ(d.at(0).thread, d.at(1).thread) << "one completion serves both";
    EXPECT_NE(d.at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(d.at(0).model->compiled, 1);
    // The padded-texture log line appears once, so the file and its texture were read a single
    // time for two requests.
    EXPECT_EQ(scratch->logCount("fixed texture Size"), 1u) << "one read and one texture request";

    // Two references are still out at final.
    shutDown();
    // Neither delivered reference was freed, so final unloads the model anyway and reports the
    // count.
    EXPECT_TRUE(scratch->logged("modelMgr: 'data/model/tree.rsm' is still referenced 2 times - enforcing unload.\n"));
}

TEST_F(ModelMgrTest, RequestForALoadedNameIsAnsweredInTheRequestStep) {
    putModel("rock.rsm", {quad("root", "", 0, 0, 1, 1)}, {"red.bmp"});
    Deliveries d;
    Model* first = load("data/model/rock.rsm", d);
    ASSERT_NE(first, nullptr);
    // The second request for an already loaded name is served without any main-queue step.
    dnk::modelMgr_get("data/model/rock.rsm", record, reinterpret_cast<uintptr_t>(&d), 7);
    ASSERT_TRUE(waitFor([&] { return d.size() == 2; })) << "no main-queue step needed";
    EXPECT_EQ(d.at(1).model, first);
    // Each delivery counts as a reference, so the model is freed twice.
    dnk::modelMgr_free(first);
    dnk::modelMgr_free(first);
}

TEST_F(ModelMgrTest, FailedLoadsDeliverNullAndStayFailed) {
    // The content is one the RSM parser rejects, so the read succeeds but processing fails.
    scratch->put("data/model/broken.rsm", "GRSM\x01\x05garbage");
    struct Case {
        const char* name;
        const char* logLine;
    } cases[] = {
        {"data/model/missing.rsm", "modelMgr: load(data/model/missing.rsm) -> VFS returns file not found.\n"},
        {"data/model/broken.rsm", "modelMgr: load(data/model/broken.rsm) -> RSM Processing failed!\n"},
    };
    for (const Case& c : cases) {
        // A fresh Deliveries for each case keeps the indices 0 and 1 checked below.
        Deliveries d;
        // The asserted size of 1 shows the null came from a delivery, not from a timeout.
        EXPECT_EQ(load(c.name, d), nullptr) << c.name;
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(scratch->logCount(c.logLine), 1u) << c.name;
        // Answered at once from the failed entry: no second read, no new line.
        dnk::modelMgr_get(c.name, record, reinterpret_cast<uintptr_t>(&d), 0);
        ASSERT_TRUE(waitFor([&] { return d.size() == 2; }));
        EXPECT_EQ(d.at(1).model, nullptr);
        // The count is still one line, so the failed entry answered the second request without
        // reading the file again.
        EXPECT_EQ(scratch->logCount(c.logLine), 1u) << c.name;
    }
}

TEST_F(ModelMgrTest, EveryTextureArrivesInItsSlotBeforeTheBuild) {
    Node n = quad("root", "", 0, 0, 1, 1, 0);
    // Besides the quad's two slot-0 faces, one face uses slot 1 and one uses slot 2, giving 6, 3
    // and 3 rows.
    n.faces.push_back({0, 1, 2, 0, 1, 2, 1});
    n.faces.push_back({0, 2, 3, 0, 2, 3, 2});
    putModel("three.rsm", {n}, {"red.bmp", "odd.bmp", "blue.bmp"});
    Deliveries d;
    Model* m = load("data/model/three.rsm", d);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->textureCount, 3u);
    EXPECT_NE(m->textures[0].glId, m->textures[1].glId);
    EXPECT_NE(m->textures[1].glId, m->textures[2].glId);
    for (u32 t = 0; t < 3; ++t) EXPECT_TRUE(glIsTexture(m->textures[t].glId)) << t;
    // The 3-pixel width padded to 4 gives a u scale of 3 / 4 = 0.75.
    EXPECT_FLOAT_EQ(m->textures[1].uScale, 0.75f) << "odd.bmp is padded to 4 x 4";
    // The build saw the scales: texture 1's rows carry u x 0.75.
    EXPECT_EQ(m->meshes[0].drawRanges[0].rowCount, 6u);
    EXPECT_EQ(m->meshes[0].drawRanges[1].rowCount, 3u);
    EXPECT_EQ(m->meshes[0].drawRanges[2].rowCount, 3u);
    std::vector<float> rows = rtest::readBuffer(m->buffer->getBufferId());
    const u32 second = m->meshes[0].drawRanges[1].firstRow + 1;  // vertex 1: u = 1
    // Column 6 of an 8-float row is u, so u = 1 scaled by 0.75 gives 0.75.
    EXPECT_FLOAT_EQ(rows[second * 8 + 6], 0.75f);
    dnk::modelMgr_free(m);
}

TEST_F(ModelMgrTest, ReleasingTheLastReferenceUnloadsAndTheNextRequestReadsAgain) {
    putModel("hut.rsm", {quad("root", "", 0, 0, 1, 1)}, {"red.bmp"});
    Deliveries d;
    Model* m = load("data/model/hut.rsm", d);
    ASSERT_NE(m, nullptr);
    const u32 texture = m->textures[0].glId;
    dnk::modelMgr_free(m);
    // The test polls rather than checking once, since the texture may be given back after
    // modelMgr_free returns.
    ASSERT_TRUE(waitFor([&] { return !glIsTexture(texture); })) << "the model's texture is given back";

    // The file now has two meshes, so a count of 2 after the next load shows the old entry was
    // dropped rather than reused.
    putModel("hut.rsm", {quad("root", "", 0, 0, 1, 1), quad("door", "root", 1, 0, 2, 1)}, {"red.bmp"});
    Model* again = load("data/model/hut.rsm", d);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->meshCount, 2u) << "read from the file again";
    dnk::modelMgr_free(again);
    shutDown();
    // Every reference was freed, so final has nothing to force.
    EXPECT_FALSE(scratch->logged("still referenced"));
}

TEST_F(ModelMgrTest, ModelWithoutTexturesIsStillBuiltAndDelivered) {
    Node n = quad("root", "", 0, 0, 1, 1);
    // With no slots and no textures, the model has nothing to wait for before it is built.
    n.slots = {};
    putModel("bare.rsm", {n}, {});
    Deliveries d;
    Model* m = load("data/model/bare.rsm", d);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->textureCount, 0u);
    EXPECT_EQ(m->compiled, 1);
    dnk::modelMgr_free(m);
}

TEST_F(ModelMgrTest, ReleaseOfAnUnknownModelIsLoggedAndIgnored) {
    std::vector<u8> bytes = rsmFile({quad("root", "", 0, 0, 1, 1)}, {});
    auto* rsm = new dnk::vdRsm(bytes.data(), u32(bytes.size()));
    // The model is constructed directly, so the manager has no entry for it; 23 is the length of
    // the name.
    Model stranger("data/model/stranger.rsm", 23, rsm);
    dnk::modelMgr_free(&stranger);
    ASSERT_TRUE(waitFor([&] {
        return scratch->logged("modelMgr: free(data/model/stranger.rsm) - model not loaded! - ignoring request.\n");
    }));
    // The model was never processed, so rsm still holds the parsed file. The test deletes it and
    // clears the pointer before stranger leaves scope.
    delete stranger.rsm;
    stranger.rsm = nullptr;
}

}  // namespace
