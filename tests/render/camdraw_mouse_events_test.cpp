// The mouse over the real window library and X server: the user's moves are
// made with XTest, the program's own (the hold of the cursor, the warp that
// lets it out at an edge) by the mouse module, one frame at a time as the
// frame loop delivers events. The table runs in a child of this program on
// an X server of its own (1024 x 768): it grabs and moves the pointer that
// the other tests on the shared display use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/rconf.h"
#include "platform/osal.h"
#include "render/mouse.h"
#include "rtest_gl.h"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/extensions/XTest.h>

namespace {

constexpr const char* kChildMark = "DNK_MOUSE_EVENTS_CHILD";
constexpr int kScreenWidth = 1024, kScreenHeight = 768;
constexpr int kStep = 10;  // pixels of one move of the user
// One user move is one event; a frame with more has events that feed
// themselves. Past the runaway count the module is no longer fed, so that
// such a delivery ends and the case fails instead of hanging.
constexpr int kEventsPerFrame = 4;
constexpr int kRunaway = 1000;
constexpr int kQuietFrames = 8;

int g_events = 0;
void countedPosition(int x, int y) {
    if (++g_events > kRunaway) return;
    dnk::mouse_onPosition(x, y);
}

enum class Edge { right, left, bottom, top };

struct Case {
    int width, height;
    f32 speed;
    u8 lock;
    int start;  // index into the start positions
    Edge edge;
};

std::string describe(const Case& c) {
    static const char* const edges[] = {"right", "left", "bottom", "top"};
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " speed " + std::to_string(c.speed) +
           " lock " + std::to_string(c.lock) + " start " + std::to_string(c.start) + " edge " +
           edges[static_cast<int>(c.edge)];
}

class PointerTable {
public:
    PointerTable() : display_(glfwGetX11Display()) {}

    // Opens the window of the case's size in the middle of the screen.
    bool openWindow(int width, int height) {
        osal_closeWindow();
        if (!osal_openWindow(width, height, 8, 8, 8, 8, 16, 0, OSAL_WINDOW)) return false;
        g_windowWidth = width;
        g_windowHeight = height;
        g_windowMode = 1;
        const int x = (kScreenWidth - width) / 2, y = (kScreenHeight - height) / 2;
        osal_setWindowPos(x, y);
        for (int i = 0; i < 400; ++i) {
            osal_getWindowPos(&left_, &top_);
            if (left_ == x && top_ == y) break;
            osal_swapBuffers();
            osal_sleep(0.005);
        }
        osal_setMousePosCallback(countedPosition);
        return left_ == x && top_ == y;
    }

    void run(const Case& c) {
        SCOPED_TRACE(describe(c));
        g_rconf->fSetVar(dnk::RCONF_Mouse_Speed, c.speed);
        g_rconf->bSetVar(dnk::RCONF_Mouse_WindowLock, c.lock);
        const int w = c.width, h = c.height;
        const int startX = starts(w, h)[c.start].first, startY = starts(w, h)[c.start].second;

        // Before start-up the pointer is free and anywhere; the user moves it
        // once more before the first frame.
        g_initializationDone = 0;
        osal_enable(OSAL_MOUSE_CURSOR);
        userMoveTo(startX, startY);
        frame();
        dnk::mouse_init();
        g_initializationDone = 1;
        userMoveTo(startX, startY);
        expectQuiet("start");
        EXPECT_TRUE(g_mouseX >= 0 && g_mouseX <= w && g_mouseY >= 0 && g_mouseY <= h) << g_mouseX << "," << g_mouseY;

        // Two moves leave the cursor captured with its skipped move used.
        userMoveBy(kStep, 0);
        frame();
        userMoveBy(-kStep, 0);
        frame();
        ASSERT_EQ(dnk::mouse_isCaptured(), 1);
        ASSERT_TRUE(held());

        // Toward the edge, a few moves from it: each move counts once.
        const int dx = c.edge == Edge::right ? 1 : c.edge == Edge::left ? -1 : 0;
        const int dy = c.edge == Edge::bottom ? 1 : c.edge == Edge::top ? -1 : 0;
        const int moved = static_cast<int>(std::lround(kStep * c.speed));
        const int away = moved * 5 / 2;
        g_mouseX = dx > 0 ? w - away : dx < 0 ? away : w / 2;
        g_mouseY = dy > 0 ? h - away : dy < 0 ? away : h / 2;
        int crossX = 0, crossY = 0;
        bool crossed = false;
        for (int i = 0; i < 4 && !crossed; ++i) {
            const int wantX = g_mouseX + dx * moved, wantY = g_mouseY + dy * moved;
            userMoveBy(dx * kStep, dy * kStep);
            EXPECT_LE(frame(), kEventsPerFrame);
            EXPECT_NEAR(g_mouseX, std::clamp(wantX, 0, w), 1) << "move " << i;
            EXPECT_NEAR(g_mouseY, std::clamp(wantY, 0, h), 1) << "move " << i;
            crossed = wantX < 0 || wantX > w || wantY < 0 || wantY > h;
            crossX = wantX;
            crossY = wantY;
        }
        ASSERT_TRUE(crossed);

        if (c.lock) {
            EXPECT_EQ(dnk::mouse_isCaptured(), 1);
            EXPECT_TRUE(held());
            expectQuiet("locked at the edge");
            return;
        }
        // Let out: the system cursor shows at the crossing point, 30 pixels
        // further out for the right and bottom edges (the screen's edge
        // stops it), and the warp that put it there does not capture it.
        EXPECT_EQ(dnk::mouse_isCaptured(), 0);
        EXPECT_FALSE(held());
        const int outX = std::clamp(left_ + crossX + (c.edge == Edge::right ? 30 : 0), 0, kScreenWidth - 1);
        const int outY = std::clamp(top_ + crossY + (c.edge == Edge::bottom ? 30 : 0), 0, kScreenHeight - 1);
        int px = 0, py = 0;
        pointer(&px, &py);
        EXPECT_NEAR(px, outX, 1);
        EXPECT_NEAR(py, outY, 1);
        expectQuiet("let out");
        EXPECT_EQ(dnk::mouse_isCaptured(), 0);
        EXPECT_FALSE(held());

        // Back in (not at the centre, where the library last had the held
        // cursor and reports no change): captured where it entered; holding
        // it, which moves the pointer to the centre, moves nothing.
        const int inX = w / 3, inY = h / 3;
        userMoveTo(left_ + inX, top_ + inY);
        EXPECT_LE(frame(), kEventsPerFrame);
        EXPECT_EQ(dnk::mouse_isCaptured(), 1);
        EXPECT_EQ(g_mouseX, inX);
        EXPECT_EQ(g_mouseY, inY);
        expectQuiet("captured again");
        EXPECT_TRUE(held());
        EXPECT_EQ(g_mouseX, inX);
        EXPECT_EQ(g_mouseY, inY);
    }

private:
    // Inside the window, beyond each of its edges and at a far corner of the
    // screen (outside the window unless it fills the screen).
    std::vector<std::pair<int, int>> starts(int w, int h) const {
        return {{left_ + w / 2 - 50, top_ + h / 2 + 30},
                {left_ - 40, top_ + 50},
                {left_ + w + 40, top_ + 60},
                {left_ + 70, top_ - 40},
                {left_ + 90, top_ + h + 40},
                {kScreenWidth - 3, kScreenHeight - 3}};
    }

