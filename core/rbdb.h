#pragma once
// The keyed tables (integer and string keys on one object) and their walks;
// the design is described below.
#include <cstdarg>

#include "core/rbdb_index.h"
#include "core/rbdb_pool.h"
#include "core/types.h"

struct osal_mutex;

namespace dnk {

// Keyed tables. rbdb maps 32-bit integer keys to pointers; the strdb
// operations map strings to pointers on the same table object through a
// 32-bit string hash. A table is a fixed array of buckets, each an
// unbalanced binary search tree; beside the trees it keeps a key index and,
// for string keys, a string index, so lookups never descend a tree.
//
// The code is split by concern:
//   rbdb_index.h  the open-addressing indexes (key -> node, text -> entry)
//   rbdb_pool.h   the block pool that nodes and deferred deletions come from
//   rbdb.cpp      the bucket trees: lazy linking, deferred deletion, walks
//   strdb.cpp     string entries, their hash chains and the string walk
//
// Walks: a walk's callback may insert and delete any key or string,
// including ones the walk has not reached yet. Integer deletions wait until
// the outermost walk ends (the node is skipped from then on); a deleted
// string entry is freed at once, and every running string walk steps past it.
// Whether a key inserted during a walk is visited is not defined.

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

// A node of a bucket tree. Its fields each have one role; `left` shares its
// bytes with `nextPending`, which a node uses only before it is linked.
struct dbn {
    dbn* parent;
    union {
        dbn* left;         // once linked into its tree
        dbn* nextPending;  // while waiting to be linked (see rbdb.cpp)
    };
    dbn* right;
    u8 colour;   // 1 on a bucket's root, else 0 (the trees are not balanced)
    u8 deleted;  // 1 while a deferred deletion waits for this node
    u32 key;
    void* data;  // also in the node's key-index slot; written only through setData
};

// A deletion made during a walk, carried out when the outermost walk ends.
struct dbDeferred {
    dbDeferred* next;
    dbn* node;
    dbn** bucket;
};

struct strdbEntry;
struct strdbCursor;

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

// Integer keys may be dense (GL ids, handles) or spread (string hashes).
inline u64 keyHash(u32 key) {
    u32 mixed = key * 0x9E3779B1u;
    return mixed ^ (mixed >> 15);
}
inline u64 slotHash(const dbKeySlot& s) { return keyHash(s.key); }
inline u64 slotHash(const strdbSlot& s) { return s.hash; }

struct rbdb {
    dbn* roots[kRbdbRoots];
    dbDeferred* deferred;  // newest first
    dbBlockPool<dbDeferred> freeEntries;
    u32 count;      // keys, those whose deletion is deferred included
    u32 iterating;  // depth of the running walks
    u8 usePool;
    dbBlockPool<dbn> nodePool;
    u8 threadSafe;
    osal_mutex* mutex;
    rbdb_allocFn alloc;
    rbdb_freeFn free;
    rbdb_logFn log;
    char* name;
    dbIndex<dbKeySlot> keys;
    dbIndex<strdbSlot> strings;  // empty (no slots) until the first string entry
    // Nodes not yet linked into their trees, oldest first.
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
    // Entries of keys longer than kStrdbChunkedKey (each a block of its own):
    // without any, the release frees only the chunks, touching no entry.
    u32 ownBlockEntries;
    // The running strdb_foreach walks, innermost first.
    strdbCursor* cursors;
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

// The walk over the integer keys, also locked; the lock is re-entrant, so
// its callback may use the locked operations. Returns 1 when a callback
// stopped the walk, else 0.
u8 db_foreach(rbdb* t, db_foreachFn callback, ...);

// Unlocked integer operations, for callers that serialise access themselves.
constexpr u32 DB_REPLACE = 1;
void* db_fetch(rbdb* t, u32 key);
void* db_delete(rbdb* t, u32 key);
void* db_insert(rbdb* t, u32 key, void* data, u32 flags);

// String keys (locked); keyLen 0 means strlen(key).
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
// The keys of two strings of exactly the given lengths at once, as
// strdb_key makes them (faster than one after the other).
void strdb_keyPair(const char* first, u32 firstLength, const char* second, u32 secondLength, strdbKey* firstKey,
                   strdbKey* secondKey);
// The data stored under key, or null (without a log line).
void* strdb_fetchKey(rbdb* t, const strdbKey& key);
void* strdb_insertKey(rbdb* t, const strdbKey& key, void* data);
void* strdb_replaceKey(rbdb* t, const strdbKey& key, void* data);
// Starts loading what an insert of key will look at, so that look-ups in
// several tables overlap. Takes no lock: only where no other thread changes t.
void strdb_prefetch(rbdb* t, const strdbKey& key);
// Makes room in the table's indexes for count more keys at once (a caller
// that knows how many it will insert); false when the memory is refused, the
// table staying as it was and growing as it fills.
bool strdb_reserve(rbdb* t, u32 count);
// The hash of exactly length bytes (what the string operations use).
u32 strdb_hashBytes(const char* key, u32 length);

}  // namespace dnk
