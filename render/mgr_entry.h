#pragma once
// The load protocol of the texture, model and scene managers.
//
// A request joins the entry of its name, or creates it (mgr_join); the
// creator loads the object while later requests wait on the entry's list
// (mgr_wait). The creator's completion serves them all (mgr_complete); a
// request after that is served at once. Every caller served
// with a callback holds one reference, which mgr_release gives back; the last
// one of a loaded object takes the entry out of the table and the manager
// unloads it. A failed load (no object) stays, so that later requests are
// answered without a new read. mgr_final unloads what is left at shutdown.
//
// Invariants: an entry is in its manager's table from its join until the
// last release of its object or the final. `waiting` is touched only under
// the entry's mutex (or by its creator before the entry is in the table) and
// is empty once `loaded` is set. References are taken
// under the manager mutex that found the entry, or under the entry's mutex
// while it is held; the creator holds one from its join to its completion.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "core/asyncworker.h"
#include "core/rbdb.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

namespace dnk {

template <class Callback>
struct mgr_caller {
    Callback callback;
    uintptr_t user1;
    uintptr_t user2;
};

template <class Object, class CallbackType>
struct mgr_entry {
    using Callback = CallbackType;
    using Caller = mgr_caller<Callback>;

    mgr_entry() = default;
    mgr_entry(const mgr_entry&) = delete;
    mgr_entry& operator=(const mgr_entry&) = delete;
    ~mgr_entry() {
        osal_destroyMutex(mutex);
        if (name) vdfree(name);
    }

    char* name = nullptr;  // normalised, owned
    u32 nameLength = 0;
    std::atomic<i32> references{0};
    Object* object = nullptr;  // null until loaded, and for good after a failed load
    std::vector<Caller> waiting;  // entry mutex
    osal_mutex* mutex = osal_createMutex();
    std::atomic<u8> loaded{0};
};

// What each manager keeps besides its entries: the table of them by name
// and the mutex over it, whether it runs, and its queued work still to
// finish. One per manager; the protocol's steps take it whole.
struct mgr_state {
    rbdb* table = nullptr;
    osal_mutex* mutex = nullptr;
    std::atomic<u8> running{0};
    std::atomic<i32> pending{0};
};

// A manager's queued task, counted in its manager's pending work from its
// creation until its step is over or a queue drops it unrun: the manager's
// final waits for that count, so it never tears its tables down under a
// running step. The step runs only while the manager is up.
class mgr_task : public Task {
public:
    void run() final {
        struct Done {
            mgr_task* task;
            ~Done() { task->settle(); }
        } done{this};
        if (running_.load() == 1) step();
    }

protected:
    explicit mgr_task(mgr_state& manager) : pending_(manager.pending), running_(manager.running) {
        pending_.fetch_add(1);
    }
    ~mgr_task() override { settle(); }
    virtual void step() = 0;

private:
    void settle() {
        if (settled_) return;
        settled_ = true;
        pending_.fetch_sub(1);
    }
    std::atomic<i32>& pending_;
    const std::atomic<u8>& running_;
    bool settled_ = false;
};

// What becomes of a loaded object that no caller took at its completion.
enum class mgr_Unclaimed { unload, keep };

// What a request carries: the normalised name (owned until an entry takes
// it) and the caller to answer.
template <class Callback>
struct mgr_request {
    mgr_request() = default;
    mgr_request(char* name_, u32 nameLength_, const mgr_caller<Callback>& caller_)
        : name(name_), nameLength(nameLength_), caller(caller_) {}
    mgr_request(const mgr_request&) = delete;
    mgr_request& operator=(const mgr_request&) = delete;
    ~mgr_request() {
        if (name) vdfreeNoexcept(name);
    }

