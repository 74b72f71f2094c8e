// The shared fixture of the file-system tests (see vfs_testkit.h).
#include "data/vfs_testkit.h"

#include <random>

#include "core/log.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/vfs.h"

namespace vfstest {

// Enters the scratch directory before the log starts, because logText later reads Trace.log from
// that directory.
void VfsTest::SetUp() {
    cd_ = std::make_unique<testutil::ChangeDir>(dir_.path());
    log_init(0);
    g_rconf = new dnk::CRConf(nullptr);
}

// Undoes SetUp in reverse order: the file system is finalised while g_rconf still exists, and the
// working directory is restored last.
void VfsTest::TearDown() {
    dnk::vfs_final();
    delete g_rconf;
    g_rconf = nullptr;
    log_final();
    cd_.reset();
}

// Both settings must be stored before vfs_init reads the configuration; ASSERT_TRUE only returns
// from this helper.
void VfsTest::mount(const std::string& archives, bool readFolder) {
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, archives.c_str(), static_cast<u32>(archives.size()));
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, readFolder ? 1 : 0);
    ASSERT_TRUE(dnk::vfs_init());
}

void VfsTest::unmount() { dnk::vfs_final(); }

testutil::ProcessResult VfsTest::qvfTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testutil::pythonPath(), testutil::sourceDir() + "/tools/qvf.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs in the scratch directory with a 120-second limit; a nonzero exit fails the test, but
    // the result is still returned.
    testutil::ProcessResult r = testutil::runProcess(argv, dir_.path(), 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
}

void VfsTest::makeArchives(const std::string& json) {
    testutil::writeFile(path("spec.json"), json);
    qvfTool({"makeall", path("spec.json"), dir_.path()});
}

std::optional<std::string> VfsTest::read(const std::string& name, u8 preferLocal) {
    // A sentinel, so that a null return which leaves size unset fails the check below.
    u32 size = 0xDEAD;
    u8* data = dnk::vfs_readFile(name.c_str(), &size, preferLocal);
    if (!data) {
        EXPECT_EQ(size, 0u) << name;
        return std::nullopt;
    }
    // Reads data[size], one byte past the content, which must be a terminating NUL.
    EXPECT_EQ(data[size], 0) << name << ": no NUL behind the data";
    std::string out(reinterpret_cast<char*>(data), size);
    vdfree(data);
    return out;
}

std::string VfsTest::logText() const { return testutil::readFile(dir_.file("Trace.log")); }

size_t VfsTest::logCount(const std::string& text) const {
    std::string log = logText();
    size_t count = 0;
    // Searching again from one past each hit counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

std::string pattern(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    // Each byte is one of 'a' to 'g', and the same seed gives the same string.
    for (char& c : out) c = static_cast<char>('a' + rng() % 7);
    return out;
}

}  // namespace vfstest
