// The client as a process: start-up, clean close, fatal configuration.
#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace {

// True when part occurs anywhere in text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The client opens a window, so the test is skipped without a display.
        if (!testutil::hasDisplay()) GTEST_SKIP() << "needs an X display (run under Xvfb)";
    }
    // Starts the client executable with the temporary folder as its working directory. termAfter
    // is 3.0 for the run that is ended from outside and -1 for the run expected to end on its own.
    testutil::ProcessResult run(double termAfter) {
        return testutil::runProcess({testutil::exePath()}, dir.path(), 60, {}, termAfter);
    }
    std::string file(const char* name) { return testutil::readFile(dir.file(name)); }
    testutil::TempDir dir;
};

TEST_F(ClientProcess, ClosesCleanlyOnTerminate) {
    // 0.5 is below the accepted range: the log must show it raised to 1.0 and the file must get
    // 1.000000.
    testutil::writeFile(dir.file("durnak.cfg"), "AnisotropicSamples = 0.5\n");
    testutil::ProcessResult r = run(3.0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string log = file("Trace.log");
    for (const char* line : {"Vandrel Client - Startup\n", "DEBUG Build\n", "Trying to create Rendering Surface / Window (800x600)\n",
                             " ~ ~ ~ ~ ~ VIDEO  CARD ~ ~ ~ ~ ~\n", "g_AnisotropicSamples = 1.0;\n",
                             "g_initializationDone = true;\n", "Got vdFinal\n", "g_initializationDone = false;\n",
                             "Log Closed.\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    // Initialization has to finish before the close request is logged.
    EXPECT_LT(log.find("g_initializationDone = true;"), log.find("Got vdFinal"));
    // After a clean close there must be no memleak.log. If one exists, its text is printed.
    EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
    // The clamped value and every missing key are written back.
    std::string cfg = file("durnak.cfg");
    EXPECT_TRUE(contains(cfg, "AnisotropicSamples = 1.000000\n")) << cfg;
    EXPECT_TRUE(contains(cfg, "VFSReadFolder = true\n")) << cfg;
}

TEST_F(ClientProcess, UnsupportedColourDepthIsFatal) {
    const std::string cfg = "BPP = 24\n";
    testutil::writeFile(dir.file("durnak.cfg"), cfg);
    // BPP 24 is neither 16 nor 32: the process ends with code 1 and the message on stderr.
    testutil::ProcessResult r = run(-1);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Unhandled Exception")) << r.err;
    EXPECT_TRUE(contains(r.err, "BPP Error - Only 16 or 32 BPP are Supported - Check your configuration!")) << r.err;
    std::string log = file("Trace.log");
    EXPECT_TRUE(contains(log, "fatal Error occured, Message:\n")) << log;
    // The fatal path writes its message to the log but not the closing line.
    EXPECT_FALSE(contains(log, "Log Closed.")) << log;
    // The handler ends the process without the shutdown: the file is left alone.
    EXPECT_EQ(file("durnak.cfg"), cfg);
}

}  // namespace
