// camera: orbit cameras on a scene, created and moved by scripts.
#include "core/log.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/scenemgr.h"
#include "script/plugin_world.h"

i32 g_cameraHandleType = -1;

// The object of a live handle of the given type.
void* world_resolveHandle(lua_State* L, i32 ref, i32 type, const char* failure) {
    ScriptHandle* slot = dnksc_handleSlot(L, ref);
    if (!slot) return nullptr;
    osal_lock lock(dnksc_instanceOf(L)->handleMutex);
    if (slot->invalid) return nullptr;
    if (slot->type != type) {
        log_printf('2', "%s", failure);
        return nullptr;
    }
    return slot->object;
}

namespace {

void releaseRef(lua_State* L, i32 ref) { luaL_unref(L, LUA_REGISTRYINDEX, ref); }

// The camera of a handle argument, or a Lua error; the reference is released either way.
dnk::camera* cameraArgument(lua_State* L, i32 ref) {
    dnk::camera* cam = Handle2Camera(L, ref);
    releaseRef(L, ref);
    if (!cam) luaL_error(L, "argument 1 - invalid camera handle");
    return cam;
}

int camera_create(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    i32 sceneRef = LUA_NOREF;
    f32 x = 0, y = 0;
    dnksc_getArgs(L, "hff", &sceneRef, &x, &y);
    // A Lua error skips destructors: a camera made before a step that raises
    // would stay linked to its scene with no owner, and pin the map. So the
    // handle comes first (it may collect, run finalizers and raise); the
    // scene is resolved after that collection, and from the hold on nothing
    // raises.
    ScriptHandle* slot = dnksc_pushHandle(instance, u32(g_cameraHandleType));
    dnk::Scene* scene = Handle2Scene(L, sceneRef);
    releaseRef(L, sceneRef);
    if (!scene) return luaL_error(L, "argument 1 - invalid scene handle");
    // The camera keeps its scene loaded for exactly as long as it lives;
    // camera_destroy gives the reference back.
    if (!dnk::sceneMgr_hold(scene)) return luaL_error(L, "argument 1 - invalid scene handle");
    dnksc_bindHandle(instance, slot, new dnk::camera(scene, x, y));
    return 1;
}

int camera_setPos(lua_State* L) {
    i32 ref = LUA_NOREF;
    f32 x = 0, y = 0;
    dnksc_getArgs(L, "hff", &ref, &x, &y);
    cameraArgument(L, ref)->setPosition(x, y);
    return 0;
}

int camera_getPos(lua_State* L) {
    i32 ref = LUA_NOREF;
    dnksc_getArgs(L, "h", &ref);
    f32 x = 0, y = 0;
    cameraArgument(L, ref)->getPosition(&x, &y);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    return 2;
}

bool cameraInit() {
    g_cameraHandleType = i32(dnksc_newHandleType("camera", camera_destroy));
    return true;
}

dnksc_function g_functions[] = {
    {nullptr, "create", 2, camera_create},
    {nullptr, "setPos", 2, camera_setPos},
    {nullptr, "getPos", 2, camera_getPos},
    {nullptr, nullptr, 0, nullptr},
};

dnksc_plugin g_plugin = dnksc_plainPlugin("camera", "camera Management", g_functions, cameraInit);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace

dnk::camera* Handle2Camera(lua_State* L, i32 ref) {
    return static_cast<dnk::camera*>(
        world_resolveHandle(L, ref, g_cameraHandleType, "Handle2Camera: Rsolve failed! Got Invalid Handle\n"));
}

void camera_destroy(void* object) {
    auto* cam = static_cast<dnk::camera*>(object);
    if (!cam) return;
    dnk::Scene* scene = cam->scene;
    delete cam;
    dnk::sceneMgr_free(scene);
}
