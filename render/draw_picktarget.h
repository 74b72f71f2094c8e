#pragma once
// The picking pass's own target: RGBA8, single-sample, the window's size.
// The cell codes are read back exactly whatever the window's colour depth,
// multisampling or dithering.
#include "core/types.h"

namespace dnk {

// Main thread. Makes (or re-makes after a resize) the target, binds it, and
// clears it to code 0 with an empty depth buffer; dithering and blending are
// off until pickTarget_end. False, with the window left bound, when no
// target can be made for that size.
bool pickTarget_begin(i32 width, i32 height);
// The four bytes under the cursor (origin top-left), the cursor clamped into
// the target.
void pickTarget_read(i32 cursorX, i32 cursorY, u8* pixel);
// Binds the window again and restores the state pickTarget_begin changed.
void pickTarget_end();
// Deletes the target (shutdown); the next begin makes a new one.
void pickTarget_release();

}  // namespace dnk
