// Reading through the file system: name normalisation, enciphered entries,
// aliases, loose files and where they may lead (links, FIFOs, the working
// directory's bounds), the archive list modes and the log lines of each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "core/exception.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "data/vfs_testkit.h"

using vfstest::VfsTest;

// The water folder's name in the game's data: bytes above 0x7F that a
// locale-dependent tolower would change.
static const std::string kWater = "\xBF\xF6\xC5\xCD";

TEST(vfs_fixName, LowersOnlyAsciiLettersAndTurnsBackslashes) {
    const char* cases[][2] = {
        {"Data\\Texture\\X.BMP", "data/texture/x.bmp"},
        {"DATA//x", "data//x"},
        {"./A/../B", "./a/../b"},
        {" Lead Trail ", " lead trail "},
        {"\xBF\xF6\xC5\xCD\\W\xC0\xDE.Bmp", "\xBF\xF6\xC5\xCD/w\xC0\xDE.bmp"},
        {"[@Z`{]", "[@z`{]"},
        {"", ""},
    };
    for (auto& c : cases) {
        // The sentinel 12345 is never a valid result here, so the check below shows that
        // vfs_fixName writes the length itself rather than leaving the caller's value.
        u32 length = 12345;
        char* fixed = dnk::vfs_fixName(c[0], &length);
        EXPECT_STREQ(fixed, c[1]);
        // Each byte maps to exactly one byte, so the reported length is always the input length.
        // "./A/../B" keeps its 8 characters, because dot components and doubled slashes are not
        // removed.
        EXPECT_EQ(length, std::strlen(c[0]));
        vdfree(fixed);
    }
    // A null length pointer is accepted. The result is still allocated and must be released with
    // vdfree.
    char* noLength = dnk::vfs_fixName("AB", nullptr);
    EXPECT_STREQ(noLength, "ab");
    vdfree(noLength);
}

// Names are normalised a word at a time: every byte value, at every place
// of the words and of the tail behind them, next to bytes of each kind.
TEST(vfs_fixName, EveryByteAtEveryPlace) {
    // Only '\\' and 'A' to 'Z' change. '@' (0x40) and '[' (0x5B) sit just outside the uppercase
    // range, and bytes above 0x7F pass through untouched.
    auto expected = [](u8 c) -> char {
        if (c == '\\') return '/';
        if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
        return static_cast<char>(c);
    };
    // The fillers are an uppercase letter, a backslash, a lowercase letter, a high byte and the
    // two neighbours of 'A'..'Z'. This way every probed byte sits next to each kind of byte.
    for (const char filler : {'Q', '\\', 'q', '\xC5', '@', '['}) {
        // A length of 19 covers whole words of 4 or 8 bytes plus a 3-byte tail, so every word lane
        // and every tail position is probed.
        for (u32 place = 0; place < 19; ++place) {
            for (u32 value = 0; value < 256; ++value) {
                std::string name(19, filler);
                name[place] = static_cast<char>(value);
                std::string want;
                for (char c : name) want += expected(static_cast<u8>(c));
                std::string out(name.size(), '\0');
                // The copying form and the in-place form are held to the same expectation. The
                // in-place call runs second because it overwrites name.
                dnk::vfs_fixNameInto(out.data(), name.data(), static_cast<u32>(name.size()));
                ASSERT_EQ(out, want) << "byte " << value << " at " << place;
                dnk::vfs_fixNameInPlace(name.data(), static_cast<u32>(name.size()));
                ASSERT_EQ(name, want) << "byte " << value << " at " << place;
            }
        }
    }
}

// The using-declarations make the helpers public. The child-process lambda in
// FifosAreNeverOpenedAsFiles only receives a void* to the fixture and must be able to call them.
class vfs_read : public VfsTest {
public:
    // For the steps that run in a child process.
    using VfsTest::mount;
    using VfsTest::read;
    using VfsTest::unmount;
};

