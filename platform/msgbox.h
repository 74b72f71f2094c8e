#pragma once
// Message boxes of a desktop client, for a process that may run without a
// desktop: the title and text go to stderr, and to the logger when one is
// set, so that the trace shows what the user was told.

enum class MsgBoxIcon { stop, information };

void msgbox_show(const char* title, const char* text, MsgBoxIcon icon);
// Asks on the terminal when standard input is one; otherwise answers Yes.
bool msgbox_askYesNo(const char* title, const char* text, MsgBoxIcon icon);

// The log sets itself here when it opens; null stops the logging.
using MsgBoxLogger = void (*)(const char* title, const char* text);
void msgbox_setLogger(MsgBoxLogger logger);
