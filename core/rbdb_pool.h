#pragma once
// Fixed-size items of a keyed table (tree nodes, deferred deletions) carved
// from blocks of the table's allocator, so they lie close together and carry
// no per-item allocator overhead.
//
// Invariants:
// - Every item of every block is either in use or on the free list, once.
// - A free item's bytes hold the free-list link; an item in use has no pool
//   field at all.
// - Blocks are freed only by poolRelease, when the table ends.
#include "core/types.h"
#include "core/vdalloc.h"

namespace dnk {

struct dbPoolBlock {
    dbPoolBlock* next;
    u32 count;  // items that follow this header
};

template <typename T>
struct dbBlockPool {
    union Slot {
        T item;
        Slot* nextFree;
    };
    Slot* free;
    dbPoolBlock* blocks;
};

template <typename T>
typename dbBlockPool<T>::Slot* poolSlots(dbPoolBlock* block) {
    static_assert(sizeof(dbPoolBlock) % alignof(typename dbBlockPool<T>::Slot) == 0);
    return reinterpret_cast<typename dbBlockPool<T>::Slot*>(block + 1);
}

template <typename T>
void poolPut(dbBlockPool<T>& p, T* item) {
    auto* slot = reinterpret_cast<typename dbBlockPool<T>::Slot*>(item);
    slot->nextFree = p.free;
    p.free = slot;
}

// Adds count items from one new block; false when the block is too large
// or the allocator has none.
template <typename T, typename Alloc>
bool poolRefill(Alloc alloc, dbBlockPool<T>& p, u32 count) {
    u64 bytes = sizeof(dbPoolBlock) + u64(count) * sizeof(typename dbBlockPool<T>::Slot);
    auto* block = bytes <= kMaxBlockSize ? static_cast<dbPoolBlock*>(alloc(static_cast<u32>(bytes))) : nullptr;
    if (!block) return false;
    block->next = p.blocks;
    block->count = count;
    p.blocks = block;
    auto* slots = poolSlots<T>(block);
    for (u32 i = 0; i < count; ++i) poolPut(p, &slots[i].item);
    return true;
}

// An item, or null when the pool is empty (the caller refills).
template <typename T>
T* poolTake(dbBlockPool<T>& p) {
    auto* slot = p.free;
    if (!slot) return nullptr;
    p.free = slot->nextFree;
    return &slot->item;
}

// Puts every item of every block back on the free list: for a table that
// drops all of its items at once.
template <typename T>
void poolReclaimAll(dbBlockPool<T>& p) {
    p.free = nullptr;
    for (dbPoolBlock* block = p.blocks; block; block = block->next) {
        auto* slots = poolSlots<T>(block);
        for (u32 i = 0; i < block->count; ++i) poolPut(p, &slots[i].item);
    }
}

template <typename T, typename Free>
void poolRelease(Free release, dbBlockPool<T>& p) {
    while (dbPoolBlock* block = p.blocks) {
        p.blocks = block->next;
        release(block);
    }
    p.free = nullptr;
}

}  // namespace dnk
