// The one routine that replaces stored files (osal_replaceFile), under both
// of its rules: each of its calls failing in turn leaves the old file or the
// new one, whole, and nothing else; a short or interrupted write is carried
// on; a writer that stops between steps keeps the old file; a link, a file of
// other names or a special file stays as its rule says, and the file's mode
// and owner are kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/osal.h"
#include "support/testutil.h"

namespace {

const std::string kOld = "the old file\n";
const std::string kNew = "the new file, longer than the old one\n";

using testutil::folderNames;

// ---------------------------------------------------------------- injected calls

enum class Fault { fail, interrupt, shortWrite };

// The call with index failAt (counting every call of the table from 0)
// fails with EIO, is interrupted, or writes half of what it was given.
struct Injection {
    Fault fault = Fault::fail;
    int failAt = -1;
    int calls = 0;
    std::vector<std::string> seen;
} g_injection;

bool failHere(const char* call) {
    g_injection.seen.push_back(call);
    if (g_injection.calls++ != g_injection.failAt || g_injection.fault == Fault::shortWrite) return false;
    errno = g_injection.fault == Fault::interrupt ? EINTR : EIO;
    return true;
}
int openAt(int dirFd, const char* name, int flags, int mode) {
    return failHere("open") ? -1 : osal_systemFileCalls().openAt(dirFd, name, flags, mode);
}
long writeSome(int fd, const void* data, std::size_t size, long long offset) {
    const bool half = g_injection.fault == Fault::shortWrite && g_injection.calls == g_injection.failAt;
    if (failHere("write")) return -1;
    return osal_systemFileCalls().write(fd, data, half ? (size + 1) / 2 : size, offset);
}
int syncFile(int fd) { return failHere("sync") ? -1 : osal_systemFileCalls().sync(fd); }
int renameAt(int fromDir, const char* from, int toDir, const char* to) {
    return failHere("rename") ? -1 : osal_systemFileCalls().renameAt(fromDir, from, toDir, to);
}
const osal_fileCalls kInjected = {openAt, writeSome, syncFile, renameAt, nullptr};

struct Injected {
    Injected(Fault fault, int failAt) {
        g_injection = Injection();
        g_injection.fault = fault;
        g_injection.failAt = failAt;
        osal_setFileCalls(&kInjected);
    }
    ~Injected() { osal_setFileCalls(nullptr); }
};

// One folder holding "file" with kOld, replaced under a rule: the owner's
// file by its path, the writer's own output by its name inside the
// folder's O_PATH descriptor, as the extraction does.
struct Place {
    testutil::TempDir dir;
    osal_fd folder{-1};
    explicit Place(bool withFile = true) {
        if (withFile) testutil::writeFile(dir.file("file"), kOld);
        folder.fd = osal_openDirBelow(AT_FDCWD, dir.path().c_str(), false);
    }
    bool replace(osal_replaceRule rule, osal_replaceResult* result, osal_replaceOptions options = {}) {
        options.rule = rule;
        std::string path = dir.file("file");
        if (rule == osal_replaceRule::ownOutput) {
            options.dirFd = folder.fd;
            path = "file";
        }
        return osal_replaceFile(path.c_str(), kNew.data(), kNew.size(), result, options);
    }
    std::string content() const { return testutil::readFile(dir.file("file")); }
};

const osal_replaceRule kRules[] = {osal_replaceRule::ownersFile, osal_replaceRule::ownOutput};
const char* ruleName(osal_replaceRule rule) {
    return rule == osal_replaceRule::ownOutput ? "own output" : "owner's file";
}

// Every call of one replacement, in order, and the step a failure there is
// named by.
const struct {
    const char* call;
    const char* step;
} kCalls[] = {{"open", "open"},  // the folder
              {"open", "open"},  // the new file
              {"write", "write"},
              {"sync", "sync"},
              {"rename", "rename"},
              {"sync", "folder sync"}};

TEST(ReplaceFile, EveryFailingCallLeavesTheOldFileOrTheNewOneWhole) {
    for (osal_replaceRule rule : kRules) {
        for (int at = 0; at < static_cast<int>(std::size(kCalls)); ++at) {
            SCOPED_TRACE(std::string(ruleName(rule)) + ", call " + std::to_string(at) + " (" + kCalls[at].step + ")");
            Place place;
            osal_replaceResult result;
            bool ok;
            {
                Injected injected(Fault::fail, at);
                ok = place.replace(rule, &result);
                std::vector<std::string> calls;
                for (const auto& c : kCalls) calls.push_back(c.call);
                EXPECT_EQ(g_injection.seen, std::vector<std::string>(calls.begin(), calls.begin() + at + 1));
            }
            const bool renamed = std::strcmp(kCalls[at].step, "folder sync") == 0;
            EXPECT_FALSE(ok);
            EXPECT_STREQ(result.step, kCalls[at].step);
            EXPECT_EQ(result.error, EIO);
            EXPECT_EQ(result.replaced, renamed);
            EXPECT_FALSE(result.inPlace || result.stopped || result.refused);
            EXPECT_EQ(place.content(), renamed ? kNew : kOld);
            EXPECT_EQ(folderNames(place.dir.path()), std::vector<std::string>{"file"});
        }
    }
}

TEST(ReplaceFile, ShortOrInterruptedWritesAreCarriedOn) {
    for (osal_replaceRule rule : kRules) {
        for (Fault fault : {Fault::shortWrite, Fault::interrupt}) {
            SCOPED_TRACE(std::string(ruleName(rule)) + (fault == Fault::interrupt ? ", EINTR" : ", short write"));
            Place place;
            osal_replaceResult result;
            Injected injected(fault, 2);  // the first write
            EXPECT_TRUE(place.replace(rule, &result)) << (result.step ? result.step : "");
            EXPECT_TRUE(result.replaced);
            EXPECT_EQ(place.content(), kNew);
            EXPECT_EQ(folderNames(place.dir.path()), std::vector<std::string>{"file"});
        }
    }
}

// The data goes in steps of 8 bytes (5 steps) and the writer is asked
// before each but the first: saying no keeps the old file, leaves no new
// one, and says so; saying yes writes it all.
TEST(ReplaceFile, WriterStoppingBetweenStepsKeepsTheOldFile) {
    struct Asked {
        int times = 0;
        int stopAt = 0;  // the answer that is no (0: none)
    };
    for (osal_replaceRule rule : kRules) {
        for (int stopAt : {0, 1, 4}) {
            SCOPED_TRACE(std::string(ruleName(rule)) + ", stop at " + std::to_string(stopAt));
            Place place;
            Asked asked{0, stopAt};
            osal_replaceOptions options;
            options.stepSize = 8;
            options.user = &asked;
            options.goOn = [](void* user) {
                auto* a = static_cast<Asked*>(user);
                return ++a->times != a->stopAt;
            };
            osal_replaceResult result;
            Injected counting(Fault::fail, -1);
            const bool ok = place.replace(rule, &result, options);
            const int writes = static_cast<int>(std::count(g_injection.seen.begin(), g_injection.seen.end(), "write"));
            if (stopAt == 0) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(asked.times, 4);
                EXPECT_EQ(writes, 5);
                EXPECT_EQ(place.content(), kNew);
            } else {
                EXPECT_FALSE(ok);
                EXPECT_TRUE(result.stopped);
                EXPECT_FALSE(result.replaced);
                EXPECT_STREQ(result.step, "write");
                EXPECT_EQ(asked.times, stopAt);
                EXPECT_EQ(writes, stopAt);
                EXPECT_EQ(place.content(), kOld);
            }
            EXPECT_EQ(folderNames(place.dir.path()), std::vector<std::string>{"file"});
        }
    }
}

