// Configuration: load, conversions, typed access and the rewritten file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "core/exception.h"
#include "core/log.h"
#include "core/rconf.h"
#include "rconf_support.h"
#include "support/testutil.h"

namespace {

using rconftest::kDefaultFile;
using rconftest::logLines;
using rconftest::replaceLine;
using rconftest::StderrToFile;

// Builds the exact log line for a key that the loaded chunk left unset. The "nil is missing" row
// shows that a key assigned nil counts as unset.
std::string missingLine(const char* key) {
    return std::string("RConf: cvar '") + key +
           "' does not exist in configuration file - falling back to default value.";
}

// Compiles "Width = 1234" in a full Lua state and dumps it as a precompiled binary chunk. The
// "binary chunk refused" row writes these bytes as the file and expects Width 800 and the file
// kept, so binary input must never run.
std::string bytecodeChunk() {
    lua_State* L = luaL_newstate();
    luaL_loadstring(L, "Width = 1234");
    std::string out;
    // lua_dump hands the compiled bytes to the writer in pieces. The writer appends each piece to
    // out through the user-data pointer, and returning 0 tells Lua that the write succeeded so
    // dumping goes on.
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
            return 0;
        },
        &out);
    // out already holds its own copy of every piece, so the state can be closed before the string
    // is returned.
    lua_close(L);
    return out;
}

// One row of the load table: what is on disk before the load, what is read, logged and left on
// disk after the object saves in its destructor.
struct LoadCase {
    const char* name;
    bool present;             // write durnak.cfg at all
    std::string content;
    std::vector<std::string> expectedLog;  // the RConf lines, in order; empty: check not done
    // Expected results of iGetvar(Width), bGetvar(VSync) and strGetvar(VFSArchives) after the
    // load.
    i32 width;
    bool vsync;
    std::string archives;
    std::string rewritten;    // "" : the file must stay as written
    bool kept = false;        // the file did not load: its bytes are in durnak.cfg.bak
};

// Save-time line that follows every failed load in these tables when the first backup name is
// free, or holds the same bytes.
const char kKeptLine[] = "RConf: save 'durnak.cfg' - the file that did not load is kept as 'durnak.cfg.bak'";

class ConfigLoad : public ::testing::Test {
protected:
    // Scratch folder for tests that use a single folder; the table tests make a fresh one per row
    // so that rows cannot see each other's files.
    testutil::TempDir dir;
};

