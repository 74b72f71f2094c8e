// parallel_for over the worker queue. The caller claims items as the helpers
// do, so it never waits on a busy or missing worker; a helper that arrives after
// the last item was claimed touches only the shared counters it keeps alive.
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "core/asyncworker.h"

namespace dnk {

namespace {

// Shared by the caller and its helpers. A helper that a worker takes only
// after every item was claimed touches nothing but the counters, which the
// helper itself keeps alive: the caller may have returned by then.
struct Run {
    const std::function<void(u32)>* body = nullptr;
    u32 count = 0;
    std::atomic<u32> next{0};
    std::atomic<u32> done{0};
    std::mutex mutex;
    std::condition_variable allDone;
    std::exception_ptr failure;  // the first one, under mutex

    // Claims and runs items until none is left unclaimed.
    void work() {
        for (u32 i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            if (done.fetch_add(1) + 1 == count) {
                std::lock_guard lock(mutex);
                allDone.notify_all();
            }
        }
    }
};

class Helper : public Task {
public:
    explicit Helper(std::shared_ptr<Run> run_) : shared(std::move(run_)) {}
    void run() override { shared->work(); }
    void finish() override {}

private:
    std::shared_ptr<Run> shared;
};

}  // namespace

void parallel_for(u32 count, const std::function<void(u32)>& body) {
    if (count == 0) return;
    auto run = std::make_shared<Run>();
    run->body = &body;
    run->count = count;
    // More helpers than workers would only run empty.
    const u32 helpers = std::min(count - 1, aw_runningWorkers());
    for (u32 i = 0; i < helpers; ++i) aw_push(AW_WORKER_QUEUE, new Helper(run), AW_STAYS, AW_FRONT);
    run->work();
    std::unique_lock lock(run->mutex);
    // Every item left is being run by a thread that claimed it.
    run->allDone.wait(lock, [&] { return run->done.load() == count; });
    if (run->failure) std::rethrow_exception(run->failure);
}

}  // namespace dnk
