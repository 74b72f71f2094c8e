// The scene manager on real worker threads with shared contexts, from the
// request through textures, models, processing and vertex arrays to the
// callback, and back through the release.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/asyncworker.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/model.h"
#include "render/modelmgr.h"
#include "render/r_buffer.h"
#include "render/r_programattribs.h"
#include "render/scenemgr.h"
#include "render/texturemgr.h"
#include "scene_support.h"

using namespace texmgrtest;

namespace {

// What the callbacks of one test received, in arrival order.
struct Arrivals {
    std::mutex mutex;
    std::vector<std::pair<uintptr_t, dnk::Scene*>> got;  // (user word 2, scene)
    std::string name;
    std::thread::id thread;

    static void onReady(const char* name, dnk::Scene* scene, uintptr_t user1, uintptr_t user2) {
        auto* a = reinterpret_cast<Arrivals*>(user1);
        std::lock_guard<std::mutex> lock(a->mutex);
        a->got.emplace_back(user2, scene);
        a->name = name;
        a->thread = std::this_thread::get_id();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
};

using rtest::pumpUntil;

class SceneMgr : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        if (!scratch) return;
        scenetest::startWorld(*scratch, workers);
        scratch->put("data/model/box.rsm", scenetest::mapFile("rsm", "{}"));
        putMap("test1", "{\"gndFile\":\"test1.gnd\",\"gatFile\":\"test1.gat\",\"water\":{\"type\":2},"
                        "\"objects\":[{\"type\":1,\"file\":\"box.rsm\",\"nodeName\":\"root\","
                        "\"position\":[0,0,0],\"rotation\":[0,0,0],\"scale\":[5,5,5]},"
                        "{\"type\":1,\"file\":\"missing.rsm\"}]}");
    }
    void TearDown() override {
        if (!scratch) return;
        shutdown();
        scratch.reset();
    }
    void shutdown() {
        if (down) return;
        down = true;
        scenetest::stopWorld();
    }

    void putMap(const std::string& name, const std::string& rsw, bool withGat = true, u32 size = 16) {
        scratch->put("data/" + name + ".rsw", scenetest::mapFile("rsw", rsw));
        scratch->put("data/" + name + ".gnd", scenetest::mapFile("gnd", scenetest::flatGround(size, size, 0.0f)));
        if (withGat) scratch->put("data/" + name + ".gat", scenetest::mapFile("gat", scenetest::flatAltitude(2 * size, 2 * size)));
    }

    dnk::Scene* load(const char* name, Arrivals& a, uintptr_t tag = 0) {
        const size_t before = a.count();
        dnk::sceneMgr_get(name, Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), tag);
        EXPECT_TRUE(pumpUntil([&] { return a.count() > before; }));
        std::lock_guard<std::mutex> lock(a.mutex);
        return a.got.empty() ? nullptr : a.got.back().second;
    }

    bool down = false;
    u32 workers = 3;
};

// With one worker the request steps run in the order of the requests.
class SceneMgrOneWorker : public SceneMgr {
protected:
    SceneMgrOneWorker() { workers = 1; }
};

