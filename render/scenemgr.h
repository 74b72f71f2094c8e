#pragma once
#include <cstdint>

#include "core/types.h"

// The scene manager: map names turned into shared, fully loaded scenes.
// A request reads the map's world, ground and altitude files on a worker,
// loads its textures and models, builds the scene's geometry and calls back
// on a worker with the scene (null when the load failed) and one reference,
// which sceneMgr_free gives back; the last release unloads the scene.
namespace dnk {

class Scene;

// name is the normalised map name. Called on a worker thread.
typedef void (*sceneMgr_callback)(const char* name, Scene* scene, uintptr_t user1, uintptr_t user2);

// Main thread: start-up after the model manager, shutdown before it. The
// final waits for queued work, then unloads what is still referenced.
void sceneMgr_init();
void sceneMgr_final();
// Main thread, shutdown: the first half of the final, run while the model
// program still exists: loads in flight end (their models get their vertex
// arrays) and nothing more is handed out. The final repeats it.
void sceneMgr_drain();

// Any thread; return at once. name is the bare map name ("data/<name>.rsw").
void sceneMgr_get(const char* name, sceneMgr_callback callback, uintptr_t user1, uintptr_t user2);
void sceneMgr_free(Scene* scene);
// Any thread: one more reference on a scene the caller already holds one of
// (a camera keeps its scene loaded); false for a scene not loaded here.
bool sceneMgr_hold(Scene* scene);

}  // namespace dnk
