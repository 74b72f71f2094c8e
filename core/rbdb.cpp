#include "core/rbdb.h"

#include <cstring>
#include <string>
#include <string_view>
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

// ---- indexes ----

constexpr u32 kIndexInitialSlots = 256;

// Integer keys may be dense (GL ids, handles) or spread (string hashes).
u64 keyHash(u32 key) {
    u32 mixed = key * 0x9E3779B1u;
    return mixed ^ (mixed >> 15);
}

u64 slotHash(const dbKeySlot& s) { return keyHash(s.key); }
u64 slotHash(const strdbSlot& s) { return s.hash; }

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

template <typename Slot>
bool indexAlloc(rbdb* t, dbIndex<Slot>& ix, u32 count) {
    u64 bytes = u64(count) * sizeof(Slot);
    auto* slots = bytes <= kMaxBlockSize ? static_cast<Slot*>(t->alloc(static_cast<u32>(bytes))) : nullptr;
    if (!slots) return false;
    std::memset(static_cast<void*>(slots), 0, bytes);
    ix.slots = slots;
    ix.mask = count - 1;
    return true;
}

// Makes room for one more item: an index stays at most 4/5 full.
template <typename Slot>
bool indexReserve(rbdb* t, dbIndex<Slot>& ix) {
    if (!ix.slots) return indexAlloc(t, ix, kIndexInitialSlots);
    u32 count = ix.mask + 1;
    if (u64(ix.used + 1) * 5 <= u64(count) * 4) return true;
    Slot* old = ix.slots;
    if (count > 0x40000000u || !indexAlloc(t, ix, count * 2)) return false;
    for (u32 i = 0; i < count; ++i)
        if (old[i].item) indexPlace(ix, old[i]);
    t->free(old);
    return true;
}

template <typename Slot>
void indexAdd(dbIndex<Slot>& ix, const Slot& slot) {
    indexPlace(ix, slot);
    ix.used++;
}

// Backward-shift removal: later members of the probe run move up, so no
// slot ever needs a tombstone.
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
    ix.slots[hole].item = nullptr;
    ix.used--;
}

template <typename Slot>
void indexRelease(rbdb* t, dbIndex<Slot>& ix) {
    if (ix.slots) t->free(ix.slots);
    ix.slots = nullptr;
}

dbKeySlot* keySlot(rbdb* t, u32 key) {
    return indexFind(t->keys, keyHash(key), [key](const dbKeySlot& s) { return s.key == key; });
}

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
    n->left = nullptr;
    if (t->pendingTail) t->pendingTail->left = n;
    else t->pendingHead = n;
    t->pendingTail = n;
    t->pendingCount++;
}

// Links the waiting nodes. Grouped by bucket (keeping their order within
// each bucket) every tree is built while its nodes are in the cache.
void flushPending(rbdb* t) {
    if (!t->pendingHead) return;
    std::vector<u32> start(kRbdbRoots + 1, 0);
    for (dbn* n = t->pendingHead; n; n = n->left) start[rbdb_bucket(n->key) + 1]++;
    for (u32 b = 0; b < kRbdbRoots; ++b) start[b + 1] += start[b];
    std::vector<dbn*> sorted(t->pendingCount);
    for (dbn* n = t->pendingHead; n; n = n->left) sorted[start[rbdb_bucket(n->key)]++] = n;
    t->pendingHead = t->pendingTail = nullptr;
    t->pendingCount = 0;
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + kAhead < sorted.size()) __builtin_prefetch(sorted[i + kAhead]);
        linkNode(t, sorted[i]);
    }
}

// Adds count nodes to the pool from one block, so nodes lie close together
// and carry no per-node allocator overhead.
bool refillNodePool(rbdb* t, u32 count) {
    u64 bytes = (u64(count) + 1) * sizeof(dbn);
    dbn* block = bytes <= kMaxBlockSize ? static_cast<dbn*>(t->alloc(static_cast<u32>(bytes))) : nullptr;
    if (!block) return false;
    block->parent = t->nodeBlocks;
    block->key = count;
    t->nodeBlocks = block;
    for (u32 i = 1; i <= count; ++i) {
        block[i].parent = t->nodePool;
        t->nodePool = &block[i];
    }
    return true;
}

// Every table takes its nodes from blocks of the node pool; a table made
// without a pool simply starts with an empty one.
dbn* db_dbnpool_get(rbdb* t) {
    if (!t->nodePool && !refillNodePool(t, kNodeRefill)) {
        if (t->usePool)
            t->log("db_dbnpool_get: (Table is using pool) -> Allocation of new 'node' failed. (OOM) - Table: %s",
                   t->name);
        else
            t->log("db_dbnpool_get: (Table is not using Pool) -> Allocation of new 'node' faild (OOM) - Table: %s",
                   t->name);
        return nullptr;
    }
    dbn* n = t->nodePool;
    t->nodePool = n->parent;
    return n;
}

