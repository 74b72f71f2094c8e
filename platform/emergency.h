#pragma once
// The emergency report: how the process says why it ends when the usual
// ways may be stuck. A log write on a hung disk holds the log's mutex, a
// full pipe on stderr holds the stdio lock, a lost display holds Xlib's: the
// close watchdog, the unhandled-exception handlers, the fatal errors and the
// lost display all report through here and then end the process.
//
// What it keeps true: a report takes no lock and returns within
// kEmergencyWaitSeconds whatever its descriptors do. The text is formatted
// into a buffer of the caller's stack and copied to a buffer of this module;
// each descriptor (stderr, the log's) is written with write(2) by a thread
// of this module started at start-up, which the caller waits for with a
// clock-bounded wait. A write that blocks holds that thread only, and later
// reports skip its descriptor until the write ends. A stderr that is a pipe
// or terminal is written without ever blocking; with SIGPIPE ignored (the
// process's first step) a pipe whose reader left just drops the text.
#include <sys/socket.h>

#include <cstddef>

constexpr double kEmergencyWaitSeconds = 0.5;

// Where a line goes: stderr, the log (with the log's time stamp), or both.
enum EmergencyTarget : unsigned { kToStderr = 1, kToLog = 2, kToBoth = 3 };

// Started first thing in main, in both modes. Until then (and in programs
// that never start it) a report writes directly, without the bound.
void emergency_start();
// The log's descriptor (-1: none): the log sets it when it opens and clears
// it before it closes.
void emergency_setLogFd(int fd);
// The log's datagram socket and its listener's address (socket -1: none):
// a line that goes to the log also goes out as the log's datagram (level
// '2', stamp, text), sent at once without waiting. The log sets it when it
// opens and clears it before it closes the socket.
void emergency_setLogDatagram(int socket, const sockaddr* destination, socklen_t length);
// Writes text to the targets; returns within the bound.
void emergency_write(unsigned targets, const char* text);
// Formats one line (up to 4 KiB, cut beyond) and writes it to the targets.
void emergency_printf(unsigned targets, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text for stderr that must never hold the caller (a message box on a full
// pipe): written at once without waiting, on a descriptor of stderr's own
// that does not block; what the pipe does not take is dropped.
void emergency_stderrNow(const char* text);
