#pragma once
// The file system's name index: normalised name -> entry (an archive entry or
// an alias). It holds one word a name and no copy of it: each slot points at
// the entry, whose own name() and nameHash are the key, so a mount of
// millions of names costs the entries and this array only.
//
// Invariants:
// - A slot is the entry's address with the top 16 bits of its name's hash in
//   the address's unused top bits (a probe rejects other names without
//   touching their entries); 0 is an empty slot.
// - An entry stays alive as long as a slot points at it: whoever frees
//   entries takes them out first, or drops the whole index before.
// - The array is an open-addressing index (core/rbdb_index.h): at most 4/5
//   full, no tombstones.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/rbdb_index.h"
#include "core/vdalloc.h"
#include "data/vfs.h"

namespace dnk {

struct vfsNameSlot {
    std::uintptr_t item;  // entry address | tag << kNameTagShift; 0 when empty
};

constexpr unsigned kNameTagShift = 48;
constexpr std::uintptr_t kNameAddressMask = (std::uintptr_t(1) << kNameTagShift) - 1;
static_assert(sizeof(std::uintptr_t) == 8, "the name index keeps its tag in a 64-bit address");

inline vfsFileEntry* slotEntry(const vfsNameSlot& s) { return reinterpret_cast<vfsFileEntry*>(s.item & kNameAddressMask); }
// Where an entry sits: its name's hash, kept in the entry so that growing
// the array needs no name hashed again.
inline u64 slotHash(const vfsNameSlot& s) { return slotEntry(s)->nameHash; }

using vfsNameIndex = dbIndex<vfsNameSlot>;

// A name with its hash, made once for the look-ups in several indexes.
struct vfsNameKey {
    const char* text;
    u32 length;
    u64 hash;
    std::uintptr_t tag() const { return std::uintptr_t(hash >> kNameTagShift) << kNameTagShift; }
};

inline vfsNameKey vfsNames_key(const char* text, u32 length) {
    return vfsNameKey{text, length, std::hash<std::string_view>{}(std::string_view(text, length))};
}

inline vfsNameSlot* vfsNames_slot(const vfsNameIndex& ix, const vfsNameKey& key) {
    const std::uintptr_t tag = key.tag();
    return indexFind(ix, static_cast<u32>(key.hash), [&](const vfsNameSlot& s) {
        if ((s.item & ~kNameAddressMask) != tag) return false;
        const vfsFileEntry* e = slotEntry(s);
        return e->nameLength == key.length && std::memcmp(e->name(), key.text, key.length) == 0;
    });
}

// The entry of a name, or null.
inline vfsFileEntry* vfsNames_find(const vfsNameIndex& ix, const vfsNameKey& key) {
    vfsNameSlot* s = vfsNames_slot(ix, key);
    return s ? slotEntry(*s) : nullptr;
}

// Starts loading the slot a look-up of key begins at.
inline void vfsNames_prefetch(const vfsNameIndex& ix, const vfsNameKey& key) {
    if (ix.slots) __builtin_prefetch(&ix.slots[static_cast<u32>(key.hash) & ix.mask]);
}

namespace names_detail {
inline void* allocSlots(u32 bytes) { return vdalloc(bytes); }
inline void freeSlots(void* block) { vdfree(block); }
}  // namespace names_detail

// What a put did: the entry the name had before (null when it was new), and
// whether e is now the name's entry (false also when the array could not grow).
struct vfsNamePut {
    vfsFileEntry* previous;
    bool stored;
};

// Puts e under its own name (key is vfsNames_key of e's name): a name already
// present keeps its entry unless replace.
vfsNamePut vfsNames_put(vfsNameIndex& ix, vfsFileEntry* e, const vfsNameKey& key, bool replace);
// Takes the name's entry out; returns it, or null when the name is absent.
vfsFileEntry* vfsNames_remove(vfsNameIndex& ix, const vfsNameKey& key);
// Room for count more names at once (one array instead of doubling to it);
// false when refused, the index then growing as it fills.
bool vfsNames_reserve(vfsNameIndex& ix, u32 count);
// Frees the array (never the entries).
void vfsNames_release(vfsNameIndex& ix);

// Calls visit(entry) for every entry, in no particular order; visit must not
// change the index.
template <typename Visit>
void vfsNames_forEach(const vfsNameIndex& ix, Visit&& visit) {
    for (u32 i = 0; ix.slots && i <= ix.mask; ++i)
        if (ix.slots[i].item) visit(slotEntry(ix.slots[i]));
}

}  // namespace dnk
