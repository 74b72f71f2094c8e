// Worker GL contexts: a texture made in a worker's run is used by finish on
// the main thread.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/asyncworker.h"
#include "core/log.h"
#include "platform/osal.h"
#include "support/testutil.h"

namespace {

// Each of the four texels is filled with these channel values, and the final check expects the
// pixel read on the main thread to equal them channel by channel.
constexpr GLubyte kColour[4] = {0x20, 0xC0, 0x60, 0xFF};

// Shared between the task and the test body; the two flags are atomic because the test thread
// polls them while another thread may be writing them.
struct Outcome {
    std::atomic<bool> finished{false};
    std::atomic<bool> ranOnWorker{false};
    GLuint texture = 0;
    bool textureKnownOnMain = false;
    GLubyte pixel[4] = {0, 0, 0, 0};
};

class UploadAndDraw : public dnk::Task {
public:
    UploadAndDraw(Outcome& out, std::thread::id mainThread) : out_(out), main_(mainThread) {}

    // Runs on whichever thread takes queue 1, so the texture is made in that thread's context;
    // glFinish makes the upload complete before finish uses the texture name from the main
    // context.
    void run() override {
        out_.ranOnWorker = std::this_thread::get_id() != main_;
        // A 2x2 RGBA image is 16 bytes; texel i, channel c sits at i*4+c, so texel 3's alpha is
        // byte 15.
        GLubyte texels[2 * 2 * 4];
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 4; ++c) texels[i * 4 + c] = kColour[c];
        glGenTextures(1, &out_.texture);
        glBindTexture(GL_TEXTURE_2D, out_.texture);
        // Nearest filtering without mipmaps; the default minification filter expects mipmaps, and
        // without them the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        glFinish();
        glFlush();
    }

    // Reads the texture back through a framebuffer object of the main context
    // (drawing through Mesa's software rasteriser leaks inside the driver).
    void finish() override {
        // Records whether the worker's texture name is valid in the main context, which holds only
        // if the contexts share objects.
        out_.textureKnownOnMain = glIsTexture(out_.texture) == GL_TRUE;
        GLuint framebuffer = 0;
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out_.texture, 0);
        // The pixel is read only from a complete framebuffer; otherwise it stays all zero and the
        // colour checks fail.
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
            glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out_.pixel);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &out_.texture);
        // Set last so the polling loop stops only after the read and the cleanup.
        out_.finished = true;
    }

private:
    Outcome& out_;
    std::thread::id main_;
};

TEST(WorkerGl, TextureFromAWorkerIsReadOnTheMainThread) {
    if (!testutil::hasDisplay()) GTEST_SKIP() << "needs an X display (run under Xvfb)";
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    ASSERT_EQ(osal_init(), 1);
    log_init(0);
    // The window supplies the main GL context that finish runs in.
    ASSERT_EQ(osal_openWindow(32, 32, 8, 8, 8, 8, 16, 0, OSAL_WINDOW), 1);
    glewExperimental = GL_TRUE;
    ASSERT_EQ(glewInit(), GLEW_OK);

    dnk::aw_init();
    Outcome out;
    // Third argument 1 sends the task back to the main queue after run, where aw_process(0) calls
    // finish.
    dnk::aw_push(1, new UploadAndDraw(out, std::this_thread::get_id()), 1, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out.finished && std::chrono::steady_clock::now() < deadline) {
        dnk::aw_process(0);
        osal_sleep(0.001);
    }
    // Shutdown comes before the assertions so a failed check cannot skip it.
    dnk::aw_final();
    osal_closeWindow();
    log_final();
    osal_terminate();

    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.ranOnWorker);
    EXPECT_TRUE(out.textureKnownOnMain);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out.pixel[c], kColour[c]) << "channel " << c;

    // The expected log line uses the same worker count aw_init chose for this machine's processor
    // count.
    const u32 workers = dnk::aw_workerCount(osal_getNumberOfProcessors());
    std::string expected = "asyncWorker initialization done, brought up " + std::to_string(workers) + " Workers\n";
    std::string log = testutil::readFile(dir.file("Trace.log"));
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

}  // namespace