TEST_F(vfs_read, NamesAreNormalisedOnlyByCaseAndSlashes) {
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "Data\\Texture\\X.BMP", "text": "x"},
        {"name": "data/x", "text": "plain x"},
        {"name_hex": "646174615CBFF6C5CD5C57617465722E424D50", "text": "water"}]}})");
    mount("a.qvf");
    EXPECT_EQ(read("data/texture/x.bmp"), "x");
    EXPECT_EQ(read("DATA\\TEXTURE\\x.bmp"), "x");
    EXPECT_EQ(read("data/x"), "plain x");
    // "DATA//x" lowers to "data//x", which is not the stored "data/x". Doubled slashes are kept,
    // so this lookup misses.
    EXPECT_EQ(read("DATA//x"), std::nullopt);
    // The "./" component is not collapsed either, so "data/./x" is a different name.
    EXPECT_EQ(read("data/./x"), std::nullopt);
    // The high bytes of kWater must match exactly while the ASCII parts fold. Both spellings
    // therefore reach the entry whose name was given in hex.
    EXPECT_EQ(read("data\\" + kWater + "\\water.bmp"), "water");
    EXPECT_EQ(read("data/" + kWater + "/WATER.BMP"), "water");
    // 0xC5 and 0xE5 differ as 'A' and 'a' do in Latin-1; they are different names here.
    EXPECT_EQ(read("data/\xBF\xF6\xE5\xCD/water.bmp"), std::nullopt);
}

TEST_F(vfs_read, EncipheredEntriesReadBackForEveryStreamLength) {
    // Stream lengths of 1 to 7 decimal digits, in both cipher modes and with
    // both flags set; data made here, archive made by the independent tool.
    const size_t sizes[] = {0, 40, 500, 5000, 50000, 500000, 2000000};
    // entries collects 28 JSON objects, one for each pair of the 7 sizes and 4 modes. They are
    // named like "data/plain0" and "data/both6".
    std::string entries;
    std::vector<std::string> payloads;
    // The fixed seed makes every run produce the same payload bytes.
    std::mt19937 rng(5);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string data(sizes[i], '\0');
        for (char& c : data) c = static_cast<char>(rng());
        payloads.push_back(data);
        std::string file = "payload" + std::to_string(i) + ".bin";
        testutil::writeFile(path(file), data);
        for (const char* mode : {"plain", "header", "mixed", "both"}) {
            // A comma goes before every object except the first, which keeps the JSON list valid.
            if (!entries.empty()) entries += ",";
            entries += R"({"name": "data/)" + std::string(mode) + std::to_string(i) + R"(", "file": ")" + file +
                       R"(", "mode": ")" + mode + "\"}";
        }
    }
    makeArchives(R"({"c.qvf": {"entries": [)" + entries + "]}}");
    mount("c.qvf");
    for (size_t i = 0; i < payloads.size(); ++i)
        for (const char* mode : {"plain", "header", "mixed", "both"}) {
            std::optional<std::string> got = read("data/" + std::string(mode) + std::to_string(i));
            ASSERT_TRUE(got.has_value()) << mode << i;
            // Comparing with == inside EXPECT_TRUE means a failure prints only the size. EXPECT_EQ
            // would dump both payloads, which can be megabytes long.
            EXPECT_TRUE(*got == payloads[i]) << mode << i << ": " << got->size() << " bytes";
        }
}