    // One turn of the frame loop's event part; returns the position events.
    int frame() {
        XSync(display_, False);  // the server has made the events of every move so far
        g_events = 0;
        osal_swapBuffers();
        dnk::mouse_update();
        return g_events;
    }

    // Frames without a move of the user: a few events may still come from the
    // last move, then none, and the virtual cursor stays where it was.
    void expectQuiet(const char* when) {
        int most = 0, last = 0;
        i32 x = g_mouseX, y = g_mouseY;
        for (int i = 0; i < kQuietFrames; ++i) {
            last = frame();
            most = std::max(most, last);
            if (i == 1) x = g_mouseX, y = g_mouseY;
        }
        EXPECT_LE(most, kEventsPerFrame) << when;
        EXPECT_EQ(last, 0) << when << ": events without a move of the user";
        EXPECT_EQ(g_mouseX, x) << when;
        EXPECT_EQ(g_mouseY, y) << when;
    }

    bool held() const { return glfwGetInputMode(osal_window(), GLFW_CURSOR) == GLFW_CURSOR_DISABLED; }
    void pointer(int* x, int* y) const {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &wx, &wy, &mask);
    }
    void userMoveTo(int x, int y) { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); }
    void userMoveBy(int dx, int dy) { XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime); }

    Display* display_;
    int left_ = 0, top_ = 0;
};

void runTable() {
    ASSERT_EQ(osal_init(), 1);
    rtest::Scratch scratch;
    Display* display = glfwGetX11Display();
    ASSERT_EQ(DisplayWidth(display, DefaultScreen(display)), kScreenWidth);
    int event, error, major, minor;
    ASSERT_TRUE(XTestQueryExtension(display, &event, &error, &major, &minor));
    PointerTable table;
    const std::pair<int, int> sizes[] = {{640, 480}, {800, 600}, {kScreenWidth, kScreenHeight}};
    const f32 speeds[] = {0.1f, 0.5f, 1.5f, 3.0f, 10.0f};
    int index = 0;
    for (auto [w, h] : sizes) {
        ASSERT_TRUE(table.openWindow(w, h)) << w << "x" << h;
        for (f32 speed : speeds)
            for (u8 lock : {u8(0), u8(1)}) {
                table.run({w, h, speed, lock, index % 6, static_cast<Edge>(index % 4)});
                ++index;
            }
    }
    g_initializationDone = 0;
    osal_setMousePosCallback(nullptr);
    osal_closeWindow();
    osal_terminate();
}

TEST(MouseEvents, EveryStartSpeedLockAndWindowSizeKeepsTheFramesGoing) {
    if (std::getenv(kChildMark)) {
        runTable();
        return;
    }
    if (!testutil::hasDisplay()) GTEST_SKIP() << "needs X (run under Xvfb)";
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    testutil::ProcessResult r = testutil::runProcess(
        {"/proc/self/exe", "--gtest_filter=MouseEvents.*"}, ".", 240, {display.env(), std::string(kChildMark) + "=1"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
