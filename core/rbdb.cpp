#include "core/rbdb.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/vdalloc.h"
#include "platform/osal.h"

namespace dnk {

namespace {

char g_unknownName[] = "Unknown";
constexpr u32 kNodeRefill = 128;
constexpr u32 kDeferredRefill = 64;
constexpr u32 kMinKeyArea = 32;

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

// Keys order as signed 32-bit numbers within a bucket.
int compareKeys(u32 a, u32 b) {
    i32 sa = static_cast<i32>(a), sb = static_cast<i32>(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

dbn** bucketSlot(rbdb* t, u32 key) { return &t->roots[rbdb_bucket(key)]; }

dbn* findNode(rbdb* t, u32 key, dbn** lastVisited) {
    dbn* parent = nullptr;
    dbn* n = *bucketSlot(t, key);
    while (n) {
        int c = compareKeys(key, n->key);
        if (c == 0) break;
        parent = n;
        n = c < 0 ? n->left : n->right;
    }
    if (lastVisited) *lastVisited = parent;
    return n;
}

bool refillNodePool(rbdb* t, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dbn* n = static_cast<dbn*>(t->alloc(sizeof(dbn)));
        if (!n) return false;
        n->parent = t->nodePool;
        t->nodePool = n;
    }
    return true;
}

dbn* db_dbnpool_get(rbdb* t) {
    if (!t->usePool) {
        dbn* n = static_cast<dbn*>(t->alloc(sizeof(dbn)));
        if (!n)
            t->log("db_dbnpool_get: (Table is not using Pool) -> Allocation of new 'node' faild (OOM) - Table: %s",
                   t->name);
        return n;
    }
    if (!t->nodePool && !refillNodePool(t, kNodeRefill))
        t->log("db_dbnpool_get: (Table is using pool) -> Allocation of new 'node' failed. (OOM) - Table: %s", t->name);
    dbn* n = t->nodePool;
    if (n) t->nodePool = n->parent;
    return n;
}

void db_dbnpool_put(rbdb* t, dbn* n) {
    if (t->usePool) {
        n->parent = t->nodePool;
        t->nodePool = n;
    } else {
        t->free(n);
    }
}

bool refillDeferredPool(rbdb* t, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dbDeferred* e = static_cast<dbDeferred*>(t->alloc(sizeof(dbDeferred)));
        if (!e) return false;
        e->next = t->freeEntries;
        t->freeEntries = e;
    }
    return true;
}

dbDeferred* db_freepool_get(rbdb* t) {
    if (!t->freeEntries && !refillDeferredPool(t, kDeferredRefill)) {
        t->log("db_freepool_get: allocation of new free node failed (OOM). Table: %s", t->name);
        if (!t->freeEntries) return nullptr;
    }
    dbDeferred* e = t->freeEntries;
    t->freeEntries = e->next;
    return e;
}

void db_freepool_put(rbdb* t, dbDeferred* e) {
    e->next = t->freeEntries;
    t->freeEntries = e;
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

// Drops the pending deletions of a node that is being brought back.
void cancelDeferred(rbdb* t, dbn* n) {
    dbDeferred** link = &t->deferred;
    while (*link) {
        dbDeferred* e = *link;
        if (e->node == n) {
            *link = e->next;
            db_freepool_put(t, e);
        } else {
            link = &e->next;
        }
    }
}

void beginWalk(rbdb* t) { t->iterating++; }

void endWalk(rbdb* t) {
    if (t->iterating > 0) t->iterating--;
    if (t->iterating != 0) return;
    dbDeferred* e = t->deferred;
    t->deferred = nullptr;
    while (e) {
        dbDeferred* next = e->next;
        removeNode(e->bucket, e->node);
        db_dbnpool_put(t, e->node);
        db_freepool_put(t, e);
        t->count--;
        e = next;
    }
}

// Visits every live node, bucket by bucket, each tree in pre-order. The
// pending right subtrees go on a stack that grows as deep as a tree needs.
template <typename Visit>
bool walkLiveNodes(rbdb* t, Visit&& visit) {
    std::vector<dbn*> pending;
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

void releaseTree(rbdb* t, dbn* root) {
    std::vector<dbn*> pending;
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        dbn* n = pending.back();
        pending.pop_back();
        if (n->left) pending.push_back(n->left);
        if (n->right) pending.push_back(n->right);
        t->free(n);
    }
}

void releaseTable(rbdb* t) {
    for (u32 b = 0; b < kRbdbRoots; ++b) releaseTree(t, t->roots[b]);
    for (dbDeferred* lists : {t->deferred, t->freeEntries}) {
        while (lists) {
            dbDeferred* next = lists->next;
            t->free(lists);
            lists = next;
        }
    }
    while (t->nodePool) {
        dbn* next = t->nodePool->parent;
        t->free(t->nodePool);
        t->nodePool = next;
    }
    if (t->name != g_unknownName) t->free(t->name);
    if (t->mutex) osal_destroyMutex(t->mutex);
    t->free(t);
}

// ---- strings ----

constexpr u32 kHashTable[16] = {0x49848f1b, 0xe6255dba, 0x36da5bdc, 0x47bf94e9, 0x8cbcce22, 0x559fc06a,
                                0xd268f536, 0xe10af79a, 0xc1af4d69, 0x1d2917b5, 0xec4c304d, 0x9ee5016c,
                                0x69232f74, 0xfead7bb3, 0xe9089ab6, 0xf012f6ae};

u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

u32 keyLength(const char* key, u32 keyLen) { return keyLen != 0 ? keyLen : static_cast<u32>(std::strlen(key)); }

bool keyMatches(strdbEntry* e, const char* key, u32 keyLen) {
    return e->keyLen == keyLen && std::memcmp(e->keyText(), key, keyLen) == 0;
}

strdbEntry* findEntry(strdbEntry* head, const char* key, u32 keyLen) {
    for (strdbEntry* e = head; e; e = e->next)
        if (keyMatches(e, key, keyLen)) return e;
    return nullptr;
}

strdbEntry* newEntry(rbdb* t, const char* key, u32 keyLen, u32 hash, void* data) {
    u64 keyArea = u64(keyLen) + 1 < kMinKeyArea ? kMinKeyArea : u64(keyLen) + 1;
    u64 size = sizeof(strdbEntry) + keyArea;
    strdbEntry* e = size <= kMaxBlockSize ? static_cast<strdbEntry*>(t->alloc(static_cast<u32>(size))) : nullptr;
    if (!e) {
        t->log("strdb: allocation of a %llu byte entry failed (Table: %s)", static_cast<unsigned long long>(size),
               t->name);
        return nullptr;
    }
    e->next = nullptr;
    e->prev = nullptr;
    e->data = data;
    e->hash = hash;
    e->keyLen = keyLen;
    std::memcpy(e->keyText(), key, keyLen);
    e->keyText()[keyLen] = '\0';
    return e;
}

// Shared by insert and replace.
void* storeString(rbdb* t, const char* key, u32 keyLen, void* data, bool replace) {
    keyLen = keyLength(key, keyLen);
    u32 h = strdb_hashBytes(key, keyLen);
    TableLock lock(t);
    strdbEntry* head = static_cast<strdbEntry*>(db_fetch(t, h));
    if (head) {
        if (strdbEntry* found = findEntry(head, key, keyLen)) {
            void* previous = found->data;
            if (replace) found->data = data;
            return previous;
        }
    }
    strdbEntry* e = newEntry(t, key, keyLen, h, data);
    if (!e) return nullptr;
    if (head) {
        e->prev = head;
        e->next = head->next;
        if (head->next) head->next->prev = e;
        head->next = e;
        return data;
    }
    if (db_insert(t, h, e, DB_REPLACE) != e) {
        t->free(e);
        return nullptr;
    }
    return data;
}

}  // namespace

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
    std::memset(t, 0, sizeof(rbdb));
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
    if (t->usePool && poolSize > 0 && !refillNodePool(t, poolSize)) {
        t->log("rbdb_init: Allocation of initial pool failed, (OOM), SZ: %u, Table: %s", poolSize, t->name);
        releaseTable(t);
        return nullptr;
    }
    if (useLock) {
        t->threadSafe = 1;
        t->mutex = osal_createMutex();
    }
    if (!refillDeferredPool(t, kDeferredRefill)) {
        t->log("rbdb_init: Allocation of the initial freepool failed, (OOM) Table: %s", t->name);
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

void* db_fetch(rbdb* t, u32 key) {
    dbn* n = findNode(t, key, nullptr);
    return n ? n->data : nullptr;
}

void* db_insert(rbdb* t, u32 key, void* data, u32 flags) {
    dbn* parent;
    dbn* n = findNode(t, key, &parent);
    if (!n) {
        n = db_dbnpool_get(t);
        if (!n) {
            t->log("db_insert: got NULL dbn node - insert failed.! (Table: %s Key: %d)", t->name,
                   static_cast<i32>(key));
            return nullptr;
        }
        n->parent = parent;
        n->left = nullptr;
        n->right = nullptr;
        n->key = key;
        n->data = data;
        n->deleted = 0;
        n->colour = parent ? 0 : 1;
        if (!parent) *bucketSlot(t, key) = n;
        else if (compareKeys(key, parent->key) < 0) parent->left = n;
        else parent->right = n;
        t->count++;
        return data;
    }
    if (!n->deleted) {
        void* stored = n->data;
        if (flags & DB_REPLACE) n->data = data;
        return stored;
    }
    cancelDeferred(t, n);
    n->deleted = 0;
    n->data = data;
    return data;
}

void* db_delete(rbdb* t, u32 key) {
    dbn* n = findNode(t, key, nullptr);
    if (!n || n->deleted) return nullptr;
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
        n->data = nullptr;
        return data;
    }
    removeNode(root, n);
    db_dbnpool_put(t, n);
    t->count--;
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
    beginWalk(t);
    bool stopped = walkLiveNodes(t, [&](dbn* n) {
        va_list copy;
        va_copy(copy, args);
        int result = callback(n->key, n->data, copy);
        va_end(copy);
        return result != 0;
    });
    endWalk(t);
    va_end(args);
    return stopped ? 1 : 0;
}

u8 strdb_foreach(rbdb* t, strdb_foreachFn callback, ...) {
    va_list args;
    va_start(args, callback);
    TableLock lock(t);
    beginWalk(t);
    bool stopped = walkLiveNodes(t, [&](dbn* n) {
        // The successor is read first: the callback may delete its entry.
        for (strdbEntry* e = static_cast<strdbEntry*>(n->data); e;) {
            strdbEntry* next = e->next;
            va_list copy;
            va_copy(copy, args);
            int result = callback(e->keyText(), e->keyLen, e->data, copy);
            va_end(copy);
            if (result != 0) return true;
            e = next;
        }
        return false;
    });
    endWalk(t);
    va_end(args);
    return stopped ? 1 : 0;
}

u32 strdb_hashBytes(const char* key, u32 length) {
    u32 h = 0;
    for (u32 i = 0; i < length; ++i) {
        i32 c = static_cast<i8>(key[i]);
        h = rotl(h ^ kHashTable[(static_cast<u32>(c) + h) & 15], 1);
        h = h ^ kHashTable[(static_cast<u32>(c >> 4) + h) & 15];
        h = rotl(h, 2);
    }
    return h;
}

u32 strdb_hash(const char* key) { return strdb_hashBytes(key, static_cast<u32>(std::strlen(key))); }

void* strdb_fetch(rbdb* t, const char* key, u32 keyLen) {
    keyLen = keyLength(key, keyLen);
    u32 h = strdb_hashBytes(key, keyLen);
    TableLock lock(t);
    strdbEntry* head = static_cast<strdbEntry*>(db_fetch(t, h));
    if (!head) return nullptr;
    // Even a lone entry is compared: another key may share its hash.
    strdbEntry* found = findEntry(head, key, keyLen);
    if (found && found->data) return found->data;
    if (head->next)
        t->log("strdb_fetch: '%s' hash found, multiple subnodes in tree for this hash; but key was not found ! - ??\n",
               std::string(key, keyLen).c_str());
    return nullptr;
}

void* strdb_insert(rbdb* t, const char* key, u32 keyLen, void* data) {
    return storeString(t, key, keyLen, data, false);
}

void* strdb_replace(rbdb* t, const char* key, u32 keyLen, void* data) {
    return storeString(t, key, keyLen, data, true);
}

void* strdb_delete(rbdb* t, const char* key, u32 keyLen) {
    keyLen = keyLength(key, keyLen);
    u32 h = strdb_hashBytes(key, keyLen);
    TableLock lock(t);
    strdbEntry* head = static_cast<strdbEntry*>(db_fetch(t, h));
    if (!head) return nullptr;
    strdbEntry* e = findEntry(head, key, keyLen);
    if (!e) return nullptr;
    if (!head->next) {
        if (db_delete(t, h) != head) {
            t->log("strdb_delete: 1st way (no coll) - db_delete returned different than db_fetch\n");
            return nullptr;
        }
    } else if (e->prev) {
        e->prev->next = e->next;
        if (e->next) e->next->prev = e->prev;
    } else {
        e->next->prev = nullptr;
        db_insert(t, h, e->next, DB_REPLACE);
    }
    void* data = e->data;
    t->free(e);
    return data;
}

}  // namespace dnk