// The table holds nine complete records and a final "last#cut" with no closing '#'. The reads
// below require a, b, p, q, the mixed-case record and the first dup to be loaded. That leaves x#X
// (lowered to x#x), held#other and dup#second as the 3 skipped.
TEST_F(vfs_read, AliasesFromTheTableResolveInOrder) {
    const std::string table =
        "// aliases of the test\r\n"
        "a#b#\r\n"
        "  \tB#C#  // a comment behind a record\r\n"
        "x#X#\n"
        "held#other#\n"
        "dup#first#\n"
        "dup#second#\n"
        "p#q#\n\rq#p#\n"
        "Mixed\\Case#TARGET\\File#\r\n"
        "last#cut";
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "data/c", "text": "end of chain"},
        {"name": "data/held", "text": "real entry"},
        {"name": "data/other", "text": "other"},
        {"name": "data/first", "text": "first"},
        {"name": "data/second", "text": "second"},
        {"name": "data/target/file", "text": "target"},
        {"name": "data/resnametable.txt", "hex": ")" +
                 [&] {
                     // Each table byte becomes two lowercase hex digits for the fixture's "hex"
                     // field. This carries the CR, tab and "\n\r" bytes into the archive
                     // unchanged.
                     std::string hex;
                     char b[3];
                     for (unsigned char ch : table) {
                         std::snprintf(b, sizeof(b), "%02x", ch);
                         hex += b;
                     }
                     return hex;
                 }() +
                 R"("}]}})");
    mount("a.qvf");
    // The unterminated "last#cut" is what produces the EOF syntax error. The error is reported
    // once and the complete records are still loaded.
    EXPECT_EQ(logCount("resnametable: syntax error, unexpected EOF"), 1u);
    EXPECT_EQ(logCount("resnametable: loaded 6 definitions (3 skipped)"), 1u);
    EXPECT_EQ(read("data/a"), "end of chain");
    // Each hop of the chain a to b to c is logged once, in order.
    EXPECT_EQ(logCount("getFile data/a is alias to data/b!"), 1u);
    EXPECT_EQ(logCount("getFile data/b is alias to data/c!"), 1u);
    // held#other was skipped, so the real entry is read.
    EXPECT_EQ(read("data/held"), "real entry");
    // For a duplicated name, the first record wins.
    EXPECT_EQ(read("data/dup"), "first");
    // Both sides of an alias are normalised. "Mixed\\Case" and "TARGET\\File" become "mixed/case"
    // and "target/file".
    EXPECT_EQ(read("DATA\\MIXED/case"), "target");
    EXPECT_EQ(read("data/last"), std::nullopt);
    // p and q point at each other. After 50 logged hops from p to q the lookup stops with the
    // recursion message and returns nothing.
    EXPECT_EQ(read("data/p"), std::nullopt);
    EXPECT_EQ(logCount("getFile data/p - endless recursion detected ( alias to alias! )"), 1u);
    EXPECT_EQ(logCount("getFile data/p is alias to data/q!"), 50u);
}

TEST_F(vfs_read, MissingAliasTableIsOnlyReported) {
    // An empty list mounts no archive. The missing alias table is logged and is not an error. With
    // the default second argument the folder-reading line is not logged.
    mount("");
    EXPECT_EQ(logCount("parseResnameTable: data/resnametable.txt not found!"), 1u);
    EXPECT_EQ(logCount("g_readFolder = true"), 0u);
}

TEST_F(vfs_read, LooseFilesWinWhenTheFolderIsReadOrTheCallerPrefersThem) {
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "data/f.txt", "text": "archived"},
        {"name": "data/empty.txt", "text": "archived empty"},
        {"name": "data/b", "text": "archived b"},
        {"name": "data/dir", "text": "archived dir"},
        {"name": "data/resnametable.txt", "text": "a#b#"}]}})");
    testutil::writeFile(path("data/f.txt"), "loose");
    testutil::writeFile(path("data/empty.txt"), "");
    testutil::writeFile(path("data/b"), "loose b");
    testutil::writeFile(path("data/only_loose.txt"), "only loose");
    mkdir(path("data/dir").c_str(), 0755);

    // When the folder is not read, the archive entry wins. A loose file is used only when the
    // caller passes 1 as the second argument of read.
    mount("a.qvf", false);
    EXPECT_EQ(read("data/f.txt"), "archived");
    EXPECT_EQ(read("data/f.txt", 1), "loose");
    EXPECT_EQ(read("data/only_loose.txt"), std::nullopt);
    EXPECT_EQ(read("data/only_loose.txt", 1), "only loose");
    unmount();

    mount("a.qvf", true);
    EXPECT_EQ(logCount("g_readFolder = true"), 1u);
    EXPECT_EQ(read("data/f.txt"), "loose");
    // A zero-byte loose file is treated as absent, so the archive entry is used instead.
    EXPECT_EQ(read("data/empty.txt"), "archived empty");
    EXPECT_EQ(logCount("vfs - readLocal(data/empty.txt): file exists, but has 0 byte - treating as not existing."), 1u);
    // The loose file of the name an alias ends at wins.
    EXPECT_EQ(read("data/a"), "loose b");
    // A directory is not a loose file.
    EXPECT_EQ(read("data/dir"), "archived dir");
}

