#pragma once
// Helpers shared by every test program: scratch folders, child processes with
// time limits, a pseudo-terminal, a private X server, files, and the paths of
// the client and the source tree.
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for a scope.
class ChangeDir {
public:
    explicit ChangeDir(const std::string& dir);
    ~ChangeDir();

private:
    std::string previous_;
};

struct ProcessResult {
    int exitCode = -1;     // exit status, or -1 when ended by a signal or time-out
    int signal = 0;        // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with arguments in a directory, standard input from /dev/null.
// Extra environment entries are "NAME=value".
// With termAfterSeconds >= 0 the program is sent SIGTERM after that time; with
// termWhenOutput set, as soon as its standard output contains that text.
// With a file watch, the SIGTERM after termAfterSeconds waits until the file
// contains the watch's text (a log line that says the program got that far).
struct FileWatch {
    std::string path;
    std::string text;
};
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workDir, double timeoutSeconds,
                         const std::vector<std::string>& extraEnv = {}, double termAfterSeconds = -1,
                         const std::string& termWhenOutput = "", const FileWatch& termWhenFile = {});

// A program whose standard input, output and error are a terminal of its own
// (a pseudo-terminal, also its controlling terminal); terminal is the test's
// side of it: what the program writes, and what the user would type.
// With background, the program runs in a process group that is not the
// terminal's foreground one (as "program &" in a shell): pid is then the
// session's leader, which ends with the program's exit code (128 + the
// signal when a signal ended it), and program is the program itself.
struct TerminalProcess {
    int pid = -1;      // to wait for
    int program = -1;  // to send signals to
    int terminal = -1;
};
TerminalProcess startOnTerminal(const std::vector<std::string>& argv, const std::string& workDir,
                                const std::vector<std::string>& extraEnv = {}, bool background = false);
// Appends what fd gives to out until out holds text, fd ends or seconds pass;
// true when out holds text.
bool readUntil(int fd, const std::string& text, double seconds, std::string* out);
// Waits for the process to end, reading and dropping what drainFd gives
// meanwhile (-1: none); kills it after seconds. Its wait status, or -1 when it
// had to be killed.
int waitForEnd(int pid, double seconds, int drainFd = -1);

// Runs fn in a forked child and returns its exit code (-1 when it crashed).
int runInChild(int (*fn)(void*), void* arg);

// An X server of its own (Xvfb) for a client process, so that programs
// running in parallel do not share one pointer and one grab. Its display
// number stays held until the object ends, also when a test kills or stops
// the server, so a client never reaches another test's server by it.
class PrivateDisplay {
public:
    // depth: the screen's colour depth (16 gives 5/6/5 visuals); size: its
    // width x height.
    explicit PrivateDisplay(int depth = 24, const std::string& size = "1024x768");
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    bool ok() const { return !name_.empty(); }
    // Why the server is not there (empty when it is).
    const std::string& error() const { return error_; }
    // "DISPLAY=:N" for runProcess's environment.
    std::string env() const { return "DISPLAY=" + name_; }
    // The server's process (a test may stop it to stall its clients).
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string name_;
    std::string error_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// The names in a folder (not "." and ".."), sorted; none when it cannot be read.
std::vector<std::string> folderNames(const std::string& dir);
bool hasDisplay();

// Path of the client executable and the source tree.
std::string exePath();
std::string sourceDir();
// The Debian Python that runs the fixture tools in tools/.
inline std::string pythonPath() { return "/usr/bin/python3"; }

}  // namespace testutil