    char* name = nullptr;
    u32 nameLength = 0;
    mgr_caller<Callback> caller{};
};

// Entry mutex held: the callers get the entry, each served with a callback
// holding one reference. Returns how many were served.
template <class Entry, class Deliver>
u32 mgr_serve(Entry* entry, const std::vector<typename Entry::Caller>& callers, Deliver deliver) {
    u32 served = 0;
    for (const auto& caller : callers) {
        if (!caller.callback) continue;
        entry->references.fetch_add(1);
        deliver(entry, caller);
        ++served;
    }
    return served;
}

// A request that joined an existing entry: its caller waits on the list while
// the entry loads, or is served at once when it is complete.
template <class Entry, class Deliver>
void mgr_wait(Entry* entry, const typename Entry::Caller& caller, Deliver deliver) {
    osal_lock lock(entry->mutex);
    if (entry->loaded.load()) mgr_serve(entry, std::vector<typename Entry::Caller>{caller}, deliver);
    else entry->waiting.push_back(caller);
}

// Join or create, under the manager mutex. A request that finds the entry of
// its name waits on it or is served (mgr_wait), then gives back the reference
// that kept the entry meanwhile through release; null is returned. Otherwise
// a new entry takes over the name, has the caller as its first waiter and is
// returned with one reference: the caller loads it and ends with
// mgr_complete.
template <class Entry, class Deliver, class Release>
Entry* mgr_join(mgr_state& manager, mgr_request<typename Entry::Callback>& request, Deliver deliver,
                Release release) {
    rbdb* table = manager.table;
    osal_lockMutex(manager.mutex);
    auto* entry = static_cast<Entry*>(strdb_fetch(table, request.name, request.nameLength));
    const bool created = entry == nullptr;
    if (created) {
        entry = new Entry;
        entry->name = request.name;
        entry->nameLength = request.nameLength;
        request.name = nullptr;
        entry->waiting.push_back(request.caller);  // nobody else sees the entry before it is in the table
        strdb_insert(table, entry->name, entry->nameLength, entry);
    }
    entry->references.fetch_add(1);
    osal_unlockMutex(manager.mutex);
    if (created) return entry;
    mgr_wait(entry, request.caller, deliver);
    release(entry);
    return nullptr;
}

// Drops one reference; the manager mutex is held. True when it was the last
// one of a loaded object: the entry is then out of the table and the caller
// unloads it (after releasing the mutex).
template <class Entry>
bool mgr_releaseLocked(Entry* entry, rbdb* table) {
    if (entry->references.fetch_sub(1) != 1 || !entry->loaded.load() || !entry->object) return false;
    strdb_delete(table, entry->name, entry->nameLength);
    return true;
}

template <class Entry>
bool mgr_release(Entry* entry, mgr_state& manager) {
    osal_lock lock(manager.mutex);
    return mgr_releaseLocked(entry, manager.table);
}

// The creator's completion: serves the waiting callers under the entry's
// mutex, marks the entry loaded, then drops the creator's reference (after
// the mutex is released: a callback's own release may be the last one).
// True when the entry is then to be unloaded, as for mgr_release.
template <class Entry, class Deliver>
bool mgr_complete(Entry* entry, mgr_state& manager, mgr_Unclaimed unclaimed, Deliver deliver) {
    osal_lockMutex(entry->mutex);
    std::vector<typename Entry::Caller> callers;
    callers.swap(entry->waiting);
    // The latest waiter is served first, the creator last.
    std::reverse(callers.begin(), callers.end());
    const u32 served = mgr_serve(entry, callers, deliver);
    entry->loaded.store(1);
    osal_unlockMutex(entry->mutex);
    if (served == 0 && entry->object && unclaimed == mgr_Unclaimed::keep) {
        // Unreferenced but loaded: the entry stays until a later caller's
        // last release, or the final.
        osal_lock lock(manager.mutex);
        entry->references.fetch_sub(1);
        return false;
    }
    return mgr_release(entry, manager);
}

// The references callers still hold: only a completed load was handed out
// (a load that the shutdown cut short still has its creator's).
template <class Entry>
i32 mgr_callerReferences(const Entry* entry) {
    return entry->loaded.load() && entry->object ? entry->references.load() : 0;
}

// Shutdown, once nothing runs for the manager any more: every entry left out
// of the table and handed to unload, then the table and the mutex gone.
template <class Entry, class Unload>
void mgr_final(mgr_state& manager, Unload unload) {
    rbdb*& table = manager.table;
    std::vector<Entry*> left;
    strdb_foreach(
        table,
        [](const char*, u32, void* data, va_list args) {
            va_arg(args, std::vector<Entry*>*)->push_back(static_cast<Entry*>(data));
            return 0;
        },
        &left);
    for (Entry* entry : left) {
        strdb_delete(table, entry->name, entry->nameLength);
        unload(entry);
    }
    rbdb_final(table);
    osal_destroyMutex(manager.mutex);
    table = nullptr;
    manager.mutex = nullptr;
}

}  // namespace dnk
