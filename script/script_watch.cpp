// The watch thread of the script host: arms the hook of the threads that run
// script code every tick (see script_watch.h for what it keeps true).
#include "script/script_watch.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "script/script.h"

std::atomic<bool> g_scriptLookDue{false};

namespace dnk {
namespace {

// Two instances, each with an entry and its nested finalizer threads, fit
// with room to spare; a thread beyond it is still looked at by the meter and
// by the hook of the thread it runs under.
constexpr size_t kMaxWatched = 32;

struct Watch {
    std::mutex lock;
    std::condition_variable wake;
    std::array<lua_State*, kMaxWatched> threads{};
    size_t count = 0;
    bool stop = false;
    lua_Hook hook = nullptr;
    std::thread thread;
};

// Never destroyed: a process may end by exit() from anywhere, and a thread
// object destroyed while its thread runs would end it by std::terminate.
// The storage is static, so the tracked allocator sees no block left live.
alignas(Watch) unsigned char g_watchStorage[sizeof(Watch)];
Watch& g_watch = *new (g_watchStorage) Watch;

void armAll() {
    g_scriptLookDue.store(true, std::memory_order_relaxed);
    for (size_t i = 0; i < g_watch.count; ++i) lua_sethook(g_watch.threads[i], g_watch.hook, LUA_MASKCOUNT, 1);
}

void watchLoop() {
    const auto tick = std::chrono::duration<double>(DNKSC_WATCH_TICK);
    std::unique_lock<std::mutex> lock(g_watch.lock);
    while (!g_watch.stop) {
        if (g_watch.count == 0) {
            g_watch.wake.wait(lock, [] { return g_watch.stop || g_watch.count > 0; });
            continue;
        }
        // A registration does not wake the thread: a tick counts from the
        // last one, so an entry is looked at within a tick of any moment.
        if (g_watch.wake.wait_for(lock, tick, [] { return g_watch.stop; })) break;
        armAll();
    }
}

}  // namespace

void scriptWatch_start(lua_Hook hook) {
    std::lock_guard<std::mutex> guard(g_watch.lock);
    if (g_watch.thread.joinable()) return;
    g_watch.hook = hook;
    g_watch.stop = false;
    g_watch.count = 0;
    g_watch.thread = std::thread(watchLoop);
}

void scriptWatch_stop() {
    {
        std::lock_guard<std::mutex> guard(g_watch.lock);
        g_watch.stop = true;
    }
    g_watch.wake.notify_all();
    if (g_watch.thread.joinable()) g_watch.thread.join();
    g_watch.count = 0;
}

void scriptWatch_add(lua_State* thread) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(g_watch.lock);
        if (g_watch.count == kMaxWatched) return;
        first = g_watch.count == 0;
        g_watch.threads[g_watch.count++] = thread;
    }
    if (first) g_watch.wake.notify_all();
}

void scriptWatch_remove(lua_State* thread) {
    std::lock_guard<std::mutex> guard(g_watch.lock);
    for (size_t i = g_watch.count; i-- > 0;) {
        if (g_watch.threads[i] != thread) continue;
        g_watch.threads[i] = g_watch.threads[--g_watch.count];
        break;
    }
}

}  // namespace dnk