TEST_F(ConfigLoad, FixtureTable) {
    // One expected line for every key except Width, in the order the loader reports them.
    // EXPECT_EQ on vectors checks that order, so a file holding only Width must produce exactly
    // these 18 lines.
    std::vector<std::string> allMissingButWidth;
    for (const char* key : {"Height", "Windowed_Width", "Windowed_Height", "BPP", "RefreshRate", "Multisample",
                            "AnisotropicSamples", "TextureHighRes", "TextureCompress", "TextureBuildMipMaps",
                            "WindowMode", "VSync", "Mouse_WindowLock", "Mouse_Speed", "CamMouseSpeedX",
                            "CamMOuseSpeedY", "VFSArchives", "VFSReadFolder"})
        allMissingButWidth.push_back(missingLine(key));
    // The default file with Width 1280 and VSync false, and with every "\n" turned into "\r\n".
    // The row expects both values read and the file left byte for byte as written.
    std::string fullCrLf;
    for (char c : replaceLine(replaceLine(kDefaultFile, "Width = 800\n", "Width = 1280\n"), "VSync = true",
                              "VSync = false")) {
        if (c == '\n') fullCrLf += '\r';
        fullCrLf += c;
    }
    std::string defaultsWithSyntaxError = "Width = = 3\n";

    const LoadCase cases[] = {
        {"missing", false, "",
         {"RConf: load 'durnak.cfg' - file open error. - Falling back to default values"}, 800, true,
         "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile},
        {"empty", true, "",
         {"RConf: load 'durnak.cfg' - file is empty. - Falling back to default values"}, 800, true,
         "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile},
        {"one key", true, "Width = 1024\n", allMissingButWidth, 1024, true, "data.qvf;sdata.qvf;rdata.qvf;",
         replaceLine(kDefaultFile, "Width = 800\n", "Width = 1024\n")},
        {"syntax error", true, defaultsWithSyntaxError,
         {"RConf: load 'durnak.cfg' - fail;  lua error.", "[string \"durnak.cfg\"]:1: unexpected symbol near '='",
          kKeptLine},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile, true},
        {"missing quotes", true, "VSync = false\nVFSArchives = data.qvf;\n",
         {"RConf: load 'durnak.cfg' - fail;  lua error.",
          "[string \"durnak.cfg\"]:2: attempt to index global 'data' (a nil value)", kKeptLine},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile, true},
        {"library call", true, "print('hi')\n",
         {"RConf: load 'durnak.cfg' - fail;  lua error.",
          "[string \"durnak.cfg\"]:1: attempt to call global 'print' (a nil value)", kKeptLine},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile, true},
        // No library is there to block or to work without bound on the chunk's behalf.
        {"no string library", true, "Width = 1024\nVFSArchives = string.rep('x', 2^40)\n",
         {"RConf: load 'durnak.cfg' - fail;  lua error.",
          "[string \"durnak.cfg\"]:2: attempt to index global 'string' (a nil value)", kKeptLine},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile, true},
        {"no io library", true, "VFSArchives = io.read('*a')\n",
         {"RConf: load 'durnak.cfg' - fail;  lua error.",
          "[string \"durnak.cfg\"]:1: attempt to index global 'io' (a nil value)", kKeptLine},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile, true},
        {"no os library", true, "os.execute('sleep 100')\n",
         {"RConf: load 'durnak.cfg' - fail;  lua error.",
          "[string \"durnak.cfg\"]:1: attempt to index global 'os' (a nil value)", kKeptLine},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile, true},
        {"error object not a string", true, "error({})\n", {}, 800, true, "data.qvf;sdata.qvf;rdata.qvf;",
         kDefaultFile, true},
        {"binary chunk refused", true, bytecodeChunk(), {}, 800, true, "data.qvf;sdata.qvf;rdata.qvf;",
         kDefaultFile, true},
        {"CRLF full file", true, fullCrLf, {}, 1280, false, "data.qvf;sdata.qvf;rdata.qvf;", ""},
        {"wrong types", true,
         replaceLine(replaceLine(replaceLine(kDefaultFile, "Width = 800\n", "Width = {}\n"), "VSync = true",
                                 "VSync = 0"),
                     "VFSArchives = \"data.qvf;sdata.qvf;rdata.qvf;\"", "VFSArchives = 12"),
         {"RConf: cvar 'Width' = table is not a number - using 800."}, 800, true, "12",
         replaceLine(kDefaultFile, "VFSArchives = \"data.qvf;sdata.qvf;rdata.qvf;\"", "VFSArchives = \"12\"")},
        {"empty string kept as default", true,
         replaceLine(kDefaultFile, "VFSArchives = \"data.qvf;sdata.qvf;rdata.qvf;\"", "VFSArchives = \"\""),
         {"RConf: cvar 'VFSArchives' (expecting string) does not exist in configuration file (or lua error ?) - "
          "falling back to default value."},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", ""},
        {"not a number keeps the default", true,
         replaceLine(kDefaultFile, "AnisotropicSamples = 1.000000", "AnisotropicSamples = 0/0"),
         {"RConf: cvar 'AnisotropicSamples' = nan is not a number - using 1.000000."}, 800, true,
         "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile},
        {"too large for a float keeps the default", true,
         replaceLine(kDefaultFile, "AnisotropicSamples = 1.000000", "AnisotropicSamples = -1e300"),
         {"RConf: cvar 'AnisotropicSamples' = -1e+300 is out of range for float - using 1.000000."}, 800, true,
         "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile},
        {"nil is missing", true, replaceLine(kDefaultFile, "VSync = true", "VSync = nil"), {missingLine("VSync")},
         800, true, "data.qvf;sdata.qvf;rdata.qvf;", kDefaultFile},
    };

    // Each row runs in its own folder, so Trace.log, durnak.cfg and any backup belong to that row
    // alone.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir run;
        testutil::ChangeDir cd(run.path());
        if (c.present) testutil::writeFile(run.file("durnak.cfg"), c.content);
        // The log is written to Trace.log in the current folder and read back after log_final.
        // Every row therefore starts a fresh log.
        log_init(0);
        {
            // The inner scope destroys the object before log_final, so the lines it writes while
            // saving reach the log, and the file is read only after any rewrite.
            dnk::CRConf conf("durnak.cfg");
            EXPECT_EQ(conf.iGetvar(dnk::RCONF_Width), c.width);
            EXPECT_EQ(conf.bGetvar(dnk::RCONF_VSync), c.vsync ? 1 : 0);
            // A null length pointer asks for the text alone.
            EXPECT_EQ(std::string(conf.strGetvar(dnk::RCONF_VFSArchives, nullptr)), c.archives);
        }
        log_final();
        std::vector<std::string> lines = logLines(run.file("Trace.log"));
        // Rows whose messages are not fixed here, a non-string error object or a refused binary
        // chunk, leave expectedLog empty and skip this check.
        if (!c.expectedLog.empty()) {
            EXPECT_EQ(lines, c.expectedLog);
        }
        std::string after = testutil::readFile(run.file("durnak.cfg"));
        // An empty rewritten means the load must not touch the file.
        EXPECT_EQ(after, c.rewritten.empty() ? c.content : c.rewritten);
        // A kept row's backup must hold exactly the bytes that failed; any other row must leave no
        // backup at all.
        if (c.kept)
            EXPECT_EQ(testutil::readFile(run.file("durnak.cfg.bak")), c.content);
        else
            EXPECT_FALSE(testutil::fileExists(run.file("durnak.cfg.bak")));
    }
}

// Chunks past a limit fail like a syntax error, whatever they assigned
// before, and end within the time limit even where single instructions are
// costly.
TEST_F(ConfigLoad, ChunkLimits) {
    // Expected first log lines for the three chunk limits: 1 s of time, one million instructions
    // and 64 MiB of memory.
    const std::string kTime = "RConf: load 'durnak.cfg' - time limit of 1 s exceeded. - Falling back to default values";
    const std::string kInstructions =
        "RConf: load 'durnak.cfg' - instruction limit of 1000000 exceeded. - Falling back to default values";
    const std::string kMemory =
        "RConf: load 'durnak.cfg' - memory limit of 64 MiB exceeded. - Falling back to default values";
    // Which limit an endless chunk meets first depends on the build: a
    // sanitised one spends a second of its own time on fewer than a million
    // instructions, or before the string doubled without end holds 64 MiB.
    const struct {
        const char* name;
        std::string content;
        // The case passes if the first log line equals any entry, since the build decides which
        // limit is reached first.
        std::vector<std::string> lines;  // any one of them
    } cases[] = {
        {"long strings compared in a loop",
         "Width = 1024\n"
         "a = 'x'\n"
         "for i = 1, 23 do a = a .. a end\n"
         "b = 'x'\n"
         "for i = 1, 23 do b = b .. b end\n"
         "VSync = false\n"
         "while a == b do end\n",
         {kTime}},
        {"endless loop", "Width = 1024\nwhile true do end\n", {kInstructions, kTime}},
        {"endless tail calls", "local function f() return f() end\nWidth = 1024\nf()\n", {kInstructions, kTime}},
        {"one join past the memory cap",
         "Width = 1024\ns = 'x'\nfor i = 1, 22 do s = s .. s end\n"
         "s = s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s\n",
         {kMemory}},
        {"string doubled without end", "Width = 1024\ns = 'x'\nwhile true do s = s .. s end\n", {kMemory, kTime}},
    };
    // Every case assigns Width = 1024 before hitting its limit. The checks below expect 800, so a
    // chunk stopped at a limit keeps none of its assignments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir run;
        testutil::ChangeDir cd(run.path());
        testutil::writeFile(run.file("durnak.cfg"), c.content);
        log_init(0);
        {
            // Wall-clock time around the constructor alone, which is where the chunk runs.
            auto start = std::chrono::steady_clock::now();
            dnk::CRConf conf("durnak.cfg");
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The limit is 1 s of the thread's own time; on a machine busy
            // with other work the wall clock runs further. The bound only
            // tells an ended chunk from one left to run for minutes.
            EXPECT_LT(seconds, 30.0);
            EXPECT_EQ(conf.iGetvar(dnk::RCONF_Width), 800);
            EXPECT_EQ(conf.bGetvar(dnk::RCONF_VSync), 1);
        }
        log_final();
        std::vector<std::string> lines = logLines(run.file("Trace.log"));
        // Exactly two lines are expected: the limit line, then the line for the backup. The
        // defaults are written over the file, and the backup holds the chunk as written.
        ASSERT_EQ(lines.size(), 2u);
        // The found line is streamed so that a failure shows which message actually came.
        EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), lines[0]), c.lines.end()) << lines[0];
        EXPECT_EQ(lines[1], kKeptLine);
        EXPECT_EQ(testutil::readFile(run.file("durnak.cfg")), kDefaultFile);
        EXPECT_EQ(testutil::readFile(run.file("durnak.cfg.bak")), c.content);
    }
}

