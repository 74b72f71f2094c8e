#pragma once
// Orbit camera bound to one scene: looks at a target cell from a pitch, a yaw
// and a distance, eases its eye toward the target and keeps the list of
// sections around the target that the frame drawing draws.
#include "core/mat4.h"
#include "core/types.h"
#include "core/vec3.h"

namespace dnk {

class Scene;

constexpr u32 kCameraMaxSections = 4096;

class camera {
public:
    // x and y are cells of the scene's altitude grid.
    camera(Scene* scene, f32 x, f32 y);
    ~camera();
    camera(const camera&) = delete;
    camera& operator=(const camera&) = delete;

    void setPosition(f32 x, f32 y);
    void getPosition(f32* x, f32* y) const;
    // Rotation by a right-button drag; true when the move was consumed.
    bool mouseMove(i32 x, i32 y);
    // Distance change by wheel steps; always true.
    bool zoom(i32 delta);
    // One easing step; false when nothing changed.
    bool update();
    void recalcSections();

    u32 sectionStack[kCameraMaxSections];
    u32 sectionCount = 0;
    u8 hasWater = 0;
    i32 lastMouseX = 0;
    i32 lastMouseY = 0;
    i32 zoomNear = -50;
    i32 zoomFar = -70;
    i32 zoomScale = 4;
    i32 yawMin = -360;
    i32 yawMax = 360;
    i32 initialPitch = 240;
    i32 distance = 30;
    i32 pitch = 240;
    i32 yaw = 0;
    vec3 target;
    i32 direction = 0;
    i32 viewPitch = 240;
    i32 viewYaw = 0;
    vec3 eye;
    i32 viewDistance = 30;
    u8 dirty = 1;
    Scene* scene;
    camera* next = nullptr;
    mat4 view;
    // Fractions of a degree that drag steps left over, kept for the next
    // step so that slow drags still turn the camera.
    f64 pitchCarry = 0.0;
    f64 yawCarry = 0.0;
};

}  // namespace dnk
