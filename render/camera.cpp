// The orbit camera (see camera.h). Positions and heights from map files and
// script arguments are clamped or truncated so that no value makes the
// arithmetic undefined; the pitch stays between its bounds and the distance
// above its minimum, and the section list never holds more than
// kCameraMaxSections entries.
#include "render/camera.h"

#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "core/rconf.h"
#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "platform/osal.h"
#include "render/draw.h"
#include "render/mouse.h"
#include "render/scene.h"

namespace dnk {

namespace {

constexpr i32 kPitchMin = 210;
constexpr i32 kPitchMax = 250;
constexpr i32 kDistanceMin = 2;
constexpr f32 kPi = 3.1415927f;
constexpr i32 kRightButton = 1;

// Truncation toward zero that stays defined for any value: positions and
// heights come from map files and script arguments.
i32 truncClamped(f64 v) {
    if (!(v == v)) return 0;
    if (v > 1.0e9) return 1000000000;
    if (v < -1.0e9) return -1000000000;
    return static_cast<i32>(v);
}

f32 groundHeight(const Scene* scene, f32 x, f32 y) {
    return scene && scene->altitude ? scene->altitude->getHeight(x, y) : 0.0f;
}

i32 clampBound(i32 v, u32 size) {
    if (v < 0) return 0;
    if (static_cast<u32>(v) >= size) return static_cast<i32>(size) - 1;
    return v;
}

// Adds a drag step to its carry and takes out the whole degrees.
i32 wholeDegrees(f64* carry, f64 step) {
    *carry += step;
    if (!std::isfinite(*carry)) *carry = 0.0;
    const i32 whole = truncClamped(*carry);
    *carry -= whole;
    if (std::fabs(*carry) >= 1.0) *carry = 0.0;  // a step beyond the clamp is not carried
    return whole;
}

f32 ease(f32 from, f32 to, f32 factor) {
    return static_cast<f32>(static_cast<f64>(from) + (static_cast<f64>(to) - from) * factor);
}

}  // namespace

camera::camera(Scene* scene, f32 x, f32 y) : scene(scene) {
    view.setIdentity();
    if (scene) {
        next = scene->cameraList;
        scene->cameraList = this;
    }
    f32 h = groundHeight(scene, x, y);
    // A drag that comes before any plain move steps from the current mouse.
    mouse_getCameraPosition(&lastMouseX, &lastMouseY);
    pitch = initialPitch % 360;
    yaw = yawMin % 360;
    eye = vec3(-x, -y, h);
    viewPitch = pitch;
    viewYaw = yaw;
    viewDistance = distance;
    target = vec3(x, y, h);
    sectionCount = 0;
    dirty = 1;
    update();
    recalcSections();
}

camera::~camera() {
    draw_forgetCamera(this);  // a switch still queued must not activate it
    if (draw_getActiveCamera() == this) {
        log_printf('2', "camera::~camera() -> this camera is active! enforcing unset\n");
        draw_setActiveCamera(nullptr);
    }
    if (!scene) return;
    for (camera** link = &scene->cameraList; *link; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            return;
        }
    }
    log_printf('2', "camera::~camera() -> cannot find this in Scene->cameraList\n");
}

void camera::setPosition(f32 x, f32 y) {
    target = vec3(x, y, groundHeight(scene, x, y));
    dirty = 1;
    recalcSections();
}

void camera::getPosition(f32* x, f32* y) const {
    *x = target.x;
    *y = target.y;
}

bool camera::mouseMove(i32 x, i32 y) {
    if (!osal_getMouseButton(kRightButton)) {
        lastMouseX = x;
        lastMouseY = y;
        pitchCarry = yawCarry = 0.0;
        return false;
    }
    // Mouse coordinates span the whole i32 range at high mouse speeds.
    const f64 dx = static_cast<f64>(x) - lastMouseX, dy = static_cast<f64>(y) - lastMouseY;
    lastMouseX = x;
    lastMouseY = y;
    f64 speedPitch = g_rconf ? g_rconf->fGetvar(RCONF_CamMouseSpeedX) : 0.0;
    f64 speedYaw = g_rconf ? g_rconf->fGetvar(RCONF_CamMOuseSpeedY) : 0.0;
    pitch += wholeDegrees(&pitchCarry, dy * speedPitch);
    pitch = std::min(std::max(pitch, kPitchMin), kPitchMax);
    yaw -= wholeDegrees(&yawCarry, dx * speedYaw);
    if (yaw < -360 || yaw > 360) yaw %= 360;
    yaw = std::min(std::max(yaw, yawMin), yawMax);
    dirty = 1;
    return true;
}

bool camera::zoom(i32 delta) {
    // Wheel positions come from the window library; keep the product defined.
    i64 d = static_cast<i64>(distance) - static_cast<i64>(delta) * 5;
    i64 farthest = static_cast<i64>(std::abs(zoomFar - zoomNear)) * zoomScale;
    d = std::max<i64>(std::min(d, farthest), kDistanceMin);
    distance = static_cast<i32>(d);
    recalcSections();
    dirty = 1;
    return true;
}

bool camera::update() {
    if (!dirty) return false;
    eye.x = ease(eye.x, -target.x, 0.1f);
    eye.y = ease(eye.y, -target.y, 0.2f);
    eye.z = ease(eye.z, target.z, 0.2f);
    viewDistance = distance;
    viewPitch = pitch % 360;
    viewYaw = yaw % 360;
    direction = static_cast<i32>((yaw + 22.5) / 45.0) % 8;

    view.setIdentity();
    view.translate(0.0f, 0.0f, static_cast<f32>((zoomNear - viewDistance) / 2));
    view.rotateX(static_cast<f32>(viewPitch) / 180.0f * kPi);
    view.rotateY(static_cast<f32>(viewYaw) / 180.0f * kPi);
    view.translate(eye.x - 0.5f, eye.z, eye.y - 0.5f);

    if (std::fabs(eye.x + target.x) < 3.0f && std::fabs(eye.y + target.y) < 3.0f &&
        std::fabs(eye.z - target.z) < 3.0f) {
        target = vec3(-eye.x, -eye.y, eye.z);
        dirty = 0;
    }
    return true;
}

void camera::recalcSections() {
    hasWater = 0;
    sectionCount = 0;
    if (!scene || !scene->ground || scene->ground->width == 0 || scene->ground->height == 0) return;
    const u32 width = scene->ground->width, height = scene->ground->height;

    i32 radius = truncClamped(target.z + 0.5) + distance / 3;
    i32 x0 = clampBound(truncClamped(target.x / 2.0 + 0.5 - 8) - radius, width);
    i32 x1 = clampBound(truncClamped(target.x / 2.0 - 0.5 + 8) + radius, width);
    i32 y0 = clampBound(truncClamped(target.y / 2.0 + 0.5 - 8) - radius, height);
    i32 y1 = clampBound(truncClamped(target.y / 2.0 - 0.5 + 8) + radius, height);

    u32 count = 0;
    for (i32 sx = x0 / 8; sx <= x1 / 8; ++sx) {
        for (i32 sy = y0 / 8; sy <= y1 / 8; ++sy) {
            u32 id = scene->getSectionId(static_cast<u32>(sx), static_cast<u32>(sy));
            if (count >= kCameraMaxSections) {
                log_printf('2', "Camera->recalcSections(): sectionStack too small! / overflow\n");
                continue;
            }
            sectionStack[count++] = id;
            if (scene->sections && id < scene->sectionCount && scene->sections[id].hasWater == 1) hasWater = 1;
        }
    }
    sectionCount = count;
}

}  // namespace dnk
