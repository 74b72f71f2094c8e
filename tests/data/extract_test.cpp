// The map-extraction tool as a process, on archives written by the fixture tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether path is the tool's new copy of one of the files: "<file>.new.<pid>.<n>".
bool isTempOf(const std::string& path, const std::map<std::string, std::string>& files) {
    static const std::regex kTemp(R"((.+)\.new\.[0-9]+\.[0-9]+)");
    std::smatch m;
    return std::regex_match(path, m, kTemp) && files.count(m[1].str()) == 1;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Minimal reader for the fixture's expected.json: the "files" pairs and the "log" lines.
struct Expected {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> log;
};

std::vector<std::string> jsonStrings(const std::string& text, std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t p = text.find('"', from); p < to && p != std::string::npos; p = text.find('"', p + 1)) {
        std::string s;
        std::size_t q = p + 1;
        for (; text[q] != '"'; ++q) {
            if (text[q] == '\\') {
                ++q;
                s += text[q] == 'n' ? '\n' : text[q];
            } else {
                s += text[q];
            }
        }
        out.push_back(s);
        p = q;
    }
    return out;
}

Expected readExpected(const std::string& path) {
    std::string text = testutil::readFile(path);
    Expected e;
    std::size_t files = text.find("\"files\""), log = text.find("\"log\""), failure = text.find("\"failure\"");
    std::vector<std::string> f = jsonStrings(text, text.find('[', files), log);
    for (std::size_t i = 0; i + 1 < f.size(); i += 2) e.files.emplace_back(f[i], fromHex(f[i + 1]));
    e.log = jsonStrings(text, text.find('[', log), failure);
    return e;
}

class ExtractMap : public ::testing::Test {
protected:
    void prepare(const char* fixtureCase) {
        testutil::ProcessResult made = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/extractfixture.py", dir.path(), fixtureCase},
            dir.path(), 60);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        testutil::writeFile(dir.file("durnak.cfg"), "VFSArchives = \"data.qvf;\"\nVFSReadFolder = false\n");
        expected = readExpected(dir.file("expected.json"));
    }
    // Standard input is not a terminal: the tool ends by itself.
    testutil::ProcessResult extract(std::vector<std::string> args) {
        args.insert(args.begin(), {testutil::exePath(), "extractmap"});
        return testutil::runProcess(args, dir.path(), 120);
    }
    // The log lines the tool printed that start with "Loading" or "Successfully".
    static std::vector<std::string> loadLines(const std::string& out) {
        std::vector<std::string> lines;
        for (std::size_t p = 0; p < out.size();) {
            std::size_t end = out.find('\n', p);
            std::string line = out.substr(p, end - p);
            p = end == std::string::npos ? out.size() : end + 1;
            std::size_t stamp = line.find("] ");
            if (stamp == std::string::npos) continue;
            std::string text = line.substr(stamp + 2);
            if (text.rfind("Loading", 0) == 0 || text.rfind("Successfully", 0) == 0) lines.push_back(text);
        }
        return lines;
    }
    std::map<std::string, std::string> tree(const std::string& root) {
        std::map<std::string, std::string> files;
        if (!fs::exists(root)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.symlink_status().type() == fs::file_type::regular)  // a link's target is not in the tree
                files[fs::relative(entry.path(), root).string()] = testutil::readFile(entry.path().string());
        return files;
    }
    std::map<std::string, std::string> expectedTree() {
        std::map<std::string, std::string> files;
        for (const auto& [path, data] : expected.files) files[path] = data;  // later writes replace earlier ones
        return files;
    }
    testutil::TempDir dir;
    Expected expected;
};

