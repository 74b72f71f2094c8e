// Peak memory of a mount, measured in a child of the test process: it
// follows the archive's size and the entries kept, not the inflated table,
// and an archive of many distinct names stays within a few times its table
// and below a std::unordered_map of the same names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "data/vfs_testkit.h"
#include "support/procstatus.h"

using vfstest::VfsTest;

namespace {

using testutil::statusKiB;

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
        return peakInChild([](qvf_memory* t) {
            t->mount(std::string(t->case_->label) + ".qvf");
            long peak = statusKiB("VmHWM");
            std::optional<std::string> got = t->read(t->case_->name);
            bool readRight = t->case_->data ? got == t->case_->data : !got;
            t->unmount();
            return std::make_pair(peak, readRight);
        });
    }

    // Runs work in a child whose resident high-water mark is first dropped to
    // what it holds; work returns the mark it reached and whether its checks
    // held. The rise of the mark, -1 when the child could not tell, -2 when
    // the checks failed.
    template <typename Work>
    long long peakInChild(Work work) {
        static Work* current;
        current = &work;
        int code = testutil::runInChild(
            [](void* self) {
                auto* t = static_cast<qvf_memory*>(self);
                std::ofstream("/proc/self/clear_refs") << "5";
                long before = statusKiB("VmRSS");
                long mark = statusKiB("VmHWM");
                // The mark did not drop: the kernel cannot reset it.
                if (before < 0 || mark < 0 || mark > before + 4096) return 2;
                auto [peak, right] = (*current)(t);
                std::ofstream(t->path("peak.txt")) << (peak - before) * 1024LL;
                return right ? 0 : 3;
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

namespace {

// The names tools/qvf.py gives "extra_names" of 20 bytes: "data/extra/<8 digits>_".
std::string extraName(u32 index) {
    char name[32];
    std::snprintf(name, sizeof(name), "data/extra/%08u_", index);
    return name;
}

}  // namespace

TEST_F(qvf_memory, DistinctNamesCostAFewTimesTheirTableAndLessThanAHashMap) {
    // Records of 38 bytes, the table limit's kind (about 7 million of them
    // fill its 256 MiB); a million keep the test quick, and the bounds below
    // are per entry, so they hold the same at the limit.
    constexpr u32 kNames = 1000000;
    constexpr u32 kNameLength = 20;
    makeArchives(R"({"names.qvf": {"entries": [{"name": "data/first", "text": "hello"}], "extra_names": {"count": )" +
                 std::to_string(kNames) + R"(, "length": 20}}})");
    const u64 table = (sizeof("data/first") + 17) + u64(kNames) * (kNameLength + 1 + 17);
    const Case names{"names", "", kNames + 1, 0, "", "", extraName(kNames / 2), "hello"};
    const long long mountPeak = peakOfMount(names);
    ASSERT_NE(mountPeak, -1) << "the child could not measure its peak";
    ASSERT_NE(mountPeak, -2) << "a name of the archive did not read as it should";
    EXPECT_EQ(logCount("addArchive(names.qvf): loaded archive metadata - " + std::to_string(kNames + 1) +
                       " files (0 replaced)."),
              1u);
    // Within a small multiple of the inflated table (about 2.4 times here;
    // it was 8.6 times when each name was copied into a tree node, a hash
    // chain and two index slots beside a record of its own).
    EXPECT_LE(mountPeak, static_cast<long long>(4 * table)) << "inflated table of " << table << " bytes";

    // The same names in a std::unordered_map with the numbers of an entry.
    struct Numbers {
        u32 compressed, aligned, uncompressed, offset;
        u8 flags;
    };
    const long long mapPeak = peakInChild([](qvf_memory*) {
        std::unordered_map<std::string, Numbers> map;
        for (u32 i = 0; i < kNames; ++i) map.emplace(extraName(i), Numbers{i, i, i, i, 1});
        long peak = statusKiB("VmHWM");
        return std::make_pair(peak, map.size() == kNames);
    });
    ASSERT_GT(mapPeak, 0);
    EXPECT_LE(mountPeak * 2, mapPeak * 3) << "mount " << mountPeak << " bytes against the map's " << mapPeak;
}
