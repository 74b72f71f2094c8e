// The two task queues driven on the test thread, without worker threads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/asyncworker.h"
#include "core/log.h"
#include "platform/osal.h"
#include "support/testutil.h"

namespace {

using Journal = std::vector<std::string>;

// Writes every step, its deletion included, into a journal.
class NoteTask : public dnk::Task {
public:
    // onStep runs after the journal entry of each run or finish step, so a test can push more
    // tasks from inside a step.
    NoteTask(Journal& journal, std::string name, std::function<void()> onStep = {})
        : journal_(journal), name_(std::move(name)), onStep_(std::move(onStep)) {}
    // Logging the deletion shows in the journal when a queue frees a task and when it keeps it.
    ~NoteTask() override { journal_.push_back("delete " + name_); }
    void run() override { step("run "); }
    void finish() override { step("finish "); }

private:
    void step(const char* what) {
        journal_.push_back(what + name_);
        if (onStep_) onStep_();
    }
    Journal& journal_;
    std::string name_;
    std::function<void()> onStep_;
};

// Only the queues are set up, with no worker threads, so queue 1 is drained solely by
// aw_process(1) on the test thread.
class WorkerQueues : public ::testing::Test {
protected:
    void SetUp() override { dnk::aw_initQueues(); }
    void TearDown() override { dnk::aw_final(); }
    Journal journal;
};

struct Push {
    const char* name;
    u8 toFront;
};
struct OrderCase {
    std::vector<Push> pushes;
    std::vector<std::string> order;
};

// Queue 0 calls finish and queue 1 calls run; in both cases a front push goes ahead of everything
// queued. In case four, A gives A, B to the front gives B A, C to the front gives C B A, and D at
// the back gives C B A D.
TEST_F(WorkerQueues, FrontAndBackOrderOnBothQueues) {
    const std::vector<OrderCase> cases = {
        {{{"A", 0}, {"B", 0}, {"C", 1}}, {"C", "A", "B"}},
        {{{"A", 1}}, {"A"}},
        {{{"A", 1}, {"B", 0}}, {"A", "B"}},
        {{{"A", 0}, {"B", 1}, {"C", 1}, {"D", 0}}, {"C", "B", "A", "D"}},
    };
    for (u32 queue : {0u, 1u}) {
        const std::string step = queue == 0 ? "finish " : "run ";
        for (const OrderCase& c : cases) {
            journal.clear();
            // With no return flag, each task is deleted right after its one step, which is why the
            // expected journal pairs every step with its deletion.
            for (const Push& p : c.pushes) ASSERT_TRUE(dnk::aw_push(queue, new NoteTask(journal, p.name), 0, p.toFront));
            dnk::aw_process(queue);
            Journal expected;
            for (const std::string& name : c.order) {
                expected.push_back(step + name);
                expected.push_back("delete " + name);
            }
            EXPECT_EQ(journal, expected) << "queue " << queue << ", first " << c.pushes[0].name;
        }
    }
}

// A asks to return to the main queue and B does not. Draining queue 1 runs both but deletes only
// B; A is finished and deleted by the later aw_process(0).
TEST_F(WorkerQueues, ReturnToMainRunsFinishAfterRun) {
    dnk::aw_push(1, new NoteTask(journal, "A"), 1, 0);
    dnk::aw_push(1, new NoteTask(journal, "B"), 0, 0);
    // Before queue 1 is drained, queue 0 holds nothing.
    dnk::aw_process(0);  // nothing there yet
    dnk::aw_process(1);
    EXPECT_EQ(journal, (Journal{"run A", "run B", "delete B"}));
    dnk::aw_process(0);
    EXPECT_EQ(journal, (Journal{"run A", "run B", "delete B", "finish A", "delete A"}));
}

// With keepAlive set the queues never delete the task, so each round logs run, finish after the
// return, and finish again after the direct push to queue 0. The test deletes it itself.
TEST_F(WorkerQueues, KeptTaskIsNeverDeletedAndCanBePushedAgain) {
    NoteTask* kept = new NoteTask(journal, "K");
    kept->keepAlive = 1;
    for (int round = 0; round < 2; ++round) {
        dnk::aw_push(1, kept, 1, 0);
        dnk::aw_process(1);
        dnk::aw_process(0);
        dnk::aw_push(0, kept, 0, 1);
        dnk::aw_process(0);
    }
    EXPECT_EQ(journal, (Journal{"run K", "finish K", "finish K", "run K", "finish K", "finish K"}));
    delete kept;
}

// D, pushed to the front while A finished, runs before B; C, pushed to the back, runs last. The
// drain keeps taking tasks until the queue is empty.
TEST_F(WorkerQueues, PushesDuringADrainAreTakenInTheSamePass) {
    // finish of A adds C at the back and D at the front of the queue being drained.
    dnk::aw_push(0, new NoteTask(journal, "A", [this] {
                dnk::aw_push(0, new NoteTask(journal, "C"), 0, 0);
                dnk::aw_push(0, new NoteTask(journal, "D"), 0, 1);
            }), 0, 0);
    dnk::aw_push(0, new NoteTask(journal, "B"), 0, 0);
    dnk::aw_process(0);
    EXPECT_EQ(journal, (Journal{"finish A", "delete A", "finish D", "delete D", "finish B", "delete B", "finish C",
                                "delete C"}));

    // A worker step that pushes to its own queue and hands a task back.
    journal.clear();
    // S, pushed by R's run, is run in the same pass. S then waits on queue 0 for its finish.
    dnk::aw_push(1, new NoteTask(journal, "R", [this] { dnk::aw_push(1, new NoteTask(journal, "S"), 1, 0); }), 0, 0);
    dnk::aw_process(1);
    EXPECT_EQ(journal, (Journal{"run R", "delete R", "run S"}));
    dnk::aw_process(0);
    EXPECT_EQ(journal, (Journal{"run R", "delete R", "run S", "finish S", "delete S"}));
}

// Read through stopSlice, so a task's step can raise the stop request in the middle of a slice.
bool g_stopSlice = false;
bool stopSlice() { return g_stopSlice; }

// A frame's share of the main queue: what was queued when it began, cut
// short by the stop request or the slice; the rest keeps its place.
TEST_F(WorkerQueues, FrameSliceLeavesLaterAndLeftoverTasksForTheNextCall) {
    // first and second are the journals of the two consecutive aw_processSlice calls.
    struct SliceCase {
        const char* name;
        std::function<void(Journal&)> push;
        double slice;
        Journal first;   // the first call
        Journal second;  // the next call, with the stop request withdrawn
    };
    auto note = [](Journal& j, const char* name, std::function<void()> step = {}) {
        return new NoteTask(j, name, std::move(step));
    };
    // Case two shows that leftovers keep their place: E, pushed to the front during A, still comes
    // after B and C. Case four sleeps 0.05 in A, longer than the 0.01 slice, so B waits.
    const std::vector<SliceCase> cases = {
        {"pushes made by a finish wait",
         [&](Journal& j) {
             dnk::aw_push(0, note(j, "A", [&j, note] {
                              dnk::aw_push(0, note(j, "C"), 0, 0);
                              dnk::aw_push(0, note(j, "D"), 0, 1);
                          }), 0, 0);
             dnk::aw_push(0, note(j, "B"), 0, 0);
         },
         10.0, {"finish A", "delete A", "finish B", "delete B"}, {"finish D", "delete D", "finish C", "delete C"}},
        {"a stop request is seen between two tasks",
         [&](Journal& j) {
             dnk::aw_push(0, note(j, "A", [&j, note] {
                              g_stopSlice = true;
                              dnk::aw_push(0, note(j, "E"), 0, 1);
                          }), 0, 0);
             dnk::aw_push(0, note(j, "B"), 0, 0);
             dnk::aw_push(0, note(j, "C"), 0, 0);
         },
         10.0, {"finish A", "delete A"}, {"finish B", "delete B", "finish C", "delete C", "finish E", "delete E"}},
        {"a stop request before the first task",
         [&](Journal& j) {
             g_stopSlice = true;
             dnk::aw_push(0, note(j, "A"), 0, 0);
         },
         10.0, {}, {"finish A", "delete A"}},
        {"the slice is over after a long task",
         [&](Journal& j) {
             dnk::aw_push(0, note(j, "A", [] { osal_sleep(0.05); }), 0, 0);
             dnk::aw_push(0, note(j, "B"), 0, 0);
         },
         0.01, {"finish A", "delete A"}, {"finish B", "delete B"}},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        // Cleared before the pushes because case three raises the stop request while pushing.
        g_stopSlice = false;
        c.push(journal);
        dnk::aw_processSlice(c.slice, stopSlice);
        EXPECT_EQ(journal, c.first);
        journal.clear();
        g_stopSlice = false;
        dnk::aw_processSlice(10.0, stopSlice);
        EXPECT_EQ(journal, c.second);
        // Nothing else is left.
        journal.clear();
        // A plain drain afterwards must find nothing, so the two slices together took every task.
        dnk::aw_process(0);
        EXPECT_TRUE(journal.empty());
    }
}

TEST_F(WorkerQueues, EmptyAndUnknownQueues) {
    dnk::aw_process(0);
    dnk::aw_process(1);
    // Draining an unknown queue does nothing.
    dnk::aw_process(7);
    EXPECT_TRUE(journal.empty());
    // An unknown queue refuses the task and frees it.
    EXPECT_FALSE(dnk::aw_push(2, new NoteTask(journal, "X"), 0, 0));
    EXPECT_EQ(journal, (Journal{"delete X"}));
}

// At shutdown, M on the main queue is still finished. W is deleted without running, and the kept
// task is neither run nor deleted; the log counts both as the 2 dropped from queue 1.
TEST(WorkerShutdown, FinishesMainQueueAndDropsWhatCannotRunAnyMore) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    log_init(0);
    Journal journal;
    dnk::aw_initQueues();
    NoteTask kept(journal, "K");
    kept.keepAlive = 1;
    dnk::aw_push(0, new NoteTask(journal, "M"), 0, 0);
    dnk::aw_push(1, new NoteTask(journal, "W"), 0, 0);  // no worker will ever run it
    dnk::aw_push(1, &kept, 0, 0);
    dnk::aw_final();
    EXPECT_EQ(journal, (Journal{"finish M", "delete M", "delete W"}));

