// Window position on the screen and the cursor at a screen position, under
// Xvfb (no window manager, so a window has no frame).
#include <gtest/gtest.h>
// X11 after gtest: its macros (None, Bool) clash with gtest names.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "platform/osal.h"
#include "support/testutil.h"

namespace {

TEST(WindowPos, DoesNothingBeforeTheWindowLibraryStarts) {
    int x = -7, y = -9;
    osal_getWindowPos(&x, &y);
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, -9);
    osal_setCursorPosScreen(10, 10);  // no display connection yet: must not crash
}

class ScreenWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testutil::hasDisplay()) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        ASSERT_EQ(osal_init(), 1);
    }
    void TearDown() override {
        osal_closeWindow();
        osal_terminate();
    }
    void open(int mode) { ASSERT_EQ(osal_openWindow(64, 48, 8, 8, 8, 8, 16, 0, mode), 1); }
    // The server applies a move asynchronously: poll until it shows.
    bool moveTo(int x, int y) {
        osal_setWindowPos(x, y);
        for (int i = 0; i < 200; ++i) {
            int gx = -1, gy = -1;
            osal_getWindowPos(&gx, &gy);
            if (gx == x && gy == y) return true;
            osal_swapBuffers();
            osal_sleep(0.005);
        }
        return false;
    }
    // Where the X server has the pointer, in screen coordinates.
    static void pointerOnScreen(int* x, int* y) {
        Display* display = glfwGetX11Display();
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, x, y, &wx, &wy, &mask);
    }
};

TEST_F(ScreenWindow, PositionIsReadBack) {
    open(OSAL_WINDOW);
    ASSERT_TRUE(moveTo(120, 90));
    ASSERT_TRUE(moveTo(33, 250));
}

TEST_F(ScreenWindow, FullScreenPositionIsNotWritten) {
    open(OSAL_FULLSCREEN);
    int x = 4242, y = 4343;
    osal_getWindowPos(&x, &y);
    EXPECT_EQ(x, 4242);
    EXPECT_EQ(y, 4343);
}

// One test for everything that moves the pointer: tests run in parallel on
// one X server.
TEST_F(ScreenWindow, CursorGoesToScreenPointsAlsoWhileCaptured) {
    open(OSAL_WINDOW);
    ASSERT_TRUE(moveTo(200, 150));
    struct Case {
        int screenX, screenY, windowX, windowY;
    };
    const Case cases[] = {{210, 170, 10, 20}, {200, 150, 0, 0}, {263, 197, 63, 47}, {180, 140, -20, -10}, {500, 400, 300, 250}};
    for (const Case& c : cases) {
        osal_setCursorPosScreen(c.screenX, c.screenY);
        int x = -999, y = -999;
        osal_getMousePos(&x, &y);
        EXPECT_EQ(x, c.windowX) << c.screenX << "," << c.screenY;
        EXPECT_EQ(y, c.windowY) << c.screenX << "," << c.screenY;
    }

    Display* display = glfwGetX11Display();
    Window window = glfwGetX11Window(osal_window());
    // Captured by the window, once free and once confined to the window.
    for (Window confineTo : {static_cast<Window>(None), window}) {
        ASSERT_EQ(XGrabPointer(display, window, True, PointerMotionMask, GrabModeAsync, GrabModeAsync, confineTo, None,
                               CurrentTime),
                  GrabSuccess);
        for (auto [x, y] : {std::pair{201, 151}, std::pair{240, 180}}) {
            osal_setCursorPosScreen(x, y);
            int sx = -1, sy = -1;
            pointerOnScreen(&sx, &sy);
            EXPECT_EQ(sx, x);
            EXPECT_EQ(sy, y);
        }
        XUngrabPointer(display, CurrentTime);
        XSync(display, False);
    }
}

// Without a window manager nobody sets WM_STATE: the test sets it as a
// window manager does when it iconifies or restores the window.
TEST_F(ScreenWindow, IconifyingAndRestoringReachTheCallback) {
    open(OSAL_WINDOW);
    static int last = -1;
    osal_setWindowIconifyCallback([](int iconified) { last = iconified; });
    Display* display = glfwGetX11Display();
    const Window window = glfwGetX11Window(osal_window());
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    struct Case {
        long state;
        int reported;
    } cases[] = {{IconicState, 1}, {NormalState, 0}, {IconicState, 1}};
    for (const Case& c : cases) {
        const long data[2] = {c.state, None};
        XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data), 2);
        XFlush(display);
        for (int i = 0; i < 200 && last != c.reported; ++i) {
            osal_swapBuffers();
            osal_sleep(0.005);
        }
        EXPECT_EQ(last, c.reported) << "state " << c.state;
    }
    osal_setWindowIconifyCallback(nullptr);
}

}  // namespace
