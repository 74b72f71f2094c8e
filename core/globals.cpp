// Storage of the window, capability and frame-clock globals, with the values
// they hold before start-up sets them.
#include "core/globals.h"

i32 g_windowWidth = 0;
i32 g_windowHeight = 0;
f32 g_windowWidthF = 0;
f32 g_windowHeightF = 0;
u8 g_windowMode = 0;
u8 g_initializationDone = 0;
u8 g_enableMultiSample = 0;
f32 g_AnisotropicSamples = 1.0f;
u8 g_compressTextures = 0;
std::atomic<u32> g_maxTextureSize{8192};
u8 g_windowIconified = 0;

f32 g_frameTime = 0.0f;
f32 g_frameDelta = 1.0f;
std::atomic<u32> g_tick{0};
u32 g_frameCounter = 0xFFFFFFFF;
