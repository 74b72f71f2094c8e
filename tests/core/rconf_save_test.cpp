// Configuration save: the file is replaced whole whichever call of the save
// fails and wherever the process is stopped, and stays as its owner keeps it
// (links, other names, owner, permissions, a read-only file, a folder that
// takes no new file); a kept copy is whole or absent; a string value too long
// to save is refused at load, the file kept first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/rconf.h"
#include "platform/osal.h"
#include "rconf_support.h"
#include "support/testutil.h"

namespace {

using namespace rconftest;

// The file before the save, and what the save writes over it.
const std::string kOld = replaceLine(kDefaultFile, "Width = 800\n", "Width = 1024\n");
const std::string kNew = replaceLine(kDefaultFile, "Width = 800\n", "Width = 1280\n");

using testutil::folderNames;

// Width as the client reads the file, or -1 when the file does not load
// whole (a chunk error, or a key missing as in a cut file).
int widthOnLoad(const char* name) {
    dnk::CRConf conf(nullptr);
    if (!conf.LoadConfigFromFile(name) || conf.isDirty()) return -1;
    return conf.iGetvar(dnk::RCONF_Width);
}

// ---------------------------------------------------------------- fault injection

enum class FaultMode { none, fail, interrupt, shortWrite, kill };

// What the injected calls do: the call with index failAt (counting every
// call from 0, or only those named only) fails or is stopped; seen records
// each call.
struct Injection {
    FaultMode mode = FaultMode::none;
    int failAt = -1;
    int error = 0;
    const char* only = nullptr;
    int calls = 0;
    std::vector<std::string> seen;
} g_injection;

// True when this call is to report failure (errno set).
bool injectHere(const char* call) {
    g_injection.seen.push_back(call);
    if (g_injection.only && std::strcmp(call, g_injection.only) != 0) return false;
    if (g_injection.calls++ != g_injection.failAt) return false;
    switch (g_injection.mode) {
        case FaultMode::kill: _exit(0);
        case FaultMode::fail: errno = g_injection.error; return true;
        case FaultMode::interrupt: errno = EINTR; return true;
        default: return false;
    }
}

int injectedOpenAt(int dirFd, const char* name, int flags, int mode) {
    return injectHere("open") ? -1 : osal_systemFileCalls().openAt(dirFd, name, flags, mode);
}
long injectedWrite(int fd, const void* data, std::size_t size, long long offset) {
    bool shortHere = g_injection.mode == FaultMode::shortWrite && g_injection.calls == g_injection.failAt;
    if (injectHere("write")) return -1;
    return osal_systemFileCalls().write(fd, data, shortHere ? (size + 1) / 2 : size, offset);
}
int injectedSync(int fd) { return injectHere("sync") ? -1 : osal_systemFileCalls().sync(fd); }
int injectedRenameAt(int fromDir, const char* from, int toDir, const char* to) {
    return injectHere("rename") ? -1 : osal_systemFileCalls().renameAt(fromDir, from, toDir, to);
}
int injectedLinkAt(int fromDir, const char* from, int toDir, const char* to) {
    return injectHere("link") ? -1 : osal_systemFileCalls().linkAt(fromDir, from, toDir, to);
}
const osal_fileCalls kInjected = {injectedOpenAt, injectedWrite, injectedSync, injectedRenameAt, injectedLinkAt};

// A line of the log or stderr, with the new file's name (it holds the
// process id) matched by pattern.
const char kNewFile[] = "durnak\\.cfg\\.new\\.[0-9]+\\.[0-9]+";
bool matchesLine(const std::string& line, const std::string& pattern) {
    return std::regex_match(line, std::regex(pattern));
}
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Puts the injected calls in for a scope.
struct InjectedCalls {
    InjectedCalls(FaultMode mode, int failAt, int error, const char* only = nullptr) {
        g_injection = Injection();
        g_injection.mode = mode;
        g_injection.failAt = failAt;
        g_injection.error = error;
        g_injection.only = only;
        osal_setFileCalls(&kInjected);
    }
    ~InjectedCalls() { osal_setFileCalls(nullptr); }
};

// Every call of one save, in order, the step a failure there is named by,
// and whether the new file is in place once that call has been made.
struct SaveCall {
    const char* call;
    const char* step;
    bool replacedAfter;
    std::string file;  // pattern of the file a failure there is on
};
const SaveCall kSaveCalls[] = {
    {"open", "open", false, "\\."},  // the folder
    {"open", "open", false, kNewFile},
    {"write", "write", false, kNewFile},
    {"sync", "sync", false, kNewFile},
    {"rename", "rename", true, kNewFile},
    {"sync", "folder sync", true, "\\."},
};
constexpr int kSaveCallCount = sizeof(kSaveCalls) / sizeof(kSaveCalls[0]);

// In the current folder: durnak.cfg holds kOld, is loaded, Width is set to
// 1280 and the file saved with the injection in force. The configuration is
// returned still alive (its destructor would save again).
std::unique_ptr<dnk::CRConf> loadSetAndSave(FaultMode mode, int failAt, int error) {
    testutil::writeFile("./durnak.cfg", kOld);
    auto conf = std::make_unique<dnk::CRConf>("durnak.cfg");
    conf->iSetVar(dnk::RCONF_Width, 1280);
    InjectedCalls injected(mode, failAt, error);
    conf->SaveConfigToFile("durnak.cfg");
    return conf;
}

TEST(ConfigSave, CallsOfOneSave) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    auto conf = loadSetAndSave(FaultMode::none, -1, 0);
    std::vector<std::string> expected;
    for (const SaveCall& c : kSaveCalls) expected.push_back(c.call);
    EXPECT_EQ(g_injection.seen, expected);
    EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")), kNew);
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"durnak.cfg"}));
}

