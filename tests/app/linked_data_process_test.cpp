// The owner's links: the client's own "dnkData" folder and the "data" folder
// of loose files, each a link to a folder elsewhere (another disk, say), are
// read as if they were in place; the client starts, loads its map and ends 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client_process.h"

namespace {

using clienttest::ClientProcess;
using clienttest::contains;

TEST_F(ClientProcess, LinkedDataFoldersAreRead) {
    namespace fs = std::filesystem;
    putDemoMap();
    testutil::TempDir elsewhere;
    fs::rename(dir.file("dnkData"), elsewhere.file("dnkData"));
    fs::create_directory_symlink(elsewhere.file("dnkData"), dir.file("dnkData"));
    testutil::writeFile(elsewhere.file("data/resnametable.txt"), "texture/alias.bmp#texture/black.bmp#\n");
    fs::create_directory_symlink(elsewhere.file("data"), dir.file("data"));

    testutil::ProcessResult r = run(1.0, "map 'prontera' is active\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = file("Trace.log");
    EXPECT_TRUE(contains(log, "resnametable: loaded 1 definitions (0 skipped)\n")) << log;
    EXPECT_TRUE(contains(log, "font_load(dnkData/font/system_14pt.fnt): done")) << log;
    EXPECT_TRUE(contains(log, "map 'prontera' is active\n")) << log;
    EXPECT_FALSE(contains(log, "leaves the working directory")) << log;
    EXPECT_TRUE(contains(log, "Log Closed.\n")) << log;
}

}  // namespace
