#pragma once
// Frame drawing: the active scene through the active camera, then the 2-D
// overlay with the debug line at the mouse. The active pair changes only on
// the main thread, through a task queued at the front of the main queue.
#include "core/asyncworker.h"
#include "core/mat4.h"
#include "core/types.h"

namespace dnk {

class Scene;
class camera;

// Switches the active scene and camera when the main queue runs it.
// A queued switch names objects that may be deleted before it runs; the
// deletions clear those names (draw_forgetScene, camera destructor).
class setSceneActiveTask : public Task {
public:
    setSceneActiveTask(Scene* scene, camera* cam);
    ~setSceneActiveTask() override;
    void run() override {}
    void finish() override;

    Scene* scene;
    camera* cam;
};

// Main thread: start-up, resize and shutdown.
void draw_init();
void draw_initModes();
void draw_resize();
// draw_final also releases the debug fonts (reloaded by the next frame).
void draw_final();
// One frame, between the main-queue processing and the buffer swap.
void draw_frame();
void draw_scene();
// Projection and light uniforms of the five programs for the active pair.
void draw_updateUniforms();
// glUseProgram, plus the view (and normal) matrix when this program has not
// had the current one yet.
void draw_useProgram(u32 programId);
// Every program needs the view again (camera changed or activated).
void draw_invalidateCameraUniforms();

// Any thread: queues the switch ((null, null) deactivates). Switches apply
// in the order they were made, ahead of the other work on the main queue.
void setSceneActive(Scene* scene, camera* cam);
// Main thread, outside the frame: every switch still queued applies now (the
// queued tasks then do nothing), as before the owner of their objects goes.
void draw_applyQueuedSwitches();
void draw_setActiveCamera(camera* cam);
// Any thread, before the object is deleted: queued switches that name it
// switch to null in its place; an active one is cleared. draw_forgetScene is
// true when the scene was active, so a frame may still be drawing it.
bool draw_forgetScene(Scene* scene);
void draw_forgetCamera(camera* cam);
Scene* draw_getActiveScene();
camera* draw_getActiveCamera();

// Mouse forwarding to the active camera; false without one.
bool draw_mouseMove(i32 x, i32 y);
bool draw_mouseWheel(i32 delta);

u32 draw_getTick();
f32 draw_getTime();

// The projection matrix (null before draw_init and after draw_final).
const mat4* draw_getProjection();
// Water frame for a tick; a period of 0 stays on frame 0.
u32 draw_waterFrame(u32 tick, u32 framePeriod);
// Direction of the world light for its two angles in degrees.
vec3 draw_lightDirection(u32 angleX, u32 angleY);
// The debug line for a picked cell and frame time.
void draw_formatDebugLine(char* out, u32 size, u32 x, u32 y, u8 walkable, f32 frameDelta);

}  // namespace dnk