const char kBroken[] = "Width = 1024\nMouse_Speed = = 2\n";

// Row of the backup table. after lists files with their expected bytes, absent lists names that
// must not exist, and line is the save-time message or "" for none.
struct KeepCase {
    const char* name;
    void (*before)();  // in the scratch folder, before the load
    void (*during)();  // after the load, before the rewrite; may be null
    std::vector<std::pair<std::string, std::string>> after;  // file and its bytes afterwards
    std::vector<std::string> absent;
    std::string line;  // in the log and on stderr after the load's own lines; "" for none
};

// Writes a file of the current folder.
void put(const std::string& name, const std::string& bytes) { testutil::writeFile("./" + name, bytes); }
// Writes the failing chunk as the configuration of the current folder.
void writeBroken() { put("durnak.cfg", kBroken); }

// Loads a configuration that falls back to the defaults in a folder of its
// own (before makes its files, during changes them while it is loaded) and
// saves it; returns the log lines and what went to stderr.
std::pair<std::vector<std::string>, std::string> loadFailingAndSave(testutil::TempDir& run, void (*before)(),
                                                                    void (*during)()) {
    // The folder change lasts the whole call, so before, during, the load and the save all work on
    // names relative to run's folder.
    testutil::ChangeDir cd(run.path());
    before();
    log_init(0);
    {
        // toFile is declared before conf and so is destroyed after it. The save in conf's
        // destructor therefore still writes to stderr.txt, and the file is read only once the
        // redirect has ended.
        StderrToFile toFile(run.file("stderr.txt"));
        dnk::CRConf conf("durnak.cfg");
        EXPECT_EQ(conf.iGetvar(dnk::RCONF_Width), 800);
        // during runs while the object still holds the failed load, so it changes the file between
        // the load and the save.
        if (during) during();
    }
    std::string err = testutil::readFile(run.file("stderr.txt"));
    log_final();
    return {logLines(run.file("Trace.log")), err};
}

