#pragma once
// Open-addressing index of the keyed tables: a power-of-two array of slots
// probed linearly from the slot of an item's hash.
//
// Invariants:
// - A slot whose item is null is empty; `used` counts the others, and the
//   array is at most 4/5 full, so every probe run ends at an empty slot.
// - Every item sits in the probe run that starts at its home slot (hash &
//   mask) with no empty slot between home and it; removal keeps this by
//   shifting later members of the run back, so no tombstones exist.
// - Each item is in the index exactly once.
#include <cstring>

#include "core/types.h"
#include "core/vdalloc.h"

namespace dnk {

template <typename Slot>
struct dbIndex {
    Slot* slots;
    u32 mask;  // slot count - 1
    u32 used;
};

constexpr u32 kIndexInitialSlots = 256;

// A slot type provides slotHash(const Slot&) -> u64 for the item it holds.
template <typename Slot, typename Match>
Slot* indexFind(const dbIndex<Slot>& ix, u64 hash, Match&& match) {
    if (!ix.slots) return nullptr;
    for (u32 i = static_cast<u32>(hash) & ix.mask;; i = (i + 1) & ix.mask) {
        Slot* s = &ix.slots[i];
        if (!s->item) return nullptr;
        if (match(*s)) return s;
    }
}

template <typename Slot>
void indexPlace(dbIndex<Slot>& ix, const Slot& slot) {
    u32 i = static_cast<u32>(slotHash(slot)) & ix.mask;
    while (ix.slots[i].item) i = (i + 1) & ix.mask;
    ix.slots[i] = slot;
}

template <typename Slot, typename Alloc>
bool indexAlloc(Alloc alloc, dbIndex<Slot>& ix, u32 count) {
    u64 bytes = u64(count) * sizeof(Slot);
    auto* slots = bytes <= kMaxBlockSize ? static_cast<Slot*>(alloc(static_cast<u32>(bytes))) : nullptr;
    if (!slots) return false;
    std::memset(static_cast<void*>(slots), 0, bytes);
    ix.slots = slots;
    ix.mask = count - 1;
    return true;
}

// Makes room for one more item, doubling the array when it would pass 4/5.
template <typename Slot, typename Alloc, typename Free>
bool indexReserve(Alloc alloc, Free release, dbIndex<Slot>& ix) {
    if (!ix.slots) return indexAlloc(alloc, ix, kIndexInitialSlots);
    u32 count = ix.mask + 1;
    if (u64(ix.used + 1) * 5 <= u64(count) * 4) return true;
    Slot* old = ix.slots;
    if (count > 0x40000000u || !indexAlloc(alloc, ix, count * 2)) return false;
    for (u32 i = 0; i < count; ++i)
        if (old[i].item) indexPlace(ix, old[i]);
    release(old);
    return true;
}

// Makes room for count more items at once (one array, one move of the
// items), so that a table filled with a known number of items does not
// double its way there.
template <typename Slot, typename Alloc, typename Free>
bool indexReserveFor(Alloc alloc, Free release, dbIndex<Slot>& ix, u32 count) {
    const u64 items = u64(ix.used) + count;
    u64 slots = kIndexInitialSlots;
    while (items * 5 > slots * 4) slots *= 2;
    if (slots > 0x80000000ull) return false;
    if (ix.slots && slots <= u64(ix.mask) + 1) return true;
    dbIndex<Slot> old = ix;
    if (!indexAlloc(alloc, ix, static_cast<u32>(slots))) {
        ix = old;
        return false;
    }
    ix.used = old.used;
    if (old.slots) {
        for (u32 i = 0; i <= old.mask; ++i)
            if (old.slots[i].item) indexPlace(ix, old.slots[i]);
        release(old.slots);
    }
    return true;
}

template <typename Slot>
void indexAdd(dbIndex<Slot>& ix, const Slot& slot) {
    indexPlace(ix, slot);
    ix.used++;
}

// Backward-shift removal: later members of the probe run move up.
template <typename Slot>
void indexRemove(dbIndex<Slot>& ix, Slot* s) {
    u32 hole = static_cast<u32>(s - ix.slots);
    for (u32 i = (hole + 1) & ix.mask; ix.slots[i].item; i = (i + 1) & ix.mask) {
        u32 home = static_cast<u32>(slotHash(ix.slots[i])) & ix.mask;
        // Moves up unless its home lies in (hole, i] going round the ring.
        if (((i - home) & ix.mask) >= ((i - hole) & ix.mask)) {
            ix.slots[hole] = ix.slots[i];
            hole = i;
        }
    }
    ix.slots[hole].item = {};
    ix.used--;
}

template <typename Slot>
void indexClear(dbIndex<Slot>& ix) {
    if (ix.slots) std::memset(static_cast<void*>(ix.slots), 0, (u64(ix.mask) + 1) * sizeof(Slot));
    ix.used = 0;
}

template <typename Slot, typename Free>
void indexRelease(Free release, dbIndex<Slot>& ix) {
    if (ix.slots) release(ix.slots);
    ix.slots = nullptr;
}

}  // namespace dnk