TEST_F(vfs_read, LooseNamesResolveCaseInsensitively) {
    testutil::writeFile(path("dnkData/Shader/Model.VS"), "shader");
    testutil::writeFile(path("data/Texture/" + kWater + "/Water01.JPG"), "water");
    testutil::writeFile(path("data/Twice.txt"), "upper");
    testutil::writeFile(path("data/twice.txt"), "lower");
    mount("", true);
    EXPECT_EQ(read("dnkdata/shader/model.vs"), "shader");
    EXPECT_EQ(read("DNKDATA\\Shader\\model.vs"), "shader");
    EXPECT_EQ(read("data/texture/" + kWater + "/water01.jpg"), "water");
    // The query lowers to "data/twice.txt". That name exists as written, so it is chosen over
    // "Twice.txt".
    EXPECT_EQ(read("data/TWICE.txt"), "lower");
    EXPECT_EQ(read("dnkdata/shader/missing.vs"), std::nullopt);
    // A file added after a directory was listed is found: the listing follows the directory.
    testutil::writeFile(path("dnkData/Shader/Late.FS"), "late");
    // The directory is listed again on this lookup, so a file created after the first listing is
    // still found.
    EXPECT_EQ(read("dnkdata/shader/late.fs"), "late");
}

TEST_F(vfs_read, LooseFileOfFourGibibytesIsRefused) {
    testutil::writeFile(path("data/huge.bin"), "");
    // truncate makes a sparse file of 4ll << 30 = 4294967296 bytes, one more than the largest u32.
    // Its size cannot be held in a u32.
    ASSERT_EQ(truncate(path("data/huge.bin").c_str(), 4ll << 30), 0);
    testutil::writeFile(path("data/small.bin"), "ok");
    mount("", true);
    EXPECT_EQ(read("data/huge.bin"), std::nullopt);
    EXPECT_EQ(logCount("vfs - readLocal(data/huge.bin): file of 4294967296 bytes is too large - not read."), 1u);
    EXPECT_EQ(read("data/small.bin"), "ok");
}

TEST_F(vfs_read, OverlongNamesAreRefused) {
    testutil::writeFile(path("data/x"), "x");
    mount("", true);
    // "data/" plus 506 bytes makes 511 characters, which is still accepted. That read misses only
    // because no such file exists. One more byte makes 512, which is refused and logged.
    std::string name = "data/" + std::string(506, 'y');
    EXPECT_EQ(read(name), std::nullopt);
    EXPECT_EQ(logCount("name of 511 characters is too long"), 0u);
    EXPECT_EQ(read(name + "y"), std::nullopt);
    EXPECT_EQ(logCount("name of 512 characters is too long"), 1u);
}

