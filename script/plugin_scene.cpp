// scene: maps requested by name, loaded on the workers and handed back to a
// script function; and the switch of the active scene and camera.
#include <string>
#include <unordered_set>

#include "core/asyncworker.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/scenemgr.h"
#include "script/plugin_world.h"

i32 g_sceneHandleType = -1;

namespace {

// What the scene plug-in keeps for each instance, main thread only.
struct SceneRequests : dnksc_pluginState {
    u32 inFlight = 0;                     // requests awaiting their answer
    std::unordered_set<std::string> failed;  // maps whose load failed, by their normalised names
};
const char kStateKey = 0;

SceneRequests& requestsOf(ScriptInstance* instance) { return dnksc_stateOf<SceneRequests>(instance, &kStateKey); }

// What the protected part of the delivery works on.
struct ReadyCall {
    const char* name;
    dnk::Scene* scene;
    i32 callbackRef;
    i32 nameRef;  // the name as the script gave it, when no manager took it; else LUA_NOREF
    bool handleMade;
};

// Wraps the scene (argument 1) in a new handle, left on the stack; protected,
// since the instance may be out of free handles. The handle owns the scene
// only once nothing can raise any more, so a failure leaves the delivered
// reference to the caller alone.
int makeSceneHandle(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    void* scene = lua_touserdata(L, 1);
    ScriptHandle* slot = dnksc_pushHandle(instance, u32(g_sceneHandleType));
    dnksc_bindHandle(instance, slot, scene);
    return 1;
}

// Pushes the script function, the name and the scene handle and calls the
// function. A failed load, and a scene for which no handle can be made, reach
// the script as -1: every request is answered.
int callReady(lua_State* L) {
    auto* call = static_cast<ReadyCall*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, call->callbackRef);
    // Cleared first: a release cut short by a memory error must not be repeated.
    const i32 ref = call->callbackRef;
    call->callbackRef = LUA_NOREF;
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    if (call->nameRef != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, call->nameRef);
        const i32 nameRef = call->nameRef;
        call->nameRef = LUA_NOREF;
        luaL_unref(L, LUA_REGISTRYINDEX, nameRef);
    } else {
        lua_pushstring(L, call->name);
    }
    bool made = false;
    if (call->scene) {
        lua_pushcfunction(L, makeSceneHandle);
        lua_pushlightuserdata(L, call->scene);
        made = lua_pcallk(L, 1, 1, 0, 0, nullptr) == LUA_OK;
        if (!made) {
            log_printf('2', "onSceneReady(%s): no handle for the scene (%s)\n", call->name, dnksc_errorText(L, -1));
            lua_settop(L, 3);
        }
    }
    call->handleMade = made;
    if (!made) lua_pushinteger(L, -1);
    lua_callk(L, 2, 0, 0, nullptr);
    return 0;
}

// Every step that allocates in the state runs protected: a finalizer that
// raises, or a memory error, fails this delivery (logged as the script's
// error) and never reaches the panic function.
void deliver(ScriptInstance* instance, const char* name, dnk::Scene* scene, i32 callbackRef, i32 nameRef) {
    dnksc_entry entry(instance, dnksc_entryKind::run);
    lua_State* L = instance->state;
    int top = lua_gettop(L);
    ReadyCall call{name, scene, callbackRef, nameRef, false};
    if (dnksc_protectedCall(L, callReady, &call) != LUA_OK) {
        log_printf('2', "onSceneReady(%s): error while executing scriptCallback (Script Instance '%s')\n", name,
                   instance->name);
        dnksc_describeError(L);
        log_printf('2', "Detail Message: %s\n", dnksc_errorText(L, -1));
    }
    lua_settop(L, top);
    dnksc_releaseRef(L, call.callbackRef);
    dnksc_releaseRef(L, call.nameRef);
    // No handle holds the delivered reference: give it back.
    if (scene && !call.handleMade) dnk::sceneMgr_free(scene);
}

// A loaded (or failed) map on its way from the worker that completed it to
// the script, which is entered on the main thread only. A task dropped unrun
// (shutdown) still gives the scene back. A request whose name no manager
// took carries the script's own string (nameRef) to hand back, and name is
// only what the log shows of it.
class sceneReadyTask : public dnk::Task {
public:
    sceneReadyTask(const char* name_, dnk::Scene* scene_, ScriptInstanceLink* link_, i32 callbackRef_,
                   i32 nameRef_ = LUA_NOREF)
        : name(vdstrdup(name_)), scene(scene_), link(link_), callbackRef(callbackRef_), nameRef(nameRef_) {}
    ~sceneReadyTask() override {
        if (scene) dnk::sceneMgr_free(scene);
        dnksc_releaseLink(link);
        vdfree(name);
    }
    void run() override {}
    void finish() override {
        dnk::Scene* delivered = scene;
        scene = nullptr;
        if (ScriptInstance* instance = dnksc_linkedInstance(link)) {
            SceneRequests& requests = requestsOf(instance);
            if (requests.inFlight > 0) --requests.inFlight;
            // The scene manager keeps each failed map it was asked for, by its normalised name.
            if (!delivered && nameRef == LUA_NOREF && requests.failed.size() < DNKSC_MAX_FAILED_MAPS)
                requests.failed.insert(name);
            deliver(instance, name, delivered, callbackRef, nameRef);
            return;
        }
        // The instance went away while the map loaded: nobody takes the scene.
        if (!delivered) return;
        log_printf('1', "onSceneReady(%s): script instance is gone - scene released\n", name);
        dnk::sceneMgr_free(delivered);
    }

private:
    char* name;
    dnk::Scene* scene;
    ScriptInstanceLink* link;
    i32 callbackRef;
    i32 nameRef;
};

}  // namespace