// Each call of the save failed in turn: the folder holds the old file or the
// new one, whole, no other file, and one line names the step and the error.
// A write cut short or interrupted by a signal is carried on.
TEST(ConfigSave, EveryFailingCallLeavesOldOrNewWhole) {
    struct Fault {
        const char* name;
        FaultMode mode;
        int error;
    };
    const Fault faults[] = {{"ENOSPC", FaultMode::fail, ENOSPC},
                            {"EIO", FaultMode::fail, EIO},
                            {"interrupted", FaultMode::interrupt, EINTR},
                            {"short write", FaultMode::shortWrite, 0}};
    for (int at = 0; at < kSaveCallCount; ++at) {
        const SaveCall& call = kSaveCalls[at];
        for (const Fault& fault : faults) {
            bool carriedOn = fault.mode == FaultMode::interrupt || fault.mode == FaultMode::shortWrite;
            if (carriedOn && std::strcmp(call.call, "write") != 0) continue;
            SCOPED_TRACE(std::string(fault.name) + " at call " + std::to_string(at) + " (" + call.step + ")");
            testutil::TempDir dir;
            testutil::ChangeDir cd(dir.path());
            log_init(0);
            std::unique_ptr<dnk::CRConf> conf;
            {
                StderrToFile toFile(dir.file("stderr.txt"));
                conf = loadSetAndSave(fault.mode, at, fault.error);
            }
            bool replaced = carriedOn || (call.replacedAfter && std::strcmp(call.step, "rename") != 0);
            EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")), replaced ? kNew : kOld);
            EXPECT_EQ(widthOnLoad("durnak.cfg"), replaced ? 1280 : 1024);
            EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"Trace.log", "durnak.cfg", "stderr.txt"}));
            std::string line;
            if (!carriedOn && std::strcmp(call.step, "folder sync") == 0)
                line = "RConf: 'durnak\\.cfg' written, but the folder sync failed \\(" + call.file + ": " +
                       literal(std::strerror(fault.error)) + "\\) - the new file may not survive a power loss";
            else if (!carriedOn)
                line = std::string("RConf: cannot write 'durnak\\.cfg' \\(") + call.step + " of '" + call.file +
                       "' failed: " + literal(std::strerror(fault.error)) + "\\) - the file is unchanged";
            const std::string err = testutil::readFile(dir.file("stderr.txt"));
            if (line.empty())
                EXPECT_EQ(err, "");
            else
                EXPECT_TRUE(matchesLine(err, line + "\n")) << err;
            conf.reset();
            log_final();
            std::vector<std::string> lines = logLines(dir.file("Trace.log"));
            ASSERT_EQ(lines.size(), line.empty() ? 0u : 1u);
            if (!line.empty()) {
                EXPECT_TRUE(matchesLine(lines[0], line)) << lines[0];
            }
        }
    }
}