TEST_F(vfs_read, ArchiveListModes) {
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/a", "text": "a"}]},
                     "b.qvf": {"entries": [{"name": "data/b", "text": "b"}]}})");
    // ';' separates archives and '|' starts the mode characters. 'w' makes a.qvf writable, and the
    // text after it causes no error.
    mount("a.qvf|w ignored;b.qvf");
    EXPECT_EQ(logCount("addArchive(a.qvf): begin (Writable: Yes)"), 1u);
    EXPECT_EQ(logCount("addArchive(b.qvf): begin (Writable: No)"), 1u);
    EXPECT_EQ(read("data/a"), "a");
    EXPECT_EQ(read("data/b"), "b");
    // Only the writable archive accepts a new entry.
    EXPECT_TRUE(dnk::vfs_addFile("a.qvf", "data/new", reinterpret_cast<const u8*>("n"), 1));
    EXPECT_FALSE(dnk::vfs_addFile("b.qvf", "data/new", reinterpret_cast<const u8*>("n"), 1));
    unmount();

    // list[6] is the character after '|'. 'x' gives the message "...(x / 0x78)\n". For "a.qvf|" it
    // is NUL, which ends the formatted message just after "(".
    for (const char* list : {"a.qvf|x", "a.qvf|"}) {
        g_rconf->strSetVar(dnk::RCONF_VFSArchives, list, 0);
        try {
            dnk::vfs_init();
            ADD_FAILURE() << list << " mounted";
        } catch (fatalErrorException* e) {
            // A NUL mode character ends the formatted text.
            std::string expected = std::string("vfs_init -> Archive 'a.qvf' has unknown parameter mode char (") +
                                   (list[6] ? "x / 0x78)\n" : "");
            EXPECT_EQ(std::string(e->getMessage()), expected);
            // vfs_init throws a heap-allocated exception pointer, so the handler deletes it.
            delete e;
        }
        unmount();
    }

    // 8192 characters is one over the 8191 limit. vfs_init still returns true, but nothing is
    // mounted.
    std::string longList(8192, 'z');
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, longList.c_str(), 0);
    EXPECT_TRUE(dnk::vfs_init());
    EXPECT_EQ(logCount("the archive list is longer than 8191 characters - no archive mounted"), 1u);
}

TEST_F(vfs_read, DefaultListMountsThreeArchives) {
    makeArchives(R"({"data.qvf": {"entries": [{"name": "data/1", "text": "1"}]},
                     "sdata.qvf": {"entries": [{"name": "data/2", "text": "2"}]},
                     "rdata.qvf": {"entries": [{"name": "data/3", "text": "3"}]}})");
    // With no list set, the three named archives are mounted. The default list also yields one
    // empty name, whose open is the only failure logged.
    ASSERT_TRUE(dnk::vfs_init());
    EXPECT_EQ(read("data/1"), "1");
    EXPECT_EQ(read("data/2"), "2");
    EXPECT_EQ(read("data/3"), "3");
    EXPECT_EQ(logCount("open failed."), 1u);
    EXPECT_EQ(logCount("addArchive(): open failed."), 1u);
}

namespace {

// The log from the first line of the file system on, without time stamps.
std::vector<std::string> fileSystemLines(const std::string& log) {
    std::vector<std::string> lines;
    bool started = false;
    // The log is split on '\n', and a last line without a newline is still taken.
    for (size_t p = 0; p < log.size();) {
        size_t end = log.find('\n', p);
        std::string line = log.substr(p, end == std::string::npos ? std::string::npos : end - p);
        p = end == std::string::npos ? log.size() : end + 1;
        size_t stamp = line.find("] ");
        // Only lines that start with '[' and contain "] " count. The text after the first "] " is
        // kept, which drops the time stamp.
        if (line.empty() || line[0] != '[' || stamp == std::string::npos) continue;
        std::string text = line.substr(stamp + 2);
        // rfind with position 0 tests for a prefix. Lines are collected from the first one that
        // begins "addArchive(".
        started = started || text.rfind("addArchive(", 0) == 0;
        if (started) lines.push_back(text);
    }
    return lines;
}

u32 tableOffsetOf(const std::string& archive) {
    // The four bytes at offset 30 of the archive are read as a little-endian u32.
    std::string header = testutil::readFile(archive).substr(30, 4);
    // The top byte is widened to u32 before the 24-bit shift. Shifted as an int, a byte of 0x80 or
    // more would overflow.
    return static_cast<u8>(header[0]) | static_cast<u8>(header[1]) << 8 | static_cast<u8>(header[2]) << 16 |
           static_cast<u32>(static_cast<u8>(header[3])) << 24;
}

}  // namespace

