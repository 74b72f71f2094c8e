// The timer service: a thread that turns due timers (clock g_tick) into tasks on
// the main queue or a worker's.
//
// Invariants: everything is guarded by one mutex, and the thread decides and
// sleeps under it, so no add slips between. Entries live in fixed segments for
// the service's life, so an id always names the same entry; the due list is in
// tick order across the 32-bit wrap, equal ticks in insertion order.
#include "core/timer.h"

#include <atomic>
#include <vector>

#include "core/asyncworker.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/log.h"
#include "platform/osal.h"

namespace {
constexpr u32 kSegmentSize = 512;
constexpr u32 kSlotMask = kSegmentSize - 1;
constexpr u32 kOneShot = 0xFFFFFFFFu;
constexpr u32 kLongestWaitMs = 30000;

enum class EntryState : u8 { free, armed, dispatched };

class TimerListEntry;
void timer_run(TimerListEntry* entry);

// A timer, owned by its segment for the service's life; the queues never free it.
class TimerListEntry : public dnk::Task {
public:
    TimerListEntry() { keepAlive = 1; }
    void run() override { timer_run(this); }
    void finish() override { timer_run(this); }

    TimerListEntry* listNext = nullptr;  // due list, or free list
    TimerListEntry* listPrev = nullptr;  // due list only
    u32 id = 0;
    u8 deleted = 0;
    u32 due = 0;
    u32 interval = kOneShot;
    u8 runOnMain = 0;
    timer_callback callback = nullptr;
    u32 data1 = 0;
    u32 data2 = 0;
    EntryState state = EntryState::free;
};

// Everything below is guarded by g_mutex. Segments are fixed blocks that
// never move, so an id always maps to the same entry.
osal_mutex* g_mutex = nullptr;
osal_cond* g_wake = nullptr;
std::vector<TimerListEntry*> g_segments;
TimerListEntry* g_hints[kSegmentSize];
TimerListEntry* g_head = nullptr;
TimerListEntry* g_freeHead = nullptr;
TimerListEntry* g_freeTail = nullptr;
bool g_running = false;
osal_thread* g_thread = nullptr;

std::atomic<bool> g_up{false};
// Entries handed to the queues whose step has not ended yet.
std::atomic<u32> g_inFlight{0};

// Tick order that survives the 32-bit wrap of g_tick (spans below 24 days).
bool tickBefore(u32 a, u32 b) { return static_cast<i32>(a - b) < 0; }
bool tickReached(u32 due, u32 now) { return !tickBefore(now, due); }

void allocSegment() {
    const u32 number = static_cast<u32>(g_segments.size());
    if (number > 0)
        log_printf('1', "Timer: OptimizeHint Allocating Additional Timers! [newNum: %u] - ReportMe!\n", number + 1);
    TimerListEntry* block = new TimerListEntry[kSegmentSize];
    g_segments.push_back(block);
    // Pushed at the head in index order: a fresh segment hands out its last entry first.
    for (u32 i = 0; i < kSegmentSize; ++i) {
        TimerListEntry* entry = &block[i];
        entry->id = number * kSegmentSize + i;
        entry->listNext = g_freeHead;
        g_freeHead = entry;
        if (!g_freeTail) g_freeTail = entry;
    }
}

TimerListEntry* getFree() {
    if (!g_freeHead) allocSegment();
    TimerListEntry* entry = g_freeHead;
    g_freeHead = entry->listNext;
    if (!g_freeHead) g_freeTail = nullptr;
    entry->listNext = entry->listPrev = nullptr;
    return entry;
}

void release(TimerListEntry* entry) {
    entry->state = EntryState::free;
    entry->listNext = entry->listPrev = nullptr;
    if (g_freeTail) g_freeTail->listNext = entry;
    else g_freeHead = entry;
    g_freeTail = entry;
}

void linkAfter(TimerListEntry* entry, TimerListEntry* at) {
    entry->listPrev = at;
    entry->listNext = at->listNext;
    if (at->listNext) at->listNext->listPrev = entry;
    at->listNext = entry;
}

void linkBefore(TimerListEntry* entry, TimerListEntry* at) {
    entry->listNext = at;
    entry->listPrev = at->listPrev;
    if (at->listPrev) at->listPrev->listNext = entry;
    else g_head = entry;
    at->listPrev = entry;
}

// Sorted insertion from the hint of the due tick's low bits; equal ticks keep
// their insertion order.
void insert(TimerListEntry* entry) {
    TimerListEntry*& hint = g_hints[entry->due & kSlotMask];
    entry->state = EntryState::armed;
    if (!g_head) {
        entry->listNext = entry->listPrev = nullptr;
        g_head = hint = entry;
        return;
    }
    TimerListEntry* at = hint ? hint : g_head;
    if (!tickBefore(entry->due, at->due)) {
        while (at->listNext && !tickBefore(entry->due, at->listNext->due)) at = at->listNext;
        linkAfter(entry, at);
        hint = entry;
    } else {
        while (at->listPrev && tickBefore(entry->due, at->listPrev->due)) at = at->listPrev;
        linkBefore(entry, at);
        if (!hint) hint = entry;
    }
}

TimerListEntry* unlinkHead() {
    TimerListEntry* entry = g_head;
    g_hints[entry->due & kSlotMask] = nullptr;
    g_head = entry->listNext;
    if (g_head) g_head->listPrev = nullptr;
    entry->listNext = entry->listPrev = nullptr;
    return entry;
}

// Hands a due entry to its queue; false when the queues refused it.
bool dispatch(TimerListEntry* entry) {
    entry->state = EntryState::dispatched;
    ++g_inFlight;
    if (dnk::aw_push(entry->runOnMain == 1 ? dnk::AW_MAIN_QUEUE : dnk::AW_WORKER_QUEUE, entry, dnk::AW_STAYS, dnk::AW_BACK)) return true;
    --g_inFlight;
    return false;
}

// Decides and sleeps under the mutex that every add takes before it signals,
// so no add can slip in between.
void timerThread(void*) {
    osal_lock lock(g_mutex);
    while (g_running) {
        const u32 now = timer_getTick();
        if (g_head && tickReached(g_head->due, now)) {
            TimerListEntry* entry = unlinkHead();
            if (entry->deleted || !dispatch(entry)) release(entry);
            continue;
        }
        u32 waitMs = g_head ? g_head->due - now : kLongestWaitMs;
        if (waitMs > kLongestWaitMs) waitMs = kLongestWaitMs;
        osal_waitCond(g_wake, g_mutex, waitMs / 1000.0);
    }
}

void timer_run(TimerListEntry* entry) {
    timer_callback callback = nullptr;
    u32 id = 0, data1 = 0, data2 = 0;
    {
        osal_lock lock(g_mutex);
        if (!entry->deleted) {
            callback = entry->callback;
            id = entry->id, data1 = entry->data1, data2 = entry->data2;
        }
    }
    // Outside the lock: the callback may add or delete timers, its own included.
    if (callback) callback(id, data1, data2);
    {
        osal_lock lock(g_mutex);
        if (entry->interval != kOneShot && !entry->deleted) {
            log_printf('2', "READD!\n");
            entry->due += entry->interval;
            insert(entry);
            osal_signalCond(g_wake);
        } else {
            release(entry);
        }
    }
    --g_inFlight;  // the last touch: the service may now free the entry
}

u32 addTimer(u32 due, u32 interval, timer_callback callback, u32 data1, u32 data2, u8 runOnMain) {
    if (!g_up || !callback) {
        log_printf('2', "Timer: add refused - %s\n", callback ? "service not running" : "no callback");
        return TIMER_INVALID_ID;
    }
    osal_lock lock(g_mutex);
    TimerListEntry* entry = getFree();
    entry->due = due;
    entry->interval = interval;
    entry->deleted = 0;
    entry->callback = callback;
    entry->data1 = data1;
    entry->data2 = data2;
    entry->runOnMain = runOnMain;
    insert(entry);
    osal_signalCond(g_wake);
    return entry->id;
}

void freeSegments() {
    for (TimerListEntry* block : g_segments) delete[] block;
    std::vector<TimerListEntry*>().swap(g_segments);
    for (TimerListEntry*& hint : g_hints) hint = nullptr;
    g_head = g_freeHead = g_freeTail = nullptr;
}
}  // namespace

