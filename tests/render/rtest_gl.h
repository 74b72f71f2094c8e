#pragma once
// Shared by the renderer tests: one GL window per test program, helpers to
// expect a fatal error, and a read-back of the window's pixels.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/asyncworker.h"
#include "core/exception.h"
#include "platform/osal.h"
#include "support/testutil.h"

namespace rtest {

constexpr int kWindowSize = 64;

// The window's kind, from RTEST_WINDOW: "rgb565" (colour bits 5/6/5, as the
// client opens for BPP 16), "msaa4" (four samples) or the plain RGBA8 one.
inline const char* windowKind() {
    const char* kind = std::getenv("RTEST_WINDOW");
    return kind ? kind : "rgba8";
}

// Runs one test of this program again in a child whose GL context is 2.1
// (the paths for drivers before GL 3.0); the child's test prints marker
// when it got to the end.
inline void expectPassesUnderGl21(const std::string& test, const std::string& marker) {
    if (!testutil::hasDisplay()) GTEST_SKIP() << "no display";
    testutil::ProcessResult r = testutil::runProcess({"/proc/self/exe", "--gtest_filter=" + test}, ".", 120,
                                                     {"MESA_GL_VERSION_OVERRIDE=2.1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(marker), std::string::npos) << r.out;
}

// Opens the window and starts the extension loader once; false without a
// display or when the context cannot be made.
inline bool openGL() {
    static int state = -1;
    if (state == 1 && osal_window()) return true;  // another fixture may have closed it
    if (state == 0) return false;
    state = 0;
    if (!testutil::hasDisplay() || osal_init() != 1) return false;
    const std::string kind = windowKind();
    const int red = kind == "rgb565" ? 5 : 8, green = kind == "rgb565" ? 6 : 8, blue = red;
    osal_openWindowHint(OSAL_FSAA_SAMPLES, kind == "msaa4" ? 4 : 0);
    if (!osal_openWindow(kWindowSize, kWindowSize, red, green, blue, 8, 16, 0, OSAL_WINDOW)) return false;
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK) return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    state = 1;
    return true;
}

#define RTEST_NEED_GL()                                            \
    do {                                                           \
        if (!rtest::openGL()) GTEST_SKIP() << "no GL display";     \
    } while (0)

// Runs fn and returns the message of the fatalErrorException it throws
// (empty when it throws none).
inline std::string fatalMessage(const std::function<void()>& fn) {
    try {
        fn();
    } catch (fatalErrorException* e) {
        std::string m = e->getMessage();
        delete e;
        return m;
    }
    return {};
}

inline std::string exceptionMessage(const std::function<void()>& fn) {
    try {
        fn();
    } catch (Exception* e) {
        std::string m = e->getMessage();
        delete e;
        return m;
    }
    return {};
}

struct Rgba {
    u8 r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

inline Rgba readPixel(int x, int y) {
    Rgba p{};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
    return p;
}

inline std::ostream& operator<<(std::ostream& os, const Rgba& p) {
    return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

// The float contents of a GL array buffer.
inline std::vector<float> readBuffer(u32 id) {
    glBindBuffer(GL_ARRAY_BUFFER, id);
    GLint size = 0;
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    std::vector<float> out(static_cast<size_t>(size) / sizeof(float));
    if (size > 0) glGetBufferSubData(GL_ARRAY_BUFFER, 0, size, out.data());
    return out;
}

// The frame loop's part while a test waits: main-queue tasks (vertex-array
// steps, hand-backs) run until done holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, double seconds = 60) {
    const double until = osal_getTime() + seconds;
    while (!done()) {
        if (osal_getTime() > until) return false;
        dnk::aw_process(0);
        osal_sleep(0.001);
    }
    return true;
}

}  // namespace rtest

#include <filesystem>

#include "core/globals.h"
#include "core/log.h"
#include "core/rconf.h"
#include "data/vfs.h"

#include <memory>

namespace rtest {

// A scratch working directory with its own log, configuration and a file
// system that reads loose files, as the client has after its start-up.
class Scratch {
public:
    Scratch() : cd_(dir_.path()) {
        log_init(0);
        g_rconf = new dnk::CRConf(nullptr);
        g_rconf->strSetVar(dnk::RCONF_VFSArchives, "", 0);
        g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 1);
        dnk::vfs_init();
    }
    ~Scratch() {
        dnk::vfs_final();
        delete g_rconf;
        g_rconf = nullptr;
        log_final();
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Writes a loose file, making its folders.
    void put(const std::string& name, const std::string& content) const {
        std::filesystem::path p(dir_.file(name));
        std::filesystem::create_directories(p.parent_path());
        testutil::writeFile(p.string(), content);
    }
    std::string log() const { return testutil::readFile(dir_.file("Trace.log")); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    size_t logCount(const std::string& text) const {
        std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    const testutil::TempDir& dir() const { return dir_; }

private:
    testutil::TempDir dir_;
    testutil::ChangeDir cd_;
};

// A test with the GL window, a scratch working directory and the texture
// capability globals at their plain values; skipped without a display.
class GlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openGL()) GTEST_SKIP() << "no GL display";
        scratch = std::make_unique<Scratch>();
        g_compressTextures = 0;
        g_AnisotropicSamples = 1.0f;
    }
    std::unique_ptr<Scratch> scratch;
};

}  // namespace rtest
