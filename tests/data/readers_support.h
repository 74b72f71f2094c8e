#pragma once
// Shared by the altitude, world, ground and model reader tests: fixtures come
// from tools/mapfixtures.py, an independent writer of the formats, and parsed
// files are printed by the dnkdump tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/log.h"
#include "core/types.h"
#include "support/testutil.h"

namespace readers {

inline std::string fixtureTool() { return testutil::sourceDir() + "/tools/mapfixtures.py"; }
inline std::string dumpTool() { return std::string(DNK_BINARY_DIR) + "/dnkdump"; }

// Runs the fixture tool's case table of one format through the dump tool:
// every case is written from its spec, parsed, and compared field by field.
inline void expectEveryCaseParsesAsWritten(const std::string& format) {
    testutil::TempDir dir;
    testutil::ProcessResult r =
        testutil::runProcess({testutil::pythonPath(), fixtureTool(), "check", format, dumpTool()}, dir.path(), 240);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 failure(s)"), std::string::npos) << r.out;
}

// The bytes the fixture tool writes for a spec (JSON; "{}": the defaults).
inline std::vector<u8> fixture(const std::string& format, const std::string& spec = "{}") {
    testutil::TempDir dir;
    std::string path = dir.file("fixture." + format);
    testutil::ProcessResult r =
        testutil::runProcess({testutil::pythonPath(), fixtureTool(), "write", format, path, spec}, dir.path(), 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string bytes = testutil::readFile(path);
    return std::vector<u8>(bytes.begin(), bytes.end());
}

// The message of the Exception a reader throws for the bytes, "" when it parses.
template <typename Reader>
std::string refusal(const std::vector<u8>& data) {
    try {
        Reader reader(data.data(), u32(data.size()));
        return "";
    } catch (Exception* e) {
        std::string message = e->getMessage();
        delete e;
        return message;
    }
}

// Runs fn with the trace log open in a fresh folder; returns what it logged.
template <typename Fn>
std::string loggedBy(Fn fn) {
    testutil::TempDir dir;
    testutil::ChangeDir into(dir.path());
    log_init(0);
    fn();
    log_final();
    return testutil::readFile(dir.file("Trace.log"));
}

// Runs the dump tool on a file in a fresh folder; true when it left no
// "memleak.log", that is when every tracked block was freed.
inline bool dumpLeavesNoLeak(const std::string& format, const std::vector<u8>& data, int expectedExit) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("input"), std::string(data.begin(), data.end()));
    testutil::ProcessResult r = testutil::runProcess({dumpTool(), format, dir.file("input")}, dir.path(), 60);
    EXPECT_EQ(r.exitCode, expectedExit) << r.out << r.err;
    return !testutil::fileExists(dir.file("memleak.log"));
}

}  // namespace readers
