// Test helpers: scratch folders, child processes (plain, on a terminal of their
// own, forked), a private X server and small file helpers.
#include "support/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The inherited environment, copied into the child's environment below.
extern char** environ;

namespace testutil {

// mkdtemp replaces the XXXXXX in place and creates a new directory, failing rather than reusing an
// existing one. A failure throws.
TempDir::TempDir() {
    char pattern[] = "/tmp/dnktest.XXXXXX";
    char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

// The error_code overload means a failed removal is ignored instead of throwing from a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Records the current directory first so the destructor can return there. A directory that does
// not exist makes the switch throw.
ChangeDir::ChangeDir(const std::string& dir) {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir);
}

ChangeDir::~ChangeDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

// Runs argv[0], given as a path because execve does no PATH search. stdin is /dev/null, and stdout
// and stderr are collected until both pipes close or the timeout passes. An optional SIGTERM can
// be sent after a delay, once a file holds some text, or once stdout shows some text.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workDir, double timeoutSeconds,
                         const std::vector<std::string>& extraEnv, double termAfterSeconds,
                         const std::string& termWhenOutput, const FileWatch& termWhenFile) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env;
    // An extra entry replaces the inherited one of the same name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& extra : extraEnv) replaced |= nameOf(extra) == nameOf(*e);
        if (!replaced) env.emplace_back(*e);
    }
    for (const std::string& e : extraEnv) env.push_back(e);

    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own process group, so the timeout's kill(-pid) also reaches the
        // processes it starts.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // 126 marks a bad working directory and 127 marks a failed exec, both visible in exitCode.
        if (chdir(workDir.c_str()) != 0) _exit(126);
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Without closing the parent's write ends, the pipes would never reach end of file and the
    // loop could only end at the timeout.
    close(outPipe[1]);
    close(errPipe[1]);

    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(timeoutSeconds);
    auto termAt = start + std::chrono::duration<double>(termAfterSeconds);
    // A negative termAfterSeconds disables the timed SIGTERM from the start.
    bool termSent = termAfterSeconds < 0;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // At the deadline the whole group is killed, and the loop is left with pipes possibly
            // still open.
            kill(-pid, SIGKILL);
            break;
        }
        if (!termSent) {
            auto untilTerm = std::chrono::duration_cast<std::chrono::milliseconds>(termAt - std::chrono::steady_clock::now());
            if (untilTerm.count() <= 0) {
                // Once the term time is reached, SIGTERM goes to the child alone, either when no
                // file is watched or when the watched file contains the text.
                if (termWhenFile.path.empty() ||
                    readFile(termWhenFile.path).find(termWhenFile.text) != std::string::npos) {
                    kill(pid, SIGTERM);
                    termSent = true;
                } else if (left > std::chrono::milliseconds(50)) {
                    // The file does not hold the text yet, so it is looked at again within 50 ms.
                    left = std::chrono::milliseconds(50);  // look at the file again soon
                }
            } else if (untilTerm < left) {
                // Before the term time, poll waits no longer than until that moment.
                left = untilTerm;
            }
        }
        // A timeout or error from poll just goes round again, so the deadline and term checks run
        // before the next wait.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, so a closed pipe is read, returns 0 and is closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, n);
                // The whole of out is searched, so text split across two reads is still found.
                if (i == 0 && !termWhenOutput.empty() && result.out.find(termWhenOutput) != std::string::npos) {
                    kill(pid, SIGTERM);
                    termSent = true;
                }
            }
        }
    }
    // Closes the pipes left open when the loop ended at the deadline.
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // exitCode is set only for a normal exit and signal only for a death by signal. The other
    // keeps its default.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// The X servers' lock file of a display number: "/tmp/.X<N>-lock" holding the
// owner's pid in ten characters. A server starting with -displayfd takes
// the first number whose lock names no live process.
std::string displayLockPath(const std::string& number) { return "/tmp/.X" + number + "-lock"; }

// The pid is right-aligned in ten characters plus a newline, so pid 4321 gives "      4321\n".
std::string lockContent(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(pid));
    return text;
}

// Points the lock at this test process, replacing it whole, so that the
// number stays taken after a test kills or stops its server: a client that
// reconnects must meet no server there, never another test's.
void holdDisplayNumber(const std::string& number) {
    const std::string lock = displayLockPath(number);
    const std::string temporary = lock + ".held." + std::to_string(getpid());
    // Writing a temporary file and renaming it over the lock replaces the lock in one step. If the
    // rename fails, the temporary file is removed and the old lock is left as it was.
    writeFile(temporary, lockContent(getpid()));
    if (std::rename(temporary.c_str(), lock.c_str()) != 0) std::remove(temporary.c_str());
}

void releaseDisplayNumber(const std::string& number) {
    const std::string lock = displayLockPath(number);
    // readFile returns an empty string for a missing lock, which never equals this process's
    // content.
    if (readFile(lock) != lockContent(getpid())) return;  // no longer ours
    std::remove(lock.c_str());
    std::remove(("/tmp/.X11-unix/X" + number).c_str());  // a killed server's socket
}

}  // namespace

