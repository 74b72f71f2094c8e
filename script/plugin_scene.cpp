// scene: maps requested by name, loaded on the workers and handed back to a
// script function; and the switch of the active scene and camera.
#include "core/log.h"
#include "render/draw.h"
#include "render/scenemgr.h"
#include "script/plugin_world.h"

i32 g_sceneHandleType = -1;

namespace {

// What the protected part of onSceneReady works on.
struct ReadyCall {
    const char* name;
    dnk::Scene* scene;
    i32 callbackRef;
    bool handleMade;
};

// Pushes the script function, the name and the scene handle (-1 for a failed
// load) and calls the function. Runs protected: a failure to make the handle
// is an error of this call, not of the worker thread.
int callReady(lua_State* L) {
    auto* call = static_cast<ReadyCall*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, call->callbackRef);
    luaL_unref(L, LUA_REGISTRYINDEX, call->callbackRef);
    call->callbackRef = LUA_NOREF;
    lua_pushstring(L, call->name);
    if (call->scene) {
        i32 ref = dnksc_newHandle(dnksc_instanceOf(L), u32(g_sceneHandleType), call->scene);
        call->handleMade = true;
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
    } else {
        lua_pushinteger(L, -1);
    }
    lua_callk(L, 2, 0, 0, nullptr);
    return 0;
}

}  // namespace

void onSceneReady(const char* name, dnk::Scene* scene, uintptr_t user1, uintptr_t user2) {
    auto* gate = reinterpret_cast<ScriptGate*>(user1);
    ScriptInstance* instance = dnksc_enterGate(gate);
    if (!instance) {
        // The instance went away while the map loaded: nobody takes the scene.
        log_printf('1', "onSceneReady(%s): script instance is gone - scene released\n", name);
        if (scene) dnk::sceneMgr_free(scene);
        dnksc_releaseGate(gate);
        return;
    }
    lua_State* L = instance->state;
    int top = lua_gettop(L);
    ReadyCall call{name, scene, i32(user2), false};
    lua_pushcfunction(L, callReady);
    lua_pushlightuserdata(L, &call);
    if (lua_pcallk(L, 1, 0, 0, 0, nullptr) != LUA_OK) {
        log_printf('2', "onSceneReady(%s): error while executing scriptCallback (Script Instance '%s')\n", name,
                   instance->name);
        log_printf('2', "Detail Message: %s\n", dnksc_errorText(L, -1));
    }
    lua_settop(L, top);
    if (call.callbackRef != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, call.callbackRef);
    // No handle holds the delivered reference: give it back.
    if (scene && !call.handleMade) dnk::sceneMgr_free(scene);
    dnksc_leave(instance);
    dnksc_releaseGate(gate);
}

namespace {

int scene_request(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    const char* name = nullptr;
    size_t length = 0;
    i32 callbackRef = LUA_NOREF;
    dnksc_getArgs(L, "sc", &name, &length, &callbackRef);
    // The gate, not the instance: the callback may arrive after the instance is gone.
    ScriptGate* gate = dnksc_retainGate(instance);
    dnk::sceneMgr_get(name, onSceneReady, reinterpret_cast<uintptr_t>(gate), uintptr_t(u32(callbackRef)));
    return 0;
}

int scene_setActive(lua_State* L) {
    if (lua_gettop(L) >= 2 && lua_isnil(L, 1) && lua_isnil(L, 2)) {
        dnk::setSceneActive(nullptr, nullptr);
        return 0;
    }
    i32 sceneRef = LUA_NOREF, cameraRef = LUA_NOREF;
    dnksc_getArgs(L, "hh", &sceneRef, &cameraRef);
    dnk::Scene* scene = Handle2Scene(L, sceneRef);
    dnk::camera* cam = scene ? Handle2Camera(L, cameraRef) : nullptr;
    luaL_unref(L, LUA_REGISTRYINDEX, sceneRef);
    luaL_unref(L, LUA_REGISTRYINDEX, cameraRef);
    if (!scene) return luaL_error(L, "argument 1 - invalid handle");
    if (!cam) return luaL_error(L, "argument 2 - invalid handle");
    dnk::setSceneActive(scene, cam);
    return 0;
}

bool sceneInit() {
    g_sceneHandleType = i32(dnksc_newHandleType("scene", scene_destroy));
    return true;
}

dnksc_function g_functions[] = {
    {nullptr, "request", 2, scene_request},
    {nullptr, "setActive", 2, scene_setActive},
    {nullptr, nullptr, 0, nullptr},
};

dnksc_plugin g_plugin = dnksc_plainPlugin("scene", "Scene Management", g_functions, sceneInit);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace

dnk::Scene* Handle2Scene(lua_State* L, i32 ref) {
    return static_cast<dnk::Scene*>(
        world_resolveHandle(L, ref, g_sceneHandleType, "Handle2Scene: Rsolve failed! Got Invalid Handle\n"));
}

void scene_destroy(void* object) { dnk::sceneMgr_free(static_cast<dnk::Scene*>(object)); }
