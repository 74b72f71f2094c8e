// Message boxes on stderr and in the log, and the Yes/No question on the
// terminal (see msgbox.h).
#include "platform/msgbox.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/emergency.h"
#include "platform/osal.h"

namespace {
std::atomic<MsgBoxLogger> g_logger{nullptr};

// There may be no desktop to show a box on: the box goes to stderr.
void announce(const char* title, const char* text) {
    emergency_stderrNow((std::string("[") + title + "]\n" + text + "\n").c_str());
    if (MsgBoxLogger logger = g_logger.load()) logger(title, text);
}

// Only the terminal's foreground process group may read it: a read from the
// background stops the process (SIGTTIN) or fails.
bool answeredOnTerminal() {
    if (!isatty(STDIN_FILENO)) return false;
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground == getpgrp();
}

enum class Answer { yes, no, other, none };

// One line from the terminal (its first character decides), or none at a
// close request or the end of input. The close is looked at before every wait, and the wait polls the
// close pipe beside the terminal, so a close at any moment ends it.
Answer readAnswer() {
    std::string line;
    for (;;) {
        if (osal_closeRequests() != 0) return Answer::none;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {osal_closeRequestFd(), POLLIN, 0}};
        const int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Answer::none;
        if (fds[0].revents == 0) continue;  // the close pipe: seen at the top
        char buffer[64];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Answer::none;
        line.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = line.find('\n');
        if (end == std::string::npos) continue;
        const char first = line[0];
        if (first == 'y' || first == 'Y') return Answer::yes;
        if (first == 'n' || first == 'N') return Answer::no;
        return Answer::other;
    }
}
}  // namespace

void msgbox_setLogger(MsgBoxLogger logger) { g_logger = logger; }

void msgbox_show(const char* title, const char* text, MsgBoxIcon) { announce(title, text); }

void msgbox_showEmergency(const char* title, const char* text) {
    emergency_printf(kToStderr, "[%s]\n%s\n", title, text);
    emergency_printf(kToLog, "MessageBox '%s': %s\n", title, text);
}

bool msgbox_askYesNo(const char* title, const char* text, MsgBoxIcon) {
    announce(title, text);
    if (!answeredOnTerminal()) {
        emergency_stderrNow("(no terminal in the foreground: answering Yes)\n");
        return true;
    }
    for (;;) {
        emergency_stderrNow("Yes or No? [y/n] ");
        switch (readAnswer()) {
            case Answer::yes: return true;
            case Answer::no: return false;
            case Answer::none: return true;
            case Answer::other: break;  // ask again
        }
    }
}
