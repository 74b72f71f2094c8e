// Storing into a writable archive: versions go behind the end, failed and
// refused writes change nothing, a killed writer leaves a mountable archive, a
// second writer gets the archive read-only, and every entry reads its last
// store, checked by tools/qvf.py.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/exception.h"
#include "core/log.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "data/vfs_testkit.h"

using vfstest::pattern;
using vfstest::VfsTest;

namespace {

// Compresses with zlib at level 9 into a buffer of compressBound bytes, then shrinks it to the
// size compress2 reports. The result is the stream handed to vfs_addFile_z, so the tests can
// predict the stored size: "hello" becomes 13 bytes and "" becomes 8. A failed compress2 is only
// an EXPECT, so the test goes on with the buffer as resized.
std::string deflated(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// Each byte is the low 8 bits of one mt19937 draw, so the same seed always gives the same bytes.
// Tests rely on this to rebuild an expected payload instead of keeping it.
std::string randomBytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// Stores an already compressed stream. `size` is the uncompressed length, which the reader checks
// against what it inflates, for example 5 for deflated("hello").
bool addZ(const char* archive, const char* name, const std::string& z, u32 size) {
    return dnk::vfs_addFile_z(archive, name, reinterpret_cast<const u8*>(z.data()), static_cast<u32>(z.size()), size);
}

// Stores raw bytes. The length is cut to u32, so callers stay far below 4 GiB.
bool add(const char* archive, const char* name, const std::string& data) {
    return dnk::vfs_addFile(archive, name, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()));
}

// Throws std::filesystem::filesystem_error when the file is missing, which fails the test instead
// of returning 0.
u64 fileSize(const std::string& path) { return std::filesystem::file_size(path); }

// What tools/qvf.py reads from an archive: name -> data, plus the header count and seed.
struct Extracted {
    // Keyed by the decoded stored name. A name that appears twice in the manifest keeps the data
    // of its last line.
    std::map<std::string, std::string> files;
    std::string names;  // in table order, separated by '|'
    // The manifest's first line as written, for example "count 3 seed 0".
    std::string countLine;
};

// Two hex digits make one byte, so "4869" gives "Hi". A trailing odd digit is dropped, and a
// non-hex pair makes std::stoi throw.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A child writer for the kill test: stores and flushes until it is killed.
std::string childVersion(u32 i) { return pattern(50 + i % 300, 5000 + i); }
// Sizes run from 100 to 5099 bytes and differ from index to index. For i = 1 the size is 100 +
// 7919 % 5000 = 3019 bytes with pattern seed 1. The kill tests rebuild the exact bytes from the
// index alone.
std::string newEntry(u32 i) { return pattern(100 + (i * 7919) % 5000, i); }

}  // namespace

// Adds to the shared VFS fixture a reader of what the independent tool extracts, so archive
// contents can be checked without the VFS's own reading code.
class qvf_write : public VfsTest {
protected:
    // Runs the tool's "extract" into a new folder and parses manifest.txt. Its first line is the
    // count line. Each later record has four whitespace-separated fields: hex name, flags, size,
    // and the file that holds the data.
    Extracted extract(const std::string& archive) {
        // The counter gives every call its own folder, so a second extract in one test never reads
        // files left by the first.
        std::string out = path("extract_" + std::to_string(++extractions_));
        qvfTool({"extract", path(archive), out});
        Extracted e;
        std::istringstream manifest(testutil::readFile(out + "/manifest.txt"));
        std::getline(manifest, e.countLine);
        std::string nameHex, flags, size, file;
        while (manifest >> nameHex >> flags >> size >> file) {
            // An empty name cannot be read as a token by >>, so the manifest writes "-" for it.
            std::string name = nameHex == "-" ? "" : fromHex(nameHex);
            // The separator goes only between names, so two records give "a|b" with no leading
            // bar.
            e.names += (e.names.empty() ? "" : "|") + name;
            e.files[name] = testutil::readFile(out + "/" + file);
        }
        return e;
    }

private:
    int extractions_ = 0;
};

