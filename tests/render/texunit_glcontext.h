#pragma once
// A GL window for tests (main context) and hidden contexts that share its
// objects, standing in for the worker threads' contexts.
#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/osal.h"
#include "support/testutil.h"

namespace texunittest {

class GlWindow : public ::testing::Test {
protected:
    static constexpr int kSize = 32;

    void SetUp() override {
        if (!testutil::hasDisplay()) GTEST_SKIP() << "no display";
        ASSERT_EQ(osal_init(), 1);
        ASSERT_EQ(osal_openWindow(kSize, kSize, 8, 8, 8, 8, 16, 0, OSAL_WINDOW), 1);
        glewExperimental = GL_TRUE;
        ASSERT_EQ(glewInit(), GLEW_OK);
        glGetError();
    }
    void TearDown() override {
        if (!testutil::hasDisplay()) return;
        osal_closeWindow();
        osal_terminate();
    }

    // Runs fn on another thread with a hidden context that shares objects
    // with the window, as a worker does; waits for it.
    void onWorkerContext(const std::function<void()>& fn) {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        GLFWwindow* worker = glfwCreateWindow(1, 1, "", nullptr, osal_window());
        glfwDefaultWindowHints();
        ASSERT_NE(worker, nullptr);
        std::thread t([&] {
            glfwMakeContextCurrent(worker);
            fn();
            glFinish();
            glfwMakeContextCurrent(nullptr);
        });
        t.join();
        glfwDestroyWindow(worker);
        glfwMakeContextCurrent(osal_window());
    }

    static GLuint boundTexture() {
        GLint id = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &id);
        return static_cast<GLuint>(id);
    }
    static GLuint boundTextureOn(GLenum unit) {
        GLint active = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        glActiveTexture(unit);
        GLuint id = boundTexture();
        glActiveTexture(static_cast<GLenum>(active));
        return id;
    }
    static GLenum activeUnit() {
        GLint active = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        return static_cast<GLenum>(active);
    }

    // A 1x1 texture of one colour on the current context; with a name given,
    // a new texture object under that (free) name, as a driver may hand a
    // deleted name to the next texture.
    static GLuint solidTexture(u8 r, u8 g, u8 b, GLuint name = 0) {
        GLuint id = name;
        if (!id) glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        const u8 pixel[4] = {r, g, b, 255};
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        glBindTexture(GL_TEXTURE_2D, 0);
        return id;
    }

    // Draws the whole window with the texture bound on unit 0 (fixed
    // function) and returns the centre pixel.
    static void drawBoundAndRead(u8 out[4]) {
        glViewport(0, 0, kSize, kSize);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_TEXTURE_2D);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0); glVertex2f(-1, -1);
        glTexCoord2f(1, 0); glVertex2f(1, -1);
        glTexCoord2f(1, 1); glVertex2f(1, 1);
        glTexCoord2f(0, 1); glVertex2f(-1, 1);
        glEnd();
        glDisable(GL_TEXTURE_2D);
        glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
    }
};

}  // namespace texunittest
