// scripts/run's check of run/data.qvf (tools/checkarchive.py) as a process:
// bounded memory whatever size the table declares, a read error told from a
// broken archive (only a broken one is moved aside), and earlier .broken
// copies never replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/testutil.h"
#include "vfs_testkit.h"

namespace {

// The check's address space: far less than the inflated tables below.
constexpr long kMemoryLimit = 128L << 20;

// One entry whose record is 28 bytes ("data\a.txt", its NUL and 17 bytes of
// numbers), the table repeating it 9 million times: 252000000 bytes, just
// under the client's limit of 256 MiB, inflated from well under a megabyte.
const char kHugeTableSpec[] =
    R"({"data.qvf": {"entries": [{"name": "data\\a.txt", "text": "abc"}], "table_repeat": 9000000}})";
// The same repeated 10 million times: 280000000 bytes, more than the client reads.
const char kTooLargeTableSpec[] =
    R"({"data.qvf": {"entries": [{"name": "data\\a.txt", "text": "abc"}], "table_repeat": 10000000}})";

class ArchiveCheck : public vfstest::VfsTest {
protected:
    // Runs the check as scripts/run does, under the memory limit.
    testutil::ProcessResult check() {
        return testutil::runProcess({"/usr/bin/prlimit", "--as=" + std::to_string(kMemoryLimit),
                                     testutil::pythonPath(), testutil::sourceDir() + "/tools/checkarchive.py",
                                     "--move-aside", "data.qvf"},
                                    path(""), 300);
    }
    // Adds delta to the uncompressed size in the table header.
    void changeDeclaredTableSize(int delta) {
        std::string bytes = testutil::readFile(path("data.qvf"));
        u32 tableOffset, declared;
        std::memcpy(&tableOffset, bytes.data() + 30, 4);
        std::memcpy(&declared, bytes.data() + 46 + tableOffset + 4, 4);
        declared += static_cast<u32>(delta);
        std::memcpy(&bytes[46 + tableOffset + 4], &declared, 4);
        testutil::writeFile(path("data.qvf"), bytes);
    }
};

TEST_F(ArchiveCheck, HugeTableIsReadInBoundedMemory) {
    makeArchives(kHugeTableSpec);
    const std::string archive = testutil::readFile(path("data.qvf"));
    ASSERT_LT(archive.size(), 1u << 20);

    testutil::ProcessResult r = check();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testutil::readFile(path("data.qvf")) == archive);
    EXPECT_FALSE(testutil::fileExists(path("data.qvf.broken")));

    // The same table one byte short of what its header says: broken, and
    // found so within the same memory.
    changeDeclaredTableSize(1);
    const std::string broken = testutil::readFile(path("data.qvf"));
    r = check();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out,
              "data.qvf does not mount (file table of 252000000 bytes, its header says 252000001): moved to "
              "data.qvf.broken\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testutil::fileExists(path("data.qvf")));
    EXPECT_TRUE(testutil::readFile(path("data.qvf.broken")) == broken);
}

// A whole table larger than the client mounts passes no better here: the run
// would start on an archive the client refuses.
TEST_F(ArchiveCheck, TableTheClientRefusesIsBroken) {
    makeArchives(kTooLargeTableSpec);
    const std::string archive = testutil::readFile(path("data.qvf"));
    testutil::ProcessResult r = check();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out,
              "data.qvf does not mount (file table of 280000000 bytes, the client reads at most 268435456): moved "
              "to data.qvf.broken\n");
    EXPECT_TRUE(testutil::readFile(path("data.qvf.broken")) == archive);
}

// Only an archive that reads and is broken is moved aside, to the first free
// numbered name; one that cannot be read is kept where it is.
TEST_F(ArchiveCheck, ReadErrorKeepsTheArchiveAndBrokenCopiesAreNumbered) {
    const struct {
        const char* name;
        void (*setUp)();  // in the case's own folder
        int exitCode;
        std::string out;
        std::vector<std::pair<std::string, std::string>> filesAfter;  // name and bytes
        std::vector<std::string> linksAfter;
        std::vector<std::string> absent;
    } cases[] = {
        {"read error inside the file",
         [] { ASSERT_EQ(symlink("/proc/self/mem", "data.qvf"), 0); },
         2, "data.qvf cannot be read (Input/output error): kept as it is\n", {}, {"data.qvf"}, {"data.qvf.broken"}},
        {"a folder in its place", [] { ASSERT_EQ(mkdir("data.qvf", 0755), 0); }, 2,
         "data.qvf cannot be read (Is a directory): kept as it is\n", {}, {}, {"data.qvf.broken"}},
        {"earlier copies stay",
         [] {
             testutil::writeFile("./data.qvf", "not an archive");
             testutil::writeFile("./data.qvf.broken", "first");
             ASSERT_EQ(symlink("nowhere", "data.qvf.broken.1"), 0);
         },
         1, "data.qvf does not mount (no archive header): moved to data.qvf.broken.2\n",
         {{"data.qvf.broken", "first"}, {"data.qvf.broken.2", "not an archive"}}, {"data.qvf.broken.1"},
         {"data.qvf", "nowhere"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir run;
        testutil::ChangeDir cd(run.path());
        c.setUp();
        testutil::ProcessResult r = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/checkarchive.py", "--move-aside", "data.qvf"},
            run.path(), 120);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        for (const auto& [file, bytes] : c.filesAfter) EXPECT_EQ(testutil::readFile(run.file(file)), bytes) << file;
        for (const std::string& link : c.linksAfter) {
            struct stat st;
            EXPECT_TRUE(lstat(run.file(link).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link;
        }
        for (const std::string& file : c.absent) {
            struct stat st;
            EXPECT_NE(lstat(run.file(file).c_str(), &st), 0) << file;
        }
    }
}

}  // namespace
