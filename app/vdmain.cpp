// The client's life: start-up (vdInit: configuration, window, capabilities,
// subsystems), the frame loop (vdMain) and the shutdown (vdFinal), with the
// window callbacks and the handling of an exception nobody caught.
//
// Invariants: every start-up, frame and shutdown call is named for the close
// watchdog (DNK_STEP) before it runs; start-up looks for a close request after
// every step that may take time and the frame loop after every swap, so a close
// ends the client through the usual shutdown. One frame does at most a 30 ms
// slice of the main-queue work queued when it began. durnak.cfg (when anything
// changed) is written by only one of the shutdown and the thread that found the
// display gone.
#include "app/vdmain.h"

#include <GL/glew.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

#include "app/version.h"
#include "app/windowsize.h"
#include "core/asyncworker.h"
#include "core/cpuinfo.h"
#include "core/dnk_limits.h"
#include "core/exception.h"
#include "core/fastmath.h"
#include "core/log.h"
#include "core/rconf.h"
#include "core/timer.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "platform/emergency.h"
#include "platform/msgbox.h"
#include "render/draw.h"
#include "render/draw_texunit.h"
#include "render/model.h"
#include "render/modelmgr.h"
#include "render/mouse.h"
#include "render/renderer.h"
#include "render/scene.h"
#include "render/scenemgr.h"
#include "render/texturemgr.h"
#include "script/script.h"
#include "script/script_gamelogic.h"
#include "script/ui_skin.h"
#include "platform/osal.h"

const char* const kStartupBanner = "Vandrel Client - Startup\n";

