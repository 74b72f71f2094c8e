// The budgeted allocator of the script instances (dnksc_alloc): every block a
// Lua state holds, with a header that links it into its instance's list, so
// that what a state leaves at its end is freed, and counted against the
// instance's memory budget as the process holds it.
//
// Invariants: a block is given only when its held bytes fit the budget in
// force (the reserve only for finalizers, the close and an interrupted
// entry); a refused block is null, the script's memory error, never the
// client's, logged once per entry and counted after; shrinking never fails.
// The user bytes stay 16-byte aligned.
#include <new>

#include "core/log.h"
#include "core/vdalloc.h"
#include "platform/osal.h"
#include "script/script.h"
#include "script/script_internal.h"

using namespace dnk::script_internal;

namespace {

constexpr u32 kMinBlock = 128;
constexpr size_t kHeader = sizeof(ScriptBlock);
static_assert(kHeader % 16 == 0, "user bytes must stay 16-byte aligned");

ScriptBlock* headerOf(void* ptr) { return reinterpret_cast<ScriptBlock*>(static_cast<char*>(ptr) - kHeader); }

void* blockUser(void* block) { return static_cast<char*>(block) + kHeader; }

// The tracked allocator takes 32-bit sizes; larger requests fail as an
// allocation failure of the script instead of wrapping around.
bool fitsBlock(size_t size) { return size <= size_t(dnk::kMaxBlockSize) - kHeader; }

// What the process holds for a block of that usable size.
u64 heldFor(size_t usable) { return vdalloc_footprint(u64(usable) + kHeader); }

// The budget in force. A running finalizer or the close may use the
// reserve, and so may an interrupted entry: it runs no further script
// instruction, and its interrupt error is made and travels up in the reserve.
u64 budgetNow(const ScriptInstance* instance) {
    const bool reserveOpen = instance->reserveUsers > 0 || instance->entry.interrupted;
    return u64(instance->memoryBudget) + (reserveOpen ? DNKSC_FINALIZER_RESERVE : 0);
}

// Takes grow held bytes of the instance's budget; false when they do not fit.
bool reserve(ScriptInstance* instance, u64 grow) {
    const u64 budget = budgetNow(instance);
    u64 held = instance->bytesHeld.load();
    do {
        if (grow > budget || held > budget - grow) return false;
    } while (!instance->bytesHeld.compare_exchange_weak(held, held + grow));
    return true;
}

// A refused block is null, which the engine raises as its memory error in
// the script: the script may catch it, and the client goes on. The first
// refusal of an entry is logged; the others are only counted (a script that
// retries in a loop would otherwise format a line for each), and their count
// is logged when the entry ends. Once the entry is interrupted, or a close
// that counts for it was requested, the engine's emergency collection
// before it gives up is switched off until the entry ends: the script is
// stopping, and each such collection walks its whole heap.
void* refuse(ScriptInstance* instance, size_t nsize, bool overBudget) {
    ScriptEntryState& entry = instance->entry;
    // A closing client reclaims nothing either: the instance is about to go.
    const bool stopping = entry.interrupted || (entry.depth > 0 && osal_closeRequests() > entry.closesBefore);
    if (stopping && !entry.collectorStopped && instance->state) {
        lua_gc(instance->state, LUA_GCSTOP, 0);
        entry.collectorStopped = true;
    }
    if (entry.refusals++ > 0) return nullptr;
    if (overBudget)
        log_printf('2', "dnksc_alloc: Script Instance '%s' exceeds its memory budget - %llu Bytes refused (%llu of %u Bytes in use)\n",
                   instance->name, static_cast<unsigned long long>(nsize),
                   static_cast<unsigned long long>(instance->bytesHeld.load()), instance->memoryBudget);
    else
        log_printf('2', "dnksc_alloc: Script Instance '%s' - out of memory, %llu Bytes refused\n", instance->name,
                   static_cast<unsigned long long>(nsize));
    return nullptr;
}

void* newBlock(ScriptInstance* instance, size_t nsize) {
    if (nsize < kMinBlock) nsize = kMinBlock;
    if (!fitsBlock(nsize) || !reserve(instance, heldFor(nsize))) return refuse(instance, nsize, true);
    void* raw = _vdallocTry(u32(nsize + kHeader), __FILE__, __LINE__, "dnksc_alloc");
    if (!raw) {
        instance->bytesHeld -= heldFor(nsize);
        return refuse(instance, nsize, false);
    }
    ScriptBlock* block = static_cast<ScriptBlock*>(raw);
    block->size = u32(nsize);
    block->ptr = blockUser(raw);
    block->prev = nullptr;
    osal_lockMutex(instance->allocMutex);
    block->next = instance->blocks;
    if (instance->blocks) instance->blocks->prev = block;
    instance->blocks = block;
    osal_unlockMutex(instance->allocMutex);
    instance->bytesInUse += u32(nsize);
    return block->ptr;
}

// Shrinking never fails (the engine relies on it, and so does every
// allocator the manual allows): when the runtime cannot serve the smaller
// block, the old one stays, with its larger size, and nothing is refused.
void* resizeBlock(ScriptInstance* instance, ScriptBlock* block, size_t nsize) {
    const size_t old = block->size;
    const bool grows = nsize > old;
    const u64 grow = grows ? heldFor(nsize) - heldFor(old) : 0;
    if (grows && (!fitsBlock(nsize) || !reserve(instance, grow))) return refuse(instance, nsize, true);
    osal_lockMutex(instance->allocMutex);
    void* raw = _vdreallocTry(block, u32(nsize + kHeader), __FILE__, __LINE__, "dnksc_alloc");
    if (!raw) {
        osal_unlockMutex(instance->allocMutex);
        if (!grows) return block->ptr;
        instance->bytesHeld -= grow;
        return refuse(instance, nsize, false);
    }
    ScriptBlock* moved = static_cast<ScriptBlock*>(raw);
    moved->ptr = blockUser(raw);
    moved->size = u32(nsize);
    if (moved != block) {
        if (moved->prev)
            moved->prev->next = moved;
        else
            instance->blocks = moved;
        if (moved->next) moved->next->prev = moved;
    }
    osal_unlockMutex(instance->allocMutex);
    if (grows) {
        instance->bytesInUse += u32(nsize - old);
    } else {
        instance->bytesInUse -= u32(old - nsize);
        instance->bytesHeld -= heldFor(old) - heldFor(nsize);
    }
    return moved->ptr;
}

}  // namespace

