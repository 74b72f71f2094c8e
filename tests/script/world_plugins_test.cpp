// The scene and camera plug-ins without a loaded map: argument and handle
// checks, and the ready callback as the scene manager delivers it on a worker
// and the main queue hands it to the script.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/asyncworker.h"
#include "platform/osal.h"
#include "script/plugin_world.h"
#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

// Stand-ins for native objects; never dereferenced, and their handles are
// marked destroyed before collection so no destructor sees them.
int g_fakeScene;
int g_fakeCamera;
// The fake pointers are addresses of two distinct globals, so each is non-null and unique and can
// serve as the identity a handle is made for and later destroyed by.
auto* const kFakeScene = reinterpret_cast<dnk::Scene*>(&g_fakeScene);
auto* const kFakeCamera = reinterpret_cast<dnk::camera*>(&g_fakeCamera);

// Makes a handle of the given type for the object and publishes it as a script global. The value
// is fetched through its registry reference before that reference is dropped, so afterwards the
// global is the value's only holder.
void setHandleGlobal(Instance& instance, const char* global, i32 type, void* object) {
    lua_State* L = instance.L();
    i32 ref = dnksc_newHandle(instance.get(), u32(type), object);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    lua_setglobal(L, global);
}

// A registry reference to the global function name.
i32 functionRef(Instance& instance, const char* name) {
    // luaL_ref pops the pushed value and returns its registry slot. If the global does not exist,
    // the nil gives LUA_REFNIL rather than a slot.
    lua_getglobal(instance.L(), name);
    return luaL_ref(instance.L(), LUA_REGISTRYINDEX);
}

class WorldPlugins : public testing::Test {
protected:
    // Makes expect.lua available to the scripts, which include it for run_cases and its expected
    // error texts.
    void SetUp() override { scripttest::addFixture("expect.lua"); }
};

// A group 2 instance gets both plug-in tables, while a group 1 instance sees neither. The handle
// types are checked by their registered names.
TEST_F(WorldPlugins, EveryInstanceUpToGroupTwoHasSceneAndCamera) {
    Instance gameLogic(2, "GameLogic");
    ASSERT_EQ(gameLogic.run("kinds = type(scene.request) .. type(scene.setActive) .. type(camera.create) .."
                            " type(camera.setPos) .. type(camera.getPos)\n"),
              1);
    EXPECT_EQ(gameLogic.globalString("kinds"), "functionfunctionfunctionfunctionfunction");
    Instance groupOne(1, "one");
    ASSERT_EQ(groupOne.run("kinds = type(scene) .. type(camera)\n"), 1);
    EXPECT_EQ(groupOne.globalString("kinds"), "nilnil");
    EXPECT_STREQ(dnksc_handleType(u32(g_sceneHandleType))->name, "scene");
    EXPECT_STREQ(dnksc_handleType(u32(g_cameraHandleType))->name, "camera");
}

