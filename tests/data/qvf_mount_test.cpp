// Mounting archives made by tools/qvf.py: each kind of damage refuses only its
// own archive, entries whose numbers cannot be true fail only their read, and
// later archives override earlier ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/vfs.h"
#include "data/vfs_testkit.h"

using vfstest::VfsTest;

namespace {

// Two plain entries; every case below changes one thing about this archive.
const char* const kTwoEntries = R"("entries": [{"name": "Data\\One.txt", "text": "first file"},
                                             {"name": "data/two.txt", "text": "second file"}])";

struct MountCase {
    const char* label;
    std::string spec;  // JSON members besides the entries
    bool mounts;
    std::vector<std::string> logLines;
};

std::string archiveJson(const std::vector<MountCase>& cases) {
    std::string json = "{";
    for (size_t i = 0; i < cases.size(); ++i) {
        if (i) json += ",";
        json += "\"" + std::string(cases[i].label) + ".qvf\": {" + kTwoEntries;
        if (!cases[i].spec.empty()) json += ", " + cases[i].spec;
        json += "}";
    }
    return json + "}";
}

}  // namespace

class qvf_mount : public VfsTest {};

TEST_F(qvf_mount, EachDamageRefusesOnlyItsArchive) {
    const std::vector<MountCase> cases = {
        {"good", "", true, {"addArchive(good.qvf): loaded archive metadata - 2 files (0 replaced)."}},
        {"short", R"("truncate": 20)", false, {"addArchive(short.qvf): cannot read header"}},
        {"magic", R"("magic_hex": "5669646f7a6120726520447564657800")", false,
         {"addArchive(magic.qvf): Signature check failed - is the given file a valid qvf Archive?"}},
        {"version", R"("version": 256)", false,
         {"addArchive(version.qvf): Version check failed - unsupported qvf version 0x0100."}},
        {"tablepast", R"("table_offset": 1000000)", false,
         {"addArchive(tablepast.qvf): Cannot Access the Filetable - seek failed."}},
        {"sizecut", R"("table_at_end": 3)", false,
         {"addArchive(sizecut.qvf): Cannot read the FileTable - read of compressed size failed."}},
        {"secondcut", R"("table_at_end": 6)", false,
         {"addArchive(secondcut.qvf): cannot read the FileTable - read of uncompressed size failed."}},
        {"datacut", R"("table_at_end": 12)", false,
         {"addArchive(datacut.qvf): cannot read raw Filetable - read failed."}},
        {"garbage", R"("table_garbage": true)", false,
         {"addArchive(garbage.qvf): cannot uncompress filetable - decompression failed."}},
        {"bigger", R"("table_size_delta": 5)", false,
         {"addArchive(bigger.qvf): uncompressed Filetable size does not match with qvf metadata - archive corrupted?"}},
        {"smaller", R"("table_size_delta": -5)", false,
         {"addArchive(smaller.qvf): cannot uncompress filetable - decompression failed."}},
        // The compressed size plus the uncompressed size wraps in 32 bits.
        {"wrap", R"("table_compressed": 4294967288)", false,
         {"addArchive(wrap.qvf): cannot read raw Filetable - read failed."}},
        {"count", R"("count_delta": 3)", true,
         {"addArchive(count.qvf): WARNING - the archive seems to have inconsistent metadata, according to metadata 5 "
          "files - in filetable 2 files.",
          "addArchive(count.qvf): loaded archive metadata - 2 files (0 replaced)."}},
        // A record of name "abc" whose numbers stop after 4 bytes.
        {"cutrecord", R"("table_raw_tail_hex": "6162630001020304")", true,
         {"addArchive(cutrecord.qvf): the file table ends inside a record - the 2 records before it are kept",
          "addArchive(cutrecord.qvf): loaded archive metadata - 2 files (0 replaced)."}},
        // Sparse 4 GiB archives whose table sizes pass the file-length test:
        // compressed + uncompressed + 1 would wrap to a 257-byte block, or to
        // exactly 2^32 (a 0-byte block). No table compresses to that much.
        {"sparsewrap", R"("table_compressed": 4294967040, "table_uncompressed": 512, "sparse_size": 4294971392)",
         false,
         {"addArchive(sparsewrap.qvf): uncompressed Filetable size does not match with qvf metadata - archive "
          "corrupted?"}},
        {"sparsezero", R"("table_compressed": 4294966783, "table_uncompressed": 512, "sparse_size": 4294971392)",
         false,
         {"addArchive(sparsezero.qvf): uncompressed Filetable size does not match with qvf metadata - archive "
          "corrupted?"}},
        // A record area of 4 GiB - 16 bytes claimed by a tiny stream.
        {"absurdsize", R"("table_size_delta": 4294967000)", false,
         {"addArchive(absurdsize.qvf): uncompressed Filetable size does not match with qvf metadata"}},
    };
    makeArchives(archiveJson(cases));
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.label);
        mount(std::string(c.label) + ".qvf");
        EXPECT_EQ(read("data/one.txt"), c.mounts ? std::optional<std::string>("first file") : std::nullopt);
        EXPECT_EQ(read("DATA\\TWO.TXT"), c.mounts ? std::optional<std::string>("second file") : std::nullopt);
        for (const std::string& line : c.logLines) EXPECT_EQ(logCount(line), 1u) << line;
        unmount();
    }
    // A refused archive does not keep the ones behind it from mounting.
    mount("garbage.qvf;wrap.qvf;good.qvf");
    EXPECT_EQ(read("data/two.txt"), "second file");
}

