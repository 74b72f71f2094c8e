#include "platform/msgbox.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
std::atomic<MsgBoxLogger> g_logger{nullptr};

// There may be no desktop to show a box on: the box goes to stderr.
void announce(const char* title, const char* text) {
    std::fprintf(stderr, "[%s]\n%s\n", title, text);
    std::fflush(stderr);
    if (MsgBoxLogger logger = g_logger.load()) logger(title, text);
}
}  // namespace

void msgbox_setLogger(MsgBoxLogger logger) { g_logger = logger; }

void msgbox_show(const char* title, const char* text, MsgBoxIcon) { announce(title, text); }

bool msgbox_askYesNo(const char* title, const char* text, MsgBoxIcon) {
    announce(title, text);
    if (!isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "(no terminal: answering Yes)\n");
        return true;
    }
    for (;;) {
        std::fprintf(stderr, "Yes or No? [y/n] ");
        std::fflush(stderr);
        char answer[64];
        if (!std::fgets(answer, sizeof(answer), stdin)) return true;
        if (answer[0] == 'y' || answer[0] == 'Y') return true;
        if (answer[0] == 'n' || answer[0] == 'N') return false;
    }
}