// The stored stream is padded with zeros to a multiple of 8 and written behind the old end at
// once. The table reaches the disk only at the flush.
TEST_F(qvf_write, StoredDataIsPaddedToEightBytesAndReadsBackEverywhere) {
    // Seed 5, fourteen header bytes the writer must not interpret, a directory record and one file
    // whose name uses backslashes and capitals.
    makeArchives(R"({"a.qvf": {"seed": 5, "reserved_hex": "0102030405060708090a0b0c0d0e", "entries": [
        {"name": "data\\Dir", "directory": true},
        {"name": "Data\\Old.txt", "text": "old"}]}})");
    // Kept to prove that the mounted bytes are untouched until the flush.
    std::string before = testutil::readFile(path("a.qvf"));
    mount("a.qvf|w");
    std::string hello = deflated("hello"), empty = deflated("");
    // These two sizes fix the padding arithmetic below: 13 is padded to 16, and 8 is already
    // aligned.
    ASSERT_EQ(hello.size(), 13u);
    ASSERT_EQ(empty.size(), 8u);

    u64 size0 = fileSize(path("a.qvf"));
    ASSERT_TRUE(addZ("a.qvf", "data/Hello.TXT", hello, 5));
    // 13 bytes of stream plus 3 zero bytes make 16, placed at the old end.
    EXPECT_EQ(fileSize(path("a.qvf")), size0 + 16);
    std::string bytes = testutil::readFile(path("a.qvf"));
    EXPECT_EQ(bytes.substr(size0, 13), hello);
    EXPECT_EQ(bytes.substr(size0 + 13), std::string(3, '\0'));
    ASSERT_TRUE(addZ("a.qvf", "data/empty", empty, 0));
    // The empty stream's 8 bytes need no padding: 16 + 8 = 24 bytes in all.
    EXPECT_EQ(fileSize(path("a.qvf")), size0 + 24);
    // Until the flush, the archive on disk is the one that was mounted.
    EXPECT_EQ(testutil::readFile(path("a.qvf")).substr(0, before.size()), before);

    // Writes the new table. The read-only remount then sees only what reached the disk.
    dnk::vfs_flush("a.qvf");
    unmount();
    mount("a.qvf");
    // Lookup folds case and slash direction, so "data/hello.txt" finds "data/Hello.TXT" and
    // "data/old.txt" finds "Data\\Old.txt".
    EXPECT_EQ(read("data/hello.txt"), "hello");
    EXPECT_EQ(read("data/empty"), "");
    EXPECT_EQ(read("data/old.txt"), "old");
    // 3 files: the directory record is not counted.
    EXPECT_EQ(logCount("addArchive(a.qvf): loaded archive metadata - 3 files (0 replaced)."), 1u);

    // The independent reader sees the stored names, seed 0, the directory
    // record gone and the uninterpreted header bytes kept.
    Extracted e = extract("a.qvf");
    // The rewritten header carries seed 0, where the original had 5.
    EXPECT_EQ(e.countLine, "count 3 seed 0");
    // The table keeps each name spelled as it was stored, in this order, and drops the directory
    // record.
    EXPECT_EQ(e.names, "data/empty|data/Hello.TXT|Data\\Old.txt");
    EXPECT_EQ(e.files["data/Hello.TXT"], "hello");
    EXPECT_EQ(e.files["data/empty"], "");
    EXPECT_EQ(e.files["Data\\Old.txt"], "old");
    // Header bytes 16 through 29 are the reserved field, compared byte for byte with the file as
    // first made.
    EXPECT_EQ(testutil::readFile(path("a.qvf")).substr(16, 14), before.substr(16, 14));
}

// Every store appends, even when it is smaller than the version it replaces. The previous bytes
// stay readable until the new ones are whole.
TEST_F(qvf_write, EveryVersionGoesBehindTheEndLeavingTheLastOneWhole) {
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/committed", "text": "committed original"}]}})");
    mount("a.qvf|w");
    const std::string v200 = randomBytes(200, 1), v100 = randomBytes(100, 2), v300 = randomBytes(300, 3);

    ASSERT_TRUE(add("a.qvf", "data/fresh", v200));
    const std::string afterFirst = testutil::readFile(path("a.qvf"));
    // Baseline for the one "OffsetEnd:" line that each rewrite is expected to log.
    size_t moves = logCount("OffsetEnd:");
    // Smaller, and written since the mount: still not over the bytes the name
    // reads until the new version is whole.
    ASSERT_TRUE(add("a.qvf", "data/fresh", v100));
    // The 100-byte version did not land over the first 200-byte one: the old prefix is unchanged.
    EXPECT_EQ(testutil::readFile(path("a.qvf")).substr(0, afterFirst.size()), afterFirst);
    EXPECT_GT(fileSize(path("a.qvf")), afterFirst.size());
    EXPECT_EQ(logCount("OffsetEnd:"), moves + 1);
    u64 afterSecond = fileSize(path("a.qvf"));
    ASSERT_TRUE(add("a.qvf", "data/fresh", v300));
    EXPECT_GT(fileSize(path("a.qvf")), afterSecond);
    EXPECT_EQ(logCount("OffsetEnd:"), moves + 2);

    // So does a smaller rewrite of an entry the table on disk refers to: the
    // archive as last flushed stays whole.
    u64 beforeCommitted = fileSize(path("a.qvf"));
    // "x" is far smaller than "committed original", yet it still goes behind the end, because the
    // table on disk still points at the old bytes.
    ASSERT_TRUE(add("a.qvf", "data/committed", "x"));
    EXPECT_GT(fileSize(path("a.qvf")), beforeCommitted);
    // A mounted name reads its new data at once; a new name only after a remount.
    EXPECT_EQ(read("data/committed"), "x");
    // data/fresh was stored but is not mounted, so reading it before a remount finds nothing.
    EXPECT_EQ(read("data/fresh"), std::nullopt);

    // Copied before the flush: the copy holds the appended bytes but the old table, so it must
    // read like the archive as last flushed.
    std::filesystem::copy_file(path("a.qvf"), path("snapshot.qvf"));
    unmount();  // flushes the dirty archive
    mount("snapshot.qvf");
    EXPECT_EQ(read("data/committed"), "committed original");
    EXPECT_EQ(read("data/fresh"), std::nullopt);
    unmount();
    mount("a.qvf");
    EXPECT_EQ(read("data/committed"), "x");
    // After the flush the name reads the last of its three versions, the 300-byte one.
    EXPECT_EQ(read("data/fresh"), v300);
}