    // After shutdown a push is refused instead of touching freed queues.
    journal.clear();
    // A refused push deletes the task ("delete late"), but the kept one is not deleted, so it adds
    // no journal line.
    EXPECT_FALSE(dnk::aw_push(1, new NoteTask(journal, "late"), 0, 0));
    EXPECT_FALSE(dnk::aw_push(0, &kept, 0, 0));
    dnk::aw_process(0);
    dnk::aw_final();  // a second shutdown is harmless
    EXPECT_EQ(journal, (Journal{"delete late"}));
    log_final();

    std::string log = testutil::readFile(dir.file("Trace.log"));
    EXPECT_NE(log.find("asyncWorker: 2 task(s) left on queue 1 at shutdown - dropped\n"), std::string::npos) << log;
    EXPECT_NE(log.find("asyncWorker: push to queue 1 refused - worker not running\n"), std::string::npos) << log;
}

// Every case fits one less than the processor count, but never below 1 and never above 4: 3
// processors give 2, and 8 or 64 give 4.
TEST(WorkerCount, FollowsTheProcessorCount) {
    const std::pair<int, u32> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 4}, {64, 4}};
    for (auto [processors, workers] : cases) EXPECT_EQ(dnk::aw_workerCount(processors), workers) << processors;
}

}  // namespace
