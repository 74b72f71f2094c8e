// Timer service on a frame clock that the tests move by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncworker.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/timer.h"
#include "platform/osal.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// One callback call; onTestThread tells whether it ran on the thread that pumps the main queue.
struct Fired {
    u32 id, data1, data2;
    bool onTestThread;
};

// What the callbacks report to; callbacks are plain functions.
struct Record {
    std::mutex mutex;
    std::vector<Fired> fired;
    std::thread::id testThread;
    // Set by a test to act on each fire, for example to delete the timer from inside its own
    // callback.
    std::function<void(u32 id, u32 count)> onFire;  // runs after the entry was recorded

    // Locks because worker threads may be recording at the same time.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired.size();
    }
};
// Timer callbacks are plain functions with only numeric arguments, so they find the record through
// this pointer.
Record* g_record = nullptr;

void recordFire(u32 id, u32 data1, u32 data2) {
    u32 count;
    {
        std::lock_guard<std::mutex> lock(g_record->mutex);
        g_record->fired.push_back({id, data1, data2, std::this_thread::get_id() == g_record->testThread});
        count = static_cast<u32>(g_record->fired.size());
    }
    // Called after the lock is released, so onFire may call count() or timer_del without blocking
    // on the same non-recursive mutex.
    if (g_record->onFire) g_record->onFire(id, count);
}

class TimerService : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(0);
        record.testThread = std::this_thread::get_id();
        g_record = &record;
        dnk::aw_initQueues();
        // The clock is set before Timer_init, and the tests move it afterwards by assigning
        // g_tick.
        g_tick = 1000;
        dnk::Timer_init();
    }
    void TearDown() override {
        // The timer service stops before the queues it hands callbacks to.
        dnk::Timer_final();
        dnk::aw_final();
        log_final();
        g_record = nullptr;
    }
    // Plays the frame loop's part: drains the main queue until the callbacks
    // fired often enough or the time is up.
    bool pumpUntil(size_t fired, double seconds = 10.0) {
        // Returns false if the fire count is not reached by the deadline; otherwise it drains the
        // main queue with aw_process and sleeps 1 ms per round.
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (record.count() < fired) {
            if (Clock::now() > deadline) return false;
            dnk::aw_process(0);
            osal_sleep(0.001);
        }
        return true;
    }
    // Pumps for the whole time, so late or extra fires get a chance to show up.
    void pumpFor(double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            dnk::aw_process(0);
            osal_sleep(0.001);
        }
    }
    std::string logText() { return testutil::readFile(dir.file("Trace.log")); }
    size_t logCount(const std::string& line) {
        std::string text = logText();
        size_t n = 0;
        // The search restarts one byte after each match, so every occurrence is counted.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // Declared before cd, so the directory exists when cd enters it and Trace.log is written
    // inside it.
    testutil::TempDir dir;
    testutil::ChangeDir cd{dir.path()};
    Record record;
};

// Due ticks crowd a few values (many equal) spread 512 apart (the same hint slot).
u32 crowdedDue(std::mt19937& random, u32 base, u32 steps) { return base + (random() % steps) * 512 + random() % 3; }

