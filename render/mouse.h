#pragma once
// Mouse input: a virtual cursor inside the window (system cursor hidden),
// right-button drags rotate the active camera, the wheel zooms, a left click
// on a walkable picked cell moves the camera there.
#include "core/types.h"

// Virtual cursor in window pixels, origin top-left. Main thread.
extern i32 g_mouseX;
extern i32 g_mouseY;

namespace dnk {

void mouse_init();
void mouse_final();
// Carries out what the position callback asked of the system cursor (hold
// it in the window, or let it out at the edge it crossed). The frame loop
// calls it once the frame's events are delivered: no callback moves the
// pointer or changes the cursor, so none of its own moves come back as events.
void mouse_update();

// Window-library callbacks; ignored until g_initializationDone is set.
void mouse_onPosition(i32 x, i32 y);
void mouse_onWheel(i32 position);
void mouse_onButton(i32 button, i32 action);

// The speed-scaled position last offered to the camera (any thread).
void mouse_getCameraPosition(i32* x, i32* y);
// 1 while the system cursor is hidden and the virtual cursor follows it.
u8 mouse_isCaptured();

}  // namespace dnk