// The owner's file that does not load is kept beside it before the defaults
// are written over it, and no copy kept earlier is ever replaced.
TEST_F(ConfigLoad, FileThatDidNotLoadIsKeptBeside) {
    // Rows traced: a backup with the same bytes is reused, not copied again. With .bak and .bak.1
    // holding other bytes, the copy goes to .bak.2. A symlink at .bak counts as taken, and its
    // target is untouched. A file removed while running gets the defaults, but no backup and no
    // line. A file removed and written again with the same bytes is still kept and rewritten, so
    // the check is on content.
    const std::string keptAs = "RConf: save 'durnak.cfg' - the file that did not load is kept as ";
    const KeepCase cases[] = {
        {"no earlier copy", writeBroken, nullptr, {{"durnak.cfg", kDefaultFile}, {"durnak.cfg.bak", kBroken}},
         {"durnak.cfg.bak.1"}, keptAs + "'durnak.cfg.bak'"},
        {"earlier copy with the same bytes",
         [] {
             writeBroken();
             put("durnak.cfg.bak", kBroken);
         },
         nullptr, {{"durnak.cfg", kDefaultFile}, {"durnak.cfg.bak", kBroken}}, {"durnak.cfg.bak.1"},
         keptAs + "'durnak.cfg.bak'"},
        {"earlier copies with other bytes",
         [] {
             writeBroken();
             put("durnak.cfg.bak", "Width = 640\n");
             put("durnak.cfg.bak.1", "Width = 320\n");
         },
         nullptr,
         {{"durnak.cfg", kDefaultFile},
          {"durnak.cfg.bak", "Width = 640\n"},
          {"durnak.cfg.bak.1", "Width = 320\n"},
          {"durnak.cfg.bak.2", kBroken}},
         {"durnak.cfg.bak.3"}, keptAs + "'durnak.cfg.bak.2'"},
        {"link in the copy's place is not followed",
         [] {
             writeBroken();
             put("precious", "mine\n");
             ASSERT_EQ(symlink("precious", "durnak.cfg.bak"), 0);
         },
         nullptr, {{"durnak.cfg", kDefaultFile}, {"precious", "mine\n"}, {"durnak.cfg.bak.1", kBroken}}, {},
         keptAs + "'durnak.cfg.bak.1'"},
        // The link's target is replaced, the copy kept beside the link.
        {"configuration behind a link",
         [] {
             put("real.cfg", kBroken);
             ASSERT_EQ(symlink("real.cfg", "durnak.cfg"), 0);
         },
         nullptr, {{"durnak.cfg", kDefaultFile}, {"real.cfg", kDefaultFile}, {"durnak.cfg.bak", kBroken}}, {},
         keptAs + "'durnak.cfg.bak'"},
        {"no free name: the file stays",
         [] {
             writeBroken();
             // n = 0 names "durnak.cfg.bak", and 1 to 99 name ".bak.1" to ".bak.99": 100 names in
             // all, every one taken, so the file is left unrewritten and .bak.100 is never made.
             for (int n = 0; n < 100; ++n)
                 put("durnak.cfg.bak" + (n ? "." + std::to_string(n) : std::string()), "other\n");
         },
         nullptr, {{"durnak.cfg", kBroken}, {"durnak.cfg.bak", "other\n"}, {"durnak.cfg.bak.99", "other\n"}},
         {"durnak.cfg.bak.100"},
         "RConf: save 'durnak.cfg' - cannot keep the file that did not load: the names 'durnak.cfg.bak' to "
         "'durnak.cfg.bak.99' are all taken (remove old durnak.cfg.bak* files to free them) - it is not rewritten"},
        {"removed while running", writeBroken, [] { unlink("durnak.cfg"); }, {{"durnak.cfg", kDefaultFile}},
         {"durnak.cfg.bak"}, ""},
        {"mended while running: left as the owner wrote it", writeBroken, [] { put("durnak.cfg", "Width = 1024\n"); },
         {{"durnak.cfg", "Width = 1024\n"}}, {"durnak.cfg.bak"},
         "RConf: save 'durnak.cfg' - the file was changed since it did not load - it is not rewritten"},
        {"written again with the same bytes while running", writeBroken,
         [] {
             unlink("durnak.cfg");
             put("durnak.cfg", kBroken);
         },
         {{"durnak.cfg", kDefaultFile}, {"durnak.cfg.bak", kBroken}}, {}, keptAs + "'durnak.cfg.bak'"},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir run;
        auto [lines, err] = loadFailingAndSave(run, c.before, c.during);
        // Every row loads kBroken, so the two load lines are the same for all of them; only the
        // save line differs.
        std::vector<std::string> expected = {"RConf: load 'durnak.cfg' - fail;  lua error.",
                                             "[string \"durnak.cfg\"]:2: unexpected symbol near '='"};
        if (!c.line.empty()) expected.push_back(c.line);
        EXPECT_EQ(lines, expected);
        // The save line also goes to stderr, followed by a newline; rows without one leave stderr
        // empty.
        EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
        for (const auto& [file, bytes] : c.after) EXPECT_EQ(testutil::readFile(run.file(file)), bytes) << file;
        for (const std::string& file : c.absent) EXPECT_FALSE(testutil::fileExists(run.file(file))) << file;
    }
}