// crowdedDue(base 1100, 12 steps) gives 1100 + k·512 + r with k from 0 to 11 and r from 0 to 2;
// for example k = 3, r = 2 gives 2638.
TEST_F(TimerService, FiresInDueOrderAndFifoAmongEquals) {
    std::mt19937 random(11);
    std::vector<u32> dueOf;  // by insertion index (data1)
    auto add = [&](u32 base, u32 steps) {
        u32 due = crowdedDue(random, base, steps);
        u32 index = static_cast<u32>(dueOf.size());
        // data1 is the insertion index and data2 the due tick; the last argument 1 puts the
        // callback on the main queue that pumpUntil drains.
        ASSERT_NE(timer_add(due, recordFire, index, due, 1), TIMER_INVALID_ID);
        dueOf.push_back(due);
    };
    // Each phase arms timers, then moves the clock so that those due fire.
    // Later phases reuse the hint slots of entries that fired already.
    auto phase = [&](int count, u32 base, u32 tickAfter) {
        for (int i = 0; i < count; ++i) add(base, 12);
        g_tick = tickAfter;
        // Counts timers from earlier phases too, since the record keeps every fire.
        size_t due = std::count_if(dueOf.begin(), dueOf.end(), [&](u32 d) { return d <= tickAfter; });
        ASSERT_TRUE(pumpUntil(due));
        // Extra pumping, so a timer that fires early pushes the count past due.
        pumpFor(0.05);
        ASSERT_EQ(record.count(), due);
    };
    const u32 span = 12 * 512;
    // span is 6144; each later phase starts one tick after the previous phase's clock, so none of
    // its timers is already due when armed.
    phase(1000, 1100, 1100 + span / 2);  // half of them fire
    phase(500, 1101 + span / 2, 1100 + span + span / 2);
    phase(500, 1101 + span + span / 2, 1100 + 3 * span);

    // Phase three's clock, 19532, is past every due tick, so all 2000 timers have fired.
    ASSERT_EQ(record.fired.size(), 2000u);
    for (size_t i = 0; i < record.fired.size(); ++i) {
        const Fired& f = record.fired[i];
        ASSERT_TRUE(f.onTestThread);
        ASSERT_EQ(f.data2, dueOf[f.data1]);
        if (i == 0) continue;
        const Fired& before = record.fired[i - 1];
        // Due ticks never go down, and equal ticks fire in insertion order (data1 rising).
        ASSERT_LE(before.data2, f.data2) << "fired out of order at " << i;
        if (before.data2 == f.data2) {
            ASSERT_LT(before.data1, f.data1) << "equal ticks out of order at " << i;
        }
    }
}

TEST_F(TimerService, IdsComeFromSegmentsOf512) {
    const u32 later = 1000000;
    // The first id is 511. The 513th timer needs a second segment of 512, gets 1023, and the
    // growth is logged once.
    EXPECT_EQ(timer_add(later, recordFire, 0, 0, 1), 511u);
    for (u32 i = 2; i <= 512; ++i) timer_add(later, recordFire, 0, 0, 1);
    EXPECT_EQ(logCount("Timer: OptimizeHint"), 0u);
    EXPECT_EQ(timer_addInterval(later, 10, recordFire, 0, 0, 1), 1023u);  // the 513th
    EXPECT_EQ(logCount("Timer: OptimizeHint Allocating Additional Timers! [newNum: 2] - ReportMe!\n"), 1u) << logText();
}

TEST_F(TimerService, BadIdsAndBadTimersAreRefusedAndLogged) {
    timer_del(-1);
    timer_del(512);
    // An id inside the range that is simply not armed is ignored without a log line.
    timer_del(511);  // valid but not armed: nothing to do
    EXPECT_EQ(logCount("timer_del(-1): invalid ID! must be within 0 and 512\n"), 1u) << logText();
    EXPECT_EQ(logCount("timer_del(512): invalid ID! must be within 0 and 512\n"), 1u) << logText();
    EXPECT_EQ(logCount("timer_del(511)"), 0u);

    // An interval of 0 would fire forever.
    EXPECT_EQ(timer_addInterval(1001, 0, recordFire, 0, 0, 1), TIMER_INVALID_ID);
    EXPECT_EQ(timer_add(1001, nullptr, 0, 0, 1), TIMER_INVALID_ID);
    EXPECT_EQ(logCount("timer_addInterval: interval 0 refused\n"), 1u) << logText();
    // Neither refused timer took an entry.
    EXPECT_EQ(timer_add(1001, recordFire, 0, 0, 1), 511u);
    g_tick = 2000;
    ASSERT_TRUE(pumpUntil(1));
    pumpFor(0.05);
    EXPECT_EQ(record.count(), 1u);
}

TEST_F(TimerService, DeletedBeforeItsTickNeverRuns) {
    u32 doomed = timer_add(1050, recordFire, 1, 0, 1);
    timer_add(1060, recordFire, 2, 0, 1);
    // Only the timer with data1 2 may fire once the clock passes both ticks.
    timer_del(static_cast<i32>(doomed));
    g_tick = 1100;
    ASSERT_TRUE(pumpUntil(1));
    pumpFor(0.05);
    ASSERT_EQ(record.count(), 1u);
    EXPECT_EQ(record.fired[0].data1, 2u);
}

