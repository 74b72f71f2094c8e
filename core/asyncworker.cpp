// The two task queues and the worker threads behind aw_push: queue 1 run by
// 1 to 4 workers (each with a hidden GL context sharing the main one's
// objects), queue 0 finished by the main thread, all of it or one frame's slice.
//
// Invariants: each queue is a singly linked list touched only under its own
// mutex; a worker tests for work and starts waiting under the wake mutex, so no
// push is missed. A task is deleted by the queue after its last step unless
// keepAlive is set, and tasks left when the queues stop are dropped the same
// way. An exception out of a worker's task ends the process through the
// unhandled-exception handler.
#include "core/asyncworker.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "core/exception.h"
#include "core/log.h"
#include "platform/osal.h"

namespace {
constexpr u32 kMaxWorkers = 4;
constexpr double kIdleWaitSeconds = 120.0;
constexpr int kMakeCurrentAttempts = 3;

struct Queue {
    osal_mutex* mutex = nullptr;
    dnk::Task* head = nullptr;
    dnk::Task* tail = nullptr;
};

struct Worker {
    osal_thread* thread = nullptr;
    GLFWwindow* context = nullptr;  // hidden window sharing the main context; null without GL
};

Queue g_queues[2];
osal_mutex* g_wakeMutex = nullptr;
osal_cond* g_wake = nullptr;
std::atomic<bool> g_up{false};       // queues exist: pushes are accepted
std::atomic<bool> g_running{false};  // workers keep going
u32 g_workerCount = 0;
std::atomic<u32> g_runningCount{0};  // g_workerCount, for readers on any thread
Worker g_workers[kMaxWorkers];

void enqueue(u32 queue, dnk::Task* task, u8 toFront) {
    Queue& q = g_queues[queue];
    osal_lock lock(q.mutex);
    if (!q.head) {
        task->next = nullptr;
        q.head = q.tail = task;
    } else if (toFront == 1) {
        task->next = q.head;
        q.head = task;
    } else {
        task->next = nullptr;
        q.tail->next = task;
        q.tail = task;
    }
}

dnk::Task* dequeue(u32 queue) {
    Queue& q = g_queues[queue];
    osal_lock lock(q.mutex);
    dnk::Task* task = q.head;
    if (!task) return nullptr;
    q.head = task->next;
    if (!q.head) q.tail = nullptr;
    return task;
}

bool queueEmpty(u32 queue) {
    Queue& q = g_queues[queue];
    osal_lock lock(q.mutex);
    return q.head == nullptr;
}

// Notifying under the wake mutex: a worker tests for work and starts waiting
// under the same mutex, so it cannot miss this wake-up.
void wakeWorkers() {
    osal_lock lock(g_wakeMutex);
    osal_broadcastCond(g_wake);
}

void dropTask(dnk::Task* task) {
    if (!task->keepAlive) delete task;
}

void waitForWork() {
    osal_lock lock(g_wakeMutex);
    if (g_running && queueEmpty(1)) osal_waitCond(g_wake, g_wakeMutex, kIdleWaitSeconds);
}

void attachContext(GLFWwindow* context) {
    if (!context) return;
    for (int attempt = 0; attempt < kMakeCurrentAttempts; ++attempt)
        if (osal_makeContextCurrent(context)) return;
    DNK_THROW_FATAL("asyncWorker - Initialization: Worker -> failed to make the dedicated context - current!\n");
}

void workerBody(Worker* worker) {
    attachContext(worker->context);
    while (g_running) {
        dnk::aw_process(1);
        waitForWork();
    }
    if (worker->context) osal_makeContextCurrent(nullptr);
}

// A worker has no caller to hand an exception to: it ends the process the way
// the main function's handlers do.
void awWorker(void* arg) {
    try {
        workerBody(static_cast<Worker*>(arg));
    } catch (...) {
        exception_quitOnUnhandled();
    }
}

GLFWwindow* createWorkerContext() {
    if (!osal_window()) DNK_THROW_FATAL("asyncWorker initialization failed,  gl Context sharing failed!\n");
    GLFWwindow* context = osal_createSharedContext();
    if (!context) DNK_THROW_FATAL("asyncWorker initialization failed,  gl Context Creation failed!\n");
    return context;
}

void stopWorkers() {
    {
        osal_lock lock(g_wakeMutex);
        g_running = false;
        osal_broadcastCond(g_wake);
    }
    for (u32 i = 0; i < g_workerCount; ++i) {
        osal_waitThread(g_workers[i].thread);
        // Windows belong to the main thread: the contexts go here, after their
        // workers released them.
        if (g_workers[i].context) osal_destroyContext(g_workers[i].context);
        g_workers[i] = Worker{};
    }
    g_workerCount = 0;
    g_runningCount = 0;
}

// Tasks nobody will run any more: deleted (unless kept) so they do not leak.
void dropLeftovers(u32 queue) {
    u32 dropped = 0;
    while (dnk::Task* task = dequeue(queue)) {
        dropTask(task);
        ++dropped;
    }
    if (dropped) log_printf('2', "asyncWorker: %u task(s) left on queue %u at shutdown - dropped\n", dropped, queue);
}
}  // namespace

