#pragma once
// The client as a process in a scratch folder beside its own data folder,
// on a private X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace clienttest {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testutil::hasDisplay()) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        // The client's own data folder (shaders, fonts, scripts) beside it, as scripts/run lays it out.
        std::filesystem::copy(testutil::sourceDir() + "/dnkData", dir.file("dnkData"),
                              std::filesystem::copy_options::recursive);
        testutil::ProcessResult fonts = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/fontgen.py", dir.file("dnkData/font")}, dir.path(),
            60);
        ASSERT_EQ(fonts.exitCode, 0) << fonts.err;
    }
    // SIGTERM after termAfter seconds, and not before the log has the line
    // untilLogged (when given).
    testutil::ProcessResult run(double termAfter, const std::string& untilLogged = "") {
        testutil::PrivateDisplay display;
        EXPECT_TRUE(display.ok()) << "Xvfb did not start";
        testutil::FileWatch watch;
        if (!untilLogged.empty()) watch = {dir.file("Trace.log"), untilLogged};
        return testutil::runProcess({testutil::exePath()}, dir.path(), untilLogged.empty() ? 60 : 200,
                                    {display.env()}, termAfter, "", watch);
    }
    std::string file(const char* name) { return testutil::readFile(dir.file(name)); }
    // The demonstration map "prontera" of our own tools, as data.qvf.
    void putDemoMap() {
        testutil::ProcessResult made = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/demomap.py", dir.path()}, dir.path(), 60);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // A map of 400 x 400 cells with 150 models, "bigmap", as data.qvf: its
    // load takes a good part of a second.
    void putLargeMap() {
        testutil::ProcessResult made = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/demomap.py", "large", dir.file("data.qvf"),
             "bigmap", "400", "150", "16"},
            dir.path(), 120);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    testutil::TempDir dir;
};

}  // namespace clienttest