TEST_F(SceneMgr, LoadsAMapWithItsTexturesAndModelsAndUnloadsItAtTheLastRelease) {
    Arrivals a;
    dnk::Scene* scene = load("Test1", a);
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(a.name, "test1");
    EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_STREQ(scene->name, "test1");

    // Ground texture 0 is t0.bmp; every water frame fell back to the default.
    const u32 ground = scene->groundTextures[0].glId;
    ASSERT_TRUE(glIsTexture(ground));
    std::vector<u8> t(4 * 4 * 4);
    glBindTexture(GL_TEXTURE_2D, ground);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.data());
    EXPECT_EQ(t[0], 200);
    for (u32 id : scene->waterTextures) {
        ASSERT_TRUE(glIsTexture(id));
        glBindTexture(GL_TEXTURE_2D, id);
        std::vector<u8> black(8 * 8 * 4, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, black.data());
        EXPECT_EQ(black[0] + black[1] + black[2], 0);
    }
    std::vector<u8> gridTexels(4 * 4 * 4);
    glBindTexture(GL_TEXTURE_2D, scene->gridTexture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, gridTexels.data());
    EXPECT_EQ(gridTexels[0], 255);
    // Water type 2: frames water200.jpg to water231.jpg in the water folder.
    for (const char* frame : {"data/texture/\xBF\xF6\xC5\xCD/water200.jpg", "data/texture/\xBF\xF6\xC5\xCD/water231.jpg"})
        EXPECT_TRUE(scratch->logged(std::string("textureMgr: load(") + frame + ") - due to previous error")) << frame;
    EXPECT_FALSE(scratch->logged("water232"));

    // Vertex arrays were made on the main thread before delivery.
    ASSERT_NE(scene->groundAttribs, nullptr);
    EXPECT_NE(scene->groundAttribs->getVertexArrayId(), dnk::r::ProgramAttribs::kNotCompiled);
    EXPECT_NE(scene->pickingAttribs->getVertexArrayId(), dnk::r::ProgramAttribs::kNotCompiled);

    // The box at world (0, 0, 0) of a 16 x 16 ground stands on ground cell
    // (8, 8), section (1, 1); the missing model got no instance.
    const dnk::vdRswModel* box = scene->world->models[0];
    ASSERT_NE(box->model, nullptr);
    EXPECT_EQ(scene->world->models[1]->model, nullptr);
    u32 instances = 0;
    for (u32 i = 0; i < scene->sectionCount; ++i) instances += scene->sections[i].modelCount;
    EXPECT_EQ(instances, 1u);
    const dnk::Scene::section& s = scene->sections[scene->getSectionId(1, 1)];
    ASSERT_EQ(s.modelCount, 1u);
    const dnk::Scene::section::Model* inst = s.models->data[0];
    EXPECT_EQ(inst->model, box->model);
    dnk::mat4 base;
    box->model->getBaseMatrix(&base);
    EXPECT_FLOAT_EQ(inst->placement[12], 16.0f + base[12]);
    EXPECT_FLOAT_EQ(inst->placement[13], base[13]);
    EXPECT_FLOAT_EQ(inst->placement[14], 16.0f + base[14]);
    EXPECT_FLOAT_EQ(inst->placement[0], 1.0f);  // scale 5 / 5
    EXPECT_FALSE(scratch->logged("sceneMgr: load(test1)"));
    const u32 grid = scene->gridTexture, water = scene->waterTextures[31];

    dnk::sceneMgr_free(scene);
    ASSERT_TRUE(pumpUntil([&] { return !glIsTexture(ground) && !glIsTexture(grid) && !glIsTexture(water); }));
    shutdown();
    // Nothing was left for the finals: the scene released its model too.
    EXPECT_FALSE(scratch->logged("sceneMgr: '"));
    EXPECT_FALSE(scratch->logged("modelMgr: 'data/model/box.rsm'"));
    EXPECT_FALSE(scratch->logged("textureMgr: '"));
    EXPECT_FALSE(scratch->logged("ugly case"));
}

TEST_F(SceneMgr, PlacedModelsLandInTheSectionOfTheirGroundCell) {
    struct Case {
        const char* position;
        u32 sx, sy;
    } cases[] = {
        {"[0,0,0]", 6, 6},          // scene (100, 100): cell (50, 50)
        {"[40,0,-20]", 6, 6},       // scene (108, 96): cell (54, 48)
        {"[-1000,0,-1000]", 12, 12},  // off the map's low edge: the last cell, (99, 99)
        {"[-490,0,490]", 0, 12},    // scene (2, 198): cell (1, 99)
    };
    std::string objects;
    for (const Case& c : cases)
        objects += std::string(objects.empty() ? "" : ",") +
                   "{\"type\":1,\"file\":\"box.rsm\",\"nodeName\":\"root\",\"position\":" + c.position +
                   ",\"rotation\":[0,0,0],\"scale\":[5,5,5]}";
    putMap("big", "{\"gndFile\":\"big.gnd\",\"gatFile\":\"big.gat\",\"objects\":[" + objects + "]}", true, 100);
    Arrivals a;
    dnk::Scene* scene = load("big", a);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->sectionsAcross, 13u);
    u32 total = 0;
    for (u32 i = 0; i < scene->sectionCount; ++i) total += scene->sections[i].modelCount;
    EXPECT_EQ(total, 4u);
    for (const Case& c : cases) {
        const dnk::Scene::section& s = scene->sections[scene->getSectionId(c.sx, c.sy)];
        EXPECT_GE(s.modelCount, 1u) << c.position;
        for (u32 k = 0; k < s.modelCount; ++k) EXPECT_EQ(s.models->data[k]->meshIndex, s.models->data[k]->model->rootIndex);
    }
    EXPECT_EQ(scene->sections[scene->getSectionId(6, 6)].modelCount, 2u);
    dnk::sceneMgr_free(scene);
}