TEST_F(vfs_read, MountReadAliasAndWriteLogTheirLinesInOrder) {
    // In the table, a#x loads, x#x is skipped and the unterminated b#x gives the EOF error.
    // b.qvf's "Data\\X" normalises to data/x and replaces a.qvf's entry.
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/x", "text": "x in a"},
                                           {"name": "data/resnametable.txt", "text": "a#x#\r\nx#x#\r\nb#x"}]},
                     "b.qvf": {"entries": [{"name": "Data\\X", "text": "x in b"}]}})");
    const u32 end0 = static_cast<u32>(std::filesystem::file_size(path("a.qvf")));
    // The test adds 46 to the table offset read from the header so that it matches the logged "FT
    // Offset" value.
    const u32 table0 = tableOffsetOf(path("a.qvf")) + 46;
    testutil::writeFile(path("data/empty"), "");
    // The trailing ';' adds an empty archive name, which produces the "addArchive(): begin" and
    // "open failed." lines.
    mount("a.qvf|w;b.qvf;", true);
    // DATA\\A aliases to data/x, and b.qvf's replacement of that entry is what gets read.
    EXPECT_EQ(read("DATA\\A"), "x in b");
    EXPECT_EQ(read("data/missing"), std::nullopt);
    EXPECT_EQ(read("data/empty"), std::nullopt);
    EXPECT_TRUE(dnk::vfs_addFile("a.qvf", "data/New", reinterpret_cast<const u8*>("new"), 3));
    dnk::vfs_flush("a.qvf");
    const u32 end1 = static_cast<u32>(std::filesystem::file_size(path("a.qvf")));
    unmount();

    // The write and the flush log two OffsetEnd/FT Offset pairs. The second end is 16 bytes
    // further, and the table offset stays the same.
    const std::vector<std::string> expected = {
        "addArchive(a.qvf): begin (Writable: Yes)",
        "addArchive(a.qvf): loaded archive metadata - 2 files (0 replaced).",
        "addArchive(b.qvf): begin (Writable: No)",
        "addArchive(b.qvf): loaded archive metadata - 1 files (1 replaced).",
        "addArchive(): begin (Writable: No)",
        "addArchive(): open failed.",
        "g_readFolder = true",
        "resnametable: syntax error, unexpected EOF",
        "resnametable: loaded 1 definitions (1 skipped)",
        "getFile data/a is alias to data/x!",
        "readFile(data/missing): file not found!",
        "vfs - readLocal(data/empty): file exists, but has 0 byte - treating as not existing.",
        "readFile(data/empty): file not found!",
        "OffsetEnd: " + std::to_string(end0),
        "FT Offset: " + std::to_string(table0),
        "OffsetEnd: " + std::to_string(end0 + 16),
        "FT Offset: " + std::to_string(table0),
    };
    std::vector<std::string> lines = fileSystemLines(logText());
    EXPECT_EQ(lines, expected);
    EXPECT_GT(end1, end0 + 16);
}

TEST_F(vfs_read, AliasTargetsAndLooseNamesStayInsideTheWorkingDirectory) {
    // A file beside the working directory, reachable by "..", and by its
    // absolute path (the loose-name lookup folds case, so lowering does not
    // keep it away).
    testutil::TempDir outside;
    testutil::writeFile(outside.file("id_rsa"), "secret");
    const std::string beside = std::filesystem::path(outside.path()).filename().string();
    testutil::writeFile(path("data/texture/real.bmp"), "real");
    // From data/, "../../" climbs out of the working directory. That alias is skipped and logged,
    // and the other record loads.
    testutil::writeFile(path("data/resnametable.txt"), "texture/shared.bmp#../../" + beside +
                                                           "/id_rsa#\ntexture/ok.bmp#texture/real.bmp#\n");
    mount("", true);
    EXPECT_EQ(read("data/texture/ok.bmp"), "real");
    EXPECT_EQ(read("data/texture/shared.bmp"), std::nullopt);
    // The skip message shows the normalised target, so the directory name is lowered the same way
    // before matching the log.
    std::string lowered = beside;
    dnk::vfs_fixNameInPlace(lowered.data(), static_cast<u32>(lowered.size()));
    EXPECT_EQ(logCount("resnametable: alias 'texture/shared.bmp' -> '../../" + lowered +
                       "/id_rsa' leaves the data folder - skipped"),
              1u);
    EXPECT_EQ(logCount("resnametable: loaded 1 definitions (1 skipped)"), 1u);

    // The escape routes are a plain "..", ".." after data/, backslashes with uppercase, an
    // absolute path, a bare ".." and the root. Each must be refused and logged once under its
    // normalised name.
    const std::string escapes[] = {"../" + beside + "/id_rsa", "data/../../" + beside + "/id_rsa",
                                   "DATA\\Sub\\..\\..\\..\\" + beside + "\\ID_RSA", outside.file("id_rsa"), "..", "/"};
    for (const std::string& name : escapes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read(name, 1), std::nullopt);
        std::string fixed = name;
        dnk::vfs_fixNameInPlace(fixed.data(), static_cast<u32>(fixed.size()));
        EXPECT_EQ(logCount("vfs - readLocal(" + fixed + "): name leaves the working directory - not read."), 1u);
    }
    // Dots that are not a whole component are ordinary names.
    testutil::writeFile(path("data/..x/y..z"), "dots");
    EXPECT_EQ(read("data/..x/y..z", 1), "dots");
}

