// The trace log: file lines with their stamp, one datagram per line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/log.h"
#include "rconf_support.h"
#include "support/debugport.h"
#include "support/testutil.h"

namespace {

// Lines logged before log_init and after log_final go nowhere. Each line in between goes to
// Trace.log behind a stamp and to the debug port as one datagram starting with its level
// character.
TEST(Log, FileLinesAndDatagrams) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    testutil::DebugPortListener listener;
    // Datagrams from other runs are filtered out below, but the port itself must be free.
    ASSERT_TRUE(listener.bound()) << "port 6600 busy";

    // Other test programs may log at the same time: this run's lines carry a mark.
    const std::string mark = "m" + std::to_string(getpid());
    const char* m = mark.c_str();
    log_printf('1', "dropped before init %s\n", m);
    log_init(0);
    log_printf('1', "first line %s\n", m);
    // No newline here, so in the file the next stamp continues on the same line, right after the
    // trailing space.
    log_printf('2', "no line feed %s ", m);
    log_printf('8', "joined %s\n", m);
    // The %% becomes a single %. In the datagram checks below, this line carries level '2'.
    log_rbdbError("table 100%% %s\n", m);
    log_final();
    log_printf('1', "dropped after final %s\n", m);

    std::string file = testutil::readFile(dir.file("Trace.log"));
    // A stamp is seconds with exactly five decimals in brackets, such as "[12.34567] ".
    const std::string stamp = "\\[\\d+\\.\\d{5}\\] ";
    std::regex expected(stamp + "first line " + mark + "\n" + stamp + "no line feed " + mark + " " + stamp +
                        "joined " + mark + "\n" + stamp + "table 100% " + mark + "\n" + stamp + "Log Closed.\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;

    std::vector<std::string> mine;
    bool sawOpen = false, sawClose = false;
    // "0" seen before any of this run's lines marks the open. "9" seen after them marks the close.
    // Only datagrams carrying the mark are kept as this run's lines.
    for (const std::string& d : listener.drain()) {
        if (d == "0" && mine.empty()) sawOpen = true;
        if (d == "9" && !mine.empty()) sawClose = true;
        if (d.find(mark) != std::string::npos) mine.push_back(d);
    }
    EXPECT_TRUE(sawOpen);
    EXPECT_TRUE(sawClose);
    // Four lines: the two dropped ones never arrive, and "Log Closed." carries no mark.
    ASSERT_EQ(mine.size(), 4u);
    EXPECT_TRUE(std::regex_match(mine[0], std::regex("1" + stamp + "first line " + mark + "\n")));
    EXPECT_TRUE(std::regex_match(mine[1], std::regex("2" + stamp + "no line feed " + mark + " ")));
    EXPECT_TRUE(std::regex_match(mine[2], std::regex("8" + stamp + "joined " + mark + "\n")));
    EXPECT_TRUE(std::regex_match(mine[3], std::regex("2" + stamp + "table 100% " + mark + "\n")));
}

// 20000 characters exceed what one line keeps, so the file line and the datagram body are both cut
// to 16383 characters.
TEST(Log, LongMessageIsCutInFileAndDatagram) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    testutil::DebugPortListener listener;
    ASSERT_TRUE(listener.bound());
    const std::string mark = "m" + std::to_string(getpid());
    std::string text = mark + std::string(20000, 'q');
    log_init(0);
    log_printf('1', "%s", text.c_str());
    log_final();
    std::string file = testutil::readFile(dir.file("Trace.log"));
    std::size_t start = file.find("] ") + 2;
    // The message holds no '[', so the next '[' found is the stamp of the closing line. The
    // distance between them is the kept length.
    std::size_t end = file.find('[', start);
    EXPECT_EQ(end - start, 16383u);
    bool found = false;
    for (const std::string& d : listener.drain()) {
        if (d.find(mark) == std::string::npos) continue;  // another program's line
        found = true;
        EXPECT_EQ(d[0], '1');
        // Counts the body after the level character and the stamp.
        EXPECT_EQ(d.size() - (d.find("] ") + 2), 16383u);
    }
    EXPECT_TRUE(found);
}

