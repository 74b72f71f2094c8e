#pragma once
// What the model and scene managers share about their table entries.
#include "core/rbdb.h"
#include "platform/osal.h"

namespace dnk {

// Drops one reference of entry under its manager's mutex. True when it was the
// last one of a loaded object: the entry is then out of the table and the
// caller unloads it. A failed load (no object) stays, so that later requests
// are answered without a new read.
template <class Entry, class Object>
bool mgr_dropReference(Entry* entry, Object* Entry::*object, osal_mutex* managerMutex, rbdb* table) {
    osal_lockMutex(managerMutex);
    if (entry->references.fetch_sub(1) != 1 || !entry->loaded.load() || !(entry->*object)) {
        osal_unlockMutex(managerMutex);
        return false;
    }
    strdb_delete(table, entry->name, entry->nameLength);
    osal_unlockMutex(managerMutex);
    return true;
}

}  // namespace dnk
