// The mouse: the virtual cursor, the hold of the system cursor inside the
// window (or its release at the edge it crossed), the wheel and the buttons.
//
// Invariants: no callback moves the pointer or changes the cursor; it leaves a
// request that mouse_update carries out after the frame's events, so no event
// delivery feeds itself. The accumulated position stays within bounds that
// keep its truncation an i32 whatever the speed.
#include "render/mouse.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/globals.h"
#include "core/rconf.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/scene.h"

i32 g_mouseX = 0;
i32 g_mouseY = 0;

namespace dnk {

namespace {

constexpr i32 kReleaseOffset = 30;
constexpr i32 kLeftButton = 0;
constexpr i32 kPress = 1;

u8 g_captured = 0;
u8 g_skipNextMove = 0;
i32 g_lastRawX = 0, g_lastRawY = 0;
f32 g_accumX = 0.0f, g_accumY = 0.0f;
// Read by cameras made on other threads.
std::atomic<i32> g_lastAccumX{0}, g_lastAccumY{0};
f32 g_mouseSpeed = 0.0f;
i32 g_lastWheel = 0;

// The callbacks never touch the system cursor: a warp or a change of the
// cursor mode made while the window library delivers events comes back as
// further events of the same delivery, and each of them could ask again.
// They leave a request that mouse_update carries out after the delivery.
enum class CursorRequest : u8 { none, hold, release };
CursorRequest g_request = CursorRequest::none;
i32 g_releaseX = 0, g_releaseY = 0;  // relative to the window's outer rectangle
bool g_cursorHeld = false;  // hidden and kept in the window by the library

// The accumulated position stays within this, so that its truncation is an
// i32 whatever the speed (a speed of 1e30 makes one pixel 1e30).
constexpr f64 kAccumLimit = 2.0e9;
// How far beyond the window a step may carry the virtual cursor before the
// clamp: enough for any release position, far from the i32 limits.
constexpr i64 kBeyondWindow = 1 << 16;

f32 accumulate(f32 accum, i32 from, i32 to) {
    const f64 next = accum + (static_cast<f64>(to) - from) * g_mouseSpeed;
    if (std::isnan(next)) return accum;  // a speed that is not a number moves nothing
    return static_cast<f32>(std::clamp(next, -kAccumLimit, kAccumLimit));
}

i32 truncAccum(f32 v) { return static_cast<i32>(std::clamp<f64>(v, -kAccumLimit, kAccumLimit)); }

i32 stepCursor(i32 from, i32 lastAccum, i32 accum, i32 windowSize) {
    const i64 to = static_cast<i64>(from) + (static_cast<i64>(accum) - lastAccum);
    return static_cast<i32>(std::clamp<i64>(to, -kBeyondWindow, windowSize + kBeyondWindow));
}

bool mayRelease() {
    return g_windowMode == 1 && !(g_rconf && g_rconf->bGetvar(RCONF_Mouse_WindowLock));
}

void requestRelease(i32 x, i32 y) {
    g_captured = 0;
    g_request = CursorRequest::release;
    g_releaseX = x;
    g_releaseY = y;
}

// Captures at the position of the event: a cursor caught outside the window
// starts on its edge, since kept outside every move would be a crossing.
void capture(i32 x, i32 y) {
    g_mouseX = std::clamp<i32>(x, 0, g_windowWidth);
    g_mouseY = std::clamp<i32>(y, 0, g_windowHeight);
    g_captured = 1;
    g_skipNextMove = 1;
    if (!g_cursorHeld) g_request = CursorRequest::hold;
}

// The moves still queued were made before the hold; the position the
// library starts the held cursor from already contains them.
void holdCursor() {
    osal_discardPointerMotion();
    osal_disable(OSAL_MOUSE_CURSOR);
    g_cursorHeld = true;
}

// Hands the cursor back to the system at the requested place. The moves
// queued by then are those of the held cursor and of the warp itself.
void releaseCursor() {
    int left = 0, top = 0;
    osal_getWindowPos(&left, &top);
    osal_enable(OSAL_MOUSE_CURSOR);
    osal_setCursorPosScreen(left + g_releaseX, top + g_releaseY);
    osal_discardPointerMotion();
    g_cursorHeld = false;
}

// Keeps the virtual cursor inside the window; in a window without the lock
// an edge crossing lets the system cursor out there instead.
void clampToWindow(i32* nx, i32* ny) {
    const bool out = mayRelease();
    if (*nx > g_windowWidth) {
        if (out) requestRelease(*nx + kReleaseOffset, *ny);
        *nx = g_windowWidth;
    }
    if (*nx < 0) {
        if (out) requestRelease(*nx, *ny);
        *nx = 0;
    }
    if (*ny > g_windowHeight) {
        if (out) requestRelease(*nx, *ny + kReleaseOffset);
        *ny = g_windowHeight;
    }
    if (*ny < 0) {
        if (out) requestRelease(*nx, *ny);
        *ny = 0;
    }
}

}  // namespace

void mouse_init() {
    // The pointer goes to the window's corner before the library holds it:
    // the hold starts from there and neither move comes back as the user's.
    int left = 0, top = 0;
    osal_getWindowPos(&left, &top);
    osal_setCursorPosScreen(left + 1, top + 1);
    osal_discardPointerMotion();
    osal_disable(OSAL_MOUSE_CURSOR);
    g_cursorHeld = true;
    g_request = CursorRequest::none;
    g_captured = 0;
    g_skipNextMove = 0;
    g_lastRawX = g_lastRawY = 0;
    g_accumX = g_accumY = 0.0f;
    g_lastAccumX = 0;
    g_lastAccumY = 0;
    g_lastWheel = 0;
    g_mouseX = g_windowWidth >> 1;
    g_mouseY = g_windowHeight >> 1;
    g_mouseSpeed = g_rconf ? g_rconf->fGetvar(RCONF_Mouse_Speed) : 1.0f;
}

void mouse_final() {}

void mouse_update() {
    const CursorRequest request = std::exchange(g_request, CursorRequest::none);
    if (request == CursorRequest::hold) holdCursor();
    if (request == CursorRequest::release) releaseCursor();
}

void mouse_onPosition(i32 x, i32 y) {
    if (!g_initializationDone) return;
    // Until the release is carried out the events are still the held
    // cursor's, whose capture has ended.
    if (g_request == CursorRequest::release) return;
    if (!g_captured) capture(x, y);

    g_accumX = accumulate(g_accumX, g_lastRawX, x);
    g_accumY = accumulate(g_accumY, g_lastRawY, y);
    g_lastRawX = x;
    g_lastRawY = y;

    const i32 ix = truncAccum(g_accumX), iy = truncAccum(g_accumY);
    const i32 lastX = g_lastAccumX.load(std::memory_order_relaxed);
    const i32 lastY = g_lastAccumY.load(std::memory_order_relaxed);
    if (ix == lastX && iy == lastY) return;
    g_lastAccumX.store(ix, std::memory_order_relaxed);
    g_lastAccumY.store(iy, std::memory_order_relaxed);

    if (g_skipNextMove) {
        g_skipNextMove = 0;
        return;
    }
    i32 nx = stepCursor(g_mouseX, lastX, ix, g_windowWidth), ny = stepCursor(g_mouseY, lastY, iy, g_windowHeight);
    clampToWindow(&nx, &ny);
    if (!draw_mouseMove(ix, iy)) {
        g_mouseX = nx;
        g_mouseY = ny;
    }
}

void mouse_onWheel(i32 position) {
    if (!g_initializationDone) return;
    const i32 delta = static_cast<i32>(std::clamp<i64>(static_cast<i64>(g_lastWheel) - position, INT32_MIN, INT32_MAX));
    g_lastWheel = position;
    draw_mouseWheel(delta);
}

void mouse_onButton(i32 button, i32 action) {
    if (!g_initializationDone) return;
    if (button != kLeftButton || action != kPress) return;
    camera* cam = draw_getActiveCamera();
    Scene* scene = draw_getActiveScene();
    if (!cam || !scene || scene->pickedCell.walkable != 1) return;
    cam->setPosition(static_cast<f32>(scene->pickedCell.x), static_cast<f32>(scene->pickedCell.y));
}

void mouse_getCameraPosition(i32* x, i32* y) {
    *x = g_lastAccumX.load(std::memory_order_relaxed);
    *y = g_lastAccumY.load(std::memory_order_relaxed);
}

u8 mouse_isCaptured() { return g_captured; }

}  // namespace dnk
