#pragma once
// Shared by the renderer tests: one GL window per test program, helpers to
// expect a fatal error, and a read-back of the window's pixels.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "platform/osal.h"
#include "support/testutil.h"

namespace rtest {

constexpr int kWindowSize = 64;

// Opens the window and starts the extension loader once; false without a
// display or when the context cannot be made.
inline bool openGL() {
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    if (!testutil::hasDisplay() || osal_init() != 1) return false;
    if (!osal_openWindow(kWindowSize, kWindowSize, 8, 8, 8, 8, 16, 0, OSAL_WINDOW)) return false;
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

}  // namespace rtest