TEST_F(ExtractMap, CopiesTheMapWithEverythingItReferences) {
    prepare("good");
    std::string out = dir.file("out");  // absolute
    testutil::ProcessResult r = extract({"testmap", out});
    EXPECT_TRUE(contains(r.out, "-> Initialzing required base subsystems\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "DBT - MAPEXTRACT Mode\n"));
    EXPECT_EQ(loadLines(r.out), expected.log);
    EXPECT_TRUE(endsWith(r.out, "Operation Finished.\n")) << r.out;  // no wait without a terminal
    EXPECT_FALSE(contains(r.out, "Aborted."));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(tree(out), expectedTree());
    EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log")));
    EXPECT_FALSE(testutil::fileExists(dir.file("Trace.log")));  // the log went to the console
}

TEST_F(ExtractMap, RelativeOutputDirectory) {
    prepare("good");
    testutil::ProcessResult r = extract({"testmap", "rel/out"});
    EXPECT_EQ(tree(dir.file("rel/out")), expectedTree()) << r.out;
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ExtractMap, MissingTextureStopsAfterTheFilesBeforeIt) {
    prepare("missingtexture");
    testutil::ProcessResult r = extract({"testmap", dir.file("out")});
    EXPECT_EQ(loadLines(r.out), expected.log);
    EXPECT_TRUE(contains(r.out,
                         "Received fatal Error 'cannot open texture 'data/texture/Shared.BMP' as required by model "
                         "'data/model/Tree\\Oak.rsm'.'\nAborted.\nOperation Finished.\n"))
        << r.out;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(tree(dir.file("out")), expectedTree());
}

TEST_F(ExtractMap, MalformedModelStopsWithTheReadersException) {
    prepare("badmodel");
    testutil::ProcessResult r = extract({"testmap", dir.file("out")});
    EXPECT_EQ(loadLines(r.out), expected.log);
    EXPECT_TRUE(contains(r.out, "Received unhandled Exception with Message 'invalid RSM Header'\nAborted.\n"
                                "Operation Finished.\n"))
        << r.out;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(contains(r.out, "Received fatal Error"));
    // The model was written before its reader refused it.
    EXPECT_EQ(tree(dir.file("out")), expectedTree());
}

TEST_F(ExtractMap, NamesLeavingTheOutputDirectoryAreRefused) {
    prepare("traversal");
    testutil::ProcessResult r = extract({"testmap", dir.file("a/b/out")});
    EXPECT_TRUE(contains(r.out, "Received fatal Error 'writeFile: refusing path 'data/model/..\\..\\evil.rsm' "
                                "outside the output directory\n'\nAborted.\n"))
        << r.out;
    // Nothing beside the output directory: only what was written before the refusal.
    EXPECT_EQ(tree(dir.file("a")).size(), expectedTree().size());
    EXPECT_FALSE(fs::exists(dir.file("a/b/evil.rsm")));
    EXPECT_FALSE(fs::exists(dir.file("a/evil.rsm")));
    EXPECT_FALSE(fs::exists(dir.file("a/b/out/evil.rsm")));
}

TEST_F(ExtractMap, AliasToAFileOutsideIsNotCopied) {
    // The texture the archive lacks is aliased to a file beside the working
    // directory; loose files are on, so only the alias check keeps it out.
    prepare("missingtexture");
    testutil::TempDir outside;
    testutil::writeFile(outside.file("id_rsa"), "secret");
    const std::string target = "../../" + fs::path(outside.path()).filename().string() + "/id_rsa";
    testutil::writeFile(dir.file("data/resnametable.txt"), "texture/shared.bmp#" + target + "#\n");
    testutil::writeFile(dir.file("durnak.cfg"), "VFSArchives = \"data.qvf;\"\nVFSReadFolder = true\n");
    testutil::ProcessResult r = extract({"testmap", dir.file("out")});
    EXPECT_TRUE(contains(r.out, "leaves the data folder - skipped")) << r.out;
    EXPECT_TRUE(contains(r.out, "Received fatal Error 'cannot open texture 'data/texture/Shared.BMP'")) << r.out;
    EXPECT_EQ(tree(dir.file("out")), expectedTree());
}

TEST_F(ExtractMap, UsageWithoutTouchingTheArchives) {
    for (std::vector<std::string> args : {std::vector<std::string>{"testmap"},
                                          std::vector<std::string>{"testmap", "out", "extra"}}) {
        testutil::ProcessResult r = extract(args);
        EXPECT_EQ(r.out, "Invalid Argument(s)\nRequired Arguments: extractmap <mapname> <output_directory>\n\n");
        EXPECT_EQ(r.exitCode, 1);
    }
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST_F(ExtractMap, MissingMap) {
    prepare("good");
    testutil::ProcessResult r = extract({"nomap", dir.file("out")});
    EXPECT_TRUE(contains(r.out, "Received fatal Error 'cannot open RSW 'data/nomap.rsw' for map 'nomap''\nAborted.\n"))
        << r.out;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST_F(ExtractMap, WriteErrorIsAFailure) {
    prepare("good");
    // No file may grow beyond 0 bytes: the first write fails (the signal is ignored).
    testutil::ProcessResult r = testutil::runProcess(
        {"/bin/bash", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"", testutil::exePath(), "extractmap",
         "testmap", dir.file("out")},
        dir.path(), 120);
    std::string size = std::to_string(expected.files[0].second.size());
    EXPECT_TRUE(contains(r.out, "Received fatal Error 'writeFile: cannot write content (len: " + size +
                                    " bytes) to file '" + dir.file("out") + "/data/testmap.rsw': File too large\n'\nAborted.\n"))
        << r.out;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(tree(dir.file("out")), (std::map<std::string, std::string>{}));  // no part of a file left
}

// What a test puts into the output directory before the tool runs; outside
// is a folder beside the working directory holding the file "victim".
struct Planted {
    const char* what;
    void (*plant)(const std::string& out, const std::string& outside);
    const char* failure;  // the writeFile message, "%s" standing for the output directory
    const char* stopsAt;  // the first expected file (by prefix) that is not written
};

void linkTo(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
}

void fifoAt(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

const Planted kPlanted[] = {
    {"FIFO as the world file", [](const std::string& out, const std::string&) { fifoAt(out + "/data/testmap.rsw"); },
     "writeFile: cannot open file '%s/data/testmap.rsw': not a regular file\n", "data/testmap.rsw"},
    {"FIFO as the model folder", [](const std::string& out, const std::string&) { fifoAt(out + "/data/model"); },
     "writeFile: cannot create directory '%s/data/model': Not a directory\n", "data/model/"},
    {"data folder linked outside",
     [](const std::string& out, const std::string& outside) { linkTo(outside, out + "/data"); },
     "writeFile: cannot create directory '%s/data': Not a directory\n", "data/"},
    {"model folder linked outside",
     [](const std::string& out, const std::string& outside) { linkTo(outside, out + "/data/model"); },
     "writeFile: cannot create directory '%s/data/model': Not a directory\n", "data/model/"},
    {"altitude file linked to a file outside",
     [](const std::string& out, const std::string& outside) { linkTo(outside + "/victim", out + "/data/testmap.gat"); },
     "writeFile: cannot open file '%s/data/testmap.gat': a symbolic link is not followed\n", "data/testmap.gat"},
    {"altitude file linked to a missing file outside",
     [](const std::string& out, const std::string& outside) { linkTo(outside + "/new", out + "/data/testmap.gat"); },
     "writeFile: cannot open file '%s/data/testmap.gat': a symbolic link is not followed\n", "data/testmap.gat"},
    {"world file linked to a device",
     [](const std::string& out, const std::string&) { linkTo("/dev/full", out + "/data/testmap.rsw"); },
     "writeFile: cannot open file '%s/data/testmap.rsw': a symbolic link is not followed\n", "data/testmap.rsw"},
    {"altitude file a second name of a file outside",
     [](const std::string& out, const std::string& outside) {
         fs::create_directories(out + "/data");
         fs::create_hard_link(outside + "/victim", out + "/data/testmap.gat");
     },
     "writeFile: cannot open file '%s/data/testmap.gat': the file has other names (hard links)\n",
     "data/testmap.gat"},
};

TEST_F(ExtractMap, LinksAndSpecialFilesInTheOutputAreRefusedWithoutWaiting) {
    prepare("good");
    for (const Planted& c : kPlanted) {
        SCOPED_TRACE(c.what);
        testutil::TempDir outside;
        testutil::writeFile(outside.file("victim"), "keep");
        const std::string out = dir.file("out");
        fs::remove_all(out);
        c.plant(out, outside.path());
        const std::map<std::string, std::string> planted = tree(out);

        testutil::ProcessResult r = extract({"testmap", out});
        EXPECT_FALSE(r.timedOut) << r.out;
        char failure[512];
        std::snprintf(failure, sizeof(failure), c.failure, out.c_str());
        EXPECT_TRUE(contains(r.out, std::string("Received fatal Error '") + failure +
                                        "'\nAborted.\nOperation Finished.\n"))
            << r.out;
        // Nothing outside changed or appeared.
        EXPECT_EQ(tree(outside.path()), (std::map<std::string, std::string>{{"victim", "keep"}}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside.file("new"))));
        // Every file before the refused one was written, nothing after it;
        // what was planted there is as it was.
        std::map<std::string, std::string> before = planted;
        for (const auto& [path, data] : expected.files) {
            if (path.rfind(c.stopsAt, 0) == 0) break;
            before[path] = data;
        }
        EXPECT_EQ(tree(out), before);
    }
}

TEST_F(ExtractMap, EarlierOutputIsReplaced) {
    prepare("good");
    const std::string out = dir.file("out");
    testutil::writeFile(out + "/data/testmap.rsw", "older world");
    testutil::writeFile(out + "/data/testmap.gat", std::string(100000, 'x'));  // longer than the new one
    ASSERT_EQ(chmod((out + "/data/testmap.rsw").c_str(), 0600), 0);  // the user's choice for an earlier file
    testutil::ProcessResult r = extract({"testmap", out});
    EXPECT_FALSE(contains(r.out, "Aborted.")) << r.out;
    EXPECT_EQ(tree(out), expectedTree());
    struct stat st {};
    ASSERT_EQ(stat((out + "/data/testmap.rsw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ExtractMap, OutputDirectoryNamedThroughALinkIsEntered) {
    prepare("good");
    fs::create_directories(dir.file("real"));
    fs::create_symlink(dir.file("real"), dir.file("chosen"));
    testutil::ProcessResult r = extract({"testmap", dir.file("chosen")});
    EXPECT_FALSE(contains(r.out, "Aborted.")) << r.out;
    EXPECT_EQ(tree(dir.file("real")), expectedTree());
}

TEST_F(ExtractMap, AliasThroughALinkedFolderIsCopied) {
    // The missing texture is aliased to a name inside the data folder whose
    // folder links outside it (the owner's link, followed); loose files are on.
    prepare("missingtexture");
    testutil::TempDir outside;
    testutil::writeFile(outside.file("shared.bmp"), "secret");
    fs::create_directories(dir.file("data"));
    fs::create_symlink(outside.path(), dir.file("data/up"));
    testutil::writeFile(dir.file("data/resnametable.txt"), "texture/shared.bmp#up/shared.bmp#\n");
    testutil::writeFile(dir.file("durnak.cfg"), "VFSArchives = \"data.qvf;\"\nVFSReadFolder = true\n");
    testutil::ProcessResult r = extract({"testmap", dir.file("out")});
    EXPECT_FALSE(contains(r.out, "leaves the working directory")) << r.out;
    EXPECT_FALSE(contains(r.out, "cannot open texture 'data/texture/Shared.BMP'")) << r.out;
    auto out = tree(dir.file("out"));
    EXPECT_EQ(out["data/texture/Shared.BMP"], "secret");
}

TEST_F(ExtractMap, OverlongNameIsRefusedNotCut) {
    prepare("good");
    std::string longMap(300, 'm');
    testutil::ProcessResult r = extract({longMap, dir.file("out")});
    EXPECT_TRUE(contains(r.out, "Received fatal Error 'extractMap: name too long")) << r.out;
}

// Maps made by tools/hostilemaps.py to cost far more than they hold: the
// tool refuses what the client would refuse to load, from the file's header,
// before anything is inflated for it (a ground of 6000 x 6000 cells is 1 GB
// inflated, an altitude grid of 5500 x 5500 605 MB).
struct HostileExtract {
    const char* name;  // the case of tools/hostilemaps.py
    const char* line;  // the refusal's log line, or null when the map is extracted
    const char* error; // the tool's last words, or null
    const char* notWritten;
};

const HostileExtract kHostileExtracts[] = {
    {"demo", nullptr, nullptr, nullptr},
    {"ground_6000", "Scene(prontera): ground of 6000x6000 cells with 2 textures is too big for a scene - load refused\n",
     "Received fatal Error 'GND 'data/prontera.gnd' of map 'prontera' is too big for a scene - map refused'\n"
     "Aborted.\nOperation Finished.\n",
     "data/prontera.gnd"},
    {"altitude_5500",
     "Scene(prontera): altitude grid prontera.gat of 5500x5500 cells is larger than its ground of 4x4 cells draws - "
     "load refused\n",
     "Received fatal Error 'GAT 'data/prontera.gat' of map 'prontera' does not fit its ground - map refused'\n",
     "data/prontera.gat"},
    {"altitude_14_bytes", "Scene(prontera): altitude grid prontera.gat of 0x4294967295 cells is larger than its ground",
     "Received fatal Error 'GAT 'data/prontera.gat' of map 'prontera' does not fit its ground - map refused'\n",
     "data/prontera.gat"},
};

// A peak far below what an inflated hostile file costs, far above the
// tool's own (tens of MiB, more in a sanitised build).
constexpr long kExtractPeakBoundKiB = 400 * 1024;

class ExtractHostile : public ExtractMap, public testing::WithParamInterface<HostileExtract> {
protected:
    // The tool started by a small Python process, which then prints the
    // tool's peak resident memory (KiB) on its standard error: the peak of a
    // child forked from this test would count this process's pages too.
    testutil::ProcessResult extractMeasured(std::vector<std::string> args, long* peakKiB) {
        args.insert(args.begin(),
                    {testutil::pythonPath(), "-c",
                     "import resource, subprocess, sys\n"
                     "code = subprocess.run(sys.argv[1:]).returncode\n"
                     "print('peak', resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n"
                     "sys.exit(code)\n",
                     testutil::exePath(), "extractmap"});
        testutil::ProcessResult r = testutil::runProcess(args, dir.path(), 120);
        const std::size_t at = r.err.rfind("peak ");
        *peakKiB = at == std::string::npos ? -1 : std::stol(r.err.substr(at + 5));
        return r;
    }
};

TEST_P(ExtractHostile, RefusedFromTheHeaderAtLittleCost) {
    const HostileExtract& c = GetParam();
    testutil::ProcessResult made = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/hostilemaps.py", dir.path(), c.name}, dir.path(), 120);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    testutil::writeFile(dir.file("durnak.cfg"), "VFSArchives = \"data.qvf;\"\nVFSReadFolder = false\n");
    const std::string out = dir.file("out");
    long peakKiB = -1;
    testutil::ProcessResult r = extractMeasured({"prontera", out}, &peakKiB);
    EXPECT_GT(peakKiB, 0) << r.err;
    EXPECT_LT(peakKiB, kExtractPeakBoundKiB) << r.out;
    if (!c.line) {
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "Successfully Extracted Map 'prontera' with all dependencies!")) << r.out;
        EXPECT_TRUE(testutil::fileExists(out + "/data/prontera.gnd"));
        EXPECT_TRUE(testutil::fileExists(out + "/data/prontera.gat"));
        return;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.line)) << r.out;
    EXPECT_TRUE(contains(r.out, c.error)) << r.out;
    EXPECT_FALSE(contains(r.out, "Successfully Extracted"));
    EXPECT_FALSE(testutil::fileExists(out + "/" + c.notWritten));
}

INSTANTIATE_TEST_SUITE_P(Maps, ExtractHostile, testing::ValuesIn(kHostileExtracts),
                         [](const testing::TestParamInfo<HostileExtract>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The extraction's file calls failed or interrupted one at a time, through a
// preloaded library: the output folder held an earlier extraction ("old"
// contents under every name), and whatever happens each file is afterwards
// the old one or the new one, whole.
class ExtractionStops : public ExtractMap {
protected:
    struct Run {
        testutil::ProcessResult result;
        std::map<std::string, std::string> tree;
    };
    void prepareOld(const char* fixtureCase) {
        prepare(fixtureCase);
        for (const auto& [path, data] : expectedTree()) old[path] = "old " + path;
    }
    // Runs the tool over the old tree (or, with keepTree, over what the
    // last run left) with the given call failing (or signalled) at its nth
    // time; n 0 counts the calls into calls.
    Run runWith(const std::string& call, long n, int sig = 0, bool keepTree = false) {
        const std::string out = dir.file("out");
        if (!keepTree) {
            fs::remove_all(out);
            for (const auto& [path, data] : old) testutil::writeFile(out + "/" + path, data);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + DNK_FAULT_SHIM,
                                        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0",
                                        "DNK_FAULT_CALL=" + call, "DNK_FAULT_AT=" + std::to_string(n),
                                        "DNK_FAULT_COUNT=" + dir.file("calls.txt")};
        if (sig) env.push_back("DNK_FAULT_SIGNAL=" + std::to_string(sig));
        Run run;
        run.result = testutil::runProcess({testutil::exePath(), "extractmap", "testmap", out}, dir.path(), 120, env);
        run.tree = tree(out);
        return run;
    }
    // How many calls of each kind one whole extraction makes.
    std::map<std::string, long> countCalls() {
        runWith("none", 0);  // the first run saves the configuration's missing keys; later ones write nothing there
        Run run = runWith("none", 0);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
        std::map<std::string, long> calls;
        std::istringstream in(testutil::readFile(dir.file("calls.txt")));
        std::string kind;
        long n = 0;
        while (in >> kind >> n) calls[kind] = n;
        return calls;
    }
    // Each file the old one or the new one, whole; the new ones are the
    // first ones the tool writes, in its order; nothing else in the folder
    // but, with tempsAllowed (a kill), the tool's own temporary copies.
    void expectOldOrNewWhole(const Run& run, bool tempsAllowed) {
        const std::map<std::string, std::string> fresh = expectedTree();
        std::set<std::string> seen;
        std::string firstOld;
        for (const auto& [path, data] : expected.files) {
            if (!seen.insert(path).second) continue;  // by the order of first writes
            auto at = run.tree.find(path);
            ASSERT_NE(at, run.tree.end()) << path << " lost\n" << run.result.out;
            const bool isNew = at->second == fresh.at(path);
            EXPECT_TRUE(isNew || at->second == old.at(path)) << path << " is cut or mixed\n" << run.result.out;
            if (!isNew && firstOld.empty()) firstOld = path;
            if (isNew && !firstOld.empty())
                ADD_FAILURE() << path << " is new although " << firstOld << ", written before it, is old\n"
                              << run.result.out;
        }
        for (const auto& [path, data] : run.tree) {
            if (fresh.count(path)) continue;
            EXPECT_TRUE(tempsAllowed && isTempOf(path, fresh)) << "left behind: " << path << "\n" << run.result.out;
        }
    }
    // Runs the program in the test's folder and sends it sig the given time
    // after its output first holds text.
    testutil::ProcessResult signalAfterOutput(const std::vector<std::string>& argv, const std::string& text,
                                              double seconds, int sig) {
        testutil::ProcessResult result;
        int fds[2];
        if (pipe(fds) != 0) return result;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        bool sent = false;
        std::chrono::steady_clock::time_point sendAt{};
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now > limit) {
                kill(pid, SIGKILL);
                break;
            }
            if (!sent && sendAt != std::chrono::steady_clock::time_point{} && now >= sendAt) {
                kill(pid, sig);
                sent = true;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            result.out.append(buffer, n);
            if (sendAt == std::chrono::steady_clock::time_point{} && contains(result.out, text))
                sendAt = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(seconds));
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        return result;
    }
    std::map<std::string, std::string> old;
};

TEST_F(ExtractionStops, EveryFailedWriteSyncOrRenameKeepsEachFileWhole) {
    prepareOld("large");
    const std::map<std::string, long> calls = countCalls();
    // Every file is written (several steps for the large one), synced and renamed.
    ASSERT_GT(calls.at("write"), static_cast<long>(expectedTree().size()));
    ASSERT_GE(calls.at("rename"), static_cast<long>(expected.files.size()));
    for (const auto& [call, count] : calls) {
        for (long n = 1; n <= count; ++n) {
            SCOPED_TRACE(call + " " + std::to_string(n));
            Run run = runWith(call, n);
            expectOldOrNewWhole(run, false);
            // A file's own sync or rename fails the extraction; the folder's
            // sync after a rename only delays the rename's record on disk.
            // Either way the line names the system's reason.
            const std::string reason = call == "rename" ? "Input/output error" : "No space left on device";
            if (run.result.exitCode != 0) {
                EXPECT_EQ(run.result.exitCode, 1);
                EXPECT_TRUE(contains(run.result.out, "Received fatal Error 'writeFile: cannot ")) << run.result.out;
                EXPECT_TRUE(endsWith(run.result.out, ": " + reason + "\n'\nAborted.\nOperation Finished.\n"))
                    << run.result.out;
            } else {
                EXPECT_EQ(call, "sync");
                EXPECT_TRUE(contains(run.result.out, "written, but the folder sync failed (" + reason +
                                                         ") - the new file may not survive a power loss\n"))
                    << run.result.out;
                EXPECT_EQ(run.tree, expectedTree()) << run.result.out;
            }
        }
    }
}

// A close (SIGTERM, SIGINT) just before each file call: the file being
// written is left as it was, its temporary copy removed, and the last line
// names it. A SIGKILL at the same points may leave a temporary copy, never a
// cut file under a final name.
TEST_F(ExtractionStops, InterruptionOrKillAtEveryFileCallKeepsEachFileWhole) {
    prepareOld("large");
    const std::map<std::string, long> calls = countCalls();
    const std::string out = dir.file("out");
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        for (const auto& [call, count] : calls) {
            if (sig == SIGINT && call != "write") continue;  // the same path as SIGTERM
            for (long n = 1; n <= count; ++n) {
                SCOPED_TRACE(call + " " + std::to_string(n) + " signal " + std::to_string(sig));
                Run run = runWith(call, n, sig);
                expectOldOrNewWhole(run, sig == SIGKILL);
                if (sig == SIGKILL) {
                    EXPECT_EQ(run.result.signal, SIGKILL);
                } else if (run.result.exitCode == 0) {  // the close came once every file was in place
                    EXPECT_EQ(run.tree, expectedTree()) << run.result.out;
                } else {
                    EXPECT_EQ(run.result.exitCode, 1);
                    const std::size_t at = run.result.out.rfind("Interrupted while writing '" + out + "/");
                    ASSERT_NE(at, std::string::npos) << run.result.out;
                    const std::string named = run.result.out.substr(at + 28 + out.size());
                    ASSERT_TRUE(endsWith(named, "'.\n")) << run.result.out;
                    const std::string path = named.substr(0, named.size() - 3);
                    EXPECT_EQ(expectedTree().count(path), 1u) << path;
                }
            }
        }
    }
}

// The copies that killed runs leave are removed by the next run that writes
// their file, once their process has ended; a copy of a process that still
// runs (it may be writing it right now) and names of other forms stay.
TEST_F(ExtractionStops, CopiesLeftByEndedRunsAreRemoved) {
    prepareOld("large");
    const std::map<std::string, long> calls = countCalls();
    const std::map<std::string, std::string> fresh = expectedTree();
    std::size_t left = 0;
    for (long n = 1; n <= calls.at("write"); ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        Run killed = runWith("write", n, SIGKILL);
        ASSERT_EQ(killed.result.signal, SIGKILL);
        for (const auto& [path, data] : killed.tree) left += isTempOf(path, fresh);
        Run next = runWith("none", 0, 0, true);
        EXPECT_EQ(next.result.exitCode, 0) << next.result.out;
        EXPECT_EQ(next.tree, fresh) << next.result.out;
    }
    EXPECT_GT(left, 0u) << "no kill left a copy behind";

    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string out = dir.file("out"), rsw = "data/testmap.rsw";
    const std::string removed = rsw + ".new." + std::to_string(ended) + ".0";
    std::map<std::string, std::string> stays = {
        {rsw + ".new." + std::to_string(getpid()) + ".3", "this process runs"},
        {rsw + ".new." + std::to_string(ended) + ".x", "not a number"},
        {rsw + ".new." + std::to_string(ended), "no number"},
        {"data/unwritten.gat.new." + std::to_string(ended) + ".0", "a file the run does not write"},
    };
    testutil::writeFile(out + "/" + removed, "ended");
    for (const auto& [path, data] : stays) testutil::writeFile(out + "/" + path, data);
    Run run = runWith("none", 0, 0, true);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
    std::map<std::string, std::string> expectedNow = fresh;
    expectedNow.insert(stays.begin(), stays.end());
    EXPECT_EQ(run.tree, expectedNow);
}

// Kills at moments the file calls do not choose: the signal comes a random
// time after the tool says it starts extracting (reads and inflates
// included), over the large map.
TEST_F(ExtractionStops, SignalAtRandomMomentsKeepsEachFileWhole) {
    prepareOld("large");
    const std::string out = dir.file("out");
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> delay(0.0, 0.05);
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        for (int i = 0; i < 6; ++i) {
            const double seconds = delay(random);
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(seconds) + " s");
            fs::remove_all(out);
            for (const auto& [path, data] : old) testutil::writeFile(out + "/" + path, data);
            Run run;
            run.result = signalAfterOutput({testutil::exePath(), "extractmap", "testmap", out}, "Loading RSW", seconds,
                                           sig);
            run.tree = tree(out);
            expectOldOrNewWhole(run, sig == SIGKILL);
            if (sig != SIGKILL && run.result.exitCode != 0) {
                EXPECT_EQ(run.result.exitCode, 1);
                EXPECT_TRUE(contains(run.result.out, "Interrupted while writing '" + out + "/")) << run.result.out;
            }
        }
    }
}

// Standard input a terminal: the tool waits for CTRL-C after its report and
// then ends with the code of what it did.
struct TerminalCase {
    const char* name;
    std::vector<std::string> args;
    const char* report;
    int exitCode;
};

const TerminalCase kTerminalCases[] = {
    {"Extracted", {"testmap", "out"}, "Operation Finished.\r\nPress CTRL-C to Exit\r\n", 0},
    {"Failed", {"nomap", "out"}, "Aborted.\r\nOperation Finished.\r\nPress CTRL-C to Exit\r\n", 1},
    {"Usage", {"testmap"}, "<output_directory>\r\n\r\nPress CTRL-C to Exit\r\n", 1},
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

class ExtractOnATerminal : public ExtractMap, public testing::WithParamInterface<TerminalCase> {};

TEST_P(ExtractOnATerminal, WaitsForControlCThenEndsWithItsCode) {
    const TerminalCase& c = GetParam();
    prepare("good");
    std::vector<std::string> argv = {testutil::exePath(), "extractmap"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testutil::TerminalProcess tool = testutil::startOnTerminal(argv, dir.path());
    ASSERT_GT(tool.pid, 0);
    std::string out;
    testutil::readUntil(tool.terminal, "Press CTRL-C to Exit\r\n", 120, &out);
    EXPECT_TRUE(endsWith(out, c.report)) << out;
    // Still waiting a while later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(tool.pid, &status, WNOHANG), 0) << out;
    ASSERT_EQ(write(tool.terminal, "\x03", 1), 1);  // CTRL-C, through the terminal
    status = testutil::waitForEnd(tool.pid, 60, tool.terminal);
    close(tool.terminal);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "did not end after CTRL-C: " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(Terminal, ExtractOnATerminal, testing::ValuesIn(kTerminalCases),
                         [](const testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

}  // namespace
