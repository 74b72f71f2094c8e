#pragma once
// Message boxes of a desktop client, for a process that may run without a
// desktop: the title and text go to stderr.

enum class MsgBoxIcon { stop, information };

void msgbox_show(const char* title, const char* text, MsgBoxIcon icon);
// Asks on the terminal when standard input is one; otherwise answers Yes.
bool msgbox_askYesNo(const char* title, const char* text, MsgBoxIcon icon);