PrivateDisplay::PrivateDisplay(int depth, const std::string& size) {
    // For example, depth 24 and size "1024x768" give "1024x768x24".
    const std::string screen = size + "x" + std::to_string(depth);
    // Without Composite a 16-bit screen has no 32-bit visual that a request
    // for alpha bits would prefer: its windows are 5/6/5.
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The pipe's write end stays open across exec. With -displayfd, Xvfb writes the display
        // number to it.
        std::string fd = std::to_string(fds[1]);
        std::vector<const char*> args = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                                         "-nolisten", "tcp"};
        if (depth == 16) {
            args.push_back("-extension");
            args.push_back("Composite");
        }
        args.push_back(nullptr);
        execvp("Xvfb", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    // With the parent's copy closed, the pipe reaches end of file if the server exits or fails to
    // start before writing.
    close(fds[1]);
    pid_ = pid;
    // The server writes its display number once it accepts connections.
    // A loaded machine (other test runs starting servers too) may take its
    // time: this is a time-out, not a bound on the server's speed.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    int ready = 0;
    ssize_t got = 0;
    while ((ready = poll(&p, 1, 120000)) > 0 && (got = read(fds[0], &c, 1)) == 1 && c != '\n') number += c;
    close(fds[0]);
    // The number counts only if it ended in a newline. For example, "99\n" gives the display
    // ":99".
    if (!number.empty() && c == '\n') {
        name_ = ":" + number;
        holdDisplayNumber(number);
    } else if (ready == 0) error_ = "Xvfb gave no display number within 120 s";
    else error_ = "Xvfb ended before it gave its display number (is Xvfb installed?)";
}

PrivateDisplay::~PrivateDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a stopped server takes the SIGTERM only once it runs
    int status = 0;
    // Reaps the server before the lock is released, so the number is freed only once its server is
    // gone.
    waitpid(pid_, &status, 0);
    if (!name_.empty()) releaseDisplayNumber(name_.substr(1));
}

// forkpty gives the child a new terminal as its controlling one, and process.terminal is the
// parent's side of it. When background is set, the program runs as a grandchild, and its pid comes
// back through a pipe.
TerminalProcess startOnTerminal(const std::vector<std::string>& argv, const std::string& workDir,
                                const std::vector<std::string>& extraEnv, bool background) {
    TerminalProcess process;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pidPipe[2] = {-1, -1};
    if (background && pipe(pidPipe) != 0) return process;
    process.pid = forkpty(&process.terminal, nullptr, nullptr, nullptr);
    if (process.pid == 0) {
        // putenv runs after the fork, so it changes only the child's environment. The strings it
        // points into are the child's copies of extraEnv.
        for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
        if (chdir(workDir.c_str()) != 0) _exit(126);
        if (background) {
            // As a shell's "program &": the program in a process group of its
            // own, which is not the terminal's foreground one (this session
            // leader's is); the leader ends as the program ends.
            close(pidPipe[0]);
            const pid_t program = fork();
            if (program == 0) {
                setpgid(0, 0);
                execv(args[0], args.data());
                _exit(127);
            }
            // Both parent and child set the group, so it is in place whichever of them runs first.
            setpgid(program, program);
            [[maybe_unused]] ssize_t n = write(pidPipe[1], &program, sizeof(program));
            close(pidPipe[1]);
            int status = 0;
            // Waits again when a signal interrupts the wait.
            while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            // The leader's exit mirrors the program's. A death by SIGTERM (15) gives 143.
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // Without background, the program is the terminal's child itself. If the pid cannot be read,
    // program stays the leader's pid.
    process.program = process.pid;
    if (background) {
        close(pidPipe[1]);
        pid_t program = -1;
        if (process.pid > 0 && read(pidPipe[0], &program, sizeof(program)) == sizeof(program)) process.program = program;
        close(pidPipe[0]);
    }
    return process;
}

// Appends to what out already holds, so text found there returns true at once. End of file or a
// read error stops the wait early.
bool readUntil(int fd, const std::string& text, double seconds, std::string* out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out->find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        out->append(buffer, n);
    }
    return out->find(text) != std::string::npos;
}

// Returns the raw wait status, or -1 after killing the process at the time limit. Reading drainFd
// meanwhile keeps the child from blocking on a full pipe or terminal.
int waitForEnd(int pid, double seconds, int drainFd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        pollfd p{drainFd, POLLIN, 0};
        char buffer[4096];
        if (drainFd < 0 || poll(&p, 1, 20) <= 0 || read(drainFd, buffer, sizeof(buffer)) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// Flushing first keeps buffered output from being written by both processes. _exit in the child
// runs no exit handlers and flushes nothing. A child that dies by a signal gives -1.
int runInChild(int (*fn)(void*), void* arg) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // Creates any missing parent folders first, then truncates or creates the file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Lists every entry, files included, by name and sorted. A folder that cannot be read gives an
// empty list rather than an error.
std::vector<std::string> folderNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool hasDisplay() {
    const char* d = std::getenv("DISPLAY");
    // DISPLAY must be both set and non-empty.
    return d && *d;
}

// Both paths are fixed when the tests are built.
std::string exePath() { return DNK_EXE; }
std::string sourceDir() { return DNK_SOURCE_DIR; }

}  // namespace testutil