namespace {
constexpr u32 kMaxWords = 32;
constexpr const char* kContact = "durnak@localhost";

// The most main-queue work one frame does (core/dnk_limits.h).
using dnk::frame_limits::kMainQueueSlice;

bool g_deliveringEvents = false;  // inside the swap, where the window callbacks run
bool g_glReady = false;  // the extension loader started: shutdown may call GL

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Names the step for the close watchdog's report, then runs it.
#define DNK_STEP(call) (osal_setStep(#call), call)

[[noreturn]] void shutDownAndExit() {
    // The shutdown runs before exit() starts: exit destroys the static
    // objects of libraries loaded after start-up (the GL driver's compiler)
    // ahead of our exit handler, while the workers may still use them.
    vdFinal();
    osal_setStep("exit handlers");
#if DNK_KEEP_LIBRARIES_LOADED
    // The shutdown is done. The leak check runs in exit and takes as long as
    // the heap and the machine's load make it; ending the process there
    // would skip the check.
    osal_disarmCloseWatchdog();
#endif
    std::exit(0);
}

// Start-up looks for a close request after every step that may take time
// (the window's close button included, although its events are delivered
// only from the first frame on) and then shuts down at once.
void stopIfCloseRequested() {
    if (osal_closeRequests(true) == 0) return;
    log_printf('1', "Close requested during start-up - shutting down.\n");
    shutDownAndExit();
}

const char* yesNo(bool value) { return value ? "Yes" : "No"; }
const char* yesLowerNo(bool value) { return value ? "Yes" : "no"; }

// The configuration keys of the window's size in the current mode.
u32 widthKey() { return g_windowMode ? dnk::RCONF_Windowed_Width : dnk::RCONF_Width; }
u32 heightKey() { return g_windowMode ? dnk::RCONF_Windowed_Height : dnk::RCONF_Height; }

void setWindowSizeGlobals(i32 width, i32 height) {
    g_windowWidth = width;
    g_windowHeight = height;
    g_windowWidthF = static_cast<f32>(width);
    g_windowHeightF = static_cast<f32>(height);
}

// The window may have another size than the one asked for (a full screen
// in the screen's only mode): that is the session's size, not the owner's
// choice, so a resize event reporting it later saves nothing.
void adoptGrantedSize() {
    int width = 0, height = 0;
    osal_getWindowSize(&width, &height);
    if (width > 0 && height > 0) setWindowSizeGlobals(width, height);
}

void openWindow() {
    g_windowMode = g_rconf->bGetvar(dnk::RCONF_WindowMode);
    winsize_startLimits();
    i32 width = winsize_fromConfig(widthKey(), 800, true);
    i32 height = winsize_fromConfig(heightKey(), 600, false);
    setWindowSizeGlobals(width, height);

    osal_openWindowHint(OSAL_WINDOW_NO_RESIZE, 0);
    osal_openWindowHint(OSAL_REFRESH_RATE, g_rconf->iGetvar(dnk::RCONF_RefreshRate));
    osal_openWindowHint(OSAL_FSAA_SAMPLES, g_rconf->iGetvar(dnk::RCONF_Multisample));
    osal_openWindowHint(OSAL_OPENGL_DEBUG_CONTEXT, 1);

    int red, green, blue;
    switch (g_rconf->iGetvar(dnk::RCONF_BPP)) {
        case 16: red = 5, green = 6, blue = 5; break;
        case 32: red = 8, green = 8, blue = 8; break;
        default: DNK_THROW_FATAL("BPP Error - Only 16 or 32 BPP are Supported - Check your configuration!\n");
    }
    log_printf('1', "Trying to create Rendering Surface / Window (%ux%u)\n", (u32)width, (u32)height);
    osal_setStep("osal_openWindow");
    if (!osal_openWindow(width, height, red, green, blue, 8, 16, 0, g_windowMode ? OSAL_WINDOW : OSAL_FULLSCREEN)) {
        log_printf('2', "Window creation Failed.\n");
        msgbox_show("Video: Initialization Error", "Window Creation Failed.", MsgBoxIcon::stop);
        std::exit(1);
    }
    glewExperimental = GL_TRUE;
    if (DNK_STEP(glewInit()) != GLEW_OK) {
        log_printf('2', "OpenGL Extension Wrapper initialization failed.\n");
        msgbox_show("Video: Extension Wrapper Error", "OpenGL Extension Wrapper Initialization failed.",
                    MsgBoxIcon::stop);
        std::exit(1);
    }
    glGetError();  // the loader may leave an error behind on some contexts
    dnk::draw_resetTextureCache();
    g_glReady = true;
    // Fitted again to GL's limits, which may lower the size in use and
    // repair a configured size beyond them.
    const bool lowered = winsize_addGlLimits();
    width = winsize_fromConfig(widthKey(), 800, true);
    height = winsize_fromConfig(heightKey(), 600, false);
    if (lowered) {
        setWindowSizeGlobals(width, height);
        osal_setWindowSize(width, height);
    } else {
        adoptGrantedSize();
    }
    osal_setWindowMaxSize(winsize_maxWidth(), winsize_maxHeight());
}

const char* glText(GLenum name) {
    const char* s = reinterpret_cast<const char*>(glGetString(name));
    return s ? s : "";
}

void reportVideoCard() {
    log_printf('1', " ~ ~ ~ ~ ~ VIDEO  CARD ~ ~ ~ ~ ~\n");
    log_printf('1', "Vendor: %s\n", glText(GL_VENDOR));
    log_printf('1', "Renderer: %s\n", glText(GL_RENDERER));
    log_printf('1', "GL Version: %s\n", glText(GL_VERSION));
    log_printf('1', "Acceleration: %s, Is20Capable: %s\n", yesNo(osal_getWindowParam(OSAL_ACCELERATED) == 1),
               yesNo(GLEW_VERSION_2_0));
    GLint vertexUniforms = 0, fragmentUniforms = 0, lights = 0;
    glGetIntegerv(GL_MAX_VERTEX_UNIFORM_COMPONENTS, &vertexUniforms);
    glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, &fragmentUniforms);
    log_printf('1', "Max Vertex Uniforms: %d\n", vertexUniforms);
    log_printf('1', "Max Fragment Uniforms: %d\n", fragmentUniforms);
    log_printf('1', "Supports UBO's: %s\n", yesLowerNo(GLEW_ARB_uniform_buffer_object));
    log_printf('1', "Supports Vertex Shader: %s\n", yesLowerNo(GLEW_ARB_vertex_shader));
    log_printf('1', "Supports Fragment Shader: %s\n", yesLowerNo(GLEW_ARB_fragment_shader));
    glGetIntegerv(GL_MAX_LIGHTS, &lights);
    log_printf('1', "Max Lights: %d\n", lights);
    if (GLEW_EXT_texture_filter_anisotropic) {
        GLfloat maxAniso = 0;
        glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &maxAniso);
        log_printf('1', "Anisotropic Texture Filtering is supported (up to %u samples)\n", (u32)maxAniso);
    }
    if (GLEW_ARB_texture_compression) log_printf('1', "Texture Compression is supported.\n");
    log_printf('1', " ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~\n");
}