// Links the owner made are followed as the file system follows them, to
// folders and files elsewhere too (a data folder on another disk); only
// names are confined.
TEST_F(vfs_read, LinksAreFollowedWhereverTheyLead) {
    testutil::TempDir outside;
    testutil::writeFile(outside.file("secret"), "elsewhere");
    namespace fs = std::filesystem;
    testutil::writeFile(path("data/real.txt"), "real");
    testutil::writeFile(path("data/realdir/f.txt"), "in dir");
    // Link targets are not checked against the working directory. Only the names the caller gives
    // are confined.
    fs::create_symlink(outside.path(), path("data/up"));                   // folder outside
    fs::create_symlink(outside.path(), path("data/Mixed"));                // found only by its folded case
    fs::create_symlink(outside.file("secret"), path("data/key.txt"));     // file outside
    fs::create_symlink("../data/up/secret", path("data/chain.txt"));       // through another link
    fs::create_symlink("real.txt", path("data/inlink.txt"));               // inside, relative
    fs::create_symlink(path("data/real.txt"), path("data/abslink.txt"));   // inside, absolute
    fs::create_symlink("realdir", path("data/indir"));                     // folder inside
    fs::create_symlink("../data/realdir", path("data/roundtrip"));         // out of data/ and back in
    fs::create_symlink("nowhere", path("data/dangling.txt"));              // to nothing
    makeArchives(R"({"a.qvf": {"entries": [{"name": "data/dangling.txt", "text": "archived"}]}})");
    testutil::writeFile(path("data/resnametable.txt"),
                        "alias_out#up/secret#\nalias_key#key.txt#\nalias_in#inlink.txt#\nalias_dir#indir/f.txt#\n");
    mount("a.qvf", true);

    struct Case {
        std::string name;
        std::optional<std::string> read;
    };
    // Every case reads through the links. Only the dangling link falls back to the archive's
    // entry.
    const Case cases[] = {
        {"data/up/secret", "elsewhere"},   {"data/mixed/secret", "elsewhere"}, {"data/key.txt", "elsewhere"},
        {"data/chain.txt", "elsewhere"},   {"data/alias_out", "elsewhere"},    {"data/alias_key", "elsewhere"},
        {"data/inlink.txt", "real"},       {"data/abslink.txt", "real"},       {"data/indir/f.txt", "in dir"},
        {"data/roundtrip/f.txt", "in dir"}, {"data/alias_in", "real"},          {"data/alias_dir", "in dir"},
        {"data/dangling.txt", "archived"},  // a link to nothing is a loose file that is not there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.name), c.read);
    }
    // No read through a link produces the confinement message.
    EXPECT_EQ(logCount("leaves the working directory"), 0u);
}

namespace {

// Runs fn in a child process that a blocking open would hang: the alarm
// ends it, and the parent sees a failure instead of a test that never ends.
int withinAlarm(int (*fn)(void*), void* arg) {
    // runInChild passes a single pointer, so the function and its argument travel together in Call
    // to the captureless lambda.
    struct Call {
        int (*fn)(void*);
        void* arg;
    } call{fn, arg};
    return testutil::runInChild(
        [](void* p) {
            // With SIGALRM's default action the child is killed after 60 seconds if an open
            // blocks. The parent then sees a nonzero code.
            alarm(60);
            auto* c = static_cast<Call*>(p);
            return c->fn(c->arg);
        },
        &call);
}

}  // namespace