namespace dnk::script_internal {

void reportRefusals(ScriptInstance* instance) {
    ScriptEntryState& entry = instance->entry;
    if (entry.refusals > 1)
        log_printf('2', "dnksc_alloc: Script Instance '%s' - %u more allocations refused\n", instance->name,
                   entry.refusals - 1);
    entry.refusals = 0;
}

void freeBlock(ScriptInstance* instance, ScriptBlock* block) {
    osal_lockMutex(instance->allocMutex);
    if (block->next) block->next->prev = block->prev;
    if (block->prev)
        block->prev->next = block->next;
    else
        instance->blocks = block->next;
    osal_unlockMutex(instance->allocMutex);
    instance->bytesInUse -= block->size;
    instance->bytesHeld -= heldFor(block->size);
    _vdfree(block, __FILE__, __LINE__, "dnksc_alloc");
}

}  // namespace dnk::script_internal

void* dnksc_alloc(void* ud, void* ptr, size_t /*osize*/, size_t nsize) {
    ScriptInstance* instance = static_cast<ScriptInstance*>(ud);
    if (!instance) {
        log_printf('2', "dnksc_alloc:  invalid script Instance (%p)\n", ud);
        return nullptr;
    }
    ScriptBlock* block = ptr ? headerOf(ptr) : nullptr;
    if (block && block->ptr != ptr) {
        log_printf('2', "dnksc_alloc:  invalid block!  (block->ptr != ptr)\n");
        return nullptr;
    }
    if (nsize == 0) {
        if (block) freeBlock(instance, block);
        return nullptr;
    }
    if (!block) return newBlock(instance, nsize);
    if (nsize <= kMinBlock) return ptr;
    return resizeBlock(instance, block, nsize);
}