TEST_F(qvf_mount, DirectoryAndShortNamesCountButAreNotMounted) {
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "data\\texture", "directory": true, "offset": 900},
        {"name": "x", "text": "one character"},
        {"name": "", "text": "no name"},
        {"name": "data/kept.txt", "text": "kept"}]}})");
    mount("a.qvf");
    EXPECT_EQ(logCount("addArchive(a.qvf): loaded archive metadata - 4 files (0 replaced)."), 1u);
    EXPECT_EQ(read("data/texture"), std::nullopt);
    EXPECT_EQ(read("x"), std::nullopt);
    EXPECT_EQ(read(""), std::nullopt);
    EXPECT_EQ(read("data/kept.txt"), "kept");
}

TEST_F(qvf_mount, TheOneKnownBrokenRecordIsDropped) {
    // Only the record with exactly these four numbers is dropped; changing any
    // one of them mounts it (it then points outside this small file).
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "data/dropped", "text": "x", "stored": 1094, "aligned": 1812, "uncompressed": 1372, "offset": 1464},
        {"name": "data/c", "text": "x", "stored": 1095, "aligned": 1812, "uncompressed": 1372, "offset": 1464},
        {"name": "data/a", "text": "x", "stored": 1094, "aligned": 1816, "uncompressed": 1372, "offset": 1464},
        {"name": "data/u", "text": "x", "stored": 1094, "aligned": 1812, "uncompressed": 1373, "offset": 1464},
        {"name": "data/o", "text": "x", "stored": 1094, "aligned": 1812, "uncompressed": 1372, "offset": 1472}]}})");
    mount("a.qvf");
    EXPECT_EQ(read("data/dropped"), std::nullopt);
    EXPECT_EQ(logCount("readFile(data/dropped): file not found!"), 1u);
    for (const char* name : {"data/c", "data/a", "data/u", "data/o"}) {
        EXPECT_EQ(read(name), std::nullopt);
        EXPECT_EQ(logCount(std::string("readFile(") + name + "): read failed!\n"), 1u) << name;
    }
}

TEST_F(qvf_mount, EntriesWhoseNumbersCannotBeTrueFailOnlyTheirRead) {
    // Each impossible entry fails its read with the line that reading it would
    // have ended in, without allocating or reading what its numbers claim.
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "data/ok", "text": "fine"},
        {"name": "data/wrapsize", "text": "abc", "uncompressed": 4294967295},
        {"name": "data/wrapoffset", "text": "abc", "offset": 4294967288, "aligned": 16},
        {"name": "data/pastend", "text": "abc", "aligned": 4096},
        {"name": "data/nothingstored", "text": "abc", "aligned": 0},
        {"name": "data/streamsizewrong", "text": "abc", "stored": 64},
        {"name": "data/streamsizezero", "text": "abc", "stored": 0},
        {"name": "data/inflatesless", "text": "abc", "uncompressed": 10},
        {"name": "data/inflatesmore", "text": "abcdefgh", "uncompressed": 3},
        {"name": "data/ratio", "text": "abc", "uncompressed": 200000}]}})");
    const char* corrupted = "archive metadata seems to be corrupted - szUncompressed != f->szUnCompressed\n";
    struct Case {
        const char* name;
        std::optional<std::string> data;
        std::string line;  // behind "readFile(<name>): "
    } cases[] = {
        {"data/ok", "fine", ""},
        {"data/wrapsize", std::nullopt, corrupted},
        {"data/wrapoffset", std::nullopt, "read failed!\n"},
        {"data/pastend", std::nullopt, "read failed!\n"},
        {"data/nothingstored", std::nullopt, "uncompress failed!\n"},
        // The stream lies in the stored bytes; the claimed stream size only
        // counts for deciphering.
        {"data/streamsizewrong", "abc", ""},
        {"data/streamsizezero", "abc", ""},
        {"data/inflatesless", std::nullopt, corrupted},
        {"data/inflatesmore", std::nullopt, "uncompress failed!\n"},
        {"data/ratio", std::nullopt, corrupted},
    };
    mount("a.qvf");
    EXPECT_EQ(logCount("addArchive(a.qvf): loaded archive metadata - 10 files (0 replaced)."), 1u);
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.name), c.data) << c.name;
        std::string prefix = std::string("readFile(") + c.name + "): ";
        if (!c.line.empty()) EXPECT_EQ(logCount(prefix + c.line), 1u) << c.name;
        else EXPECT_EQ(logCount(prefix), 0u) << c.name;
    }
    // Nothing but the mount's own two lines before the reads.
    EXPECT_EQ(logCount("addArchive(a.qvf)"), 2u);
}

