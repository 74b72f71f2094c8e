#pragma once
// A parallel for over the worker queue: the caller runs items too, so it
// never waits for a worker that is busy elsewhere (or for workers that do
// not exist), and a worker task may call it without deadlocking.
#include <functional>

#include "core/types.h"

namespace dnk {

// Calls body(i) once for every i in [0, count), on the calling thread and on
// the workers that are free (helpers pushed to the front of queue 1), and
// returns when every call returned. The calls run in any order and at once.
// An exception of a call is thrown to the caller once all calls are over.
void parallel_for(u32 count, const std::function<void(u32)>& body);

}  // namespace dnk