void decideCapabilities() {
    if (osal_getWindowParam(OSAL_ACCELERATED) != 1) {
        log_printf('1', "Hardware Accelleration Disabled - (Driver Problem?)");
        bool goOn = msgbox_askYesNo(
            "Video Card Hardware Acceleration Error",
            "It seems that your Video Hardware is not capable to support Harware Accelerated Rendering.\n\nPlease "
            "check your Driver Settings and / or install the latest Driver for your Video Card.\n\n\nDo you want to "
            "start in Software mode (not guaranteed to work!) ?\n",
            MsgBoxIcon::information);
        if (!goOn) {
            log_printf('2', "No HWAccel found - user choiced to abort.");
            std::exit(1);
        }
    }
    if (!(GLEW_ARB_vertex_shader && GLEW_ARB_fragment_shader && GLEW_ARB_vertex_program && GLEW_ARB_fragment_program)) {
        log_printf('2',
                   "Video Card seems to have no support for OpenGL 2.0 features ( Vertex Program/Shader, Fragment "
                   "Program/Shader )\n");
        msgbox_show("Video Hardware has no GL2.0 Support",
                    "Your Video Hardware is not capable to support Vertex / Fragment - Shaders", MsgBoxIcon::stop);
        std::exit(1);
    }
    CapabilityInput in;
    in.multisampleSupported =
        osal_extensionSupported("WGL_ARB_multisample") || osal_extensionSupported("GL_ARB_multisample");
    in.multisample = g_rconf->iGetvar(dnk::RCONF_Multisample);
    in.anisotropySupported = GLEW_EXT_texture_filter_anisotropic;
    in.anisotropyMax = 1.0f;
    if (in.anisotropySupported) glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &in.anisotropyMax);
    in.anisotropyKey = g_rconf->fGetvar(dnk::RCONF_AnisotropicSamples);
    in.compressionSupported = GLEW_ARB_texture_compression;
    in.compressKey = g_rconf->bGetvar(dnk::RCONF_TextureCompress);
    applyCapabilities(in);
}

void startSubsystems() {
    DNK_STEP(dnk::render_init());
    DNK_STEP(dnksc_init());
    stopIfCloseRequested();
    osal_setStep("window set-up");
    osal_setWindowCloseCallback(onWindowClose);
    osal_setWindowSizeCallback(onWindowResize);
    osal_setWindowIconifyCallback(onWindowIconify);

    char title[512];
    std::snprintf(title, sizeof(title), "Durnak <%s> - %s", kContact, getVersionString());
    osal_setWindowTitle(title);
    osal_swapInterval(g_rconf->bGetvar(dnk::RCONF_VSync) ? 1 : 0);
    dnk::mouse_init();
    osal_setMousePosCallback(dnk::mouse_onPosition);
    osal_setMouseWheelCallback(dnk::mouse_onWheel);
    osal_setMouseButtonCallback(dnk::mouse_onButton);
    osal_setKeyCallback(input_onKey);

    DNK_STEP(setFixedGlState());
    DNK_STEP(dnk::aw_init());
    DNK_STEP(dnk::Timer_init());
    DNK_STEP(dnk::draw_init());
    stopIfCloseRequested();
    DNK_STEP(dnk::ui::init());
    stopIfCloseRequested();
    DNK_STEP(dnk::script_GameLogic_init());
    stopIfCloseRequested();

    g_initializationDone = 1;
    log_printf('1', "g_initializationDone = true;\n");
}

bool closeRequested() { return osal_closeRequests() != 0; }

void runFrames() {
    for (;;) {
        updateFrameTime();
        g_frameCounter += 1;
        DNK_STEP(glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT));
        // A close is seen between any two tasks; the shutdown runs what is left.
        DNK_STEP(dnk::aw_processSlice(kMainQueueSlice, closeRequested));
        // Lines a script's log rate dropped are counted within a second.
        DNK_STEP(dnksc_reportDroppedLines());
        DNK_STEP(dnk::draw_frame());
        g_deliveringEvents = true;
        DNK_STEP(osal_swapBuffers());
        g_deliveringEvents = false;
        DNK_STEP(dnk::mouse_update());  // the cursor changes the events asked for
        if (osal_closeRequests() != 0) shutDownAndExit();
    }
}

// Through the emergency report: the thread that threw may hold the log's
// mutex or be one of several failing at once, and nothing here may wait.
[[noreturn]] void reportAndQuit(const char* firstLine, const char* message) {
    emergency_write(kToLog, firstLine);
    emergency_printf(kToLog, "%s\n", message);
    showUnhandledException(message);
    _exit(1);
}

// Set by whoever writes durnak.cfg last: the shutdown, or the thread that
// found the display gone. The other one leaves the configuration alone.
std::atomic<bool> g_configClaimed{false};

// The shutdown, one named step after another: the close watchdog names the
// step that did not finish, the first one included.
struct ShutdownStep {
    const char* name;
    void (*run)();
};