TEST_F(SceneMgr, FailedLoadsDeliverNullAndStayFailed) {
    scratch->put("data/broken.rsw", "GRSW\x02\x01short");
    putMap("nogat", "{\"gndFile\":\"nogat.gnd\",\"gatFile\":\"nogat.gat\"}", false);
    putMap("nognd", "{\"gndFile\":\"absent.gnd\",\"gatFile\":\"nognd.gat\"}");
    putMap("badgnd", "{\"gndFile\":\"badgnd.gnd\",\"gatFile\":\"badgnd.gat\"}");
    scratch->put("data/badgnd.gnd", "GRGN\x01\x07");
    putMap("badgat", "{\"gndFile\":\"badgat.gnd\",\"gatFile\":\"badgat.gat\"}");
    scratch->put("data/badgat.gat", "XXXX\x01\x02");
    putMap("longgnd", "{\"gndFile\":\"a-ground-file-name-of-36-bytes.gnd\",\"gatFile\":\"x.gat\"}");
    struct Case {
        const char* name;
        const char* line;
    } cases[] = {
        {"nomap", "sceneMgr: load(nomap) -> cannot load RSW file."},
        {"broken", "sceneMgr: load(broken) -> RSW loading failed (RSW: Input stream Error"},
        {"nognd", "sceneMgr: load(nognd) -> cannot load GND file (absent.gnd)."},
        {"nogat", "sceneMgr: load(nogat) -> cannot load GAT file (nogat.gat)."},
        {"badgnd", "sceneMgr: load(badgnd) -> GND (badgnd.gnd) loading failed (GND: Input stream Error"},
        {"badgat", "sceneMgr: load(badgat) -> GAT (badgat.gat) loading failed (invalid GAT Header)."},
        // "data/" and the name must fit 41 bytes; longer names fail whole.
        {"longgnd", "sceneMgr: load(longgnd) -> cannot load GND file (a-ground-file-name-of-36-bytes.gnd)."},
        {"a-map-name-of-thirty-two-bytes!!", "sceneMgr: load(a-map-name-of-thirty-two-bytes!!) -> cannot load RSW file."},
    };
    scratch->put("data/a-map-name-of-thirty-two-bytes!!.rsw", scenetest::mapFile("rsw", "{}"));
    for (const Case& c : cases) {
        Arrivals a;
        EXPECT_EQ(load(c.name, a, 1), nullptr) << c.name;
        EXPECT_EQ(scratch->logCount(c.line), 1u) << c.line;
        // Asked again: null at once, without a second read or line.
        EXPECT_EQ(load(c.name, a, 2), nullptr) << c.name;
        EXPECT_EQ(scratch->logCount(c.line), 1u) << c.line;
    }
    EXPECT_FALSE(scratch->logged("Scene("));
    shutdown();
    EXPECT_FALSE(scratch->logged("sceneMgr: '"));
}

// The altitude file is read while the map's textures and models already
// load: when it turns out missing, the load still fails with its line, and
// everything it had requested goes back to its manager (the final finds
// nothing still referenced).
TEST_F(SceneMgr, MissingAltitudeFailsTheLoadAndReleasesWhatItRequested) {
    putMap("nogat2", "{\"gndFile\":\"nogat2.gnd\",\"gatFile\":\"nogat2.gat\",\"water\":{\"type\":1},"
                     "\"objects\":[{\"type\":1,\"file\":\"box.rsm\",\"nodeName\":\"root\","
                     "\"position\":[0,0,0],\"rotation\":[0,0,0],\"scale\":[5,5,5]}]}",
           false);
    Arrivals a;
    EXPECT_EQ(load("nogat2", a), nullptr);
    EXPECT_EQ(scratch->logCount("sceneMgr: load(nogat2) -> cannot load GAT file (nogat2.gat)."), 1u);
    EXPECT_FALSE(scratch->logged("Scene("));
    // The requests had gone out.
    EXPECT_TRUE(scratch->logged("textureMgr: load(data/texture/\xBF\xF6\xC5\xCD/water100.jpg) - due to previous error"));
    EXPECT_EQ(load("nogat2", a, 2), nullptr);
    shutdown();
    EXPECT_FALSE(scratch->logged("is still referenced"));
    EXPECT_FALSE(scratch->logged("sceneMgr: '"));
}