// A file that did not load is kept beside itself before the defaults are
// saved; when that save fails, the file is still there under its own name.
TEST(ConfigSave, FileThatDidNotLoadStaysWhenTheSaveFails) {
    static const std::string kLarge = "Width = 1024\n--" + std::string(16 * 1024 * 1024, 'x') + "\n";
    const struct {
        const char* name;
        const std::string& bytes;
        std::string loadLine;
    } cases[] = {
        {"broken", "Width = = 1\n", "[string \"durnak.cfg\"]:1: unexpected symbol near '='"},
        {"too large to read", kLarge,
         "RConf: load 'durnak.cfg' - size limit of 16 MiB exceeded. - Falling back to default values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        testutil::ChangeDir cd(dir.path());
        testutil::writeFile("./durnak.cfg", c.bytes);
        log_init(0);
        {
            StderrToFile toFile(dir.file("stderr.txt"));
            dnk::CRConf conf("durnak.cfg");
            InjectedCalls injected(FaultMode::fail, 0, EIO, "rename");
            conf.SaveConfigToFile("durnak.cfg");
            EXPECT_TRUE(testutil::readFile(dir.file("durnak.cfg")) == c.bytes);
            EXPECT_TRUE(testutil::readFile(dir.file("durnak.cfg.bak")) == c.bytes);
            EXPECT_EQ(folderNames(dir.path()),
                      (std::vector<std::string>{"Trace.log", "durnak.cfg", "durnak.cfg.bak", "stderr.txt"}));
        }
        log_final();
        std::vector<std::string> lines = logLines(dir.file("Trace.log"));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], c.loadLine);
        EXPECT_EQ(lines[lines.size() - 2],
                  "RConf: save 'durnak.cfg' - the file that did not load is kept as 'durnak.cfg.bak'");
        EXPECT_TRUE(matchesLine(lines.back(), "RConf: cannot write 'durnak\\.cfg' \\(rename of '" +
                                                  std::string(kNewFile) +
                                                  "' failed: Input/output error\\) - the file is unchanged"))
            << lines.back();
    }
}

// The process ends at each call of the save in turn, before the call is
// made: the file is the old one until the rename, then the new one, and it
// loads whole; a later save goes through.
TEST(ConfigSave, EndedAtEveryCallLeavesOldOrNewWhole) {
    for (int at = 0; at < kSaveCallCount; ++at) {
        SCOPED_TRACE("ended at call " + std::to_string(at) + " (" + kSaveCalls[at].step + ")");
        testutil::TempDir dir;
        testutil::ChangeDir cd(dir.path());
        static int s_at;
        s_at = at;
        int code = testutil::runInChild(
            [](void*) {
                loadSetAndSave(FaultMode::kill, s_at, 0).release();
                return 3;  // the save was not stopped
            },
            nullptr);
        ASSERT_EQ(code, 0);
        bool replaced = at > 0 && kSaveCalls[at - 1].replacedAfter;
        EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")), replaced ? kNew : kOld);
        EXPECT_EQ(widthOnLoad("durnak.cfg"), replaced ? 1280 : 1024);
        {
            dnk::CRConf conf("durnak.cfg");
            conf.iSetVar(dnk::RCONF_Width, 640);
        }
        EXPECT_EQ(widthOnLoad("durnak.cfg"), 640);
        // The next save removed what the ended one left.
        EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"durnak.cfg"});
    }
}