// Each refused call returns false and logs one line, and both archives end byte-identical.
TEST_F(qvf_write, RefusedWritesChangeNothing) {
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/a", "text": "a"}]},
                     "w.qvf": {"entries": [{"name": "data/w", "text": "w"}]}})");
    std::string before = testutil::readFile(path("a.qvf"));
    // Only w.qvf is named with |w, so a.qvf is mounted read-only.
    mount("a.qvf;w.qvf|w");
    EXPECT_FALSE(add("a.qvf", "data/a", "changed"));
    // The read-only and unknown-archive refusals are logged under vfs_addFile_z even though add
    // calls vfs_addFile.
    EXPECT_EQ(logCount("vfs_addFile_z(a.qvf, data/a): archive is mounted read-only - nothing stored"), 1u);
    EXPECT_FALSE(add("nope.qvf", "data/a", "changed"));
    EXPECT_EQ(logCount("vfs_addFile_z(nope.qvf, data/a): unknown archive!"), 1u);
    // A null buffer and an empty payload are both refused as invalid parameters by vfs_addFile,
    // hence the count of 2.
    EXPECT_FALSE(dnk::vfs_addFile("w.qvf", "data/w", nullptr, 4));
    EXPECT_FALSE(add("w.qvf", "data/w", ""));
    EXPECT_EQ(logCount("vfs_addFile(w.qvf, data/w): invalid parameter"), 2u);
    // Flushing an unknown name logs and returns; nothing is thrown.
    dnk::vfs_flush("nope.qvf");
    EXPECT_EQ(logCount("vfs_flush(nope.qvf): unknown archive 'nope.qvf' (call to flush has no effect)"), 1u);
    std::string wBefore = testutil::readFile(path("w.qvf"));
    dnk::vfs_flush(nullptr);  // nothing dirty: nothing written
    EXPECT_EQ(read("data/a"), "a");
    EXPECT_EQ(read("data/w"), "w");
    unmount();
    // Nothing refused reached either file, even through the unmount.
    EXPECT_EQ(testutil::readFile(path("a.qvf")), before);
    EXPECT_EQ(testutil::readFile(path("w.qvf")), wBefore);
}

// With the file size capped, a store throws and leaves the old record in place. The unmount still
// finishes after its flush fails.
TEST_F(qvf_write, FailedWritesKeepRecordsAndShutdownGoesOn) {
    // A large random entry, so its data is not trivially compressible.
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/a", "random": 200000}]}})");
    mount("a.qvf|w");
    std::optional<std::string> original = read("data/a");
    ASSERT_TRUE(original);
    // Stored before the cap and never flushed, so it must be missing after the remount.
    ASSERT_TRUE(add("a.qvf", "data/b", "flushed never"));

    // No file may grow past its current size now.
    struct rlimit saved;
    // RLIMIT_FSIZE is set to the current size, so any write past the end fails. SIGXFSZ is ignored
    // so the write returns an error instead of killing the process. Both are restored below.
    getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = fileSize(path("a.qvf"));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    try {
        // A 5000-byte version goes behind the end and needs the file to grow, so it must fail and
        // throw.
        add("a.qvf", "data/a", randomBytes(5000, 9));
        ADD_FAILURE() << "the failed write was not reported";
    } catch (fatalErrorException* e) {
        EXPECT_NE(std::string(e->getMessage()).find("vfs_addFile_z(a.qvf, data/a): write operation failed"),
                  std::string::npos)
            << e->getMessage();
        delete e;
    }
    // The failed store left the name reading its earlier data.
    EXPECT_EQ(read("data/a"), original);
    // The flush at unmount fails when it writes the table header. That failure is logged, not
    // thrown.
    unmount();  // its flush fails: logged, and the unmount completes
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(logCount("vfs_final: flushing a.qvf failed - vfs: flushArchive(a.qvf) -> write for filetable header "
                       "failed"),
              1u);

    // The table on disk is the one from before the mount: data/a is unchanged and data/b is
    // absent.
    mount("a.qvf");
    EXPECT_EQ(read("data/a"), original);
    EXPECT_EQ(read("data/b"), std::nullopt);
}