// Ground files of about a hundred bytes whose dimensions claim no cells in
// one direction and hundreds of millions of sections in the other (or wrap
// a 32-bit section count to nothing): refused before any scene is made.
TEST_F(SceneMgr, HostileGroundSizesFailTheLoadWithTheirLine) {
    struct Case {
        const char* name;
        u32 width, height;
    } cases[] = {{"wide", 858993456u, 0},          {"wider", 2147483640u, 0}, {"wrapping", 0xFFFFFFF8u, 0},
                 {"tall", 0, 858993456u},          {"wrappingtall", 0, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        const std::string name = c.name;
        putMap(name, "{\"gndFile\":\"" + name + ".gnd\",\"gatFile\":\"" + name + ".gat\"}");
        const std::string gnd = scenetest::mapFile(
            "gnd", "{\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
                       ",\"textures\":[\"t0.bmp\"],\"lightmaps\":[],\"surfaces\":[],\"cells\":[]}");
        EXPECT_LT(gnd.size(), 200u);
        scratch->put("data/" + name + ".gnd", gnd);
        Arrivals a;
        EXPECT_EQ(load(c.name, a), nullptr) << c.name;
        const std::string line = "Scene(" + name + "): ground of " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + " cells with 1 textures is too big for a scene - load refused\n";
        EXPECT_EQ(scratch->logCount(line), 1u) << line;
    }
    EXPECT_FALSE(scratch->logged("Sections (Total"));
    // The manager goes on loading ordinary maps.
    Arrivals a;
    dnk::Scene* scene = load("test1", a);
    ASSERT_NE(scene, nullptr);
    dnk::sceneMgr_free(scene);
}

// Which of two requests is "later" is the order of their request steps; on
// several workers that is the order in which the workers happen to take the
// manager's lock, not the order of the calls.
// The ground is built while the map's other textures and its models still
// load, but only once its own textures are in: the texture coordinates take
// the scales of a ground texture padded to powers of two (100 x 60 stored as
// 128 x 64). With one worker the atlas step is taken before any texture.
TEST_F(SceneMgrOneWorker, GroundWaitsForTheScalesOfItsTextures) {
    scratch->put("data/texture/t0.bmp", solidBmp(100, 60, {10, 20, 30}));
    Arrivals a;
    dnk::Scene* scene = load("test1", a);
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(scene->groundBuffer, nullptr);
    EXPECT_FLOAT_EQ(scene->groundTextures[0].uScale, 0.78125f);
    // Rows of ten floats: position, normal, texture u and v, lightmap u and v.
    glBindBuffer(GL_ARRAY_BUFFER, scene->groundBuffer->getBufferId());
    GLint bytes = 0;
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &bytes);
    const u32 rows = u32(bytes) / 40;
    ASSERT_GT(rows, 0u);
    std::vector<f32> data(size_t(rows) * 10);
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(data.size() * sizeof(f32)), data.data());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    f32 maxU = 0, maxV = 0;
    for (u32 r = 0; r < rows; ++r) {
        maxU = std::max(maxU, data[r * 10 + 6]);
        maxV = std::max(maxV, data[r * 10 + 7]);
    }
    EXPECT_FLOAT_EQ(maxU, 0.78125f);
    EXPECT_FLOAT_EQ(maxV, 0.9375f);
    dnk::sceneMgr_free(scene);
}

