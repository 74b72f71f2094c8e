#include "platform/msgbox.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
// The box itself is not part of the trace: callers log what they report.
void announce(const char* title, const char* text) {
    std::fprintf(stderr, "[%s]\n%s\n", title, text);
    std::fflush(stderr);
}
}  // namespace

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