// Both messages carry the offset where the entry's data starts, which is the file's end at mount
// time.
TEST_F(qvf_write, FailedDataOrPaddingWriteReportsTheEntrysOffset) {
    // The file may grow by `room` bytes: none fails the data write, 13 lets the
    // 13-byte stream through and fails its 3 padding bytes.
    struct Case {
        u64 room;
        const char* message;  // with the write offset as %u
    } cases[] = {
        {0, "vfs_addFile_z(a.qvf, data/Hello): write operation failed (Offset: %u, Size: 13) -> WARNING: High "
            "Chance that the Archive is now Damaged!: File too large\n"},
        {13, "vfs_addFile_z(a.qvf, data/Hello): write operation for align_data failed (Offset: %u, Size: 3, "
             "ComprssedSize: 13) -> WARNING: High Chance that the Archive is now Damaged!: File too large\n"},
    };
    const std::string hello = deflated("hello");
    ASSERT_EQ(hello.size(), 13u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        makeArchives(R"({"a.qvf": {"entries": [{"name": "data/a", "text": "a"}]}})");
        mount("a.qvf|w");
        // The store would start at this offset, so it both bounds the cap and fills the %u in the
        // message.
        u64 end = fileSize(path("a.qvf"));
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        limited.rlim_cur = end + c.room;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        // Stays empty when nothing is thrown, and then the comparison with the expected text
        // fails.
        std::string message;
        try {
            addZ("a.qvf", "data/Hello", hello, 5);
        } catch (fatalErrorException* e) {
            message = e->getMessage();
            delete e;
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
        char expected[512];
        std::snprintf(expected, sizeof(expected), c.message, static_cast<unsigned>(end));
        EXPECT_EQ(message, expected);
        unmount();
        mount("a.qvf");
        // After a remount the original entry reads as before and the half-written entry is not
        // visible.
        EXPECT_EQ(read("data/a"), "a");
        EXPECT_EQ(read("data/hello"), std::nullopt);
        unmount();
    }
}

// A name being rewritten again and again must always read as one of its whole versions, never a
// mix.
TEST_F(qvf_write, ReadersSeeWholeVersionsWhileAnEntryIsRewritten) {
    const std::string v0 = pattern(3000, 10), v1 = pattern(500, 11), v2 = pattern(20000, 12);
    testutil::writeFile(path("v0.bin"), v0);
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/hot", "file": "v0.bin"}, {"name": "data/cold", "text": "c"}]}})");
    mount("a.qvf|w");
    std::atomic<bool> done{false};
    std::atomic<u32> reads{0}, torn{0};
    std::vector<std::thread> readers;
    // Four readers spin until told to stop. Odd threads use "data/hot" and even threads
    // "DATA\\HOT", so the folded lookup is exercised under contention too.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!done) {
                u32 size = 0;
                // The buffer belongs to the caller and goes back through vdfree. A null result
                // becomes "(null)", which matches no version and so counts as torn.
                u8* data = dnk::vfs_readFile(t % 2 ? "data/hot" : "DATA\\HOT", &size, 0);
                std::string got = data ? std::string(reinterpret_cast<char*>(data), size) : "(null)";
                if (data) vdfree(data);
                if (got != v0 && got != v1 && got != v2) ++torn;
                ++reads;
            }
        });
    // 300 stores alternate between the 500-byte v1 (even i) and the 20000-byte v2 (odd i). The
    // last store, i = 299, is v2, which is what the final read expects.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(add("a.qvf", "data/hot", i % 2 ? v2 : v1));
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0u);
    // Proves the readers ran at all while the stores happened.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(read("data/hot"), v2);
}

