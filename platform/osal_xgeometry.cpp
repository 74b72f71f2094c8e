// The XGetGeometry the executable defines (exported, so the GL driver calls
// it in place of the X library's): the answer about the client's window is
// held to the largest size the client draws.
//
// Invariants: any other drawable, and a failed query, get the X library's
// own answer untouched; the limits are read from atomics that the window code
// sets (platform/osal.cpp), so the driver may ask from any thread.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>

#include "platform/osal_internal.h"

using namespace dnk::osal_internal;

// The software GL driver learns the window's size by asking the X server
// (XGetGeometry, on any GL call after a swap) and sizes its buffers by the
// answer. Without a window manager nothing holds a resize from another
// client to the window's limits: at 32767 x 32767 the driver's buffers
// overflow and its image ends the process in the X library. The resize
// callback takes such a size back, but the driver may ask before the
// callback runs; so the answer about the client's window never exceeds the
// largest size it draws (the driver then draws a part of a window that is
// about to shrink).
extern "C" Status XGetGeometry(Display* display, Drawable drawable, Window* root, int* x, int* y, unsigned* width,
                               unsigned* height, unsigned* border, unsigned* depth) {
    using Real = Status (*)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XGetGeometry"));
    if (!real) return 0;
    const Status status = real(display, drawable, root, x, y, width, height, border, depth);
    if (status && drawable != 0 && drawable == g_drawable.load()) {
        *width = std::min(*width, g_drawableMaxWidth.load());
        *height = std::min(*height, g_drawableMaxHeight.load());
    }
    return status;
}
