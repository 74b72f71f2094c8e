#pragma once
// What the parts of the operating-system layer share and nobody else sees:
// the window's drawable and the largest size it is drawn at, which the window
// code (osal.cpp) sets and the XGetGeometry interposer (osal_xgeometry.cpp)
// holds the driver's answer to. Only platform/osal*.cpp include it.
//
// Invariants: atomics, so the GL driver may read them from any thread; the
// drawable is 0 while there is no window.
#include <atomic>

namespace dnk::osal_internal {

// The window whose size the GL driver is told no larger than these.
extern std::atomic<unsigned long> g_drawable;
extern std::atomic<unsigned> g_drawableMaxWidth, g_drawableMaxHeight;

}  // namespace dnk::osal_internal
