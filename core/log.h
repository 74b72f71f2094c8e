#pragma once
#include "core/types.h"

// The trace log: "./Trace.log" (or standard output in tool mode), each line
// also sent as a datagram to 127.0.0.1:6600 with the level character first.
// Levels: '1' information, '2' warning or error, '8' memory faults and leaks.
void log_init(u8 useConsole);
void log_final();
void log_printf(u8 level, const char* format, ...) DNK_PRINTF(2, 3);
// Error logger handed to the keyed tables: logs the text at level '2'.
void log_rbdbError(const char* format, ...) DNK_PRINTF(1, 2);