void logShutdownStart() {
    log_printf('1', "Got vdFinal\n");
    g_initializationDone = 0;
    log_printf('1', "g_initializationDone = false;\n");
}

void saveConfiguration() {
    if (!g_rconf) return;
    if (g_configClaimed.exchange(true)) {
        // The display is gone and its thread writes the file and ends the process.
        for (;;) pause();
    }
    delete g_rconf;  // writes the file when anything changed
    g_rconf = nullptr;
    g_configClaimed = false;
}

const ShutdownStep kShutdownSteps[] = {
    {"Got vdFinal (the log)", logShutdownStart},
    {"dnk::script_GameLogic_final()", dnk::script_GameLogic_final},
    {"dnk::ui::final()", dnk::ui::final},
    {"dnk::mouse_final()", dnk::mouse_final},
    {"dnk::draw_final()", dnk::draw_final},
    {"dnksc_final()", dnksc_final},
    {"dnk::render_final()", dnk::render_final},
    {"dnk::Timer_final()", dnk::Timer_final},
    {"dnk::aw_final()", dnk::aw_final},
    {"dnk::vfs_final()", dnk::vfs_final},
    {"configuration save", saveConfiguration},
    {"vdalloc_final()", vdalloc_final},
    {"log_final()", log_final},
    {"osal_terminate()", osal_terminate},
};

}  // namespace

// Capability decisions, separated from GL so that they can be checked alone.
void applyCapabilities(const CapabilityInput& in) {
    if (in.multisampleSupported) {
        if (in.multisample > 0) {
            g_enableMultiSample = 1;
            log_printf('1', "g_enableMultiSample = true;\t\t// Enabled - %u Samples\n", (u32)in.multisample);
        } else {
            g_enableMultiSample = 0;
            log_printf('1', "g_enableMultiSample = false;\t// Video Hardware has support, but disabled in configuration\n");
        }
    } else {
        g_enableMultiSample = 0;
        log_printf('1', "g_enableMultiSample = false;\t// No Hardware Support\n");
    }

    if (in.anisotropySupported) {
        f32 value = in.anisotropyKey;
        if (!(value >= 1.0f)) value = 1.0f;
        if (value > in.anisotropyMax) value = in.anisotropyMax;
        g_AnisotropicSamples = value;
        if (value != in.anisotropyKey) g_rconf->fSetVar(dnk::RCONF_AnisotropicSamples, value);
        log_printf('1', "g_AnisotropicSamples = %0.1f;\n", (double)value);
    } else {
        g_AnisotropicSamples = 1.0f;
        log_printf('1', "g_AnisotropicSamples = 1.0;\t// No Hardware Support\n");
    }

    g_compressTextures = (in.compressKey && in.compressionSupported) ? 1 : 0;
    log_printf('1', "g_compressTextures = %s\n", g_compressTextures ? "true" : "false");
}

u32 cmdline_split(char* line, char** words, u32 maxWords) {
    if (maxWords == 0) return 0;
    u32 count = 0;
    char* p = line;
    words[count++] = p;
    while (*p) {
        if (!isBlank(*p)) {
            ++p;
            continue;
        }
        *p++ = 0;  // ends the current word, the last one taken included
        if (count == maxWords) break;
        while (isBlank(*p)) ++p;
        words[count++] = p;
    }
    return count;
}

int WinMain(const char* commandLine) {
    // Workers and the allocator's non-throwing free end the process as the
    // main function's handlers do.
    exception_setUnhandledHandler(quitOnUnhandledException);
    if (!commandLine || !*commandLine) {
        vdMain();
        return 0;
    }
    // The tracked allocator is not running yet: the runtime's heap.
    char* copy = strdup(commandLine);
    if (!copy) return 1;
    char* words[kMaxWords];
    u32 count = cmdline_split(copy, words, kMaxWords);
    if (std::strcmp(words[0], "extractmap") == 0) {
        extractmap_main(count, words);
        return 0;
    }
    std::free(copy);
    vdMain();
    return 0;
}

void vdInit() {
    osal_setDisplayLostSave(saveConfigWithoutDisplay);
    if (DNK_STEP(osal_init()) != 1) {
        msgbox_show("Fatal Error", "OS Abstraction Layer Initialization - failed.", MsgBoxIcon::stop);
        std::exit(1);
    }
    DNK_STEP(log_init(0));
    log_printf('1', "%s", kStartupBanner);
    log_printf('1', "Version: %s\n", getVersionString());
    log_printf('1', "DEBUG Build\n");
    DNK_STEP(vdalloc_init());
    DNK_STEP(dnk::cpuInfo_probe());
    dnk::cpuFeatures features = dnk::g_cpuFeatures;  // a copy: MMX, 3DNow!, SSE, SSE2
    DNK_STEP(dnk::fastmath_init(&features));
    osal_setStep("configuration load");
    g_rconf = new dnk::CRConf("durnak.cfg");
    DNK_STEP(dnk::vfs_init());
    std::atexit(vdFinal);
}

