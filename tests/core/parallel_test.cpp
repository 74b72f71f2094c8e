// The parallel for over the worker queue: every item once, on the caller
// and the free workers, with or without workers, from a worker task, and an
// item's exception handed to the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/asyncworker.h"
#include "core/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shuts the workers down also when a check failed half-way.
struct Workers {
    explicit Workers(u32 count) {
        dnk::aw_initQueues();
        dnk::aw_startWorkers(count, false);
    }
    ~Workers() { dnk::aw_final(); }
};

// Every index once; the items' writes are visible to the caller on return.
void expectEachOnce(u32 count) {
    std::vector<std::atomic<int>> calls(count);
    std::vector<u32> values(count, 0);
    dnk::parallel_for(count, [&](u32 i) {
        calls[i].fetch_add(1);
        values[i] = i * 3 + 1;
    });
    for (u32 i = 0; i < count; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "item " << i;
        EXPECT_EQ(values[i], i * 3 + 1) << "item " << i;
    }
}

struct Case {
    u32 workers;
    u32 items;
};

class ParallelFor : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelFor, RunsEveryItemOnce) {
    Workers workers(GetParam().workers);
    expectEachOnce(GetParam().items);
}

// A worker task that runs a parallel for itself: with one worker it is the
// only thread, its helpers queue behind it and find nothing left.
class NestedTask : public dnk::Task {
public:
    NestedTask(u32 items_, std::atomic<int>* sum_, std::atomic<bool>* done_) : items(items_), sum(sum_), done(done_) {}
    void run() override {
        dnk::parallel_for(items, [&](u32 i) { sum->fetch_add(int(i) + 1); });
        done->store(true);
    }
    void finish() override {}

private:
    u32 items;
    std::atomic<int>* sum;
    std::atomic<bool>* done;
};

TEST_P(ParallelFor, CallerOnAWorkerEnds) {
    Workers workers(GetParam().workers);
    const u32 items = GetParam().items;
    std::atomic<int> sum{0};
    std::atomic<bool> done{false};
    ASSERT_TRUE(dnk::aw_push(1, new NestedTask(items, &sum, &done), 0, 0));
    // A hang check only: a deadlock never ends.
    const auto deadline = Clock::now() + 10s;
    while (!done.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done.load()) << "a parallel for on the only busy workers never ended";
    EXPECT_EQ(sum.load(), int(items * (items + 1) / 2));
}

INSTANTIATE_TEST_SUITE_P(WorkersAndItems, ParallelFor,
                         ::testing::Values(Case{1, 0}, Case{1, 1}, Case{1, 7}, Case{2, 2}, Case{2, 33}, Case{3, 5},
                                           Case{4, 1}, Case{4, 4}, Case{4, 200}),
                         [](const auto& info) {
                             return "w" + std::to_string(info.param.workers) + "_n" +
                                    std::to_string(info.param.items);
                         });

TEST(Parallel, WithoutWorkersTheCallerRunsAll) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    dnk::parallel_for(10, [&](u32) {
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    });
    EXPECT_EQ(elsewhere.load(), 0);
    expectEachOnce(5);
}

// Two items that each wait for the other to start can only both finish in
// time when a free worker takes one of them.
TEST(Parallel, FreeWorkersTakeItems) {
    Workers workers(2);
    std::atomic<int> started{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    dnk::parallel_for(2, [&](u32) {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        const auto deadline = Clock::now() + 10s;
        while (started.load() < 2 && Clock::now() < deadline) std::this_thread::yield();
    });
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(threads.size(), 2u) << "the items ran one after the other on one thread";
}

TEST(Parallel, ExceptionReachesTheCallerAfterEveryItem) {
    Workers workers(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(dnk::parallel_for(20,
                                   [&](u32 i) {
                                       ran.fetch_add(1);
                                       if (i == 7) throw std::runtime_error("item 7");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 20);
}

}  // namespace
