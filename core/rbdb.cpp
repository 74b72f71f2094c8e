// The integer half of the keyed tables: bucket trees with lazy linking and
// deferred deletion, the key index beside them, and the walks.
//
// Invariants (every operation runs under the table's lock when it has one):
// - Every key in the table has one node and one key-index slot; the slot's
//   data equals the node's data (both written only by setData), so a lookup
//   reads the slot alone.
// - A node is in exactly one of: the pending queue (new, not yet in its tree;
//   linked through nextPending, oldest first), its bucket's tree, or the node
//   pool's free list.
// - Pending nodes are linked, bucket by bucket in creation order, before
//   anything reads the trees (a walk, a removal); the trees are then exactly
//   those that linking each node at once would have built. During a walk
//   (iterating > 0) new nodes are linked at once, so the walk meets them
//   where they belong.
// - During a walk a deleted node stays in its tree, marked deleted with null
//   data and named by one entry of the deferred list; it still counts. When
//   the outermost walk ends the deferred nodes are removed and counted out.
//   Re-inserting such a key cancels its deferred entry and revives the node.
#include "core/rbdb.h"

#include <cstring>
#include <vector>

#include "core/rbdb_table.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

namespace dnk {

namespace {

char g_unknownName[] = "Unknown";
constexpr u32 kNodeRefill = 128;
constexpr u32 kDeferredRefill = 64;

// Keys order as signed 32-bit numbers within a bucket.
int compareKeys(u32 a, u32 b) {
    i32 sa = static_cast<i32>(a), sb = static_cast<i32>(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

dbn** bucketSlot(rbdb* t, u32 key) { return &t->roots[rbdb_bucket(key)]; }

void setData(dbKeySlot* s, void* data) {
    s->data = data;
    s->item->data = data;
}

// ---- trees ----

// Attaches a node that is not in its tree yet as a leaf where the search for
// its key ends (the key is not in the tree).
void linkNode(rbdb* t, dbn* n) {
    dbn** root = bucketSlot(t, n->key);
    dbn* parent = nullptr;
    for (dbn* p = *root; p;) {
        parent = p;
        p = compareKeys(n->key, p->key) < 0 ? p->left : p->right;
    }
    n->parent = parent;
    n->left = nullptr;
    n->right = nullptr;
    n->colour = parent ? 0 : 1;
    if (!parent) *root = n;
    else if (compareKeys(n->key, parent->key) < 0) parent->left = n;
    else parent->right = n;
}

void addPending(rbdb* t, dbn* n) {
    n->nextPending = nullptr;
    if (t->pendingTail) t->pendingTail->nextPending = n;
    else t->pendingHead = n;
    t->pendingTail = n;
    t->pendingCount++;
}

// Links the waiting nodes. Grouped by bucket (keeping their order within
// each bucket) every tree is built while its nodes are in the cache.
void flushPending(rbdb* t) {
    if (!t->pendingHead) return;
    std::vector<u32> start(kRbdbRoots + 1, 0);
    for (dbn* n = t->pendingHead; n; n = n->nextPending) start[rbdb_bucket(n->key) + 1]++;
    for (u32 b = 0; b < kRbdbRoots; ++b) start[b + 1] += start[b];
    std::vector<dbn*> sorted(t->pendingCount);
    for (dbn* n = t->pendingHead; n; n = n->nextPending) sorted[start[rbdb_bucket(n->key)]++] = n;
    t->pendingHead = t->pendingTail = nullptr;
    t->pendingCount = 0;
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + kAhead < sorted.size()) __builtin_prefetch(sorted[i + kAhead]);
        linkNode(t, sorted[i]);
    }
}

// Every table takes its nodes from the node pool; a table made without a
// pool simply starts with an empty one.
dbn* db_dbnpool_get(rbdb* t) {
    if (!t->nodePool.free && !poolRefill(t->alloc, t->nodePool, kNodeRefill)) {
        if (t->usePool)
            t->log("db_dbnpool_get: (Table is using pool) -> Allocation of new 'node' failed. (OOM) - Table: %s",
                   t->name);
        else
            t->log("db_dbnpool_get: (Table is not using Pool) -> Allocation of new 'node' faild (OOM) - Table: %s",
                   t->name);
        return nullptr;
    }
    return poolTake(t->nodePool);
}

dbDeferred* db_freepool_get(rbdb* t) {
    if (!t->freeEntries.free && !poolRefill(t->alloc, t->freeEntries, kDeferredRefill)) {
        t->log("db_freepool_get: allocation of new free node failed (OOM). Table: %s", t->name);
        return nullptr;
    }
    return poolTake(t->freeEntries);
}

// Unlinks n from its bucket tree without rotations; a two-child node is
// replaced by its in-order successor.
void removeNode(dbn** root, dbn* n) {
    dbn* replacement;
    if (!n->left || !n->right) {
        replacement = n->left ? n->left : n->right;
        if (replacement) replacement->parent = n->parent;
    } else {
        dbn* s = n->right;
        while (s->left) s = s->left;
        if (s != n->right) {
            s->parent->left = s->right;
            if (s->right) s->right->parent = s->parent;
            s->right = n->right;
            n->right->parent = s;
        }
        s->left = n->left;
        n->left->parent = s;
        s->parent = n->parent;
        s->colour = n->colour;
        replacement = s;
    }
    if (!n->parent) {
        *root = replacement;
        if (replacement) replacement->colour = 1;
    } else if (n->parent->left == n) {
        n->parent->left = replacement;
    } else {
        n->parent->right = replacement;
    }
}

// Takes a linked node out of its tree and the index and gives it back.
void dropNode(rbdb* t, dbn** root, dbn* n) {
    removeNode(root, n);
    indexRemove(t->keys, keySlot(t, n->key));
    poolPut(t->nodePool, n);
    t->count--;
}

// Drops the pending deletions of a node that is being brought back.
void cancelDeferred(rbdb* t, dbn* n) {
    dbDeferred** link = &t->deferred;
    while (*link) {
        dbDeferred* e = *link;
        if (e->node == n) {
            *link = e->next;
            poolPut(t->freeEntries, e);
        } else {
            link = &e->next;
        }
    }
}

// The deferred deletions take every key: removing them one by one would end
// in empty trees, an empty index and every node in the pool, so go there at
// once (the usual end of a table's life, which deletes all in one walk).
bool clearIfAllDeferred(rbdb* t) {
    u32 deferred = 0;
    for (dbDeferred* e = t->deferred; e; e = e->next) ++deferred;
    if (deferred == 0 || deferred != t->count) return false;
    while (dbDeferred* e = t->deferred) {
        t->deferred = e->next;
        poolPut(t->freeEntries, e);
    }
    std::memset(t->roots, 0, sizeof(t->roots));
    indexClear(t->keys);
    poolReclaimAll(t->nodePool);
    t->count = 0;
    return true;
}

void releaseTable(rbdb* t) {
    strdb_releaseEntries(t);
    poolRelease(t->free, t->freeEntries);
    poolRelease(t->free, t->nodePool);
    indexRelease(t->free, t->keys);
    indexRelease(t->free, t->strings);
    if (t->name != g_unknownName) t->free(t->name);
    if (t->mutex) osal_destroyMutex(t->mutex);
    t->free(t);
}

}  // namespace

void walkBegin(rbdb* t) {
    flushPending(t);
    t->iterating++;
}

void walkEnd(rbdb* t) {
    if (t->iterating > 0) t->iterating--;
    if (t->iterating != 0 || clearIfAllDeferred(t)) return;
    dbDeferred* e = t->deferred;
    t->deferred = nullptr;
    while (e) {
        dbDeferred* next = e->next;
        dropNode(t, e->bucket, e->node);
        poolPut(t->freeEntries, e);
        e = next;
    }
}

void* rbdb_bldin_alloc(u32 size) { return vdalloc(size); }
void rbdb_bldin_free(void* block) { vdfree(block); }
void rbdb_bldin_log(const char*, ...) {}

rbdb* rbdb_init(const char* name, u8 useLock, u8 usePool, u32 poolSize, rbdb_logFn log, rbdb_allocFn alloc,
                rbdb_freeFn free) {
    bool external = alloc != nullptr;
    rbdb_allocFn allocFn = external ? alloc : rbdb_bldin_alloc;
    rbdb_freeFn freeFn = external ? free : rbdb_bldin_free;
    rbdb* t = static_cast<rbdb*>(allocFn(sizeof(rbdb)));
    if (!t) {
        if (log)
            log(external ? "rbdb_init, using external allocator: returned NULL for table allocation (%s)"
                         : "rbdb_init, using internal allocator: returned NULL for table allocation (%s)",
                name ? name : g_unknownName);
        return nullptr;
    }
    std::memset(static_cast<void*>(t), 0, sizeof(rbdb));
    t->alloc = allocFn;
    t->free = freeFn;
    t->log = log ? log : rbdb_bldin_log;
    t->name = g_unknownName;
    if (name) {
        std::size_t length = std::strlen(name) + 1;
        char* copy = length <= kMaxBlockSize ? static_cast<char*>(allocFn(static_cast<u32>(length))) : nullptr;
        if (copy) {
            std::memcpy(copy, name, length);
            t->name = copy;
        }
    }
    t->usePool = usePool != 0;
    // A failed start gives back what it already took.
    if (t->usePool && poolSize > 0 && !poolRefill(t->alloc, t->nodePool, poolSize)) {
        t->log("rbdb_init: Allocation of initial pool failed, (OOM), SZ: %u, Table: %s", poolSize, t->name);
        releaseTable(t);
        return nullptr;
    }
    if (useLock) {
        t->threadSafe = 1;
        t->mutex = osal_createMutex();
    }
    if (!poolRefill(t->alloc, t->freeEntries, kDeferredRefill)) {
        t->log("rbdb_init: Allocation of the initial freepool failed, (OOM) Table: %s", t->name);
        releaseTable(t);
        return nullptr;
    }
    if (!indexAlloc(t->alloc, t->keys, kIndexInitialSlots)) {
        t->log("rbdb_init: Allocation of the key index failed, (OOM) Table: %s", t->name);
        releaseTable(t);
        return nullptr;
    }
    return t;
}

void rbdb_final(rbdb* t) {
    if (!t) return;
    if (t->threadSafe) {
        // Waits for an operation still running on another thread.
        osal_lockMutex(t->mutex);
        osal_unlockMutex(t->mutex);
    }
    releaseTable(t);
}

void rbdb_linkPending(rbdb* t) {
    TableLock lock(t);
    flushPending(t);
}

void* db_fetch(rbdb* t, u32 key) {
    dbKeySlot* s = keySlot(t, key);
    return s ? s->data : nullptr;
}

void* db_insert(rbdb* t, u32 key, void* data, u32 flags) {
    if (dbKeySlot* s = keySlot(t, key)) {
        dbn* n = s->item;
        if (!n->deleted) {
            void* stored = n->data;
            if (flags & DB_REPLACE) setData(s, data);
            return stored;
        }
        cancelDeferred(t, n);
        n->deleted = 0;
        setData(s, data);
        return data;
    }
    dbn* n = indexReserve(t->alloc, t->free, t->keys) ? db_dbnpool_get(t) : nullptr;
    if (!n) {
        t->log("db_insert: got NULL dbn node - insert failed.! (Table: %s Key: %d)", t->name, static_cast<i32>(key));
        return nullptr;
    }
    n->key = key;
    n->data = data;
    n->deleted = 0;
    indexAdd(t->keys, dbKeySlot{n, data, key});
    // A running walk must meet the node where it belongs.
    if (t->iterating > 0) linkNode(t, n);
    else addPending(t, n);
    t->count++;
    return data;
}

void* db_delete(rbdb* t, u32 key) {
    dbKeySlot* s = keySlot(t, key);
    if (!s || s->item->deleted) return nullptr;
    dbn* n = s->item;
    void* data = n->data;
    dbn** root = bucketSlot(t, key);
    if (t->iterating > 0) {
        dbDeferred* e = db_freepool_get(t);
        if (!e) {
            t->log("db_delete: cant get free node - Table: %s , del key: %d", t->name, static_cast<i32>(key));
            return nullptr;
        }
        e->node = n;
        e->bucket = root;
        e->next = t->deferred;
        t->deferred = e;
        n->deleted = 1;
        setData(s, nullptr);
        return data;
    }
    // The removal works on the trees as linking at once would have built them.
    flushPending(t);
    dropNode(t, root, n);
    return data;
}

void* rbdb_fetch(rbdb* t, u32 key) {
    TableLock lock(t);
    return db_fetch(t, key);
}

void* rbdb_delete(rbdb* t, u32 key) {
    TableLock lock(t);
    return db_delete(t, key);
}

void* rbdb_insert(rbdb* t, u32 key, void* data) {
    TableLock lock(t);
    return db_insert(t, key, data, 0);
}

void* rbdb_replace(rbdb* t, u32 key, void* data) {
    TableLock lock(t);
    return db_insert(t, key, data, DB_REPLACE);
}

u8 db_foreach(rbdb* t, db_foreachFn callback, ...) {
    va_list args;
    va_start(args, callback);
    TableLock lock(t);
    walkBegin(t);
    bool stopped = walkLiveNodes(t, [&](dbn* n) {
        va_list copy;
        va_copy(copy, args);
        int result = callback(n->key, n->data, copy);
        va_end(copy);
        return result != 0;
    });
    walkEnd(t);
    va_end(args);
    return stopped ? 1 : 0;
}

}  // namespace dnk
