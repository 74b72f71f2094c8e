#pragma once
// Shared by the image, sprite and action tests: a private working directory
// with the trace log open in it, and the fixture images of tools/imgfixtures.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "support/testutil.h"

namespace textest {

// Opens "./Trace.log" in a fresh directory for the test's lifetime.
class LogCapture {
public:
    LogCapture() : cd_(dir_.path()) { log_init(0); }
    ~LogCapture() { log_final(); }
    std::string text() const { return testutil::readFile(dir_.file("Trace.log")); }
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
    const testutil::TempDir& dir() const { return dir_; }

private:
    testutil::TempDir dir_;
    testutil::ChangeDir cd_;
};

inline std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Runs a fixture script of tools/ with the output directory as its argument.
inline void runFixtureTool(const std::string& script, const std::string& outDir) {
    testutil::ProcessResult r = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/" + script, outDir}, outDir, 120);
    ASSERT_EQ(r.exitCode, 0) << script << ": " << r.err;
}

}  // namespace textest