// Each case is passed to run_cases with the error text it must raise. Handing a camera handle
// where a scene is expected, or the reverse, fails resolution and logs the two Rsolve lines
// checked below.
TEST_F(WorldPlugins, ArgumentsAndHandlesAreChecked) {
    Instance instance(2, "GameLogic");
    setHandleGlobal(instance, "sceneHandle", g_sceneHandleType, kFakeScene);
    setHandleGlobal(instance, "cameraHandle", g_cameraHandleType, kFakeCamera);
    LogCapture log;
    ASSERT_EQ(instance.run(R"(
include("expect.lua")
run_cases({
  {"setActive needs arguments", function() scene.setActive() end, error = "missing argument 1"},
  {"setActive one nil", function() scene.setActive(nil) end,
   error = "argument 1 expects to be Handle ('userdata'), nil given"},
  {"setActive camera as scene", function() scene.setActive(cameraHandle, cameraHandle) end,
   error = "argument 1 - invalid handle"},
  {"setActive scene as camera", function() scene.setActive(sceneHandle, sceneHandle) end,
   error = "argument 2 - invalid handle"},
  {"request needs a callback", function() scene.request("prontera") end, error = "missing argument 2"},
  {"request callback is a function", function() scene.request("prontera", 5) end,
   error = "argument 2 expects to be Function (callback), number given"},
  {"create on a camera", function() camera.create(cameraHandle, 1, 2) end,
   error = "argument 1 - invalid scene handle"},
  {"create takes three", function() camera.create(sceneHandle, 1) end, error = "missing argument 3"},
  {"setPos on a scene", function() camera.setPos(sceneHandle, 1, 2) end,
   error = "argument 1 - invalid camera handle"},
  {"getPos on a scene", function() camera.getPos(sceneHandle) end,
   error = "argument 1 - invalid camera handle"},
  {"getPos takes a handle", function() camera.getPos(fixedArray.create(2)) end,
   error = "argument 1 expects to be Handle, userdata given"},
  {"scene is read-only", function() scene.request = nil end, error = "Tried to modify a buildin function request"},
})
)"),
              1)
        << log.text();
    // The script must report no failed case.
    scripttest::expectNoScriptFailures(instance.L());
    EXPECT_TRUE(log.contains("Handle2Scene: Rsolve failed! Got Invalid Handle\n"));
    EXPECT_TRUE(log.contains("Handle2Camera: Rsolve failed! Got Invalid Handle\n"));

    // A handle the native side declared gone resolves to nothing, silently.
    dnksc_destroyHandle(instance.get(), kFakeScene);
    dnksc_destroyHandle(instance.get(), kFakeCamera);
    LogCapture quiet;
    ASSERT_EQ(instance.run("okScene, errScene = pcall(camera.create, sceneHandle, 1, 2)\n"
                           "okCam, errCam = pcall(camera.getPos, cameraHandle)\n"),
              1);
    EXPECT_NE(instance.globalString("errScene").find("argument 1 - invalid scene handle"), std::string::npos);
    EXPECT_NE(instance.globalString("errCam").find("argument 1 - invalid camera handle"), std::string::npos);
    EXPECT_FALSE(quiet.contains("Rsolve failed"));
}

// Calls onSceneReady from a thread of its own, as a worker does.
struct Delivery {
    // link is a retained link to the instance, and ref is the registry reference of the script
    // callback. A null scene stands for a load that failed.
    ScriptInstanceLink* link;
    i32 ref;
    const char* name;
    dnk::Scene* scene = nullptr;
};
// Runs onSceneReady on a fresh thread and joins it, so the call has finished, and queued whatever
// it queues, before this returns.
void deliverOnThread(Delivery* d) {
    osal_thread* t = osal_createThread(
        [](void* arg) {
            auto* d = static_cast<Delivery*>(arg);
            // The link pointer and the callback reference travel as the two uintptr_t values the
            // scene manager would pass along with the name and scene.
            onSceneReady(d->name, d->scene, reinterpret_cast<uintptr_t>(d->link), uintptr_t(u32(d->ref)));
        },
        d);
    osal_waitThread(t);
}

// The ready callback reaches the script through the main queue: the queues
// without workers, drained by the test as the frame loop does.
class ReadyCallback : public WorldPlugins {
protected:
    void SetUp() override {
        WorldPlugins::SetUp();
        // Starts the queues with no workers. Nothing reaches the instance until the test calls
        // aw_process, and TearDown ends the queues after each test.
        dnk::aw_initQueues();
    }
    void TearDown() override { dnk::aw_final(); }
};

TEST_F(ReadyCallback, RunsOnTheMainQueueAndAFailedLoadIsInvalidHandle) {
    Instance instance(2, "GameLogic");
    // failed records whether the script received INVALID_HANDLE_VALUE. This delivery has no scene,
    // as after a failed load.
    ASSERT_EQ(instance.run("function ready(name, h) got = name; failed = (h == INVALID_HANDLE_VALUE) end\n"), 1);
    Delivery d{dnksc_retainLink(instance.get()), functionRef(instance, "ready"), "nosuchmap"};
    deliverOnThread(&d);
    // The worker only queued the delivery: nothing entered the instance yet.
    EXPECT_EQ(instance.globalString("got"), "");
    // Draining the main queue runs the queued call to ready on this thread.
    dnk::aw_process(0);
    EXPECT_EQ(instance.globalString("got"), "nosuchmap");
    lua_getglobal(instance.L(), "failed");
    EXPECT_TRUE(lua_toboolean(instance.L(), -1));
    lua_pop(instance.L(), 1);
    // The callback reference was released: the slot is reused by the next reference.
    lua_pushboolean(instance.L(), 1);
    EXPECT_EQ(luaL_ref(instance.L(), LUA_REGISTRYINDEX), d.ref);
}