// ---------------------------------------------------------------- what stands at the name

// What is planted where "file" is (outside: a folder beside it holding "victim").
struct StandCase {
    const char* what;
    void (*plant)(const std::string& dir, const std::string& outside);
    // Under the owner's rule and under the writer's own output: the refusal
    // (null: replaced), and the bytes of the victim afterwards (empty: none).
    const char* ownersRefusal;
    std::string ownersVictim;
    const char* outputRefusal;
    std::string outputVictim;
};

TEST(ReplaceFile, LinksAndSpecialFilesStayAsTheRuleSays) {
    const StandCase cases[] = {
        {"a symbolic link to a file outside",
         [](const std::string& dir, const std::string& outside) {
             ASSERT_EQ(symlink((outside + "/victim").c_str(), (dir + "/file").c_str()), 0);
         },
         nullptr, kNew, "a symbolic link is not followed", kOld},
        {"a second name of a file outside",
         [](const std::string& dir, const std::string& outside) {
             ASSERT_EQ(link((outside + "/victim").c_str(), (dir + "/file").c_str()), 0);
         },
         nullptr, kNew, "the file has other names (hard links)", kOld},
        {"a FIFO (never waited on)",
         [](const std::string& dir, const std::string&) { ASSERT_EQ(mkfifo((dir + "/file").c_str(), 0644), 0); },
         "not a regular file", kOld, "not a regular file", kOld},
    };
    for (osal_replaceRule rule : kRules) {
        for (const StandCase& c : cases) {
            SCOPED_TRACE(std::string(ruleName(rule)) + ": " + c.what);
            Place place(false);
            testutil::TempDir outside;
            testutil::writeFile(outside.file("victim"), kOld);
            c.plant(place.dir.path(), outside.path());
            struct stat before {};
            ASSERT_EQ(lstat(place.dir.file("file").c_str(), &before), 0);
            osal_replaceResult result;
            const bool ok = place.replace(rule, &result);
            const bool owners = rule == osal_replaceRule::ownersFile;
            const char* refusal = owners ? c.ownersRefusal : c.outputRefusal;
            EXPECT_EQ(ok, refusal == nullptr);
            EXPECT_STREQ(result.refused, refusal);
            EXPECT_EQ(testutil::readFile(outside.file("victim")), owners ? c.ownersVictim : c.outputVictim);
            struct stat after {};
            ASSERT_EQ(lstat(place.dir.file("file").c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);  // a link stays a link
            EXPECT_EQ(folderNames(place.dir.path()), std::vector<std::string>{"file"});
            EXPECT_EQ(folderNames(outside.path()), std::vector<std::string>{"victim"});
        }
    }
}

// The new file has the old one's mode and, for a process that may give it,
// its owner and group; a file made where none was gets 0644 less the umask.
TEST(ReplaceFile, ModeAndOwnerAreKept) {
    const bool root = geteuid() == 0;
    for (osal_replaceRule rule : kRules) {
        for (mode_t mode : {0600, 0640, 0755}) {
            SCOPED_TRACE(std::string(ruleName(rule)) + ", mode " + std::to_string(mode));
            Place place;
            ASSERT_EQ(chmod(place.dir.file("file").c_str(), mode), 0);
            if (root) {
                ASSERT_EQ(chown(place.dir.file("file").c_str(), 4321, 4322), 0);
            }
            osal_replaceResult result;
            ASSERT_TRUE(place.replace(rule, &result)) << (result.step ? result.step : "");
            EXPECT_FALSE(result.inPlace);
            struct stat st {};
            ASSERT_EQ(stat(place.dir.file("file").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            if (root) {
                EXPECT_EQ(st.st_uid, 4321u);
                EXPECT_EQ(st.st_gid, 4322u);
            }
            EXPECT_EQ(place.content(), kNew);
        }
        SCOPED_TRACE(std::string(ruleName(rule)) + ", no file yet");
        Place place(false);
        const mode_t mask = umask(027);
        osal_replaceResult result;
        EXPECT_TRUE(place.replace(rule, &result));
        umask(mask);
        struct stat st {};
        ASSERT_EQ(stat(place.dir.file("file").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(place.content(), kNew);
    }
}

// A file nobody may write: the owner made it read-only, so the owner's file
// is left alone; the writer's own output is replaced, still read-only.
TEST(ReplaceFile, ReadOnlyFileIsTheOwnersChoiceNotTheOutputs) {
    for (osal_replaceRule rule : kRules) {
        SCOPED_TRACE(ruleName(rule));
        Place place;
        ASSERT_EQ(chmod(place.dir.file("file").c_str(), 0444), 0);
        osal_replaceResult result;
        const bool owners = rule == osal_replaceRule::ownersFile;
        EXPECT_EQ(place.replace(rule, &result), !owners);
        EXPECT_EQ(result.readOnly, owners);
        EXPECT_EQ(place.content(), owners ? kOld : kNew);
        struct stat st {};
        ASSERT_EQ(stat(place.dir.file("file").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
}

// The writer's own output is one name inside its folder: a path reaching
// through folders (which could be links) is refused.
TEST(ReplaceFile, OwnOutputTakesOneNameOnly) {
    Place place;
    osal_replaceOptions options;
    options.rule = osal_replaceRule::ownOutput;
    options.dirFd = place.folder.fd;
    osal_replaceResult result;
    EXPECT_FALSE(osal_replaceFile("./file", kNew.data(), kNew.size(), &result, options));
    EXPECT_STREQ(result.step, "open");
    EXPECT_EQ(result.error, EINVAL);
    EXPECT_EQ(place.content(), kOld);
}

}  // namespace
