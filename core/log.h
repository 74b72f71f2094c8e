#pragma once
// The trace log's interface: levels, the file's cap and the line filter.
#include "core/types.h"

// The trace log: "./Trace.log" (or standard output in tool mode), each line
// also sent as a datagram to 127.0.0.1:6600 with the level character first.
// Levels: '1' information, '2' warning or error, '8' memory faults and leaks.
// The file takes at most 64 MiB of lines a session; past that one line says
// so, the rest are dropped (still sent as datagrams), and the closing lines
// count them.
void log_init(u8 useConsole);
void log_final();
void log_printf(u8 level, const char* format, ...) DNK_PRINTF(2, 3);
// Every line passes the filter (when one is set) before it is written or
// sent; a filter that returns false drops the line. The script host sets
// one at start-up, which holds each script instance to its log rate. The
// filter may log lines itself (they pass through it again).
using log_lineFilter = bool (*)(u8 level, const char* text);
void log_setLineFilter(log_lineFilter filter);
// Error logger handed to the keyed tables: logs the text at level '2'.
void log_rbdbError(const char* format, ...) DNK_PRINTF(1, 2);