void db_dbnpool_put(rbdb* t, dbn* n) {
    n->parent = t->nodePool;
    t->nodePool = n;
}

bool refillDeferredPool(rbdb* t, u32 count) {
    u64 bytes = (u64(count) + 1) * sizeof(dbDeferred);
    auto* block = static_cast<dbDeferred*>(t->alloc(static_cast<u32>(bytes)));
    if (!block) return false;
    block->next = t->deferredBlocks;
    t->deferredBlocks = block;
    for (u32 i = 1; i <= count; ++i) {
        block[i].next = t->freeEntries;
        t->freeEntries = &block[i];
    }
    return true;
}

dbDeferred* db_freepool_get(rbdb* t) {
    if (!t->freeEntries && !refillDeferredPool(t, kDeferredRefill)) {
        t->log("db_freepool_get: allocation of new free node failed (OOM). Table: %s", t->name);
        return nullptr;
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

// Takes a linked node out of its tree and the index and gives it back.
void dropNode(rbdb* t, dbn** root, dbn* n) {
    removeNode(root, n);
    indexRemove(t->keys, keySlot(t, n->key));
    db_dbnpool_put(t, n);
    t->count--;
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

void beginWalk(rbdb* t) {
    flushPending(t);
    t->iterating++;
}

// The deferred deletions take every key: removing them one by one would end
// in empty trees, an empty index and every node in the pool, so go there at
// once (the usual end of a table's life, which deletes all in one walk).
bool clearIfAllDeferred(rbdb* t) {
    u32 deferred = 0;
    dbDeferred* last = nullptr;
    for (dbDeferred* e = t->deferred; e; e = e->next) {
        ++deferred;
        last = e;
    }
    if (!last || deferred != t->count) return false;
    last->next = t->freeEntries;
    t->freeEntries = t->deferred;
    t->deferred = nullptr;
    std::memset(t->roots, 0, sizeof(t->roots));
    std::memset(static_cast<void*>(t->keys.slots), 0, (u64(t->keys.mask) + 1) * sizeof(dbKeySlot));
    t->keys.used = 0;
    t->nodePool = nullptr;
    for (dbn* block = t->nodeBlocks; block; block = block->parent)
        for (u32 i = 1; i <= block->key; ++i) db_dbnpool_put(t, &block[i]);
    t->count = 0;
    return true;
}

void endWalk(rbdb* t) {
    if (t->iterating > 0) t->iterating--;
    if (t->iterating != 0 || clearIfAllDeferred(t)) return;
    dbDeferred* e = t->deferred;
    t->deferred = nullptr;
    while (e) {
        dbDeferred* next = e->next;
        dropNode(t, e->bucket, e->node);
        db_freepool_put(t, e);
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

void releaseTable(rbdb* t) {
    // String entries still in the table: the chunked ones go with their chunks.
    for (u32 i = 0; t->strings.slots && i <= t->strings.mask; ++i) {
        strdbEntry* e = t->strings.slots[i].item;
        if (e && e->keyLen > kStrdbChunkedKey) t->free(e);
    }
    for (dbDeferred* block = t->deferredBlocks; block;) {
        dbDeferred* next = block->next;
        t->free(block);
        block = next;
    }
    while (t->nodeBlocks) {
        dbn* next = t->nodeBlocks->parent;
        t->free(t->nodeBlocks);
        t->nodeBlocks = next;
    }
    while (void* chunk = t->entryChunks) {
        t->entryChunks = *static_cast<void**>(chunk);
        t->free(chunk);
    }
    indexRelease(t, t->keys);
    indexRelease(t, t->strings);
    if (t->name != g_unknownName) t->free(t->name);
    if (t->mutex) osal_destroyMutex(t->mutex);
    t->free(t);
}

// ---- strings ----

constexpr u32 kHashTable[16] = {0x49848f1b, 0xe6255dba, 0x36da5bdc, 0x47bf94e9, 0x8cbcce22, 0x559fc06a,
                                0xd268f536, 0xe10af79a, 0xc1af4d69, 0x1d2917b5, 0xec4c304d, 0x9ee5016c,
                                0x69232f74, 0xfead7bb3, 0xe9089ab6, 0xf012f6ae};

constexpr u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

// One byte c of the hash is
//   h = rotl1(h ^ T[(c + h) & 15]);  h = rotl2(h ^ T[((c >> 4) + h) & 15])
// which is rotl3(h) ^ rotl3(T[a]) ^ rotl2(T[b]), where a and b depend only on
// c and bits 0-3 and 31 of h. Keeping r = rotl1(h) puts those bits at 0-4, so
// a byte costs one look-up in a 256 x 32 table: r = rotl3(r) ^ step[c][r & 31].
constexpr u32 hashStep(u32 c, u32 lowBits) {
    i32 sc = static_cast<i8>(static_cast<u8>(c));
    u32 h = rotl(lowBits, 31);  // bits 0-3 and 31 of h; the rest do not matter here
    u32 a = (static_cast<u32>(sc) + h) & 15;
    u32 h1 = rotl(h ^ kHashTable[a], 1);
    u32 b = (static_cast<u32>(sc >> 4) + h1) & 15;
    return rotl(rotl(kHashTable[a], 3) ^ rotl(kHashTable[b], 2), 1);
}

struct HashSteps {
    u32 step[256][32];
    constexpr HashSteps() : step() {
        for (u32 c = 0; c < 256; ++c)
            for (u32 low = 0; low < 32; ++low) step[c][low] = hashStep(c, low);
    }
};
constexpr HashSteps kHashSteps;

u32 keyLength(const char* key, u32 keyLen) { return keyLen != 0 ? keyLen : static_cast<u32>(std::strlen(key)); }

bool keyMatches(strdbEntry* e, const char* key, u32 keyLen) {
    return e->keyLen == keyLen && std::memcmp(e->keyText(), key, keyLen) == 0;
}

// Size class of an entry whose key area (at least 32 bytes) is rounded up
// to 16; keys too long for a class get their own block.
u32 sizeClass(u32 keyLen) { return keyLen < kMinKeyArea ? 0 : (keyLen + 1 - kMinKeyArea + 15) / 16; }

constexpr u32 kFirstChunk = 4096;
constexpr u32 kLargestChunk = 256 * 1024;
constexpr u32 kChunkLink = 16;  // the chunk's first bytes link the chunks

void* carveEntry(rbdb* t, u32 size) {
    if (static_cast<u32>(t->entryEnd - t->entryCursor) < size) {
        u32 chunkSize = t->entryChunkSize ? t->entryChunkSize : kFirstChunk;
        char* chunk = static_cast<char*>(t->alloc(chunkSize));
        if (!chunk) return nullptr;
        *reinterpret_cast<void**>(chunk) = t->entryChunks;
        t->entryChunks = chunk;
        t->entryCursor = chunk + kChunkLink;
        t->entryEnd = chunk + chunkSize;
        if (chunkSize < kLargestChunk) t->entryChunkSize = chunkSize * 2;
    }
    void* e = t->entryCursor;
    t->entryCursor += size;
    return e;
}

strdbEntry* newEntry(rbdb* t, const char* key, u32 keyLen, u32 hash, void* data) {
    strdbEntry* e;
    u64 size;
    if (keyLen <= kStrdbChunkedKey) {
        u32 sc = sizeClass(keyLen);
        size = sizeof(strdbEntry) + kMinKeyArea + 16 * sc;
        e = t->entryFree[sc];
        if (e) t->entryFree[sc] = e->next;
        else e = static_cast<strdbEntry*>(carveEntry(t, static_cast<u32>(size)));
    } else {
        size = sizeof(strdbEntry) + u64(keyLen) + 1;
        e = size <= kMaxBlockSize ? static_cast<strdbEntry*>(t->alloc(static_cast<u32>(size))) : nullptr;
    }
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

void freeEntry(rbdb* t, strdbEntry* e) {
    if (e->keyLen > kStrdbChunkedKey) {
        t->free(e);
        return;
    }
    u32 sc = sizeClass(e->keyLen);
    e->next = t->entryFree[sc];
    t->entryFree[sc] = e;
}

// The first entry of the chain under a hash, or null.
strdbEntry* chainHead(rbdb* t, u32 hash) {
    dbKeySlot* s = keySlot(t, hash);
    return s ? static_cast<strdbEntry*>(s->data) : nullptr;
}

u64 lookupHash(const char* key, u32 keyLen) { return std::hash<std::string_view>{}(std::string_view(key, keyLen)); }

strdbSlot* stringSlot(rbdb* t, const char* key, u32 keyLen, u64 lookup) {
    return indexFind(t->strings, lookup,
                     [&](const strdbSlot& s) { return s.hash == lookup && keyMatches(s.item, key, keyLen); });
}

strdbSlot* slotOfEntry(rbdb* t, strdbEntry* e) {
    return indexFind(t->strings, lookupHash(e->keyText(), e->keyLen),
                     [e](const strdbSlot& s) { return s.item == e; });
}

// Shared by insert and replace.
void* storeString(rbdb* t, const strdbKey& key, void* data, bool replace) {
    TableLock lock(t);
    // Both indexes are probed for a new key: let their slots load together.
    strdb_prefetch(t, key);
    if (strdbSlot* s = stringSlot(t, key.text, key.length, key.lookup)) {
        void* previous = s->item->data;
        if (replace) s->item->data = data;
        return previous;
    }
    if (!indexReserve(t, t->strings)) {
        t->log("strdb: allocation of the string index failed (Table: %s)", t->name);
        return nullptr;
    }
    strdbEntry* head = chainHead(t, key.hash);
    strdbEntry* e = newEntry(t, key.text, key.length, key.hash, data);
    if (!e) return nullptr;
    indexAdd(t->strings, strdbSlot{e, key.lookup});
    if (head) {
        e->prev = head;
        e->next = head->next;
        if (head->next) head->next->prev = e;
        head->next = e;
        return data;
    }
    if (db_insert(t, key.hash, e, DB_REPLACE) != e) {
        indexRemove(t->strings, slotOfEntry(t, e));
        freeEntry(t, e);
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
    if (!indexAlloc(t, t->keys, kIndexInitialSlots)) {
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
    dbn* n = indexReserve(t, t->keys) ? db_dbnpool_get(t) : nullptr;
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
            t->visiting = e;
            int result = callback(e->keyText(), e->keyLen, e->data, copy);
            t->visiting = nullptr;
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
    const u8* bytes = reinterpret_cast<const u8*>(key);
    u32 r = 0;
    for (u32 i = 0; i < length; ++i) r = rotl(r, 3) ^ kHashSteps.step[bytes[i]][r & 31];
    return rotl(r, 31);
}

u32 strdb_hash(const char* key) { return strdb_hashBytes(key, static_cast<u32>(std::strlen(key))); }

strdbKey strdb_key(const char* key, u32 keyLen) {
    keyLen = keyLength(key, keyLen);
    return strdbKey{key, keyLen, strdb_hashBytes(key, keyLen), lookupHash(key, keyLen)};
}

void* strdb_fetch(rbdb* t, const char* key, u32 keyLen) {
    keyLen = keyLength(key, keyLen);
    u64 lookup = lookupHash(key, keyLen);
    TableLock lock(t);
    strdbEntry* found = nullptr;
    bool shared;  // other keys share the hash
    if (strdbSlot* s = stringSlot(t, key, keyLen, lookup)) {
        found = s->item;
        if (found->data) return found->data;
        shared = found->prev || found->next;
    } else {
        strdbEntry* head = chainHead(t, strdb_hashBytes(key, keyLen));
        shared = head && head->next;
    }
    if (shared)
        t->log("strdb_fetch: '%s' hash found, multiple subnodes in tree for this hash; but key was not found ! - ??\n",
               std::string(key, keyLen).c_str());
    return nullptr;
}

void* strdb_insert(rbdb* t, const char* key, u32 keyLen, void* data) {
    return storeString(t, strdb_key(key, keyLen), data, false);
}

void* strdb_replace(rbdb* t, const char* key, u32 keyLen, void* data) {
    return storeString(t, strdb_key(key, keyLen), data, true);
}

void strdb_prefetch(rbdb* t, const strdbKey& key) {
    if (t->strings.slots) __builtin_prefetch(&t->strings.slots[key.lookup & t->strings.mask]);
    __builtin_prefetch(&t->keys.slots[keyHash(key.hash) & t->keys.mask]);
}

void* strdb_insertKey(rbdb* t, const strdbKey& key, void* data) { return storeString(t, key, data, false); }

void* strdb_replaceKey(rbdb* t, const strdbKey& key, void* data) { return storeString(t, key, data, true); }

void* strdb_delete(rbdb* t, const char* key, u32 keyLen) {
    keyLen = keyLength(key, keyLen);
    TableLock lock(t);
    strdbSlot* slot;
    // A walk's callback deleting the entry it was given needs no search.
    strdbEntry* visiting = t->visiting;
    if (visiting && key == visiting->keyText() && keyLen == visiting->keyLen)
        slot = slotOfEntry(t, visiting);
    else
        slot = stringSlot(t, key, keyLen, lookupHash(key, keyLen));
    if (!slot) return nullptr;
    strdbEntry* e = slot->item;
    u32 h = e->hash;
    strdbEntry* head = chainHead(t, h);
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
    indexRemove(t->strings, slot);
    if (e == visiting) t->visiting = nullptr;
    void* data = e->data;
    freeEntry(t, e);
    return data;
}

}  // namespace dnk