// A file too large to be a configuration is not read: it is copied to the
// kept name a piece at a time, and the defaults go to a new file in its place.
TEST_F(ConfigLoad, FileTooLargeToReadIsKeptUnread) {
    // 13 bytes for "Width = 1024\n", 2 for "--", 16 MiB − 14 of x and one newline give 16 MiB + 2
    // bytes. That is just past the size limit, in a chunk that would otherwise compile. The string
    // is static so that the capture-free lambdas below can use it.
    static const std::string kLarge = "Width = 1024\n--" + std::string(16 * 1024 * 1024 - 14, 'x') + "\n";
    const std::string keptAs = "RConf: save 'durnak.cfg' - the file that did not load is kept as ";
    const struct {
        const char* name;
        void (*before)();
        void (*during)();
        std::vector<std::pair<std::string, std::string>> after;  // small files and their bytes afterwards
        // The large file is compared separately so that a failed check does not print 16 MiB.
        std::vector<std::string> largeAt;                        // names of the large file afterwards
        std::vector<std::string> absent;
        std::string line;
    } cases[] = {
        {"no earlier copy", [] { put("durnak.cfg", kLarge); }, nullptr, {{"durnak.cfg", kDefaultFile}},
         {"durnak.cfg.bak"}, {"durnak.cfg.bak.1"}, keptAs + "'durnak.cfg.bak'"},
        {"an earlier copy stays",
         [] {
             put("durnak.cfg", kLarge);
             put("durnak.cfg.bak", "Width = 640\n");
         },
         nullptr, {{"durnak.cfg", kDefaultFile}, {"durnak.cfg.bak", "Width = 640\n"}}, {"durnak.cfg.bak.1"},
         {"durnak.cfg.bak.2"}, keptAs + "'durnak.cfg.bak.1'"},
        {"configuration behind a link",
         [] {
             put("real.cfg", kLarge);
             ASSERT_EQ(symlink("real.cfg", "durnak.cfg"), 0);
         },
         nullptr, {{"durnak.cfg", kDefaultFile}, {"real.cfg", kDefaultFile}}, {"durnak.cfg.bak"},
         {"durnak.cfg.bak.1"}, keptAs + "'durnak.cfg.bak'"},
        {"cut down while running: left as the owner wrote it", [] { put("durnak.cfg", kLarge); },
         [] { put("durnak.cfg", "Width = 1024\n"); }, {{"durnak.cfg", "Width = 1024\n"}}, {}, {"durnak.cfg.bak"},
         "RConf: save 'durnak.cfg' - the file was changed since it did not load - it is not rewritten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir run;
        auto [lines, err] = loadFailingAndSave(run, c.before, c.during);
        // Every row here has a save line after the size-limit line, so both lines are always
        // expected.
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "RConf: load 'durnak.cfg' - size limit of 16 MiB exceeded. - Falling back to default values",
                      c.line}));
        EXPECT_EQ(err, c.line + "\n");
        for (const auto& [file, bytes] : c.after) EXPECT_EQ(testutil::readFile(run.file(file)), bytes) << file;
        // EXPECT_TRUE on == keeps a failure from printing both 16 MiB strings.
        for (const std::string& file : c.largeAt) EXPECT_TRUE(testutil::readFile(run.file(file)) == kLarge) << file;
        for (const std::string& file : c.absent) EXPECT_FALSE(testutil::fileExists(run.file(file))) << file;
    }
}

TEST_F(ConfigLoad, StringValuesRoundTripExactly) {
    testutil::ChangeDir cd(dir.path());
    // The value holds backslashes, double quotes, a newline, a carriage return and bytes outside
    // ASCII. Saving must quote all of them so that the next load yields the same bytes.
    const std::string tricky = "C:\\games\\data.qvf;\"quoted\".qvf|w;line\nfeed\r\x01\xbf\xf6;";
    {
        // No file exists yet, so this load falls back to the defaults; the set value is written
        // out when the object is destroyed.
        dnk::CRConf conf("durnak.cfg");
        conf.strSetVar(dnk::RCONF_VFSArchives, tricky.c_str(), 0);
    }
    dnk::CRConf again("durnak.cfg");
    u32 length = 0;
    EXPECT_EQ(std::string(again.strGetvar(dnk::RCONF_VFSArchives, &length)), tricky);
    // The length out-parameter must count every byte, the newline and control bytes included.
    EXPECT_EQ(length, tricky.size());
    // Other keys keep their defaults through the save and the reload.
    EXPECT_EQ(again.iGetvar(dnk::RCONF_Width), 800);
}

