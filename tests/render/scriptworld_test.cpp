// Scripts driving the world: the client's own main.lua loads a map on the
// workers, makes a camera on it and activates the pair; scene handles hold
// scene references that go back to the scene manager when collected.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

#include "core/asyncworker.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/model.h"
#include "render/modelmgr.h"
#include "render/scenemgr.h"
#include "render/texturemgr.h"
#include "scene_support.h"
#include "script/script.h"
#include "script/script_gamelogic.h"

using namespace texmgrtest;

namespace {

// The script host as start-up leaves it, once for this test program.
class HostEnvironment : public testing::Environment {
public:
    void SetUp() override { dnksc_init(); }
    void TearDown() override { dnksc_final(); }
};
testing::Environment* const g_host = testing::AddGlobalTestEnvironment(new HostEnvironment);

using rtest::pumpUntil;

class ScriptWorld : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        if (!scratch) return;
        scenetest::startWorld(*scratch);
    }
    void TearDown() override {
        if (!scratch) return;
        shutdown();
        scratch.reset();
    }
    // The order of the client's shutdown: scripts first, then the managers.
    void shutdown() {
        if (down) return;
        down = true;
        dnk::script_GameLogic_final();
        if (instance) dnksc_destroyInstance(instance);
        instance = nullptr;
        dnk::aw_process(0);
        scenetest::stopWorld();
    }

    void putMap(const std::string& name) {
        scratch->put("data/" + name + ".rsw",
                     scenetest::mapFile("rsw", "{\"gndFile\":\"" + name + ".gnd\",\"gatFile\":\"" + name + ".gat\"}"));
        scratch->put("data/" + name + ".gnd", scenetest::mapFile("gnd", scenetest::flatGround(16, 16, 0.0f)));
        scratch->put("data/" + name + ".gat", scenetest::mapFile("gat", scenetest::flatAltitude(32, 32)));
    }
    void putMainScript() {
        scratch->put("dnkData/script/main.lua",
                     testutil::readFile(testutil::sourceDir() + "/dnkData/script/main.lua"));
    }

    // Runs code in the instance; returns dnksc_loadScript's result.
    static u8 run(ScriptInstance* target, const std::string& code, const rtest::Scratch& scratch) {
        scratch.put("chunk.lua", code);
        return dnksc_loadScript(target, "chunk.lua");
    }
    static std::string global(ScriptInstance* target, const char* name) {
        lua_getglobal(target->state, name);
        std::string value = luaL_tolstring(target->state, -1, nullptr);
        lua_pop(target->state, 2);
        return value;
    }

    static void collect(ScriptInstance* target) {
        lua_gc(target->state, LUA_GCCOLLECT, 0);
    }
    static size_t length(ScriptInstance* target, const char* table) {
        lua_getglobal(target->state, table);
        size_t n = lua_rawlen(target->state, -1);
        lua_pop(target->state, 1);
        return n;
    }

    ScriptInstance* instance = nullptr;
    bool down = false;
};

TEST_F(ScriptWorld, MainScriptLoadsTheStartMapAndActivatesItWithACamera) {
    putMap("prontera");
    putMainScript();
    dnk::script_GameLogic_init();
    ASSERT_TRUE(pumpUntil([&] { return scratch->logged("map 'prontera' is active"); })) << scratch->log();
    EXPECT_TRUE(scratch->logged("]: requesting map 'prontera'\n")) << scratch->log();

    ScriptInstance* game = g_gameLogicInstance;
    EXPECT_EQ(global(game, "activeScene").rfind("handle #", 0), 0u);
    EXPECT_NE(global(game, "activeScene").find("(scene) [valid]"), std::string::npos);
    EXPECT_NE(global(game, "activeCamera").find("(camera) [valid]"), std::string::npos);
    ASSERT_EQ(run(game, "x, y = camera.getPos(activeCamera)\n", *scratch), 1) << scratch->log();
    EXPECT_EQ(global(game, "x"), "150");
    EXPECT_EQ(global(game, "y"), "150");

    // The activation reaches the frame drawing with the next main-queue run.
    dnk::aw_process(0);
    dnk::Scene* active = dnk::draw_getActiveScene();
    ASSERT_NE(active, nullptr);
    EXPECT_STREQ(active->name, "prontera");
    ASSERT_NE(dnk::draw_getActiveCamera(), nullptr);
    EXPECT_EQ(dnk::draw_getActiveCamera()->scene, active);

    // dnkFinal deactivates and drops both handles; the scene manager gets its reference back.
    shutdown();
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr);
    EXPECT_EQ(dnk::draw_getActiveCamera(), nullptr);
    EXPECT_FALSE(scratch->logged("sceneMgr: '")) << scratch->log();
    EXPECT_FALSE(scratch->logged("onSceneReady("));
}

TEST_F(ScriptWorld, MissingMapReachesTheScriptAsInvalidHandle) {
    putMainScript();
    dnk::script_GameLogic_init();
    ASSERT_TRUE(pumpUntil([&] { return scratch->logged("map 'prontera' could not be loaded"); })) << scratch->log();
    EXPECT_EQ(global(g_gameLogicInstance, "activeScene"), "nil");
}

