#pragma once
#include <cstdint>

#include "core/types.h"

// The model manager: model files turned into shared, reference-counted
// dnk::Model objects. A request returns at once; the model is read, parsed,
// textured and built on the workers (its vertex array on the main thread)
// and delivered to the callback on a worker thread, with one reference that
// modelMgr_free gives back. A failed load delivers null (and stays failed).
namespace dnk {

class Model;

// name is the normalised model name; model is null when the load failed.
// Runs on a worker thread while the manager holds the entry's mutex; it may
// call the managers again.
typedef void (*modelMgr_callback)(const char* name, Model* model, uintptr_t user1, uintptr_t user2);

// Start-up on the main thread, after the texture manager.
void modelMgr_init();
// Shutdown on the main thread, before the texture manager: waits for queued
// model tasks, then unloads whatever is still referenced. Does nothing
// unless init ran.
void modelMgr_final();

// Any thread; return at once. name is the full path in the file system
// ("data/model/...").
void modelMgr_get(const char* name, modelMgr_callback callback, uintptr_t user1, uintptr_t user2);
void modelMgr_free(Model* model);

}  // namespace dnk
