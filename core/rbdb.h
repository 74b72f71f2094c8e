#pragma once
#include <cstdarg>

#include "core/types.h"

struct osal_mutex;

namespace dnk {

// Keyed tables. rbdb maps 32-bit integer keys to pointers; the strdb
// operations map strings to pointers on the same table object through a
// 32-bit string hash. A table is a fixed array of buckets, each an
// unbalanced binary search tree. Deletions made while a walk is running are
// deferred until the outermost walk ends, so a walk's callback may delete the
// entry passed to it.
//
// Beside the trees each table keeps a key index (key -> node and its data)
// and, for string keys, a string index (key text -> entry), so lookups never
// descend a tree. New nodes are linked
// into their trees lazily: they wait in creation order until something needs
// the trees (a walk, a removal), and are then linked bucket by bucket in that
// same order, which gives the very trees that linking at once would give.

constexpr u32 kRbdbRoots = 4245;
constexpr u32 kRbdbFirstBucket = 405;
constexpr u32 kRbdbBucketSpan = 3840;
// String entries of keys up to this length come from the table's chunks.
constexpr u32 kStrdbChunkedKey = 255;
constexpr u32 kStrdbSizeClasses = 15;  // key areas of 32, 48, ... 256 bytes

typedef void* (*rbdb_allocFn)(u32 size);
typedef void (*rbdb_freeFn)(void* block);
typedef void (*rbdb_logFn)(const char* format, ...);
// A nonzero result stops the walk. Each call gets its own copy of the
// walk's variable arguments.
typedef int (*db_foreachFn)(u32 key, void* data, va_list args);
typedef int (*strdb_foreachFn)(const char* keyText, u32 keyLen, void* data, va_list args);

struct dbn {
    dbn* parent;  // also the link of the node pool
    dbn* left;
    dbn* right;
    u8 colour;   // 1 on a bucket's root
    u8 deleted;  // 1 while a deferred deletion waits for this node
    u32 key;
    void* data;
};

struct dbDeferred {
    dbDeferred* next;
    dbn* node;
    dbn** bucket;
};

struct strdbEntry;

// An open-addressing index over a power-of-two array of slots (linear
// probing); a slot whose item is null is empty.
template <typename Slot>
struct dbIndex {
    Slot* slots;
    u32 mask;  // slot count - 1
    u32 used;
};

// Integer key -> node, with the node's data beside it so that a lookup
// touches one slot only.
struct dbKeySlot {
    dbn* item;
    void* data;
    u32 key;
};

// String -> entry of a strdb table, by a fast hash of the key bytes; the
// trees' own string hash is kept for the walk order only.
struct strdbSlot {
    strdbEntry* item;
    u64 hash;
};

struct rbdb {
    dbn* roots[kRbdbRoots];
    dbDeferred* deferred;
    dbDeferred* freeEntries;
    u32 count;
    u32 iterating;
    u8 usePool;
    dbn* nodePool;
    u8 threadSafe;
    osal_mutex* mutex;
    rbdb_allocFn alloc;
    rbdb_freeFn free;
    rbdb_logFn log;
    char* name;
    // Blocks the node pool was filled from; each block's first node links to
    // the next block. Freed only by rbdb_final.
    dbn* nodeBlocks;
    // Blocks of deferred entries, linked through their first entry.
    dbDeferred* deferredBlocks;
    dbIndex<dbKeySlot> keys;
    dbIndex<strdbSlot> strings;  // empty (no slots) until the first string entry
    // Nodes not yet linked into their trees, oldest first, linked through left.
    dbn* pendingHead;
    dbn* pendingTail;
    u32 pendingCount;
    // Chunks that string entries are carved from, linked through their first
    // word; freed entries wait on one list per size for reuse.
    void* entryChunks;
    char* entryCursor;
    char* entryEnd;
    u32 entryChunkSize;
    strdbEntry* entryFree[kStrdbSizeClasses];
    // The string entry whose callback strdb_foreach is running.
    strdbEntry* visiting;
};

// A string entry; its key text (keyLen bytes and a NUL, at least 32 bytes)
// follows the header in the same block.
struct strdbEntry {
    strdbEntry* next;
    strdbEntry* prev;
    void* data;
    u32 hash;
    u32 keyLen;

    char* keyText() { return reinterpret_cast<char*>(this + 1); }
};

// Built-in pair (tracked allocator) and the silent logger.
void* rbdb_bldin_alloc(u32 size);
void rbdb_bldin_free(void* block);
void rbdb_bldin_log(const char* format, ...);

// A null log selects rbdb_bldin_log; a null alloc selects the built-in pair
// (free is then ignored). Returns null when an allocation fails.
rbdb* rbdb_init(const char* name, u8 useLock, u8 usePool, u32 poolSize, rbdb_logFn log, rbdb_allocFn alloc,
                rbdb_freeFn free);
// Releases nodes, pools, the name and any string entries left; never the
// stored data.
void rbdb_final(rbdb* t);

// Links the nodes that wait for their trees. Nothing needs it but code that
// reads roots directly; the trees are then those that linking at once gives.
void rbdb_linkPending(rbdb* t);

// Bucket index of a key.
inline u32 rbdb_bucket(u32 key) { return key % kRbdbBucketSpan + kRbdbFirstBucket; }

// Locked (when the table has a lock) integer operations.
void* rbdb_fetch(rbdb* t, u32 key);
void* rbdb_delete(rbdb* t, u32 key);
void* rbdb_insert(rbdb* t, u32 key, void* data);
void* rbdb_replace(rbdb* t, u32 key, void* data);

// Unlocked integer operations.
constexpr u32 DB_REPLACE = 1;
void* db_fetch(rbdb* t, u32 key);
void* db_delete(rbdb* t, u32 key);
void* db_insert(rbdb* t, u32 key, void* data, u32 flags);
// Returns 1 when a callback stopped the walk, else 0.
u8 db_foreach(rbdb* t, db_foreachFn callback, ...);

// String keys; keyLen 0 means strlen(key).
void* strdb_fetch(rbdb* t, const char* key, u32 keyLen);
// Returns the data now stored under the key: the existing data when present.
void* strdb_insert(rbdb* t, const char* key, u32 keyLen, void* data);
// Returns the previous data when the key was present, else data.
void* strdb_replace(rbdb* t, const char* key, u32 keyLen, void* data);
void* strdb_delete(rbdb* t, const char* key, u32 keyLen);
u8 strdb_foreach(rbdb* t, strdb_foreachFn callback, ...);
u32 strdb_hash(const char* key);

// A key with its hash, made once for use with several tables.
struct strdbKey {
    const char* text;
    u32 length;
    u32 hash;      // strdb_hash of the key bytes
    u64 lookup;    // the fast hash of the string index
};
strdbKey strdb_key(const char* key, u32 keyLen);
void* strdb_insertKey(rbdb* t, const strdbKey& key, void* data);
void* strdb_replaceKey(rbdb* t, const strdbKey& key, void* data);
// Starts loading what an insert of key will look at, so that look-ups in
// several tables overlap. Takes no lock: only where no other thread changes t.
void strdb_prefetch(rbdb* t, const strdbKey& key);
// The hash of exactly length bytes (what the string operations use).
u32 strdb_hashBytes(const char* key, u32 length);

}  // namespace dnk