// Runs only in the process that the kill test starts, with the archive path in DNK_QVF_WRITER. It
// sets the configuration itself, mounts the archive writable and writes until it is killed.
TEST(qvf_writer_child, Run) {
    const char* archive = std::getenv("DNK_QVF_WRITER");
    if (!archive) GTEST_SKIP() << "the writer that qvf_write.KilledWriterLeavesAMountableArchive starts and kills";
    g_rconf = new dnk::CRConf(nullptr);
    std::string list = std::string(archive) + "|w";
    // The archive list gets |w to mount it writable. The read folder is turned off so only the
    // archive supplies names.
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, list.c_str(), 0);
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 0);
    dnk::vfs_init();
    u32 first = static_cast<u32>(std::atoi(std::getenv("DNK_QVF_FIRST")));
    // Printed and flushed at once, so the output shows the child reached its loop before the kill.
    std::printf("writing\n");
    std::fflush(stdout);
    // Never ends by itself. Each index stores data/new<i>; every third index rewrites data/orig0;
    // a flush follows i = 3, 7, 11 and so on. The kill can land anywhere in this sequence.
    for (u32 i = first;; ++i) {
        add(archive, ("data/new" + std::to_string(i)).c_str(), newEntry(i));
        if (i % 3 == 0) add(archive, "data/orig0", childVersion(i));
        if (i % 4 == 3) dnk::vfs_flush(archive);
    }
}

// Kills a writer at five increasing delays. After each kill the archive must mount, keep its
// untouched entries, and show the flushed new entries as an unbroken run.
TEST_F(qvf_write, KilledWriterLeavesAMountableArchive) {
    std::string spec = R"({"a.qvf": {"entries": [)";
    for (int i = 0; i < 10; ++i)
        spec += std::string(i ? "," : "") + R"({"name": "data/orig)" + std::to_string(i) + R"(", "text": ")" +
                pattern(100 + i * 37, 900 + i) + "\"}";
    makeArchives(spec + "]}}");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;

    // Every data/orig0 version that could be on disk: the original plus childVersion(i) for each
    // multiple of 3 below 100000. This covers the rounds' index ranges, which start at 0, 20000,
    // …, 80000.
    std::set<std::string> orig0Versions = {pattern(100, 900)};
    for (u32 i = 0; i < 100000; ++i)
        if (i % 3 == 0) orig0Versions.insert(childVersion(i));
    // Entries are flushed in order: what a round left is a prefix of its names.
    std::vector<u32> flushedPerRound;
    const double delays[] = {0.15, 0.3, 0.45, 0.6, 0.9};
    for (size_t round = 0; round < std::size(delays); ++round) {
        SCOPED_TRACE(round);
        // Each round starts its names 20000 further on, so one round's entries never reuse
        // another's names.
        u32 first = static_cast<u32>(round * 20000);
        testutil::ProcessResult r = testutil::runProcess(
            {self, "--gtest_filter=qvf_writer_child.Run"}, path(""), delays[round],
            {"DNK_QVF_WRITER=" + path("a.qvf"), "DNK_QVF_FIRST=" + std::to_string(first)});
        // The child only stops when it is killed, so reaching the time limit is the expected
        // outcome.
        ASSERT_TRUE(r.timedOut) << r.out << r.err;

        mount("a.qvf");
        // The log builds up across rounds: one "loaded" line per successful mount so far gives
        // round + 1.
        EXPECT_EQ(logCount("addArchive(a.qvf): loaded archive metadata"), round + 1);
        // orig1 to orig9 are never written by the child and must read as made.
        for (int i = 1; i < 10; ++i)
            EXPECT_EQ(read("data/orig" + std::to_string(i)), pattern(100 + i * 37, 900 + i)) << i;
        std::optional<std::string> orig0 = read("data/orig0");
        ASSERT_TRUE(orig0);
        EXPECT_TRUE(orig0Versions.count(*orig0));
        u32 flushed = 0;
        // Counts entries from this round's first index until the first name that does not read.
        // Flushes are in order, so what survived is such a run.
        while (std::optional<std::string> got = read("data/new" + std::to_string(first + flushed))) {
            EXPECT_EQ(*got, newEntry(first + flushed)) << first + flushed;
            ++flushed;
        }
        flushedPerRound.push_back(flushed);
        // Entries flushed in earlier rounds must still read after each later kill.
        for (size_t earlier = 0; earlier < round; ++earlier)
            for (u32 i = 0; i < flushedPerRound[earlier]; ++i) {
                u32 index = static_cast<u32>(earlier * 20000) + i;
                EXPECT_EQ(read("data/new" + std::to_string(index)), newEntry(index)) << index;
            }
        unmount();
        // The independent tool must also be able to extract the archive that the kill left.
        qvfTool({"extract", path("a.qvf"), path("check")});
    }
    u32 newFound = 0;
    for (u32 f : flushedPerRound) newFound += f;
    // At least one round flushed something, or the checks above proved nothing.
    EXPECT_GT(newFound, 0u);
}