void vdMain() {
    try {
        vdInit();
        stopIfCloseRequested();
        openWindow();
        DNK_STEP(reportVideoCard());
        DNK_STEP(decideCapabilities());
        stopIfCloseRequested();
        startSubsystems();
        runFrames();
    } catch (...) {
        quitOnUnhandledException();
    }
}

void quitOnUnhandledException() {
    try {
        throw;
    } catch (Exception* e) {
        reportAndQuit("Unhandled Exception (dnk Exception), Message:\n", e->getMessage());
    } catch (std::exception* e) {
        reportAndQuit("Unhandled Exception (std Exception), Message:\n", e->what());
    } catch (const std::exception& e) {
        reportAndQuit("Unhandled Exception (std Exception), Message:\n", e.what());
    } catch (fatalErrorException* e) {
        reportAndQuit("fatal Error occured, Message:\n", e->getMessage());
    } catch (...) {
        emergency_write(kToLog, "Unknown Unhandled Exception\n");
        showUnhandledException("Unknown Unhandled Exception");
        _exit(1);
    }
}

void vdFinal() {
    static bool finished = false;  // run once: directly on close, and as the exit handler
    if (finished) return;
    finished = true;
    for (const ShutdownStep& step : kShutdownSteps) {
        osal_setStep(step.name);
        step.run();
    }
    g_glReady = false;
}

void updateFrameTime() {
    f32 now = static_cast<f32>(osal_getTime());
    g_frameDelta = now - g_frameTime;
    g_frameTime = now;
    g_tick = static_cast<u32>(static_cast<u64>(static_cast<f64>(now) * 1000.0));
}

void vdRequestClose() { osal_requestClose(); }

void saveConfigWithoutDisplay() {
    if (!g_rconf || g_configClaimed.exchange(true)) return;
    g_rconf->SaveConfigToFile("durnak.cfg");
}

int onWindowClose() {
    // Never exits inside a window-library callback (the shutdown terminates
    // the library): the frame loop sees the request after the swap's events.
    osal_requestClose();
    if (g_deliveringEvents) return 0;
    shutDownAndExit();
}

void setFixedGlState() {
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_COLOR_LOGIC_OP);
    glActiveTexture(GL_TEXTURE1);
    glEnable(GL_TEXTURE_2D);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void onWindowIconify(int iconified) { g_windowIconified = iconified ? 1 : 0; }

void onWindowResize(int width, int height) {
    if (g_initializationDone != 1) return;
    if (width < 1 || height < 1) return;  // minimised: keep the last real size
    // A size too large to draw is taken back (the driver meanwhile draws no
    // more than the limit of it, see osal's XGetGeometry).
    const i32 fittedWidth = winsize_fitResize(widthKey(), width, true);
    const i32 fittedHeight = winsize_fitResize(heightKey(), height, false);
    if (fittedWidth != width || fittedHeight != height) osal_setWindowSize(fittedWidth, fittedHeight);
    // Only a size the client did not ask for is the owner's resize (the
    // answer to its own request, a size fitted to this screen, stays the
    // session's).
    const bool ownersResize = fittedWidth != g_windowWidth || fittedHeight != g_windowHeight;
    setWindowSizeGlobals(fittedWidth, fittedHeight);
    if (ownersResize) {
        g_rconf->iSetVar(widthKey(), fittedWidth);
        g_rconf->iSetVar(heightKey(), fittedHeight);
    }
    dnk::draw_resize();
}

void input_onKey(int key, int action) {
    log_printf('1', " on Key %d(%c)  -  %d\n", key, (key >= 32 && key < 127) ? key : '?', action);
}

void showUnhandledException(const char* detail) {
    const char* format =
        "An unhandled Exception occurred,\nif this Problem persists, please contact your Server "
        "Administrator\n\nDetail:\n%s\n";
    std::size_t size = std::strlen(detail) + 1024;
    char* text = static_cast<char*>(std::malloc(size));
    if (!text) return;
    std::snprintf(text, size, format, detail);
    // The process ends next: the box's lines take the emergency report.
    msgbox_showEmergency("Unhandled Exception", text);
    std::free(text);
}
