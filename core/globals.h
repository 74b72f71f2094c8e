#pragma once
// The window, capability and frame-clock globals shared across the floors.
#include <atomic>

#include "core/types.h"

// Window and capability globals, written by the application's main thread
// (start-up, window-size callback) and read by the floors below it.
extern i32 g_windowWidth;
extern i32 g_windowHeight;
extern f32 g_windowWidthF;
extern f32 g_windowHeightF;
extern u8 g_windowMode;
extern u8 g_initializationDone;
extern u8 g_enableMultiSample;
extern f32 g_AnisotropicSamples;
extern u8 g_compressTextures;
// The largest texture side the GL driver takes, read by the render floor at
// start-up; the image decoders refuse anything wider or taller before they
// allocate. Until then it holds 8192, which the drivers we meet all take.
extern std::atomic<u32> g_maxTextureSize;
// 1 while the window is iconified (window library's callback); frames then sleep.
extern u8 g_windowIconified;

// Frame clock, updated once per frame by the main thread. g_tick is read by
// the timer thread.
extern f32 g_frameTime;
extern f32 g_frameDelta;
extern std::atomic<u32> g_tick;
extern u32 g_frameCounter;
