// Worker threads (without GL contexts): wake-up latency, shutdown, many
// pushers, and a failing task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/asyncworker.h"
#include "platform/osal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polled by spinning, so that the next push can follow the end of a step
// within microseconds.
struct Counter {
    std::atomic<int> value{0};

    void add() { value.fetch_add(1); }
    bool waitFor(int target, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (value.load() < target)
            if (Clock::now() > deadline) return false;
        return true;
    }
};

void spinFor(std::chrono::nanoseconds span) {
    auto until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

class CountTask : public dnk::Task {
public:
    explicit CountTask(Counter& counter) : counter_(counter) {}
    void run() override { counter_.add(); }
    void finish() override {}

private:
    Counter& counter_;
};

// Shuts the worker down also when a check failed half-way.
struct WorkerSession {
    explicit WorkerSession(u32 workers) {
        dnk::aw_initQueues();
        dnk::aw_startWorkers(workers, false);
    }
    ~WorkerSession() { dnk::aw_final(); }
};

class WorkerWake : public ::testing::TestWithParam<u32> {};

// Each round pushes one task 0 to 4 us after the previous one ran (a sweep),
// while the workers are going idle: the moment at which a wake-up that is not
// ordered with the wait gets lost.
TEST_P(WorkerWake, EveryPushIsPickedUpPromptly) {
    WorkerSession session(GetParam());
    Counter done;
    for (int round = 1; round <= 2000; ++round) {
        dnk::aw_push(1, new CountTask(done), 0, round % 2);
        ASSERT_TRUE(done.waitFor(round, 2000ms)) << "round " << round << " not run within 2 s";
        spinFor(std::chrono::nanoseconds(round % 80 * 50));
    }
    auto start = Clock::now();
    dnk::aw_final();
    EXPECT_LT(Clock::now() - start, 2s);
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerWake, ::testing::Values(1u, 4u));

TEST(WorkerWake, ShutdownOfIdleWorkersIsPrompt) {
    for (int round = 0; round < 50; ++round) {
        dnk::aw_initQueues();
        dnk::aw_startWorkers(4, false);
        auto start = Clock::now();
        dnk::aw_final();
        ASSERT_LT(Clock::now() - start, 2s) << "round " << round;
    }
}

// Records where each step ran; every task goes through a worker and back.
class RoundTrip : public dnk::Task {
public:
    RoundTrip(std::atomic<int>& runs, std::atomic<int>& finishes, std::atomic<int>& wrongThread, std::thread::id main)
        : runs_(runs), finishes_(finishes), wrongThread_(wrongThread), main_(main) {}
    void run() override {
        if (std::this_thread::get_id() == main_) ++wrongThread_;
        ++runs_;
    }
    void finish() override {
        if (std::this_thread::get_id() != main_) ++wrongThread_;
        ++finishes_;
    }

private:
    std::atomic<int>& runs_;
    std::atomic<int>& finishes_;
    std::atomic<int>& wrongThread_;
    std::thread::id main_;
};

TEST(WorkerThreads, ManyPushersEveryTaskRunsOnceAndComesBack) {
    constexpr int kPushers = 3, kPerPusher = 400;
    WorkerSession session(4);
    std::atomic<int> runs{0}, finishes{0}, wrongThread{0};
    const std::thread::id mainId = std::this_thread::get_id();
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p)
        pushers.emplace_back([&, p] {
            for (int i = 0; i < kPerPusher; ++i)
                dnk::aw_push(1, new RoundTrip(runs, finishes, wrongThread, mainId), 1, (i + p) % 3 == 0);
        });
    auto deadline = Clock::now() + 20s;
    while (finishes < kPushers * kPerPusher && Clock::now() < deadline) {
        dnk::aw_process(0);
        std::this_thread::sleep_for(1ms);
    }
    for (std::thread& t : pushers) t.join();
    EXPECT_EQ(runs, kPushers * kPerPusher);
    EXPECT_EQ(finishes, kPushers * kPerPusher);
    EXPECT_EQ(wrongThread, 0);
}

class ThrowingTask : public dnk::Task {
public:
    void run() override { throw std::runtime_error("texture upload exploded"); }
    void finish() override {}
};

TEST(WorkerThreadsDeathTest, ExceptionInRunEndsTheProcessWithCode1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dnk::aw_initQueues();
            dnk::aw_startWorkers(1, false);
            dnk::aw_push(1, new ThrowingTask, 0, 0);
            osal_sleep(10.0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "texture upload exploded");
}

}  // namespace
