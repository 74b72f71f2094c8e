#pragma once
// The async worker: two task queues. Queue 0 is the main thread's (finish):
// each frame runs only the tasks queued when it began, within a 30 ms slice
// (aw_processSlice), and the shutdown drains what is left (aw_final). Queue 1
// is drained by the worker threads (run). Each worker owns a GL context that
// shares its objects with the main window's context.
#include "core/types.h"

namespace dnk {

// A unit of queued work. The queue that owns a task deletes it after its last
// step unless keepAlive is set.
class Task {
public:
    Task() = default;
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual void run() = 0;     // on a worker, for a task taken from queue 1
    virtual void finish() = 0;  // on the main thread, for a task taken from queue 0

    Task* next = nullptr;  // queue link, written only by the queues
    u8 returnToMain = 0;   // after run, move the task to queue 0 for finish
    u8 keepAlive = 0;      // the owner keeps the task: the queues never delete it
};

// Start-up on the main thread with the main window's context current:
// the queues, then the workers with their shared contexts.
void aw_init();

// The two halves of aw_init. Without GL contexts the workers run plain
// threads (and the queues alone need no workers at all).
void aw_initQueues();
void aw_startWorkers(u32 count, bool glContexts);

// Workers for a machine with this many processors: 1 for one, n - 1 for two
// to four, 4 beyond.
u32 aw_workerCount(int processors);

// Workers running now (0 before start-up, without workers and after the
// final).
u32 aw_runningWorkers();

// Shutdown on the main thread: finishes queue 0, stops and joins the workers.
void aw_final();

// The words of aw_push, so that a call reads as what it does.
enum aw_queue : u32 { AW_MAIN_QUEUE = 0, AW_WORKER_QUEUE = 1 };
enum aw_return : u8 { AW_STAYS = 0, AW_RETURNS_TO_MAIN = 1 };  // after run, finish on the main queue
enum aw_place : u8 { AW_BACK = 0, AW_FRONT = 1 };

// Hands the task to queue 0 or 1 (any thread). The queue takes it over; the
// pusher must not touch it again unless keepAlive is set. Returns false when
// the worker is not running: the task is then dropped (deleted unless kept).
bool aw_push(u32 queue, Task* task, u8 returnToMain, u8 toFront);

// Drains the queue until it is empty, tasks pushed meanwhile included.
void aw_process(u32 queue);

// One frame's share of queue 0 (main thread): the tasks that were queued
// when it began, in order, while stop (when given) says no before each task
// and the slice of seconds has not passed after it. So a finish that pushes
// more main-queue work (a script's ready callback asking again) cannot keep
// the frame from being drawn. Tasks pushed meanwhile, and those left over,
// wait for the next call; the left ones stay first in the queue.
void aw_processSlice(double sliceSeconds, bool (*stop)());

}  // namespace dnk