TEST_F(vfs_read, FifosAreNeverOpenedAsFiles) {
    makeArchives(R"({"b.qvf": {"entries": [{"name": "data/x.txt", "text": "archived"},
                                             {"name": "data/resnametable.txt", "text": "y#x.txt#"}]}})");
    std::filesystem::create_directories(path("data"));
    // Opening a FIFO for reading blocks until a writer appears. a.qvf, the writable w.qvf, the
    // loose x.txt and the loose alias table are all FIFOs.
    for (const char* fifo : {"a.qvf", "w.qvf", "data/x.txt", "data/resnametable.txt"})
        ASSERT_EQ(mkfifo(path(fifo).c_str(), 0644), 0) << fifo;
    int code = withinAlarm(
        [](void* self) {
            auto* t = static_cast<vfs_read*>(self);
            t->mount("a.qvf;w.qvf|w;b.qvf", true);
            // Both reads must come from b.qvf. data/y resolves through the archive's alias table
            // because the loose table is a FIFO and is not opened.
            bool ok = t->read("data/x.txt") == "archived" && t->read("data/y") == "archived";
            t->unmount();
            return ok ? 0 : 1;
        },
        this);
    EXPECT_EQ(code, 0);
    // Both FIFO archives, the read-only one and the writable one, are reported as failed opens.
    // b.qvf still loads its 2 entries.
    EXPECT_EQ(logCount("addArchive(a.qvf): open failed."), 1u);
    EXPECT_EQ(logCount("addArchive(w.qvf): open failed."), 1u);
    EXPECT_EQ(logCount("addArchive(b.qvf): loaded archive metadata - 2 files (0 replaced)."), 1u);
}

// The head of a file is what its first bytes are, from an archive (plain or
// enciphered) or a loose file, with the whole file's size beside it (which
// vfs_fileSize gives alone); an entry larger than the head is inflated no
// further than asked.
TEST_F(vfs_read, HeadOfAFileIsItsFirstBytesWithTheWholeSize) {
    makeArchives(R"({"a.qvf": {"entries": [
        {"name": "data/big", "random": 4000000, "seed": 3},
        {"name": "data/mixed", "text": "GRGN0123456789", "mode": "both"},
        {"name": "data/short", "text": "ab"}]}})");
    std::filesystem::create_directories(path("data"));
    testutil::writeFile(path("data/loose.gat"), "GRAT loose file");
    mount("a.qvf", true);
    // The whole 4000000-byte entry is read once, to give the expected heads.
    const std::string whole = read("data/big").value_or("");
    ASSERT_EQ(whole.size(), 4000000u);
    struct Case {
        const char* name;
        u32 capacity;
        std::string head;
        u32 fullSize;
    } cases[] = {
        {"data/big", 26, whole.substr(0, 26), 4000000},
        {"DATA\\BIG", 1, whole.substr(0, 1), 4000000},
        {"data/mixed", 8, "GRGN0123", 14},
        {"data/short", 26, "ab", 2},
        {"data/loose.gat", 4, "GRAT", 15},
        {"data/missing", 26, "", 0},
    };
    for (const Case& c : cases) {
        std::string out(c.capacity, '\0');
        // The sentinel 77 matches no case, so each call must write the full size. That includes 0
        // for the missing name.
        u32 fullSize = 77;
        const u32 got = dnk::vfs_readFileHead(c.name, reinterpret_cast<u8*>(out.data()), c.capacity, &fullSize);
        // Only the first got bytes are compared. data/short fills 2 of its 26 bytes and
        // data/missing fills none.
        EXPECT_EQ(out.substr(0, got), c.head) << c.name;
        EXPECT_EQ(fullSize, c.fullSize) << c.name;
        // vfs_fileSize must agree with the size returned beside the head for every case, including
        // the enciphered and loose ones.
        EXPECT_EQ(dnk::vfs_fileSize(c.name), c.fullSize) << c.name << ": the size declared, nothing read";
    }
}