// A process saving over and over is killed at random moments while another
// reads the file as a starting client does: every read and the file left
// behind hold one whole save.
TEST(ConfigSave, KilledAtRandomMomentsLeavesAWholeFile) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    // A long value makes each save take a while, so the kills land inside them.
    const std::string archives(1 << 20, 'a');
    {
        dnk::CRConf conf("durnak.cfg");
        conf.strSetVar(dnk::RCONF_VFSArchives, archives.c_str(), 0);
        conf.iSetVar(dnk::RCONF_Width, 1000);
    }
    std::mt19937 random(29);
    for (int round = 0; round < 20; ++round) {
        int before = widthOnLoad("durnak.cfg");
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            dnk::CRConf conf("durnak.cfg");
            for (int width = conf.iGetvar(dnk::RCONF_Width) + 1;; ++width) {
                conf.iSetVar(dnk::RCONF_Width, width);
                conf.SaveConfigToFile("durnak.cfg");
            }
        }
        ASSERT_GT(pid, 0);
        // The kill comes a random while after the first save of this
        // process, so it lands among the saves, not in the start.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::chrono::steady_clock::time_point killAt{};
        bool saving = false;
        while (!saving || std::chrono::steady_clock::now() < killAt) {
            int width = widthOnLoad("durnak.cfg");
            ASSERT_GE(width, 1000) << "a reader saw a part of the file, round " << round;
            if (!saving && width != before) {
                saving = true;
                killAt = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
            }
            if (!saving && std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                FAIL() << "no save within 60 s, round " << round;
            }
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
        int width = widthOnLoad("durnak.cfg");
        ASSERT_GE(width, before) << "round " << round;
        dnk::CRConf conf(nullptr);
        conf.LoadConfigFromFile("durnak.cfg");
        EXPECT_EQ(std::string(conf.strGetvar(dnk::RCONF_VFSArchives, nullptr)), archives);
    }
    // The next save removes the new files the killed saves left, and only
    // those: a process still alive may be writing its own, other names stay.
    const std::string living = "durnak.cfg.new." + std::to_string(getppid()) + ".0";
    testutil::writeFile(dir.file(living), "saving");
    testutil::writeFile(dir.file("durnak.cfg.new.x.0"), "not ours");
    testutil::writeFile(dir.file("durnak.cfg.newer"), "not ours");
    {
        dnk::CRConf conf("durnak.cfg");
        conf.iSetVar(dnk::RCONF_Width, 640);
    }
    EXPECT_EQ(folderNames(dir.path()),
              (std::vector<std::string>{"durnak.cfg", living, "durnak.cfg.new.x.0", "durnak.cfg.newer"}));
    EXPECT_EQ(widthOnLoad("durnak.cfg"), 640);
}

// ---------------------------------------------------------------- the file as its owner keeps it

// Another user, for the cases about owners (the tests run as root).
constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4321;
constexpr uid_t kThirdUid = 4322;

struct Kept {
    std::string path;  // of a file (relative to the configuration's folder, or to other with "@/")
    std::string bytes;
};

struct OwnerCase {
    const char* name;
    // Prepares the configuration's folder (the current one) and other, a folder beside it.
    void (*before)(const std::string& other);
    uid_t saveAs;  // the user the client runs as
    std::string stderrLine;  // what the save says (a pattern; empty: nothing)
    std::vector<Kept> after;  // files and their bytes afterwards ("@/x": x in other)
    std::vector<std::string> dirNames, otherNames;  // every name of the two folders afterwards
    std::string linkTo = "";  // durnak.cfg is still this link
    mode_t mode = 0644;       // of the file written (through the link)
    uid_t uid = 0;
    bool sameInode = false;   // written over its own bytes: its inode stays
};

std::string inOther(const std::string& other, const std::string& path) {
    return path.rfind("@/", 0) == 0 ? other + "/" + path.substr(2) : path;
}

// Runs the save as the case's user (in a child process that gives up root
// for it): the file holds kOld, Width is set to 1280.
struct SaveAsArgs {
    const OwnerCase* c;
};
int saveAs(void* p) {
    const OwnerCase& c = *static_cast<SaveAsArgs*>(p)->c;
    if (c.saveAs != 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            setresuid(c.saveAs, c.saveAs, c.saveAs) != 0)
            return 2;
    }
    dnk::CRConf conf("durnak.cfg");
    if (conf.iGetvar(dnk::RCONF_Width) != 1024) return 3;  // read through whatever is there
    conf.iSetVar(dnk::RCONF_Width, 1280);
    return 0;
}

