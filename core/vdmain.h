#pragma once
#include <atomic>

#include "core/types.h"

// Window and capability globals, written by the main thread.
extern i32 g_windowWidth;
extern i32 g_windowHeight;
extern f32 g_windowWidthF;
extern f32 g_windowHeightF;
extern u8 g_windowMode;
extern u8 g_initializationDone;
extern u8 g_enableMultiSample;
extern f32 g_AnisotropicSamples;
extern u8 g_compressTextures;
// 1 while the window is iconified (window library's callback); frames then sleep.
extern u8 g_windowIconified;

// Frame clock, updated once per frame by the main thread. g_tick is read by
// the timer thread.
extern f32 g_frameTime;
extern f32 g_frameDelta;
extern std::atomic<u32> g_tick;
extern u32 g_frameCounter;

// Program entry with the command line (words separated by blanks or tabs).
int WinMain(const char* commandLine);
// Splits line in place into at most maxWords words; returns the word count.
u32 cmdline_split(char* line, char** words, u32 maxWords);

void vdInit();
void vdMain();
void vdFinal();
void updateFrameTime();

int onWindowClose();
void onWindowResize(int width, int height);
void onWindowIconify(int iconified);
// The client's fixed GL state, set once after start-up.
void setFixedGlState();
void input_onKey(int key, int action);
void showUnhandledException(const char* detail);
// From inside a catch block: logs the exception being handled at level '2',
// shows it and ends the process with code 1, without the shutdown.
[[noreturn]] void quitOnUnhandledException();

// Asks the frame loop to end the client as the window's close button does
// (safe from a signal handler).
void vdRequestClose();

// What the capability decisions after the window opened depend on.
struct CapabilityInput {
    bool multisampleSupported = false;
    i32 multisample = 0;
    bool anisotropySupported = false;
    f32 anisotropyMax = 1.0f;
    f32 anisotropyKey = 1.0f;
    bool compressionSupported = false;
    bool compressKey = false;
};
// Sets g_enableMultiSample, g_AnisotropicSamples and g_compressTextures with
// their log lines; a clamped anisotropy is written back to g_rconf.
void applyCapabilities(const CapabilityInput& in);

// Start-up banner's first line.
extern const char* const kStartupBanner;
