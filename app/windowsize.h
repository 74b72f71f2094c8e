#pragma once
// Window sizes the display and GL can draw. A size from the configuration or
// from a resize that is larger than the screen, the window system or GL's
// viewport and render-target limits would end the client inside the X
// library or the driver; each is fitted, with one line naming the key, the
// value found and the value used. The fitted size is the session's: the
// configuration keeps the owner's size, unless it is beyond what the window
// system or GL can draw on any screen (then it keeps that limit) or no
// window size at all (then it keeps the default).
#include "core/types.h"

// Takes the limits known before the window exists: the screen and the
// window system.
void winsize_startLimits();
// Lowers the limits to what the current GL context can draw into; true when
// that made them smaller than they were.
bool winsize_addGlLimits();
i32 winsize_maxWidth();
i32 winsize_maxHeight();

// The configured size of the key (index of g_rconf), fitted: below 1 it is
// fallback, above the limit the limit. A size that does not fit is logged
// (once, however often it is asked for); the key is set only to repair a
// value no display could use.
i32 winsize_fromConfig(u32 key, i32 fallback, bool horizontal);
// A size the window was given (1 or more), fitted to the limit; logged under
// the key it will be saved to when it does not fit.
i32 winsize_fitResize(u32 key, i32 size, bool horizontal);