// A number key given something that is not a number, or a number its type
// cannot hold: one line naming the key, the value found and the value used;
// the value used is the one read and saved. Numbers within range, also as
// numeric strings, are taken without a word.
TEST_F(ConfigLoad, NumbersOfTheWrongKindOrOutOfRange) {
    struct Case {
        // Text of the key's line to write in place of its default line.
        const char* assignment;  // replaces the key's line of the default file
        u32 index;
        std::string line;        // "" : no line
        // Expected value held as a double so it can serve both an int key and a float key; it is
        // cast back before the comparison.
        double used;
        const char* savedAs;
    };
    // Traced rows: "2.5" is a numeric string, taken silently and saved as a number. 1e-50 is below
    // float's range, while 1e-30 and 1e30 are inside it. 2147483648 is one past the int maximum,
    // while 2147483647 and -2147483648 fit. 1024.75 becomes 1024 without a line.
    const Case cases[] = {
        {"Mouse_Speed = \"fast\"", dnk::RCONF_Mouse_Speed,
         "RConf: cvar 'Mouse_Speed' = \"fast\" is not a number - using 1.000000.", 1.0, "Mouse_Speed = 1.000000"},
        {"Mouse_Speed = 0/0", dnk::RCONF_Mouse_Speed,
         "RConf: cvar 'Mouse_Speed' = nan is not a number - using 1.000000.", 1.0, "Mouse_Speed = 1.000000"},
        {"Mouse_Speed = 1/0", dnk::RCONF_Mouse_Speed,
         "RConf: cvar 'Mouse_Speed' = inf is out of range for float - using 1.000000.", 1.0,
         "Mouse_Speed = 1.000000"},
        {"Mouse_Speed = 1e-50", dnk::RCONF_Mouse_Speed,
         "RConf: cvar 'Mouse_Speed' = 1e-50 is out of range for float - using 1.000000.", 1.0,
         "Mouse_Speed = 1.000000"},
        {"Mouse_Speed = true", dnk::RCONF_Mouse_Speed,
         "RConf: cvar 'Mouse_Speed' = true is not a number - using 1.000000.", 1.0, "Mouse_Speed = 1.000000"},
        {"Mouse_Speed = \"2.5\"", dnk::RCONF_Mouse_Speed, "", 2.5, "Mouse_Speed = 2.500000"},
        {"Mouse_Speed = 1e-30", dnk::RCONF_Mouse_Speed, "", 1e-30f, "Mouse_Speed = 1e-30"},
        {"Mouse_Speed = 1e30", dnk::RCONF_Mouse_Speed, "", 1e30f, "Mouse_Speed = 1e+30"},
        {"Windowed_Width = 1e12", dnk::RCONF_Windowed_Width,
         "RConf: cvar 'Windowed_Width' = 1e+12 is out of range for int - using 800.", 800,
         "Windowed_Width = 800"},
        {"Windowed_Width = 2147483648", dnk::RCONF_Windowed_Width,
         "RConf: cvar 'Windowed_Width' = 2147483648 is out of range for int - using 800.", 800,
         "Windowed_Width = 800"},
        {"Windowed_Width = -1e30", dnk::RCONF_Windowed_Width,
         "RConf: cvar 'Windowed_Width' = -1e+30 is out of range for int - using 800.", 800,
         "Windowed_Width = 800"},
        {"Windowed_Width = 'wide'", dnk::RCONF_Windowed_Width,
         "RConf: cvar 'Windowed_Width' = \"wide\" is not a number - using 800.", 800, "Windowed_Width = 800"},
        {"Windowed_Width = 2147483647", dnk::RCONF_Windowed_Width, "", 2147483647.0,
         "Windowed_Width = 2147483647"},
        {"Windowed_Width = -2147483648", dnk::RCONF_Windowed_Width, "", -2147483648.0,
         "Windowed_Width = -2147483648"},
        {"Windowed_Width = 1024.75", dnk::RCONF_Windowed_Width, "", 1024, "Windowed_Width = 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assignment);
        testutil::TempDir run;
        testutil::ChangeDir cd(run.path());
        // The key is the text before the first space, e.g. "Mouse_Speed" from "Mouse_Speed = 0/0".
        const std::string key = std::string(c.assignment).substr(0, std::string(c.assignment).find(' '));
        // Only Mouse_Speed and Windowed_Width appear in the table, and their lines in the default
        // file read " = 1.000000" and " = 800".
        const std::string defaultLine = key + (key == "Mouse_Speed" ? " = 1.000000" : " = 800");
        testutil::writeFile(run.file("durnak.cfg"), replaceLine(kDefaultFile, defaultLine, c.assignment));
        log_init(0);
        {
            dnk::CRConf conf("durnak.cfg");
            if (c.index == dnk::RCONF_Mouse_Speed)
                EXPECT_EQ(conf.fGetvar(c.index), static_cast<f32>(c.used));
            else
                EXPECT_EQ(conf.iGetvar(c.index), static_cast<i32>(c.used));
            // VSync is already true in the default file, so the saved file can differ from it only
            // on the tested key's line.
            conf.bSetVar(dnk::RCONF_VSync, 1);  // saved in any case
        }
        log_final();
        std::vector<std::string> expected;
        if (!c.line.empty()) expected.push_back(c.line);
        EXPECT_EQ(logLines(run.file("Trace.log")), expected);
        // The saved line carries the value in use, either the default after a rejected value or
        // the accepted number in its saved form.
        EXPECT_EQ(testutil::readFile(run.file("durnak.cfg")), replaceLine(kDefaultFile, defaultLine, c.savedAs));
    }
}

// What is saved reads back to the very value in use, for every float.
TEST_F(ConfigLoad, FloatsReadBackToTheValueWritten) {
    // Values at the edges of float: the largest finite values, the smallest normal, a denormal, a
    // value halfway between 0 and 1 (0.1f), one past 2^24 that rounds on entry, and negative zero.
    const f32 values[] = {1e-30f, 1e30f, 0.1f, 1.0f / 3.0f, 3.4028235e38f, -3.4028235e38f, 1.17549435e-38f,
                          1e-45f, 123456.79f, 16777217.0f, -0.0f, 0.7f, 1e9f};
    // All values share one folder: each pass loads the previous pass's file, sets the value and
    // saves over it.
    testutil::ChangeDir cd(dir.path());
    for (f32 value : values) {
        SCOPED_TRACE(value);
        {
            dnk::CRConf conf("durnak.cfg");
            conf.fSetVar(dnk::RCONF_Mouse_Speed, value);
        }
        dnk::CRConf again("durnak.cfg");
        const f32 back = again.fGetvar(dnk::RCONF_Mouse_Speed);
        // Bits are compared rather than values, so that -0.0f must come back as -0.0f and not as
        // 0.0f.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof(value)), 0) << back;
        // Loading a file that the object itself wrote must not mark the configuration as changed.
        EXPECT_FALSE(again.isDirty());
    }
}

TEST_F(ConfigLoad, NonFiniteFloatsAreSavedAsTheirDefault) {
    testutil::ChangeDir cd(dir.path());
    {
        dnk::CRConf conf("durnak.cfg");
        // NaN and -infinity are accepted by the setter, but the saved file shows only the 0.25
        // change. Both keys are therefore written with their default values.
        conf.fSetVar(dnk::RCONF_Mouse_Speed, std::nanf(""));
        conf.fSetVar(dnk::RCONF_CamMouseSpeedX, -HUGE_VALF);
        conf.fSetVar(dnk::RCONF_CamMOuseSpeedY, 0.25f);
    }
    EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")),
              replaceLine(kDefaultFile, "CamMOuseSpeedY = 0.700000", "CamMOuseSpeedY = 0.250000"));
}

