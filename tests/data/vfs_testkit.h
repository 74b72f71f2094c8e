#pragma once
// Shared fixture of the file-system tests: a scratch working directory with
// its own log and configuration, archives made by the independent tool
// tools/qvf.py, and reads that check the buffer contract.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "support/testutil.h"

namespace vfstest {

class VfsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Mounts with "VFSArchives" = archives and "VFSReadFolder" = readFolder.
    void mount(const std::string& archives, bool readFolder = false);
    void unmount();

    // Runs tools/qvf.py with arguments; fails the test unless it exits 0.
    testutil::ProcessResult qvfTool(const std::vector<std::string>& args);
    // Writes the archives of a {"file": spec, ...} JSON object.
    void makeArchives(const std::string& json);

    // The file through dnk::vfs_readFile, or nullopt when it returned null
    // (with size 0). Checks the NUL behind the data.
    std::optional<std::string> read(const std::string& name, u8 preferLocal = 0);

    std::string logText() const;
    // How often text appears in the log so far.
    size_t logCount(const std::string& text) const;

    std::string path(const std::string& name) const { return dir_.file(name); }

private:
    testutil::TempDir dir_;
    std::unique_ptr<testutil::ChangeDir> cd_;
};

// Deterministic filler of n bytes.
std::string pattern(size_t n, u32 seed);

}  // namespace vfstest