void onSceneReady(const char* name, dnk::Scene* scene, uintptr_t user1, uintptr_t user2) {
    auto* link = reinterpret_cast<ScriptInstanceLink*>(user1);
    dnk::aw_push(dnk::AW_MAIN_QUEUE, new sceneReadyTask(name, scene, link, i32(u32(user2))), dnk::AW_STAYS,
                 dnk::AW_BACK);
}

namespace {

// A name as the scene manager keys it, for comparing with its failed maps.
std::string managerName(const char* name, size_t length) {
    std::string fixed(name, length);
    dnk::vfs_fixNameInPlace(fixed.data(), u32(length));
    return fixed;
}

int refArgument(lua_State* L) {
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
    return 1;
}

// A registry reference to argument 1; when the registry cannot grow, the
// callback's reference is released and the memory error raised.
i32 refName(lua_State* L, i32 callbackRef) {
    lua_pushcfunction(L, refArgument);
    lua_pushvalue(L, 1);
    if (lua_pcallk(L, 1, 1, 0, 0, nullptr) != LUA_OK) {
        dnksc_releaseRef(L, callbackRef);
        lua_error(L);
    }
    const i32 ref = i32(lua_tointegerx(L, -1, nullptr));
    lua_pop(L, 1);
    return ref;
}

// A map name too long for any map file fails as a load does: one line, and
// the callback answered with -1 in a later frame. The manager keeps nothing
// of it, and the name handed back is the script's own string, not a copy.
void failTooLong(ScriptInstanceLink* link, const char* name, size_t length, i32 callbackRef, i32 nameRef) {
    constexpr size_t kShown = 64;
    const std::string shown = std::string(name, kShown) + "...";
    log_printf('2', "sceneMgr: load(%s) -> the map name is too long (%zu bytes, at most %u).\n", shown.c_str(), length,
               DNKSC_MAX_NAME);
    dnk::aw_push(dnk::AW_MAIN_QUEUE, new sceneReadyTask(shown.c_str(), nullptr, link, callbackRef, nameRef),
                 dnk::AW_STAYS, dnk::AW_BACK);
}

int scene_request(lua_State* L) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    // Checked before the callback's reference exists: each pending request
    // holds its name, its callback and a task until its answer is delivered.
    dnksc_checkNameBytes(L, 1);
    SceneRequests& requests = requestsOf(instance);
    if (requests.inFlight >= DNKSC_MAX_REQUESTS)
        return luaL_error(L, "scene.request: %d requests are waiting for their answer already - request refused",
                          int(DNKSC_MAX_REQUESTS));
    // A number is a name too (as the argument check takes it), and so compared.
    size_t asked = 0;
    const char* askedName = lua_isstring(L, 1) ? lua_tolstring(L, 1, &asked) : nullptr;
    if (askedName && asked <= DNKSC_MAX_NAME && requests.failed.size() >= DNKSC_MAX_FAILED_MAPS &&
        !requests.failed.count(managerName(askedName, asked)))
        return luaL_error(L, "scene.request: %d maps asked for did not load - request for another one refused",
                          int(DNKSC_MAX_FAILED_MAPS));
    const char* name = nullptr;
    size_t length = 0;
    i32 callbackRef = LUA_NOREF;
    dnksc_getArgs(L, "sc", &name, &length, &callbackRef);
    const i32 nameRef = length > DNKSC_MAX_NAME ? refName(L, callbackRef) : LUA_NOREF;
    ++requests.inFlight;
    // The link, not the instance: the callback may arrive after the instance is gone.
    ScriptInstanceLink* link = dnksc_retainLink(instance);
    if (nameRef != LUA_NOREF)
        failTooLong(link, name, length, callbackRef, nameRef);
    else
        dnk::sceneMgr_get(name, onSceneReady, reinterpret_cast<uintptr_t>(link), uintptr_t(u32(callbackRef)));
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
    // A camera walks the sections of its own scene only.
    if (!cam || cam->scene != scene) return luaL_error(L, "argument 2 - invalid handle");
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

u32 scene_requestsInFlight(ScriptInstance* instance) { return requestsOf(instance).inFlight; }
size_t scene_failedMapCount(ScriptInstance* instance) { return requestsOf(instance).failed.size(); }