TEST_F(ConfigLoad, DirectoryIsUnreadable) {
    testutil::ChangeDir cd(dir.path());
    // A directory where the file should be makes both the load and the save fail; the test expects
    // one log line for each and no exception.
    mkdir("durnak.cfg", 0755);
    log_init(0);
    { dnk::CRConf conf("durnak.cfg"); }
    log_final();
    EXPECT_EQ(logLines(dir.file("Trace.log")),
              std::vector<std::string>({"RConf: load 'durnak.cfg' - file open error. - Falling back to default values",
                                        "RConf: cannot write 'durnak.cfg' (open io error)"}));
}

TEST(ConfigAccess, ConversionsBetweenTypes) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    log_init(0);
    // A null file name still gives the default values; Width reads 800 in the tests that follow.
    dnk::CRConf conf(nullptr);
    conf.iSetVar(dnk::RCONF_BPP, 2);
    // Reading an int as bool gives 1 for 2 and logs one line about the type mismatch; the float
    // read logs another.
    EXPECT_EQ(conf.bGetvar(dnk::RCONF_BPP), 1);
    EXPECT_FLOAT_EQ(conf.fGetvar(dnk::RCONF_BPP), 2.0f);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_VSync), 1);
    conf.fSetVar(dnk::RCONF_Mouse_Speed, -2.75f);
    // -2.75 read as an int gives -2: the fraction is dropped toward zero.
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Mouse_Speed), -2);
    const struct {
        const char* text;
        i32 asInt;
        u8 asBool;
        f32 asFloat;
    } strings[] = {{"TRUE", 0, 1, 0.0f}, {"1.0", 1, 1, 1.0f}, {"42abc", 42, 0, 42.0f}, {"false", 0, 0, 0.0f}};
    for (const auto& s : strings) {
        conf.strSetVar(dnk::RCONF_VFSArchives, s.text, 0);
        EXPECT_EQ(conf.iGetvar(dnk::RCONF_VFSArchives), s.asInt) << s.text;
        EXPECT_EQ(conf.bGetvar(dnk::RCONF_VFSArchives), s.asBool) << s.text;
        EXPECT_FLOAT_EQ(conf.fGetvar(dnk::RCONF_VFSArchives), s.asFloat) << s.text;
    }
    log_final();
    std::vector<std::string> lines = logLines(dir.file("Trace.log"));
    // Only the first three mismatch lines are fixed. The string reads may add more, hence at least
    // three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "RConf:  access to cvar 'BPP' as bool, var is type: int");
    EXPECT_EQ(lines[1], "RConf:  access to cvar 'BPP' as float, var is type: int");
    EXPECT_EQ(lines[2], "RConf:  access to cvar 'VSync' as int, var is type: bool");
}