void writeOld(const std::string& path) { testutil::writeFile(path[0] == '/' ? path : "./" + path, kOld); }
void chownTo(const std::string& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, kOtherGid), 0) << path; }

TEST(ConfigSave, FileStaysAsItsOwnerKeepsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "gives files to other users: needs root";
    const std::string inPlace = "RConf: 'durnak\\.cfg' saved in place, not atomically \\(";
    const std::string notAtomic = "\\) - a stop during the save would have left it incomplete\n";
    const OwnerCase cases[] = {
        {"a link to a file in another folder: the target is replaced there, the link stays",
         [](const std::string& other) {
             writeOld(other + "/real.cfg");
             ASSERT_EQ(chmod((other + "/real.cfg").c_str(), 0640), 0);
             ASSERT_EQ(symlink((other + "/real.cfg").c_str(), "durnak.cfg"), 0);
         },
         0, "", {{"@/real.cfg", kNew}}, {"durnak.cfg"}, {"real.cfg"}, "@/real.cfg", 0640},
        {"a chain of relative links",
         [](const std::string&) {
             writeOld("real.cfg");
             ASSERT_EQ(symlink("middle.cfg", "durnak.cfg"), 0);
             ASSERT_EQ(symlink("real.cfg", "middle.cfg"), 0);
         },
         0, "", {{"real.cfg", kNew}}, {"durnak.cfg", "middle.cfg", "real.cfg"}, {}, "middle.cfg"},
        {"a dangling link: its target is made",
         [](const std::string& other) { ASSERT_EQ(symlink((other + "/absent.cfg").c_str(), "durnak.cfg"), 0); },
         0, "", {{"@/absent.cfg", kDefaultFile}}, {"durnak.cfg"}, {"absent.cfg"}, "@/absent.cfg"},
        {"a link into a folder that does not exist: nothing is made, the line names the folder",
         [](const std::string& other) { ASSERT_EQ(symlink((other + "/gone/x.cfg").c_str(), "durnak.cfg"), 0); },
         0, "RConf: cannot write 'durnak\\.cfg' \\(open of '.*/gone' failed: No such file or directory\\) - the "
            "file is unchanged\n",
         {}, {"durnak.cfg"}, {}, "@/gone/x.cfg"},
        {"a second name in another folder: both names get the new text",
         [](const std::string& other) {
             writeOld("durnak.cfg");
             ASSERT_EQ(link("durnak.cfg", (other + "/second.cfg").c_str()), 0);
         },
         0, inPlace + "it has other hard links" + notAtomic, {{"durnak.cfg", kNew}, {"@/second.cfg", kNew}},
         {"durnak.cfg"}, {"second.cfg"}, "", 0644, 0, true},
        {"the owner's permissions stay",
         [](const std::string&) {
             writeOld("durnak.cfg");
             ASSERT_EQ(chmod("durnak.cfg", 0600), 0);
         },
         0, "", {{"durnak.cfg", kNew}}, {"durnak.cfg"}, {}, "", 0600},
        {"saved by root, the owner's file stays the owner's",
         [](const std::string&) {
             writeOld("durnak.cfg");
             chownTo("durnak.cfg", kOtherUid);
             ASSERT_EQ(chmod("durnak.cfg", 0604), 0);
         },
         0, "", {{"durnak.cfg", kNew}}, {"durnak.cfg"}, {}, "", 0604, kOtherUid},
        {"read-only (0444), saved by root: left alone",
         [](const std::string&) {
             writeOld("durnak.cfg");
             ASSERT_EQ(chmod("durnak.cfg", 0444), 0);
         },
         0, "RConf: cannot write 'durnak\\.cfg' \\(open io error\\)\n", {{"durnak.cfg", kOld}}, {"durnak.cfg"}, {},
         "", 0444, 0, true},
        {"read-only (0444), saved by its owner: left alone",
         [](const std::string&) {
             writeOld("durnak.cfg");
             chownTo("durnak.cfg", kOtherUid);
             ASSERT_EQ(chmod("durnak.cfg", 0444), 0);
         },
         kOtherUid, "RConf: cannot write 'durnak\\.cfg' \\(open io error\\)\n", {{"durnak.cfg", kOld}},
         {"durnak.cfg"}, {}, "", 0444, kOtherUid, true},
        {"a writable file in a folder that takes no new file: written in place",
         [](const std::string&) {
             writeOld("durnak.cfg");
             chownTo("durnak.cfg", kOtherUid);
             ASSERT_EQ(chmod(".", 0755), 0);
         },
         kOtherUid, inPlace + "its folder takes no new file" + notAtomic, {{"durnak.cfg", kNew}}, {"durnak.cfg"},
         {}, "", 0644, kOtherUid, true},
        {"another user's file the client may write: written in place, still theirs",
         [](const std::string&) {
             writeOld("durnak.cfg");
             chownTo("durnak.cfg", kThirdUid);
             ASSERT_EQ(chmod("durnak.cfg", 0666), 0);
         },
         kOtherUid, inPlace + "a new file would not be its owner's" + notAtomic, {{"durnak.cfg", kNew}},
         {"durnak.cfg"}, {}, "", 0666, kThirdUid, true},
        {"a folder that takes no new file and no file yet: nothing is made",
         [](const std::string&) { ASSERT_EQ(chmod(".", 0755), 0); },
         kOtherUid,
         "RConf: cannot write 'durnak\\.cfg' \\(open of '" + std::string(kNewFile) +
             "' failed: Permission denied\\) - the file is unchanged\n",
         {}, {}, {}},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir, other;
        testutil::ChangeDir cd(dir.path());
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the other user reaches and writes it
        ASSERT_EQ(chmod(other.path().c_str(), 0777), 0);
        mode_t oldMask = umask(022);
        c.before(other.path());
        struct stat before {};
        const bool existed = stat("durnak.cfg", &before) == 0;
        SaveAsArgs args{&c};
        int code = -1;
        {
            StderrToFile toFile(other.file("stderr.txt"));
            code = testutil::runInChild(saveAs, &args);
        }
        umask(oldMask);
        const std::string err = testutil::readFile(other.file("stderr.txt"));
        std::filesystem::remove(other.file("stderr.txt"));
        // A file the client could not read at all reads as defaults: only kOld cases read 1024.
        EXPECT_TRUE(code == 0 || (code == 3 && !existed)) << code;
        if (c.stderrLine.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_TRUE(matchesLine(err, c.stderrLine)) << err;
        for (const Kept& k : c.after) EXPECT_EQ(testutil::readFile(inOther(other.path(), k.path)), k.bytes) << k.path;
        EXPECT_EQ(folderNames(dir.path()), c.dirNames);
        EXPECT_EQ(folderNames(other.path()), c.otherNames);
        struct stat st {};
        if (!c.linkTo.empty()) {
            ASSERT_EQ(lstat("durnak.cfg", &st), 0);
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            std::string to(4096, '\0');
            to.resize(static_cast<std::size_t>(readlink("durnak.cfg", to.data(), to.size())));
            EXPECT_EQ(to, inOther(other.path(), c.linkTo));
        }
        if (c.after.empty()) continue;
        ASSERT_EQ(stat(inOther(other.path(), c.after[0].path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        if (c.uid != 0) {
            EXPECT_EQ(st.st_gid, kOtherGid);
        }
        if (existed) {
            EXPECT_EQ(st.st_ino == before.st_ino, c.sameInode);
        }
    }
}

// A file written in place (it has a second name) whose save fails at each
// call in turn: the line says whether it was cut.
TEST(ConfigSave, FailedSaveInPlaceSaysWhatIsLeft) {
    const struct {
        int at;  // the call that fails: the folder's open, the file's, the write, the sync
        const char* step;
        bool cut;
    } cases[] = {{1, "open", false}, {2, "write", true}, {3, "sync", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        testutil::TempDir dir;
        testutil::ChangeDir cd(dir.path());
        testutil::writeFile("./durnak.cfg", kOld);
        ASSERT_EQ(link("durnak.cfg", "second.cfg"), 0);
        std::unique_ptr<dnk::CRConf> conf;
        {
            StderrToFile toFile(dir.file("stderr.txt"));
            conf = std::make_unique<dnk::CRConf>("durnak.cfg");
            conf->iSetVar(dnk::RCONF_Width, 1280);
            InjectedCalls injected(FaultMode::fail, c.at, EIO);
            conf->SaveConfigToFile("durnak.cfg");
            EXPECT_EQ(g_injection.seen[0], "open");
        }
        const std::string expected =
            c.cut ? std::string("RConf: cannot write 'durnak.cfg' in place (it has other hard links) (") + c.step +
                        " of 'durnak.cfg' failed: Input/output error) - the file is incomplete\n"
                  : "RConf: cannot write 'durnak.cfg' (open of 'durnak.cfg' failed: Input/output error) - the file "
                    "is unchanged\n";
        EXPECT_EQ(testutil::readFile(dir.file("stderr.txt")), expected);
        if (!c.cut) {
            EXPECT_EQ(testutil::readFile(dir.file("second.cfg")), kOld);
        }
        conf.reset();  // saves again, whole
        EXPECT_EQ(testutil::readFile(dir.file("second.cfg")), kNew);
    }
}

// A file that did not load is kept before the defaults are written over it;
// the process ends at each call of the copy and of the save in turn. The
// copy is whole or absent (never an empty or cut one), the file the old one
// or the new one, and the next start keeps it and saves as if nothing had
// happened.
TEST(ConfigSave, KeptCopyIsWholeWhereverTheProcessEnds) {
    const std::string kBroken = "Width = = 1\n";
    const std::string kDefaults = kDefaultFile;
    // The copy's temporary file: open, write, sync, link; then the save's six calls.
    constexpr int kCalls = 4 + kSaveCallCount;
    for (int at = 0; at <= kCalls; ++at) {
        SCOPED_TRACE("ended at call " + std::to_string(at));
        testutil::TempDir dir;
        testutil::ChangeDir cd(dir.path());
        testutil::writeFile("./durnak.cfg", kBroken);
        static int s_at;
        s_at = at;
        int code = -1;
        {
            StderrToFile toFile(dir.file("stderr.txt"));
            code = testutil::runInChild(
                [](void*) -> int {
                    dnk::CRConf conf("durnak.cfg");
                    InjectedCalls injected(FaultMode::kill, s_at, 0);
                    conf.SaveConfigToFile("durnak.cfg");
                    std::quick_exit(g_injection.calls == kCalls ? 4 : 5);  // not ended: every call made
                },
                nullptr);
        }
        std::filesystem::remove(dir.file("stderr.txt"));
        ASSERT_EQ(code, at == kCalls ? 4 : 0);
        const bool kept = at > 3, replaced = at > 8;
        if (testutil::fileExists(dir.file("durnak.cfg.bak")))
            EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg.bak")), kBroken);
        else
            EXPECT_FALSE(kept);
        EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")), replaced ? kDefaults : kBroken);
        {
            dnk::CRConf conf("durnak.cfg");
            conf.iSetVar(dnk::RCONF_Height, 700);
        }
        EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")), replaceLine(kDefaults, "Height = 600", "Height = 700"));
        if (!replaced) {
            EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg.bak")), kBroken);
        }
        EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"durnak.cfg", "durnak.cfg.bak"}));
    }
}

// ---------------------------------------------------------------- values too long to save

// A string value that would make the saved file larger than a file that
// loads is refused at load, naming the key; one that makes it exactly as
// large is kept and saved. The chunk builds the values: a control byte is
// saved as four ("\001").
TEST(ConfigSave, StringTooLongToSaveIsRefusedAtLoad) {
    constexpr std::size_t kLimit = 16u << 20;
    // The saved file is this much plus the value's saved form between the quotes.
    const std::size_t rest = sizeof(kDefaultFile) - 1 - std::strlen("data.qvf;sdata.qvf;rdata.qvf;");
    // 2^22 - 2^12 control bytes, built by doubling, then plain bytes up to the limit.
    const std::size_t controls = (std::size_t(1) << 22) - (std::size_t(1) << 12);
    const std::size_t fill = kLimit - rest - 4 * controls;
    const std::string buildControls =
        "local p, s = '\\1', ''\n"
        "for i = 1, 12 do p = p .. p end\n"
        "for i = 12, 21 do s = s .. p; p = p .. p end\n";
    const struct {
        const char* name;
        std::string chunk;
        std::size_t length;  // of the value the chunk builds
        bool kept;
        std::size_t savedSize;  // with that value
    } cases[] = {
        {"doubled 21 times", "VFSArchives = 'data.qvf;'\nfor i = 1, 21 do VFSArchives = VFSArchives .. VFSArchives end\n",
         9u << 21, false, rest + (9u << 21)},
        {"saved file exactly at the limit", buildControls + "VFSArchives = s .. '" + std::string(fill, 'x') + "'\n",
         controls + fill, true, kLimit},
        {"one byte over the limit", buildControls + "VFSArchives = s .. '" + std::string(fill + 1, 'x') + "'\n",
         controls + fill + 1, false, kLimit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        testutil::ChangeDir cd(dir.path());
        const std::string chunkFile =
            replaceLine(kDefaultFile, "VFSArchives = \"data.qvf;sdata.qvf;rdata.qvf;\"\n", c.chunk);
        testutil::writeFile("./durnak.cfg", chunkFile);
        log_init(0);
        {
            dnk::CRConf conf("durnak.cfg");
            u32 length = 0;
            conf.strGetvar(dnk::RCONF_VFSArchives, &length);
            EXPECT_EQ(length, c.kept ? c.length : std::strlen("data.qvf;sdata.qvf;rdata.qvf;"));
            conf.iSetVar(dnk::RCONF_Height, 700);  // the file is saved, its size as it was
        }
        log_final();
        std::vector<std::string> expected;
        if (!c.kept) {
            expected.push_back("RConf: cvar 'VFSArchives' - its string of " + std::to_string(c.length) +
                               " bytes would make the saved file too large (" + std::to_string(c.savedSize) +
                               " bytes, the limit is 16 MiB) - falling back to default value.");
            // The save would lose the owner's value: the file is kept first.
            expected.push_back(
                "RConf: save 'durnak.cfg' - the file whose value cannot be saved is kept as 'durnak.cfg.bak'");
            EXPECT_TRUE(testutil::readFile(dir.file("durnak.cfg.bak")) == chunkFile);
        } else {
            EXPECT_FALSE(testutil::fileExists(dir.file("durnak.cfg.bak")));
        }
        EXPECT_EQ(logLines(dir.file("Trace.log")), expected);
        struct stat st;
        ASSERT_EQ(stat("durnak.cfg", &st), 0);
        if (c.kept) {
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), kLimit);
        } else {
            EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")),
                      replaceLine(kDefaultFile, "Height = 600", "Height = 700"));
        }
    }
}

// A value set after the load that would make the file too large to load is
// not saved: the file stays as it was, and the line says why.
TEST(ConfigSave, SaveThatWouldNotLoadAgainIsRefused) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    testutil::writeFile("./durnak.cfg", kOld);
    log_init(0);
    {
        dnk::CRConf conf("durnak.cfg");
        std::string huge(16u << 20, 'x');
        conf.strSetVar(dnk::RCONF_VFSArchives, huge.c_str(), static_cast<u32>(huge.size()));
    }
    log_final();
    EXPECT_EQ(logLines(dir.file("Trace.log")),
              (std::vector<std::string>{"RConf: cannot write 'durnak.cfg' (it would exceed the size limit of 16 "
                                        "MiB) - the file is unchanged"}));
    EXPECT_EQ(testutil::readFile(dir.file("durnak.cfg")), kOld);
}

}  // namespace
