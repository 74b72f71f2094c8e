#pragma once
// What the integer half (rbdb.cpp) and the string half (strdb.cpp) of the
// keyed tables share. Not for other users of the tables.
#include <vector>

#include "core/rbdb.h"
#include "platform/osal.h"

namespace dnk {

// Takes the table's mutex for a scope when the table has one.
class TableLock {
public:
    explicit TableLock(rbdb* t) : mutex_(t->threadSafe ? t->mutex : nullptr) {
        if (mutex_) osal_lockMutex(mutex_);
    }
    ~TableLock() {
        if (mutex_) osal_unlockMutex(mutex_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    osal_mutex* mutex_;
};

inline dbKeySlot* keySlot(rbdb* t, u32 key) {
    return indexFind(t->keys, keyHash(key), [key](const dbKeySlot& s) { return s.key == key; });
}

// A walk: links the waiting nodes, so the walk meets the trees that linking
// at once gives, and defers integer deletions until the outermost one ends.
void walkBegin(rbdb* t);
void walkEnd(rbdb* t);

// Visits every live node, bucket by bucket, each tree in pre-order; a true
// result of visit stops the walk and is returned.
template <typename Visit>
bool walkLiveNodes(rbdb* t, Visit&& visit) {
    std::vector<dbn*> pending;  // right subtrees still to visit
    for (u32 b = 0; b < kRbdbRoots; ++b) {
        dbn* n = t->roots[b];
        while (n) {
            if (!n->deleted && visit(n)) return true;
            if (n->right) pending.push_back(n->right);
            if (n->left) {
                n = n->left;
            } else if (!pending.empty()) {
                n = pending.back();
                pending.pop_back();
            } else {
                n = nullptr;
            }
        }
    }
    return false;
}

// Frees the string entries still in the table and their chunks (strdb.cpp).
void strdb_releaseEntries(rbdb* t);

}  // namespace dnk