TEST_F(SceneMgrOneWorker, TwoRequestsWhileLoadingShareOneSceneUntilBothRelease) {
    Arrivals a;
    dnk::sceneMgr_get("test1", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), 1);
    dnk::sceneMgr_get("TEST1", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), 2);
    ASSERT_TRUE(pumpUntil([&] { return a.count() == 2; }));
    ASSERT_NE(a.got[0].second, nullptr);
    EXPECT_EQ(a.got[0].second, a.got[1].second);
    EXPECT_EQ(a.got[0].first, 2u);  // the later request is served first
    EXPECT_EQ(scratch->logCount("Scene(test1): "), 1u);
    dnk::Scene* scene = a.got[0].second;
    const u32 ground = scene->groundTextures[0].glId;

    dnk::sceneMgr_free(scene);
    // A third request while one reference is left: the same scene at once.
    EXPECT_EQ(load("test1", a, 3), scene);
    dnk::sceneMgr_free(scene);
    for (int i = 0; i < 50; ++i) dnk::aw_process(0), osal_sleep(0.002);
    EXPECT_TRUE(glIsTexture(ground));  // still held
    dnk::sceneMgr_free(scene);
    ASSERT_TRUE(pumpUntil([&] { return !glIsTexture(ground); }));
    // Released to zero, the name loads afresh.
    dnk::Scene* again = load("test1", a, 4);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(scratch->logCount("Scene(test1): "), 2u);
    dnk::sceneMgr_free(again);
}

TEST_F(SceneMgr, FinalUnloadsWhatIsStillReferenced) {
    Arrivals a;
    dnk::Scene* scene = load("test1", a);
    ASSERT_NE(scene, nullptr);
    load("test1", a);
    const u32 ground = scene->groundTextures[0].glId;
    shutdown();
    EXPECT_TRUE(scratch->logged("sceneMgr: 'test1' is still referenced '2' times - enforcing unload."));
    // Every texture and model went back to its manager before their finals.
    EXPECT_FALSE(scratch->logged("textureMgr: '"));
    EXPECT_FALSE(scratch->logged("modelMgr: 'data/model/box.rsm'"));
    EXPECT_FALSE(glIsTexture(ground));
}

TEST_F(SceneMgr, AnActiveSceneAndItsCameraAreSwitchedOffBeforeTheyAreDestroyed) {
    Arrivals a;
    dnk::Scene* scene = load("test1", a);
    ASSERT_NE(scene, nullptr);
    auto* cam = new dnk::camera(scene, 16, 16);
    dnk::setSceneActive(scene, cam);
    ASSERT_TRUE(pumpUntil([&] { return dnk::draw_getActiveScene() == scene; }));
    EXPECT_EQ(dnk::draw_getActiveCamera(), cam);
    const u32 ground = scene->groundTextures[0].glId;
    dnk::sceneMgr_free(scene);
    // The unload goes to the main queue, between two frames: the frame may
    // be drawing the scene, and its camera is deleted only there. Until the
    // main queue runs, both stay as they are.
    osal_sleep(0.2);
    EXPECT_TRUE(glIsTexture(ground));
    EXPECT_EQ(dnk::draw_getActiveCamera(), cam);
    ASSERT_TRUE(pumpUntil([&] { return !glIsTexture(ground); }));
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr);
    EXPECT_EQ(dnk::draw_getActiveCamera(), nullptr);
    EXPECT_TRUE(scratch->logged("Scene(test1): destroy -> scene has still camera(s) attached to it!"));
    // Said where the destroy clears the active scene.
    EXPECT_TRUE(scratch->logged("Scene(test1): destroy -> scene is currently active! Forcing unset to empty scene."));
    EXPECT_FALSE(scratch->logged("cannot find this in Scene->cameraList"));
}

TEST_F(SceneMgr, ASwitchStillQueuedForAFreedSceneActivatesNothing) {
    Arrivals a;
    dnk::Scene* scene = load("test1", a);
    ASSERT_NE(scene, nullptr);
    const u32 ground = scene->groundTextures[0].glId;
    dnk::setSceneActive(scene, nullptr);  // not yet run: the main queue waits
    dnk::sceneMgr_free(scene);
    const double until = osal_getTime() + 60;
    while (glIsTexture(ground) && osal_getTime() < until) osal_sleep(0.001);
    ASSERT_FALSE(glIsTexture(ground));
    dnk::aw_process(0);
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr);
}