// A record whose offset lies far past the file's end is never written at that offset. A store
// under its name goes behind the real end.
TEST_F(qvf_write, RecordsOutsideTheFileAreNeverRewrittenInPlace) {
    // The record claims data 4 GiB into a tiny file.
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/far", "text": "far away", "offset": 4294967000},
                                             {"name": "data/near", "text": "near"}]}})");
    // The archive is tiny, so growing by 4 GiB would break the size bounds checked below.
    const u64 size0 = fileSize(path("a.qvf"));
    mount("a.qvf|w");
    // The record points outside the file, so the name reads nothing.
    EXPECT_EQ(read("data/far"), std::nullopt);
    ASSERT_TRUE(add("a.qvf", "data/far", "x"));  // fits the record's stored size
    // The new data sits near the real end instead of at the record's offset.
    EXPECT_LT(fileSize(path("a.qvf")), size0 + 64);
    EXPECT_EQ(read("data/far"), "x");
    unmount();
    // The flush writes only the table as well, so the file stays small.
    EXPECT_LT(fileSize(path("a.qvf")), size0 + 256);
    mount("a.qvf");
    EXPECT_EQ(read("data/far"), "x");
    EXPECT_EQ(read("data/near"), "near");
}

// Two records that fold to the same name read the later one. A flush keeps that outcome and writes
// the name once, with the spelling of the record that won.
TEST_F(qvf_write, DuplicateNamesReadTheSameDataAfterEveryFlush) {
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/dup", "text": "first"},
                                             {"name": "Data\\DUP", "text": "second"},
                                             {"name": "data/other", "text": "other"}]}})");
    mount("a.qvf");
    // "data/dup" and "Data\\DUP" fold to one name, and the second record wins.
    EXPECT_EQ(read("data/dup"), "second");
    // A repeat within one archive replaces nothing of another archive.
    EXPECT_EQ(logCount("addArchive(a.qvf): loaded archive metadata - 3 files (0 replaced)."), 1u);
    EXPECT_EQ(logCount("addArchive(a.qvf): 1 records repeat the name of an earlier record - each name is mounted "
                       "once, with its last record"),
              1u);
    unmount();
    // Storing unrelated entries and flushing never changes what the name reads.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        mount("a.qvf|w");
        // Each round adds one unrelated entry and flushes it at the unmount, rewriting the whole
        // table.
        ASSERT_TRUE(add("a.qvf", ("data/unrelated" + std::to_string(round)).c_str(), "u"));
        unmount();
        mount("a.qvf");
        EXPECT_EQ(read("data/dup"), "second");
        EXPECT_EQ(read("data/other"), "other");
        unmount();
    }
    // The table holds the name once, as the record that reads stored it.
    Extracted e = extract("a.qvf");
    // 5 = the kept Data\\DUP, data/other and the three unrelated entries. The first, losing record
    // is gone.
    EXPECT_EQ(e.files.size(), 5u) << e.names;
    EXPECT_EQ(e.files.count("data/dup"), 0u) << e.names;
    EXPECT_EQ(e.files["Data\\DUP"], "second");
    // A store under the name replaces what the name reads, now and after a flush.
    mount("a.qvf|w");
    // Stored under the other spelling, the name still maps to the same mounted entry, now and
    // after remounting.
    ASSERT_TRUE(add("a.qvf", "data/dup", "third"));
    EXPECT_EQ(read("data/dup"), "third");
    unmount();
    mount("a.qvf");
    EXPECT_EQ(read("data/dup"), "third");
}

// One of the two writer processes of qvf_write.SecondWriterProcessMountsReadOnly.
TEST(qvf_writer_child, Store) {
    // Runs only when the two-writer test starts it, with the archive, a name prefix and a barrier
    // folder in the environment.
    const char* archive = std::getenv("DNK_QVF_STORE");
    if (!archive) GTEST_SKIP() << "a writer that qvf_write.SecondWriterProcessMountsReadOnly starts";
    const std::string prefix = std::getenv("DNK_QVF_PREFIX"), barrier = std::getenv("DNK_QVF_BARRIER");
    // The trace log is written in the working directory the parent chose. That is where the parent
    // looks for the refusal line.
    log_init(0);
    g_rconf = new dnk::CRConf(nullptr);
    std::string list = std::string(archive) + "|w";
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, list.c_str(), 0);
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 0);
    dnk::vfs_init();
    // Both writers hold the archive mounted before either writes.
    testutil::writeFile(barrier + "/ready-" + prefix, "");
    while (!testutil::fileExists(barrier + "/go")) usleep(1000);
    u32 stored = 0;
    for (u32 i = 0; i < 100; ++i) {
        // Only successful stores count, so the writer that got the archive read-only reports 0.
        if (add(archive, (prefix + std::to_string(i)).c_str(), newEntry(i))) ++stored;
        if (i % 10 == 9) dnk::vfs_flush(archive);
    }
    // Shuts down the VFS, which flushes the writable archive, before printing. The parent parses
    // the "stored N" line.
    dnk::vfs_final();
    delete g_rconf;
    g_rconf = nullptr;
    log_final();
    std::printf("stored %u\n", stored);
}

