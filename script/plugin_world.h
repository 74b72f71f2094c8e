#pragma once
// Shared by the scene and camera plug-ins: their handle types and resolvers.
#include <cstdint>

#include "script/script.h"

namespace dnk {
class Scene;
class camera;
}  // namespace dnk

// Handle type indices, -1 until dnksc_init has run the plug-ins' onInit.
extern i32 g_sceneHandleType;
extern i32 g_cameraHandleType;

// The object behind the handle held by registry reference ref: null for a
// handle marked destroyed, and null with a log line for one of another type.
dnk::Scene* Handle2Scene(lua_State* L, i32 ref);
dnk::camera* Handle2Camera(lua_State* L, i32 ref);

// The resolver behind both: failure is the log line for a handle of another type.
void* world_resolveHandle(lua_State* L, i32 ref, i32 type, const char* failure);

// The scene manager's callback for scene.request, on the worker that
// completed the load: hands the scene to the main queue, where the script
// function runs (or, when the instance is gone, the scene is released).
// user1 is the requesting instance's link (one reference, dropped with the
// delivery), user2 the registry reference of the script function.
void onSceneReady(const char* name, dnk::Scene* scene, uintptr_t user1, uintptr_t user2);

// Handle destructors (main thread, outside the frame): the scene manager
// drops the handle's reference; the camera is deleted and gives back the
// reference it held on its scene.
void scene_destroy(void* object);
void camera_destroy(void* object);

// What the scene plug-in keeps for an instance: its requests awaiting their
// answer and the maps it asked for that failed.
u32 scene_requestsInFlight(ScriptInstance* instance);
size_t scene_failedMapCount(ScriptInstance* instance);