TEST_F(TimerService, TicksCompareAcrossTheWrap) {
    // The timer due at 0x40 is 0x140 ticks ahead and the one at 0xFFFFFF80 is 0x80 ahead. At
    // 0xFFFFFF90 only the second is due, even though 0x40 is the smaller raw number.
    g_tick = 0xFFFFFF00u;
    timer_add(0x00000040u, recordFire, 1, 0, 1);  // after the wrap
    timer_add(0xFFFFFF80u, recordFire, 2, 0, 1);
    g_tick = 0xFFFFFF90u;
    ASSERT_TRUE(pumpUntil(1));
    pumpFor(0.05);
    ASSERT_EQ(record.count(), 1u) << "the timer after the wrap fired early";
    g_tick = 0x00000050u;
    ASSERT_TRUE(pumpUntil(2));
    EXPECT_EQ(record.fired[0].data1, 2u);
    EXPECT_EQ(record.fired[1].data1, 1u);
}

// The parameter is the last argument of timer_addInterval: 1 runs the callback on the main queue,
// 0 on a worker.
class TimerSelfCancel : public TimerService, public ::testing::WithParamInterface<u8> {};

// A repeating timer deletes itself from its third callback, on the main
// thread and on a worker.
TEST_P(TimerSelfCancel, RepeatingTimerStopsFromItsOwnCallback) {
    const u8 runOnMain = GetParam();
    // Worker threads are started only for the worker case.
    if (!runOnMain) dnk::aw_startWorkers(1, false);
    record.onFire = [](u32 id, u32 count) {
        // The third fire deletes its own repeating timer from inside the callback.
        if (count == 3) timer_del(static_cast<i32>(id));
    };
    timer_addInterval(1010, 100, recordFire, 7, 8, runOnMain);
    for (int frame = 0; frame < 30 && record.count() < 3; ++frame) {
        g_tick += 100;
        pumpFor(0.02);
    }
    ASSERT_EQ(record.count(), 3u);
    // Ten more intervals pass, and no further fire may come.
    for (int frame = 0; frame < 10; ++frame) {
        g_tick += 100;
        pumpFor(0.01);
    }
    EXPECT_EQ(record.count(), 3u);
    // Three fires and two READD! lines: the timer is no longer re-armed after the third fire,
    // whose callback deleted it.
    EXPECT_EQ(logCount("READD!\n"), 2u) << logText();
    for (const Fired& f : record.fired) {
        EXPECT_EQ(f.onTestThread, runOnMain == 1);
        EXPECT_EQ(f.data1, 7u);
        EXPECT_EQ(f.data2, 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(OnMainAndOnWorker, TimerSelfCancel, ::testing::Values(u8{1}, u8{0}));

// Shutdown while callbacks sit on both queues: the service waits for them
// before it frees its entries (AddressSanitizer sees any late touch).
TEST(TimerShutdown, WaitsForCallbacksAlreadyHandedToTheQueues) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    log_init(0);
    Record record;
    record.testThread = std::this_thread::get_id();
    g_record = &record;
    // Static, because the lambda stored in onFire captures nothing.
    static std::atomic<int> entered{0}, left{0};
    entered = left = 0;
    record.onFire = [](u32, u32) {
        ++entered;
        osal_sleep(0.001);
        ++left;
    };
    dnk::aw_initQueues();
    dnk::aw_startWorkers(2, false);
    g_tick = 5000;
    dnk::Timer_init();
    // 300 one-shot timers due at 5000 to 5002 plus 20 repeating ones with an interval of 1,
    // alternating between the two queues by parity.
    for (u32 i = 0; i < 300; ++i) timer_add(5000 + i % 3, recordFire, i, 0, static_cast<u8>(i % 2));
    for (u32 i = 0; i < 20; ++i) timer_addInterval(5000, 1, recordFire, i, 0, static_cast<u8>(i % 2));
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (entered < 5 && Clock::now() < deadline) osal_sleep(0.0005);
    // Makes every timer due just as Timer_final begins.
    g_tick = 6000;
    dnk::Timer_final();
    // Read before aw_final. Equal counts mean no callback was midway when Timer_final returned,
    // and a later rise means one started after it.
    const int enteredAtFinal = entered, leftAtFinal = left;
    dnk::aw_final();
    log_final();
    g_record = nullptr;
    EXPECT_GE(enteredAtFinal, 5);
    EXPECT_EQ(enteredAtFinal, leftAtFinal);
    EXPECT_EQ(entered.load(), enteredAtFinal) << "a callback ran after the service stopped";
}

}  // namespace