// Two processes mount the same archive writable at once. Only one may write; the other must log
// that it mounted read-only, and its names must not appear.
TEST_F(qvf_write, SecondWriterProcessMountsReadOnly) {
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/orig", "text": "original"}]}})");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string prefixes[2] = {"data/one", "data/two"};
    testutil::ProcessResult results[2];
    std::vector<std::thread> writers;
    // Each child runs in its own folder, so their Trace.log files stay apart.
    for (int w = 0; w < 2; ++w) {
        std::filesystem::create_directories(path("w" + std::to_string(w)));
        // runProcess blocks until its child exits, so each child gets its own thread to let both
        // run at once.
        writers.emplace_back([&, w] {
            results[w] = testutil::runProcess(
                {self, "--gtest_filter=qvf_writer_child.Store"}, path("w" + std::to_string(w)), 120,
                {"DNK_QVF_STORE=" + path("a.qvf"), "DNK_QVF_PREFIX=" + prefixes[w], "DNK_QVF_BARRIER=" + path("")});
        });
    }
    // Waits until both children have mounted before releasing them.
    while (!testutil::fileExists(path("ready-" + prefixes[0])) || !testutil::fileExists(path("ready-" + prefixes[1])))
        usleep(1000);
    testutil::writeFile(path("go"), "");
    for (std::thread& t : writers) t.join();

    u32 stored[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ(results[w].exitCode, 0) << results[w].out << results[w].err;
        // Reads the count from the "stored N" line in the child's output.
        ASSERT_EQ(std::sscanf(results[w].out.c_str() + results[w].out.find("stored "), "stored %u", &stored[w]), 1);
    }
    // Exactly one writer got the archive; the other was told and wrote nothing.
    ASSERT_EQ(stored[0] + stored[1], 100u) << stored[0] << " / " << stored[1];
    // When writer 0 stored nothing it is the refused one; otherwise writer 1 is.
    const int refused = stored[0] == 0 ? 0 : 1;
    EXPECT_NE(testutil::readFile(path("w" + std::to_string(refused) + "/Trace.log"))
                  .find("addArchive(" + path("a.qvf") +
                        "): the archive is open for writing elsewhere (Resource temporarily unavailable) - mounted "
                        "read-only"),
              std::string::npos);
    mount("a.qvf");
    EXPECT_EQ(read("data/orig"), "original");
    // The writer that got the archive has all 100 entries on disk; the refused writer's first name
    // is absent.
    for (u32 i = 0; i < 100; ++i) EXPECT_EQ(read(prefixes[1 - refused] + std::to_string(i)), newEntry(i)) << i;
    EXPECT_EQ(read(prefixes[refused] + "0"), std::nullopt);
}