// A flood of lines stops at the file's limit with one line saying so; the
// closing lines still follow, counting what was dropped.
TEST(Log, FileStopsAtItsLimitAndStillCloses) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    // 8191 characters plus the newline give 8192 bytes per line. 9000 lines make about 73.7 MB,
    // well over the 64 MiB limit of 67108864 bytes.
    const std::string line(8191, 'f');
    constexpr int kLines = 9000;  // about 72 MiB with their stamps
    log_init(0);
    for (int i = 0; i < kLines; ++i) log_printf('1', "%s\n", line.c_str());
    log_final();
    const std::string file = testutil::readFile(dir.file("Trace.log"));
    // The limit may be passed only by the notice and closing lines, at most 4096 bytes. More than
    // 63 MiB shows that the writing stopped at the limit and not earlier.
    EXPECT_LE(file.size(), (64u << 20) + 4096u);
    EXPECT_GT(file.size(), (63u << 20));
    const std::size_t notice = file.find("] Trace.log has reached 64 MiB - further lines are not written to it\n");
    ASSERT_NE(notice, std::string::npos);
    // The notice appears once, however many lines follow it.
    EXPECT_EQ(file.find("] Trace.log has reached", notice + 1), std::string::npos);
    // Newlines before the notice count the lines that were written, so kLines minus that is the
    // number dropped. If 8190 were written, the expected line says 810.
    const std::size_t written = static_cast<std::size_t>(std::count(file.begin(), file.begin() + notice, '\n'));
    const std::string counted = "] Trace.log: " + std::to_string(kLines - written) + " lines past its limit were not written\n";
    const std::size_t count = file.find(counted, notice);
    ASSERT_NE(count, std::string::npos) << file.substr(notice, 300);
    const std::string closed = "] Log Closed.\n";
    // "Log Closed." still ends the file after the limit.
    EXPECT_EQ(file.compare(file.size() - closed.size(), closed.size(), closed), 0) << file.substr(file.size() - 200);

    // The next session starts with the whole limit again.
    log_init(0);
    log_printf('1', "next session\n");
    log_final();
    const std::string next = testutil::readFile(dir.file("Trace.log"));
    EXPECT_NE(next.find("] next session\n"), std::string::npos);
    EXPECT_EQ(next.find("has reached"), std::string::npos);
}

// With log_init(1), no Trace.log is made, and after log_final stdout still accepts a flush.
TEST(Log, ConsoleModeLeavesStdoutOpen) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    log_init(1);
    log_printf('1', "to the console\n");
    log_final();
    EXPECT_FALSE(testutil::fileExists(dir.file("Trace.log")));
    EXPECT_NE(std::fflush(stdout), EOF);
}

// Writing Trace.log/x makes Trace.log a folder. log_init throws a fatalErrorException by pointer,
// and the catcher has to delete it.
TEST(Log, UnwritableFileIsFatal) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    testutil::writeFile(dir.file("Trace.log/x"), "");  // a directory where the file should be
    try {
        log_init(0);
        FAIL() << "no exception";
    } catch (fatalErrorException* e) {
        EXPECT_STREQ(e->getMessage(), "Cannot Create/Open ./Trace.log - log subsystem init failed.");
        delete e;
    }
}