namespace dnk {

u32 aw_workerCount(int processors) {
    if (processors <= 1) return 1;
    if (processors <= 4) return static_cast<u32>(processors - 1);
    return kMaxWorkers;
}

u32 aw_runningWorkers() { return g_up && g_running ? g_runningCount.load() : 0; }

void aw_initQueues() {
    if (g_up) return;
    for (Queue& q : g_queues) {
        q.mutex = osal_createMutex();
        q.head = q.tail = nullptr;
    }
    g_running = true;
    g_wakeMutex = osal_createMutex();
    g_wake = osal_createCond();
    g_workerCount = 0;
    g_up = true;
}

void aw_startWorkers(u32 count, bool glContexts) {
    if (count > kMaxWorkers) count = kMaxWorkers;
    for (u32 i = g_workerCount; i < count; ++i) {
        Worker& worker = g_workers[i];
        worker.context = glContexts ? createWorkerContext() : nullptr;
        worker.thread = osal_createThread(awWorker, &worker);
        g_workerCount = i + 1;
        g_runningCount = g_workerCount;
    }
}

void aw_init() {
    aw_initQueues();
    u32 count = aw_workerCount(osal_getNumberOfProcessors());
    aw_startWorkers(count, true);
    log_printf('1', "asyncWorker initialization done, brought up %u Workers\n", count);
}

void aw_final() {
    if (!g_up) return;
    aw_process(0);
    stopWorkers();
    // What the workers' last drain handed back still gets its finish.
    aw_process(0);
    dropLeftovers(1);
    dropLeftovers(0);
    g_up = false;
    for (Queue& q : g_queues) {
        osal_destroyMutex(q.mutex);
        q = Queue{};
    }
    osal_destroyCond(g_wake);
    osal_destroyMutex(g_wakeMutex);
    g_wake = nullptr;
    g_wakeMutex = nullptr;
}

bool aw_push(u32 queue, Task* task, u8 returnToMain, u8 toFront) {
    if (!task) return false;
    if (queue > 1 || !g_up) {
        log_printf('2', "asyncWorker: push to queue %u refused - %s\n", queue,
                   queue > 1 ? "no such queue" : "worker not running");
        dropTask(task);
        return false;
    }
    task->returnToMain = returnToMain;
    enqueue(queue, task, toFront);
    if (queue == 1) wakeWorkers();
    return true;
}

namespace {
void finishTask(dnk::Task* task) {
    // Read before the step: a kept task may be reused by its owner as soon
    // as the step returns.
    const u8 keep = task->keepAlive;
    task->finish();
    if (!keep) delete task;
}

// Puts the list head..tail back in front of what queue 0 holds now.
void putBackFirst(dnk::Task* head, dnk::Task* tail) {
    Queue& q = g_queues[0];
    osal_lock lock(q.mutex);
    tail->next = q.head;
    if (!q.head) q.tail = tail;
    q.head = head;
}
}  // namespace

void aw_processSlice(double sliceSeconds, bool (*stop)()) {
    if (!g_up) return;
    Queue& q = g_queues[0];
    dnk::Task* head = nullptr;
    dnk::Task* tail = nullptr;
    {
        osal_lock lock(q.mutex);
        head = q.head;
        tail = q.tail;
        q.head = q.tail = nullptr;
    }
    const double end = osal_getTime() + sliceSeconds;
    bool first = true;
    while (head) {
        if ((stop && stop()) || (!first && osal_getTime() >= end)) {
            putBackFirst(head, tail);
            return;
        }
        first = false;
        dnk::Task* task = head;
        head = task == tail ? nullptr : task->next;
        finishTask(task);
    }
}

void aw_process(u32 queue) {
    if (queue > 1 || !g_up) return;
    while (dnk::Task* task = dequeue(queue)) {
        if (queue == 0) {
            finishTask(task);
            continue;
        }
        // The flags are read before the step: a kept task may be reused by its
        // owner as soon as the step returns.
        const u8 keep = task->keepAlive;
        const u8 back = task->returnToMain;
        task->run();
        if (back == 1) enqueue(0, task, 0);
        else if (!keep) delete task;
    }
}

}  // namespace dnk