// Stores, rewrites and flushes over archives whose tables point past the end
// of the file, at each other's data or at the table: after every remount each
// name reads what was stored last, or what it read before when never stored.
TEST_F(qvf_write, EveryEntryReadsItsLastStoreAfterAnySequence) {
    // Store appends a payload under a name, Flush writes the table, and Remount checks everything
    // through a read-only mount before mounting writable again.
    enum Kind { Store, Flush, Remount };
    struct Op {
        Kind kind;
        std::string name;
        std::string payload;
    };
    using Expected = std::map<std::string, std::optional<std::string>>;
    // finalRecords counts the table after all operations. In the first case that is data/a,
    // data/new and the rewritten data/stale, 3 in all. The unwritten record past the end is
    // dropped, which is why the second case has 4 rather than 5.
    struct Case {
        const char* what;
        std::string spec;       // of a.qvf
        u32 outsideRecords;     // reported by the writable mount
        Expected initial;       // what each name reads when mounted
        std::vector<Op> ops;
        u32 finalRecords;       // in the table of the last remount
    };
    const std::string big1 = randomBytes(300, 11), big2 = randomBytes(200, 12), big3 = randomBytes(500, 13);
    const std::string shared = "shared bytes of three records";
    // "st" deflates to 10 bytes, stored as 16: the record claims 16 bytes
    // starting 8 bytes behind the end of the file, or ending 12 behind it.
    const std::string pastEnd = R"({"entries": [{"name": "data/a", "text": "alpha"},
        {"name": "data/stale", "text": "st", "offset_from_end": 8}]})";
    const std::string acrossEnd = R"({"entries": [{"name": "data/a", "text": "alpha"},
        {"name": "data/stale", "text": "st", "offset_from_end": -4}]})";
    // Three names on one stream (the twins' own copies lie unused behind it),
    // one record over the file table.
    const std::string overlapping = R"({"entries": [{"name": "data/one", "text": ")" + shared + R"("},
        {"name": "data/two", "text": ")" + shared + R"(", "offset": 0},
        {"name": "data/three", "text": ")" + shared + R"(", "offset": 0},
        {"name": "data/b", "text": "bravo"},
        {"name": "data/ontable", "text": "table", "offset_from_end": -16}]})";
    const std::string plain = R"({"entries": [{"name": "data/a", "text": "alpha"}]})";
    // The archives' table records point past the end, across it, at data shared by several names
    // or at the table, combined with stores, rewrites and flushes.
    const Case cases[] = {
        {"a record past the end rewritten after a new entry", pastEnd, 1,
         {{"data/a", "alpha"}, {"data/stale", std::nullopt}},
         {{Store, "data/new", big1}, {Store, "data/stale", "x"}, {Remount, "", ""}}, 3},
        {"a record past the end left alone", pastEnd, 1, {{"data/a", "alpha"}, {"data/stale", std::nullopt}},
         {{Store, "data/new", big1}, {Flush, "", ""}, {Store, "data/new2", big2}, {Remount, "", ""},
          {Store, "data/new3", big3}, {Remount, "", ""}},
         4},
        {"a record reaching past the end", acrossEnd, 1, {{"data/a", "alpha"}, {"data/stale", std::nullopt}},
         {{Store, "data/new", big1}, {Store, "data/stale", "x"}, {Store, "data/new", "y"}, {Remount, "", ""}}, 3},
        {"records sharing one stream", overlapping, 0,
         {{"data/one", shared}, {"data/two", shared}, {"data/three", shared}, {"data/b", "bravo"},
          {"data/ontable", std::nullopt}},
         {{Store, "data/two", "x"}, {Store, "data/one", big1}, {Flush, "", ""}, {Store, "data/one", "y"},
          {Store, "data/b", big2}, {Store, "data/ontable", "t"}, {Store, "data/one", "z"}, {Remount, "", ""},
          {Store, "data/two", big3}, {Store, "data/three", "w"}, {Remount, "", ""}},
         5},
        {"fresh data rewritten around flushes", plain, 0, {{"data/a", "alpha"}},
         {{Store, "data/n1", big1}, {Store, "data/n2", big2}, {Store, "data/n1", "small"},
          {Store, "data/n2", big3}, {Store, "data/n1", big2}, {Flush, "", ""}, {Store, "data/n1", "s"},
          {Store, "data/n2", "t"}, {Store, "data/a", "u"}, {Flush, "", ""}, {Store, "data/a", big1},
          {Store, "data/n1", big3}, {Remount, "", ""}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeArchives(R"({"a.qvf": )" + c.spec + "}");
        // Starts from what each name reads at mount and follows every store, so it always holds
        // the latest value per name. nullopt means the name must not read.
        Expected expected = c.initial;
        auto checkAll = [&] {
            for (const auto& [name, value] : expected) EXPECT_EQ(read(name), value) << name;
        };
        // Read-only, nothing is written back: no line.
        const size_t outsideBefore = logCount("records point past the end of the file");
        mount("a.qvf");
        checkAll();
        unmount();
        EXPECT_EQ(logCount("records point past the end of the file"), outsideBefore);
        mount("a.qvf|w");
        // The writable mount logs the outside-records line exactly once when there are such
        // records, and not at all otherwise.
        EXPECT_EQ(logCount("records point past the end of the file"), outsideBefore + (c.outsideRecords ? 1 : 0));
        if (c.outsideRecords) {
            EXPECT_EQ(logCount("addArchive(a.qvf): " + std::to_string(c.outsideRecords) +
                               " records point past the end of the file - they are not written back"),
                      outsideBefore + 1);
        }
        for (const Op& op : c.ops) {
            switch (op.kind) {
            case Store:
                ASSERT_TRUE(add("a.qvf", op.name.c_str(), op.payload));
                // After a store, even a name that did not read before must read the payload.
                expected[op.name] = op.payload;
                break;
            case Flush: dnk::vfs_flush("a.qvf"); break;
            // The unmount flushes. The read-only mount then checks the disk state, and the
            // writable mount lets later operations go on.
            case Remount:
                unmount();
                mount("a.qvf");
                checkAll();
                unmount();
                mount("a.qvf|w");
                break;
            }
        }
        unmount();
        // The trailing "(" keeps a count such as 3 from also matching 30.
        const std::string loaded =
            "addArchive(a.qvf): loaded archive metadata - " + std::to_string(c.finalRecords) + " files (";
        const size_t loadedBefore = logCount(loaded);
        mount("a.qvf");
        EXPECT_EQ(logCount(loaded), loadedBefore + 1);
        checkAll();
        unmount();
    }
}