TEST_F(SceneMgr, ReleasingAnUnknownSceneIsLoggedAndIgnored) {
    scenetest::Map map("{}", scenetest::flatGround(1, 1, 0.0f), scenetest::flatAltitude(1, 1), "stranger");
    dnk::sceneMgr_free(map.scene.get());
    ASSERT_TRUE(pumpUntil([&] { return scratch->logged("sceneMgr: free(stranger) -> scene not loaded! - ignoring request."); }));
}

TEST_F(SceneMgr, EveryWaitingRequestIsAnsweredOnceAtTheFinal) {
    // Requests still loading when the shutdown begins: each caller hears once,
    // with nothing, and a null callback is simply skipped.
    Arrivals a;
    dnk::sceneMgr_get("test1", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), 1);
    dnk::sceneMgr_get("test1", nullptr, 0, 0);
    dnk::sceneMgr_get("test1", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), 2);
    shutdown();
    ASSERT_EQ(a.count(), 2u);
    std::vector<uintptr_t> tags{a.got[0].first, a.got[1].first};
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<uintptr_t>{1, 2}));
    // Whether the load finished first or not, nothing stays referenced behind.
    EXPECT_FALSE(scratch->logged("ugly case"));
}

// Holds the one worker until the main queue runs inside the final's drain,
// so that the requests queued behind it are read only after the shutdown began.
struct WorkerGate {
    std::atomic<bool> open{false};
    struct Hold : dnk::Task {
        explicit Hold(WorkerGate& g) : gate(g) {}
        void run() override {
            const double until = osal_getTime() + 60;
            while (!gate.open.load() && osal_getTime() < until) osal_sleep(0.001);
        }
        void finish() override {}
        WorkerGate& gate;
    };
    struct Opener : dnk::Task {
        explicit Opener(WorkerGate& g) : gate(g) {}
        void run() override {}
        void finish() override { gate.open.store(true); }
        WorkerGate& gate;
    };
};

TEST_F(SceneMgrOneWorker, ARequestReadAfterTheShutdownBeganGetsTheSameAnswer) {
    // A loaded map is served with its scene however late the worker reads
    // the request; a map never asked for starts no load and fails.
    Arrivals a;
    dnk::Scene* scene = load("test1", a, 1);
    ASSERT_NE(scene, nullptr);
    WorkerGate gate;
    dnk::aw_push(1, new WorkerGate::Hold(gate), 0, 0);
    dnk::sceneMgr_get("test1", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), 2);
    dnk::sceneMgr_get("nosuchmap", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), 3);
    dnk::aw_push(0, new WorkerGate::Opener(gate), 0, 0);
    shutdown();
    ASSERT_TRUE(gate.open.load());
    ASSERT_EQ(a.got.size(), 3u);
    EXPECT_EQ(a.got[1], std::make_pair(uintptr_t(2), scene));
    EXPECT_EQ(a.got[2], std::make_pair(uintptr_t(3), static_cast<dnk::Scene*>(nullptr)));
    EXPECT_FALSE(scratch->logged("load(nosuchmap)")) << scratch->log();
    EXPECT_TRUE(scratch->logged("sceneMgr: 'test1' is still referenced '2' times - enforcing unload."))
        << scratch->log();
}

// A request for a loaded map, then the caller's last release of it, both
// read at the same moment by two workers: the request is served from the
// same load, as if the workers had read them in the order they were made
// (a script asks for its map in dnkFinal, and its handles are released as
// the instance is destroyed just after).
TEST_F(SceneMgr, ARequestMadeBeforeTheLastReleaseIsServedFromTheSameLoad) {
    // Every worker waits at the gate of a round, spinning, until the
    // request and the release of the round are both queued: then they
    // leave together.
    struct Gate : dnk::Task {
        Gate(const std::atomic<uintptr_t>& o, uintptr_t r) : opened(o), round(r) {}
        void run() override {
            const double until = osal_getTime() + 60;
            while (opened.load() < round && osal_getTime() < until) {}
        }
        void finish() override {}
        const std::atomic<uintptr_t>& opened;
        const uintptr_t round;
    };
    // Outlives the test body: a gate may still read it after a failed assertion.
    static std::atomic<uintptr_t> opened;
    opened.store(0);
    Arrivals a;
    dnk::Scene* scene = load("test1", a, 0);
    ASSERT_NE(scene, nullptr);
    for (uintptr_t i = 1; i <= 300; ++i) {
        SCOPED_TRACE(i);
        for (u32 w = 0; w < workers; ++w) dnk::aw_push(1, new Gate(opened, i), 0, 0);
        const size_t before = a.count();
        dnk::sceneMgr_get("test1", Arrivals::onReady, reinterpret_cast<uintptr_t>(&a), i);
        dnk::sceneMgr_free(scene);
        opened.store(i);
        ASSERT_TRUE(pumpUntil([&] { return a.count() > before; }));
        std::lock_guard<std::mutex> lock(a.mutex);
        ASSERT_EQ(a.got.back().first, i);
        ASSERT_NE(a.got.back().second, nullptr);
        scene = a.got.back().second;
    }
    EXPECT_EQ(scratch->logCount("Scene(test1): "), 1u);
    dnk::sceneMgr_free(scene);
}

