#pragma once
// Timer service: callbacks at a tick of the frame clock (g_tick), once or
// repeatedly, run as tasks on the main queue or on a worker.
#include "core/types.h"

typedef void (*timer_callback)(u32 id, u32 data1, u32 data2);

// What the add operations return when they refuse a timer.
constexpr u32 TIMER_INVALID_ID = 0xFFFFFFFFu;

namespace dnk {
// Start and stop on the main thread, between the async worker's start-up and
// shutdown. Timer_final waits for callbacks already handed to the queues.
void Timer_init();
void Timer_final();
}  // namespace dnk

// One-shot timer due at the given tick; runOnMain 1 runs the callback in the
// main thread's drain, otherwise on a worker.
u32 timer_add(u32 due, timer_callback callback, u32 data1, u32 data2, u8 runOnMain);
// Repeating timer, first due at firstDue, then every interval ms (not 0)
// counted from the previous due tick.
u32 timer_addInterval(u32 firstDue, u32 interval, timer_callback callback, u32 data1, u32 data2, u8 runOnMain);
// Cancels a timer, also from its own callback. An unknown id is logged.
void timer_del(i32 id);
u32 timer_getTick();