TEST_F(ScriptWorld, EveryRequestGetsItsOwnHandleAndReference) {
    putMap("twice");
    instance = dnksc_newInstance(2, "GameLogic");
    ASSERT_EQ(run(instance,
                  "got = {}\n"
                  "local function ready(name, h) got[#got + 1] = h end\n"
                  "scene.request('twice', ready)\n"
                  "scene.request('Twice', ready)\n",
                  *scratch),
              1);
    ASSERT_TRUE(pumpUntil([&] { return length(instance, "got") == 2; }));
    ASSERT_EQ(run(instance,
                  "sameSlot = tostring(got[1]) == tostring(got[2])\n"
                  "cam = camera.create(got[1], 3, 4)\n"
                  "got = nil\n",
                  *scratch),
              1)
        << scratch->log();
    collect(instance);
    ASSERT_EQ(run(instance, "cx, cy = camera.getPos(cam)\n", *scratch), 1) << scratch->log();
    EXPECT_EQ(global(instance, "sameSlot"), "false");
    // The camera keeps its scene loaded: the scene is still there to be looked at.
    EXPECT_EQ(global(instance, "cx"), "3");
    EXPECT_EQ(global(instance, "cy"), "4");

    // Two handles, two references: both go back when the instance goes.
    shutdown();
    EXPECT_FALSE(scratch->logged("sceneMgr: '")) << scratch->log();
}

TEST_F(ScriptWorld, DeactivationAndACollectedCameraLeaveTheFrameAtOnce) {
    putMap("prontera");
    putMainScript();
    dnk::script_GameLogic_init();
    ASSERT_TRUE(pumpUntil([&] { return scratch->logged("map 'prontera' is active"); })) << scratch->log();
    ScriptInstance* game = g_gameLogicInstance;
    dnk::aw_process(0);
    ASSERT_NE(dnk::draw_getActiveScene(), nullptr);

    // Two nils deactivate from the next main-queue run; the scene stays loaded.
    ASSERT_EQ(run(game, "scene.setActive(nil, nil)\n", *scratch), 1);
    dnk::aw_process(0);
    EXPECT_EQ(dnk::draw_getActiveScene(), nullptr);
    EXPECT_EQ(dnk::draw_getActiveCamera(), nullptr);

    ASSERT_EQ(run(game, "scene.setActive(activeScene, activeCamera)\n", *scratch), 1);
    dnk::aw_process(0);
    dnk::Scene* scene = dnk::draw_getActiveScene();
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(scene->cameraList, nullptr);

    // The camera goes with its collected handle, and the frame stops using it at once.
    ASSERT_EQ(run(game, "activeCamera = nil\n", *scratch), 1);
    collect(game);
    EXPECT_EQ(dnk::draw_getActiveCamera(), nullptr);
    EXPECT_EQ(scene->cameraList, nullptr);
    EXPECT_EQ(global(game, "activeScene").find("handle #"), 0u);
}

TEST_F(ScriptWorld, ACameraKeepsItsSceneLoadedForExactlyAsLongAsItLives) {
    putMap("kept");
    instance = dnksc_newInstance(2, "GameLogic");
    ASSERT_EQ(run(instance,
                  "scene.request('kept', function(name, h) cam = camera.create(h, 3, 4); scene.setActive(h, cam) end)\n",
                  *scratch),
              1);
    ASSERT_TRUE(pumpUntil([&] { return dnk::draw_getActiveScene() != nullptr; })) << scratch->log();
    const u32 ground = dnk::draw_getActiveScene()->groundTextures[0].glId;
    ASSERT_EQ(run(instance, "scene.setActive(nil, nil)\n", *scratch), 1);
    dnk::aw_process(0);

    // The scene handle was garbage from the start; the camera alone keeps the map.
    collect(instance);
    for (int i = 0; i < 50; ++i) dnk::aw_process(0), osal_sleep(0.002);
    EXPECT_TRUE(glIsTexture(ground));
    ASSERT_EQ(run(instance, "x, y = camera.getPos(cam)\n", *scratch), 1) << scratch->log();
    EXPECT_EQ(global(instance, "x"), "3");

    // Without the camera nothing holds the map: it unloads while the instance lives on.
    ASSERT_EQ(run(instance, "cam = nil\n", *scratch), 1);
    collect(instance);
    EXPECT_TRUE(pumpUntil([&] { return !glIsTexture(ground); }));
}

TEST_F(ScriptWorld, ACameraIsActivatedOnlyWithItsOwnScene) {
    putMap("first");
    putMap("second");
    instance = dnksc_newInstance(2, "GameLogic");
    ASSERT_EQ(run(instance,
                  "scene.request('first', function(name, h) a = h; ca = camera.create(h, 1, 1) end)\n"
                  "scene.request('second', function(name, h) b = h end)\n",
                  *scratch),
              1);
    ASSERT_TRUE(pumpUntil([&] { return global(instance, "ca") != "nil" && global(instance, "b") != "nil"; }));
    ASSERT_EQ(run(instance,
                  "okCross, errCross = pcall(scene.setActive, b, ca)\n"
                  "okOwn = pcall(scene.setActive, a, ca)\n",
                  *scratch),
              1);
    EXPECT_EQ(global(instance, "okCross"), "false");
    EXPECT_NE(global(instance, "errCross").find("argument 2 - invalid handle"), std::string::npos);
    EXPECT_EQ(global(instance, "okOwn"), "true");
    dnk::aw_process(0);
    ASSERT_NE(dnk::draw_getActiveScene(), nullptr);
    EXPECT_STREQ(dnk::draw_getActiveScene()->name, "first");
}

}  // namespace
