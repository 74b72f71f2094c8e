// The file system's name index (see data/vfs_names.h): puts, removals and
// the array's growth. Keeps the header's invariants: one slot a name, each
// tagged with its name's hash, pointing at an entry that holds the key.
#include "data/vfs_names.h"

#include "core/exception.h"

namespace dnk {

namespace {

vfsNameSlot slotOf(vfsFileEntry* e, const vfsNameKey& key) {
    const auto address = reinterpret_cast<std::uintptr_t>(e);
    // User-space addresses of 64-bit Linux leave the top 16 bits clear; one
    // that does not could not be told apart from its tag.
    if (address & ~kNameAddressMask)
        DNK_THROW_FATAL("vfs: the entry of '%s' lies at %p, beyond the addresses the name index keeps\n", e->name(),
                        static_cast<void*>(e));
    return vfsNameSlot{address | key.tag()};
}

}  // namespace

vfsNamePut vfsNames_put(vfsNameIndex& ix, vfsFileEntry* e, const vfsNameKey& key, bool replace) {
    e->nameHash = static_cast<u32>(key.hash);
    if (vfsNameSlot* s = vfsNames_slot(ix, key)) {
        vfsFileEntry* previous = slotEntry(*s);
        if (!replace) return vfsNamePut{previous, previous == e};
        *s = slotOf(e, key);
        return vfsNamePut{previous, true};
    }
    if (!indexReserve(names_detail::allocSlots, names_detail::freeSlots, ix)) return vfsNamePut{nullptr, false};
    indexAdd(ix, slotOf(e, key));
    return vfsNamePut{nullptr, true};
}

vfsFileEntry* vfsNames_remove(vfsNameIndex& ix, const vfsNameKey& key) {
    vfsNameSlot* s = vfsNames_slot(ix, key);
    if (!s) return nullptr;
    vfsFileEntry* e = slotEntry(*s);
    indexRemove(ix, s);
    return e;
}

bool vfsNames_reserve(vfsNameIndex& ix, u32 count) {
    return indexReserveFor(names_detail::allocSlots, names_detail::freeSlots, ix, count);
}

void vfsNames_release(vfsNameIndex& ix) {
    indexRelease(names_detail::freeSlots, ix);
    ix.mask = 0;
    ix.used = 0;
}

}  // namespace dnk