TEST_F(qvf_mount, EmptyArchiveMounts) {
    makeArchives(R"({"empty.qvf": {"entries": []}})");
    mount("empty.qvf");
    EXPECT_EQ(logCount("addArchive(empty.qvf): loaded archive metadata - 0 files (0 replaced)."), 1u);
}

TEST_F(qvf_mount, LaterArchivesOverrideEarlierOnes) {
    makeArchives(R"({
        "a.qvf": {"entries": [{"name": "data/shared", "text": "from a"}, {"name": "data/only_a", "text": "a"}]},
        "b.qvf": {"entries": [{"name": "DATA\\Shared", "text": "from b"}, {"name": "data/only_b", "text": "b"}]},
        "c.qvf": {"entries": [{"name": "data/SHARED", "text": "from c"}]}})");
    mount("a.qvf;b.qvf;c.qvf");
    EXPECT_EQ(read("data/shared"), "from c");
    EXPECT_EQ(read("data/only_a"), "a");
    EXPECT_EQ(read("data/only_b"), "b");
    EXPECT_EQ(logCount("addArchive(b.qvf): loaded archive metadata - 2 files (1 replaced)."), 1u);
    EXPECT_EQ(logCount("addArchive(c.qvf): loaded archive metadata - 1 files (1 replaced)."), 1u);
    unmount();
    mount("c.qvf;b.qvf;a.qvf;");
    EXPECT_EQ(read("data/shared"), "from a");
    // The empty entry behind the trailing ';' fails to open and is only logged.
    EXPECT_EQ(logCount("addArchive(): open failed."), 1u);
}

TEST_F(qvf_mount, NamesLongerThanAReadTakesAreNotMounted) {
    // 511 characters is the longest name a read takes; the record of 512 and
    // one of 300,000 (longer than the table's inflate window) count as files
    // but are not mounted. The records behind them are read as usual.
    const std::string longest = "data/" + std::string(506, 'a'), tooLong = "data/" + std::string(507, 'b');
    makeArchives(R"({"a.qvf": {"entries": [{"name": ")" + longest + R"(", "text": "longest"},
        {"name": ")" + tooLong + R"(", "text": "too long"},
        {"name": "data/)" + std::string(300000, 'c') + R"(", "text": "far too long"},
        {"name": "data/after", "text": "after"}]}})");
    mount("a.qvf|w");
    EXPECT_EQ(read(longest), "longest");
    EXPECT_EQ(read("data/after"), "after");
    EXPECT_EQ(logCount("addArchive(a.qvf): 2 records have names longer than 511 characters - not mounted"), 1u);
    EXPECT_EQ(logCount("addArchive(a.qvf): loaded archive metadata - 4 files (0 replaced)."), 1u);
    // The writer refuses such a name too: a remount could not read it.
    const std::string data = "x";
    EXPECT_FALSE(dnk::vfs_addFile("a.qvf", tooLong.c_str(), reinterpret_cast<const u8*>(data.data()), 1));
    EXPECT_EQ(logCount("vfs_addFile_z(a.qvf, data/bbbb"), 1u);
    EXPECT_EQ(logCount("...): a name of more than 511 characters cannot be read - nothing stored"), 1u);
    EXPECT_TRUE(dnk::vfs_addFile("a.qvf", longest.c_str(), reinterpret_cast<const u8*>(data.data()), 1));
    unmount();
    mount("a.qvf");
    EXPECT_EQ(read(longest), "x");
    EXPECT_EQ(read("data/after"), "after");
}

TEST_F(qvf_mount, ATableThatFailsAtItsEndTakesNoNameFromAnEarlierArchive) {
    // The faults show only once the records before them were read.
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/shared", "text": "from a"}]},
        "bigger.qvf": {"entries": [{"name": "data/shared", "text": "from b"}, {"name": "data/onlyb", "text": "b"}],
                       "table_size_delta": 5},
        "smaller.qvf": {"entries": [{"name": "data/shared", "text": "from b"}, {"name": "data/onlyb", "text": "b"}],
                        "table_size_delta": -1},
        "cut.qvf": {"entries": [{"name": "data/shared", "text": "from b"}, {"name": "data/onlyb", "text": "b"}],
                    "table_compressed_delta": -2}})");
    for (const char* later : {"bigger.qvf", "smaller.qvf", "cut.qvf"}) {
        SCOPED_TRACE(later);
        mount(std::string("a.qvf;") + later);
        EXPECT_EQ(read("data/shared"), "from a");
        EXPECT_EQ(read("data/onlyb"), std::nullopt);
        EXPECT_EQ(logCount(std::string("addArchive(") + later + "): loaded archive metadata"), 0u);
        unmount();
    }
}