// Each impossible access throws a fatalErrorException by pointer; the handler owns it and deletes
// it.
TEST(ConfigAccess, ImpossibleAccessThrowsAndReleasesTheLock) {
    dnk::CRConf conf(nullptr);
    const struct {
        void (*op)(dnk::CRConf&);
        const char* message;
    } cases[] = {
        {[](dnk::CRConf& c) { c.strGetvar(dnk::RCONF_Width, nullptr); },
         "RConf: access to cvar 'Width' as string,  var is type: int - impossible.\n"},
        {[](dnk::CRConf& c) { c.iSetVar(dnk::RCONF_VSync, 1); },
         "RConf: set access to cvar 'VSync' as int. var is type: bool - impossible.\n"},
        {[](dnk::CRConf& c) { c.bSetVar(dnk::RCONF_Width, 1); },
         "RConf: set access to cvar 'Width' as bool. var is type: int - impossible.\n"},
        {[](dnk::CRConf& c) { c.fSetVar(dnk::RCONF_BPP, 1); },
         "RConf: set access to cvar 'BPP' as float. var is type: int - impossible.\n"},
    };
    for (const auto& c : cases) {
        try {
            c.op(conf);
            ADD_FAILURE() << "no exception: " << c.message;
        } catch (fatalErrorException* e) {
            EXPECT_STREQ(e->getMessage(), c.message);
            delete e;
        }
        // Another thread can take the object at once.
        i32 width = 0;
        // A read from another thread would never return if the failed call had left the object's
        // lock held, and join would hang the test.
        std::thread other([&] { width = conf.iGetvar(dnk::RCONF_Width); });
        other.join();
        EXPECT_EQ(width, 800);
    }
}

// Global because the callbacks are plain functions without captures and cannot hold a reference to
// a local vector.
std::vector<u32> g_changes;
TEST(ConfigAccess, CallbacksNewestFirstAndMayReadBack) {
    dnk::CRConf conf(nullptr);
    g_changes.clear();
    // The first callback records ten times the index, and the second records the index and the
    // value read back through g_rconf.
    conf.RegisterOnChangeCallback(dnk::RCONF_Width, [](u32 index) { g_changes.push_back(index * 10); });
    conf.RegisterOnChangeCallback(dnk::RCONF_Width, [](u32 index) {
        g_changes.push_back(index);
        g_changes.push_back(static_cast<u32>(g_rconf->iGetvar(index)));
    });
    // g_rconf points at conf only around the set, so no callback can reach it once it is
    // destroyed.
    g_rconf = &conf;
    conf.iSetVar(dnk::RCONF_Width, 1111);
    g_rconf = nullptr;
    // {0, 1111, 0}: Width's index is 0. The newer callback ran first and read 1111 from inside the
    // set without blocking; the older one then added 0 * 10.
    EXPECT_EQ(g_changes, (std::vector<u32>{0, 1111, 0}));
    EXPECT_TRUE(conf.isDirty());
    // A type number outside the known ones yields "unknown".
    EXPECT_STREQ(dnk::CRConf::getTypeName(7), "unknown");
}

}  // namespace

TEST_F(ConfigLoad, FifoIsNeitherReadNorWritten) {
    testutil::ChangeDir cd(dir.path());
    // A named pipe where the file should be: opening it for reading or writing could block
    // forever.
    ASSERT_EQ(mkfifo("durnak.cfg", 0644), 0);
    // A blocking open would wait for a writer (load) or a reader (save)
    // forever: the child's alarm turns that into a failure.
    int code = testutil::runInChild(
        [](void*) {
            // If an open blocks, SIGALRM ends the child after 60 s, and the exit code is no longer
            // 0.
            alarm(60);
            log_init(0);
            { dnk::CRConf conf("durnak.cfg"); }
            log_final();
            return 0;
        },
        nullptr);
    EXPECT_EQ(code, 0);
    // The pipe gives the same two lines as a directory: the load falls back to the defaults and
    // the save gives up.
    EXPECT_EQ(logLines(dir.file("Trace.log")),
              std::vector<std::string>({"RConf: load 'durnak.cfg' - file open error. - Falling back to default values",
                                        "RConf: cannot write 'durnak.cfg' (open io error)"}));
}
