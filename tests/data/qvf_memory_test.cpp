// Peak memory of a mount, measured in a child of the test process: it
// follows the archive's size and the entries kept, not the inflated table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/vfs_testkit.h"

using vfstest::VfsTest;

namespace {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), -1 when missing.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line[length] == ':') return std::stol(line.substr(length + 1));
    return -1;
}

struct Case {
    const char* label;
    std::string spec;       // of <label>.qvf
    u64 keptEntries;
    u64 keptNameBytes;      // over all entries kept
    std::string loadedLine;  // behind "addArchive(<label>.qvf): "
    std::string otherLine;   // another line the mount must log, or empty
    std::string name;        // a name to read
    const char* data;        // what it reads (null: nothing)
};

}  // namespace

class qvf_memory : public VfsTest {
protected:
    // Mounts the case's archive in a child whose resident high-water mark is
    // first dropped to what it holds, reads c.name, and returns how far the
    // mount raised that mark (-1 when the child could not tell, -2 when the
    // read went wrong).
    long long peakOfMount(const Case& c) {
        case_ = &c;
        int code = testutil::runInChild(
            [](void* self) {
                auto* t = static_cast<qvf_memory*>(self);
                std::ofstream("/proc/self/clear_refs") << "5";
                long before = statusKiB("VmRSS");
                long mark = statusKiB("VmHWM");
                // The mark did not drop: the kernel cannot reset it.
                if (before < 0 || mark < 0 || mark > before + 4096) return 2;
                t->mount(std::string(t->case_->label) + ".qvf");
                long peak = statusKiB("VmHWM");
                std::optional<std::string> got = t->read(t->case_->name);
                bool readRight = t->case_->data ? got == t->case_->data : !got;
                std::ofstream(t->path("peak.txt")) << (peak - before) * 1024LL;
                t->unmount();
                return readRight ? 0 : 3;
            },
            this);
        if (code == 3) return -2;
        if (code != 0) return -1;
        return std::stoll(testutil::readFile(path("peak.txt")));
    }

private:
    const Case* case_ = nullptr;
};

TEST_F(qvf_memory, MountPeakFollowsArchiveSizeAndEntriesKept) {
    const Case cases[] = {
        // 13.4 M records of one name: 255 MiB of table in a 649 KB archive.
        {"repeated", R"({"entries": [{"name": "ab", "text": "hello"}], "table_repeat": 13369343})", 1, 2,
         "loaded archive metadata - 13369343 files (0 replaced).",
         "13369342 records repeat the name of an earlier record - each name is mounted once, with its last record",
         "ab", "hello"},
        // 6.7 MB of distinct names, every one kept.
        {"distinct",
         R"({"entries": [{"name": "data/first", "text": "hello"}], "extra_names": {"count": 100000, "length": 48}})",
         100001, 100000ull * 48 + 10, "loaded archive metadata - 100001 files (0 replaced).", "",
         "data/extra/00099999_" + std::string(48 - 20, 'x'), "hello"},
        // 13.4 M records that are never kept (one-character names).
        {"unkept", R"({"entries": [{"name": "x", "text": "hello"}], "table_repeat": 13369343})", 0, 0,
         "loaded archive metadata - 13369343 files (0 replaced).", "", "x", nullptr},
        // One name of 50 MB, longer than any read can ask for.
        {"longname",
         R"({"entries": [{"name": "data/first", "text": "hello"}], "extra_names": {"count": 1, "length": 50000000}})",
         1, 10, "loaded archive metadata - 2 files (0 replaced).",
         "1 records have names longer than 511 characters - not mounted", "data/first", "hello"},
    };
    std::string json = "{";
    for (const Case& c : cases) json += std::string(json.size() > 1 ? "," : "") + "\"" + c.label + ".qvf\": " + c.spec;
    makeArchives(json + "}");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = std::string(c.label) + ".qvf";
        const long long size = static_cast<long long>(std::filesystem::file_size(path(archive)));
        const long long peak = peakOfMount(c);
        ASSERT_NE(peak, -1) << "the child could not measure its peak";
        EXPECT_NE(peak, -2) << c.name << " did not read as it should";
        // A few times the archive, a fixed amount for buffers and tables, and
        // per kept entry a generous record with its names in both tables.
        const long long bound = 4 * size + (24ll << 20) + static_cast<long long>(c.keptEntries) * 1024 +
                                8 * static_cast<long long>(c.keptNameBytes);
        EXPECT_LE(peak, bound) << "archive of " << size << " bytes";
        EXPECT_EQ(logCount("addArchive(" + archive + "): " + c.loadedLine), 1u);
        if (!c.otherLine.empty()) {
            EXPECT_EQ(logCount("addArchive(" + archive + "): " + c.otherLine), 1u);
        }
    }
}