namespace dnk {

void Timer_init() {
    if (g_up) return;
    g_mutex = osal_createMutex();
    g_wake = osal_createCond();
    {
        osal_lock lock(g_mutex);
        freeSegments();
        allocSegment();
        g_running = true;
    }
    g_up = true;
    try {
        g_thread = osal_createThread(timerThread, nullptr);
    } catch (...) {
        g_thread = nullptr;
    }
    if (!g_thread) DNK_THROW_FATAL("Timer: cannot create Worker Thread\n");
}

void Timer_final() {
    if (!g_up) return;
    {
        osal_lock lock(g_mutex);
        g_running = false;
        osal_signalCond(g_wake);
    }
    if (g_thread) {
        osal_waitThread(g_thread);
        g_thread = nullptr;
    }
    // Entries on the queues still point into the segments. Those for the main
    // queue only run in its drain, which is this thread's.
    while (g_inFlight > 0) {
        aw_process(0);
        osal_sleep(0.001);
    }
    g_up = false;
    {
        osal_lock lock(g_mutex);
        freeSegments();
    }
    osal_destroyCond(g_wake);
    osal_destroyMutex(g_mutex);
    g_wake = nullptr;
    g_mutex = nullptr;
}

}  // namespace dnk

u32 timer_add(u32 due, timer_callback callback, u32 data1, u32 data2, u8 runOnMain) {
    return addTimer(due, kOneShot, callback, data1, data2, runOnMain);
}

u32 timer_addInterval(u32 firstDue, u32 interval, timer_callback callback, u32 data1, u32 data2, u8 runOnMain) {
    if (interval == 0) {
        log_printf('2', "timer_addInterval: interval 0 refused\n");
        return TIMER_INVALID_ID;
    }
    return addTimer(firstDue, interval, callback, data1, data2, runOnMain);
}

void timer_del(i32 id) {
    if (!g_up) {
        log_printf('2', "timer_del(%d): invalid ID! must be within 0 and %u\n", id, 0u);
        return;
    }
    osal_lock lock(g_mutex);
    const u32 limit = static_cast<u32>(g_segments.size()) * kSegmentSize;
    if (id < 0 || static_cast<u32>(id) >= limit) {
        log_printf('2', "timer_del(%d): invalid ID! must be within 0 and %u\n", id, limit);
        return;
    }
    TimerListEntry& entry = g_segments[id / kSegmentSize][id % kSegmentSize];
    // Armed, queued or running: the entry is recycled instead of run or re-armed.
    if (entry.state != EntryState::free) entry.deleted = 1;
}

u32 timer_getTick() { return g_tick.load(); }
