#pragma once
// Message boxes of a desktop client, for a process that may run without a
// desktop: the title and text go to stderr, and to the logger when one is
// set, so that the trace shows what the user was told.
//
// What it keeps true: a box never holds its caller on a full stderr (what
// the pipe does not take is dropped), and the question waits for the user
// only on the terminal whose foreground the process is in, and never past a
// close request.

enum class MsgBoxIcon { stop, information };

void msgbox_show(const char* title, const char* text, MsgBoxIcon icon);
// The box of a process that ends next: through the emergency report, so no
// lock is taken (the log's "MessageBox '<title>': <text>" line included).
void msgbox_showEmergency(const char* title, const char* text);
// Asks on the terminal when standard input is one and the process is in its
// foreground process group; otherwise answers Yes. The wait ends at the
// answer or at a close request, whichever comes first (a close that came
// before the question included); a close, like the end of input, answers
// Yes, so that the caller goes on to its own look at the close requests.
bool msgbox_askYesNo(const char* title, const char* text, MsgBoxIcon icon);

// The log sets itself here when it opens; null stops the logging.
using MsgBoxLogger = void (*)(const char* title, const char* text);
void msgbox_setLogger(MsgBoxLogger logger);