// What may stand at Trace.log: a file or a character device is written
// (a link to /dev/null silences the log), a link's missing target is made;
// what could block start-up (a FIFO, with or without a reader, a socket)
// or is no file is refused at once with a line on stderr naming it, and
// left as it was.
TEST(Log, WhatMayStandAtTraceLog) {
    // One thing placed at Trace.log before log_init, with the stderr text and the file the lines
    // should reach.
    struct Kind {
        const char* name;
        void (*make)(const std::string& other);  // other: a folder beside the current one
        std::string stderrText;                  // empty: the log opens
        std::string written = "";                // the file the lines reach ("@/x": x in other)
    };
    // Static so the lambdas, which capture nothing and so convert to function pointers, can hand
    // back a descriptor. It is closed and reset after each kind.
    static int s_reader = -1;
    const Kind kinds[] = {
        {"a file: truncated", [](const std::string&) { testutil::writeFile("./Trace.log", "old run\n"); }, "",
         "Trace.log"},
        {"a link to /dev/null",
         [](const std::string&) { ASSERT_EQ(symlink("/dev/null", "Trace.log"), 0); }, ""},
        {"a dangling link: its target is made",
         [](const std::string& other) { ASSERT_EQ(symlink((other + "/trace.txt").c_str(), "Trace.log"), 0); }, "",
         "@/trace.txt"},
        {"a link into a missing folder",
         [](const std::string& other) { ASSERT_EQ(symlink((other + "/gone/trace.txt").c_str(), "Trace.log"), 0); },
         "log_init: ./Trace.log is a link to '@/gone/trace.txt', which cannot be opened or made: No such file or "
         "directory - not opened.\n"},
        {"a FIFO", [](const std::string&) { ASSERT_EQ(mkfifo("Trace.log", 0644), 0); },
         "log_init: ./Trace.log is a FIFO - not opened.\n"},
        {"a FIFO with a reader",
         [](const std::string&) {
             ASSERT_EQ(mkfifo("Trace.log", 0644), 0);
             // The reader opens without blocking, which it could not do on a FIFO with no writer.
             s_reader = open("Trace.log", O_RDONLY | O_NONBLOCK);
             ASSERT_GE(s_reader, 0);
         },
         "log_init: ./Trace.log is a FIFO - not opened.\n"},
        {"a socket",
         [](const std::string&) {
             // Binding the listening socket makes the socket file Trace.log.
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strcpy(a.sun_path, "Trace.log");
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
             ASSERT_EQ(listen(fd, 1), 0);
             s_reader = fd;
         },
         "log_init: ./Trace.log is a socket - not opened.\n"},
        {"a folder", [](const std::string&) { ASSERT_EQ(mkdir("Trace.log", 0755), 0); },
         "log_init: ./Trace.log is a folder - not opened.\n"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // The link targets and stderr.txt go in other, so they never stand in the working folder.
        testutil::TempDir dir, other;
        testutil::ChangeDir cd(dir.path());
        k.make(other.path());
        struct stat before {};
        // lstat describes the entry itself, not a link's target, so the comparison after the run
        // checks the link is unchanged.
        ASSERT_EQ(lstat("Trace.log", &before), 0);
        bool opened = false;
        {
            // stderr is sent to the file only around log_init, so the test's own output is not
            // captured.
            rconftest::StderrToFile toFile(other.file("stderr.txt"));
            try {
                log_init(0);
                opened = true;
            } catch (fatalErrorException* e) {
                EXPECT_STREQ(e->getMessage(), "Cannot Create/Open ./Trace.log - log subsystem init failed.");
                delete e;
            }
        }
        if (opened) {
            log_printf('1', "a line of this run\n");
            log_final();
        }
        if (s_reader >= 0) close(s_reader);
        s_reader = -1;
        std::string err = testutil::readFile(other.file("stderr.txt"));
        // The temporary path is replaced by "@" so the expected text does not depend on the
        // folder's name.
        const std::size_t at = err.find(other.path());
        if (at != std::string::npos) err.replace(at, other.path().size(), "@");
        EXPECT_EQ(err, k.stderrText);
        // The log opens exactly when nothing was written to stderr.
        EXPECT_EQ(opened, k.stderrText.empty());
        struct stat after {};
        ASSERT_EQ(lstat("Trace.log", &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);  // a link stays a link
        // Same inode: the entry was not removed or replaced.
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (!k.written.empty()) {
            // "@/trace.txt" expands to trace.txt in other. Any other value is taken relative to
            // the working folder.
            const std::string path = k.written[0] == '@' ? other.path() + k.written.substr(1) : k.written;
            const std::string text = testutil::readFile(path);
            EXPECT_NE(text.find("] a line of this run\n"), std::string::npos) << text;
            // "old run" must be gone, which shows the existing file was truncated.
            EXPECT_EQ(text.find("old run"), std::string::npos) << text;
        }
    }
}

}  // namespace
