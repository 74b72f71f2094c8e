#pragma once
// The entries of the client's life (WinMain, vdInit, vdMain, vdFinal), the
// window callbacks and the capability decisions made once the window is open.
// Only the app floor and the tests include it.
#include "core/globals.h"
#include "core/types.h"

// Program entry with the command line (words separated by blanks or tabs).
int WinMain(const char* commandLine);
// Splits line in place into at most maxWords words; returns the word count.
u32 cmdline_split(char* line, char** words, u32 maxWords);
// The map-extraction tool mode: "extractmap <mapname> <output_directory>".
[[noreturn]] void extractmap_main(u32 wordCount, char** words);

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
// The display connection is gone (called on the thread whose X call found
// it, with the report already made): saves durnak.cfg when it needs saving.
void saveConfigWithoutDisplay();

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