// Request and release from several threads at once, many times over: some
// answers are released inside the scene manager's own completion (as a
// callback that drops its scene does), some later by the requesting thread,
// and some requests have no callback at all. "small" loads and unloads over
// and over; "test1" is kept loaded by the test throughout. Every request with a callback
// is answered exactly once, and every reference comes back.
struct StressCounters {
    std::atomic<u32> answers{0};
    std::atomic<u32> nulls{0};
};

void releaseInsideCompletion(const char*, dnk::Scene* scene, uintptr_t user1, uintptr_t) {
    auto* c = reinterpret_cast<StressCounters*>(user1);
    if (scene) dnk::sceneMgr_free(scene);
    else c->nulls.fetch_add(1);
    c->answers.fetch_add(1);
}

void keepForLater(const char*, dnk::Scene* scene, uintptr_t user1, uintptr_t user2) {
    auto* c = reinterpret_cast<StressCounters*>(user1);
    if (!scene) c->nulls.fetch_add(1);
    reinterpret_cast<std::atomic<dnk::Scene*>*>(user2)->store(scene);
    c->answers.fetch_add(1);
}

TEST_F(SceneMgr, StressRequestsAndReleasesFromManyThreads) {
    putMap("small", "{\"gndFile\":\"small.gnd\",\"gatFile\":\"small.gat\"}", true, 8);
    constexpr u32 kThreads = 4, kCycles = 120;
    Arrivals held;
    dnk::Scene* test1 = load("test1", held);
    ASSERT_NE(test1, nullptr);
    StressCounters counters;
    std::atomic<u32> requested{0};
    std::atomic<u32> running{kThreads};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* maps[] = {"small", "test1"};
            for (u32 i = 0; i < kCycles; ++i) {
                const char* map = maps[(i + t) % 2];
                requested.fetch_add(1);
                if ((i + t) % 3 != 0) {
                    dnk::sceneMgr_get(map, releaseInsideCompletion, reinterpret_cast<uintptr_t>(&counters), 0);
                    continue;
                }
                std::atomic<dnk::Scene*> kept{reinterpret_cast<dnk::Scene*>(1)};
                dnk::sceneMgr_get(map, keepForLater, reinterpret_cast<uintptr_t>(&counters),
                                  reinterpret_cast<uintptr_t>(&kept));
                while (kept.load() == reinterpret_cast<dnk::Scene*>(1)) osal_sleep(0.0005);
                // A request nobody listens to, for the map the test holds all along
                // (a first load that no one takes is the ugly case).
                dnk::sceneMgr_get("test1", nullptr, 0, 0);
                dnk::sceneMgr_free(kept.load());
            }
            running.fetch_sub(1);
        });
    }
    // The main thread runs the main queue meanwhile: loads need it.
    const bool done = pumpUntil([&] { return running.load() == 0 && counters.answers.load() == requested.load(); }, 240);
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(done) << counters.answers.load() << " of " << requested.load();
    EXPECT_EQ(counters.nulls.load(), 0u);
    dnk::sceneMgr_free(test1);
    shutdown();
    EXPECT_EQ(counters.answers.load(), kThreads * kCycles);
    for (const char* line : {"ugly case", "not loaded!", "sceneMgr: '"})
        EXPECT_FALSE(scratch->logged(line)) << line << "\n" << scratch->log();
}

}  // namespace