TEST_F(ReadyCallback, ErrorInTheScriptFunctionIsLogged) {
    Instance instance(2, "GameLogic");
    ASSERT_EQ(instance.run("function ready(name, h) error('no camera for ' .. name) end\n"), 1);
    // The stack depth before delivery, compared after the error to show the failing call left
    // nothing on the stack.
    int top = lua_gettop(instance.L());
    LogCapture log;
    Delivery d{dnksc_retainLink(instance.get()), functionRef(instance, "ready"), "prontera"};
    deliverOnThread(&d);
    dnk::aw_process(0);
    EXPECT_TRUE(log.contains("onSceneReady(prontera): error while executing scriptCallback (Script Instance "
                             "'GameLogic')\n"))
        << log.text();
    EXPECT_TRUE(log.contains("Detail Message: "));
    EXPECT_TRUE(log.contains("no camera for prontera\n"));
    EXPECT_EQ(lua_gettop(instance.L()), top);
}

TEST_F(ReadyCallback, OutOfHandlesStillCallsTheScriptWithInvalidHandle) {
    Instance instance(2, "GameLogic");
    // Keeping 4096 probe handles alive uses up the instance's free handles. The scene that arrives
    // afterwards then cannot get one.
    ASSERT_EQ(instance.run("keep = {}\n"
                           "for i = 1, 4096 do keep[i] = probe.make(300000 + i) end\n"
                           "calls = 0\n"
                           "function ready(name, h) calls = calls + 1; got = h end\n"),
              1);
    LogCapture log;
    Delivery d{dnksc_retainLink(instance.get()), functionRef(instance, "ready"), "prontera", kFakeScene};
    deliverOnThread(&d);
    dnk::aw_process(0);
    EXPECT_EQ(instance.globalNumber("calls"), 1);
    // The callback still runs exactly once, and it sees -1 in place of a scene handle.
    EXPECT_EQ(instance.globalNumber("got"), -1);
    EXPECT_TRUE(log.contains("dnksc_newHandle: Script Instance 'GameLogic' is out of free Handles!\n")) << log.text();
    EXPECT_TRUE(log.contains("onSceneReady(prontera): no handle for the scene (")) << log.text();
    EXPECT_FALSE(log.contains("error while executing scriptCallback"));
}

TEST_F(ReadyCallback, ForAGoneInstanceDoesNotEnterIt) {
    // A scene is given back with a line; a failed (or cut short) load has
    // nothing to give back and says nothing.
    struct Case {
        dnk::Scene* scene;
        bool released;
    };
    // There are two cases. A delivered scene must be released with a log line, and a null scene
    // must produce no line.
    for (const Case& c : {Case{kFakeScene, true}, Case{nullptr, false}}) {
        // The instance is made on the heap so it can be destroyed between the delivery being
        // queued and the queue being drained.
        auto* instance = new Instance(2, "GameLogic");
        ASSERT_EQ(instance->run("function ready() end\n"), 1);
        Delivery d{dnksc_retainLink(instance->get()), functionRef(*instance, "ready"), "prontera", c.scene};
        deliverOnThread(&d);
        // The instance is gone while its callback is still queued. The retained link is all the
        // queued call has left.
        delete instance;
        LogCapture log;
        // Draining must not enter the deleted instance. The only trace is the release line, and
        // only when there is a scene.
        dnk::aw_process(0);
        EXPECT_EQ(log.contains("onSceneReady(prontera): script instance is gone - scene released\n"), c.released)
            << log.text();
    }
}

}  // namespace
