// The string half of the keyed tables: string entries, the chains of
// entries that share a 32-bit hash, the string index and the string walk.
//
// Invariants (under the table's lock when it has one):
// - Every string key has one entry and one string-index slot.
// - The entries whose keys share the tree hash h form one doubly linked
//   chain; the integer key h holds the chain's first entry as its data, and
//   a new entry goes right after that first one.
// - Entries with keys of up to kStrdbChunkedKey bytes are carved from the
//   table's chunks and, once freed, wait on the free list of their size; longer
//   keys get a block of their own. Either way a freed entry's bytes may be
//   reused by the next insert, even during a walk.
// - Each running strdb_foreach has a cursor on the entry it visits next;
//   deleting that entry moves the cursor to its successor first, so a walk
//   never reads a freed entry, whatever its callback deletes.
#include <cstring>
#include <string>
#include <string_view>

#include "core/rbdb.h"
#include "core/rbdb_table.h"

namespace dnk {

// A running strdb_foreach: the entry whose callback runs and the one it
// visits next.
struct strdbCursor {
    strdbEntry* visiting;
    strdbEntry* next;
    strdbCursor* outer;
};

namespace {

constexpr u32 kMinKeyArea = 32;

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
        if (e) ++t->ownBlockEntries;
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
        --t->ownBlockEntries;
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
    if (!indexReserve(t->alloc, t->free, t->strings)) {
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

// Takes e out of its chain; the chain's integer key goes when e was alone.
bool unlinkEntry(rbdb* t, strdbEntry* e) {
    strdbEntry* successor = e->next;
    strdbEntry* head = chainHead(t, e->hash);
    if (!head->next) {
        if (db_delete(t, e->hash) != head) {
            t->log("strdb_delete: 1st way (no coll) - db_delete returned different than db_fetch\n");
            return false;
        }
    } else if (e->prev) {
        e->prev->next = e->next;
        if (e->next) e->next->prev = e->prev;
    } else {
        e->next->prev = nullptr;
        db_insert(t, e->hash, e->next, DB_REPLACE);
    }
    // Only now that e is gone: a failed deletion leaves the walks as they were.
    for (strdbCursor* c = t->cursors; c; c = c->outer) {
        if (c->next == e) c->next = successor;
        if (c->visiting == e) c->visiting = nullptr;
    }
    return true;
}

}  // namespace

void strdb_releaseEntries(rbdb* t) {
    // The chunked entries go with their chunks.
    for (u32 i = 0; t->ownBlockEntries && t->strings.slots && i <= t->strings.mask; ++i) {
        strdbEntry* e = t->strings.slots[i].item;
        if (e && e->keyLen > kStrdbChunkedKey) t->free(e);
    }
    while (void* chunk = t->entryChunks) {
        t->entryChunks = *static_cast<void**>(chunk);
        t->free(chunk);
    }
}

u8 strdb_foreach(rbdb* t, strdb_foreachFn callback, ...) {
    va_list args;
    va_start(args, callback);
    TableLock lock(t);
    walkBegin(t);
    strdbCursor cursor{nullptr, nullptr, t->cursors};
    t->cursors = &cursor;
    bool stopped = walkLiveNodes(t, [&](dbn* n) {
        cursor.next = static_cast<strdbEntry*>(n->data);
        while (strdbEntry* e = cursor.next) {
            cursor.next = e->next;
            va_list copy;
            va_copy(copy, args);
            cursor.visiting = e;
            int result = callback(e->keyText(), e->keyLen, e->data, copy);
            cursor.visiting = nullptr;
            va_end(copy);
            if (result != 0) return true;
        }
        return false;
    });
    t->cursors = cursor.outer;
    walkEnd(t);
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

void strdb_keyPair(const char* first, u32 firstLength, const char* second, u32 secondLength, strdbKey* firstKey,
                   strdbKey* secondKey) {
    const u8* a = reinterpret_cast<const u8*>(first);
    const u8* b = reinterpret_cast<const u8*>(second);
    u32 ra = 0, rb = 0;
    const u32 both = firstLength < secondLength ? firstLength : secondLength;
    u32 i = 0;
    // Each step waits for the one before it: two chains keep the core busy.
    for (; i < both; ++i) {
        ra = rotl(ra, 3) ^ kHashSteps.step[a[i]][ra & 31];
        rb = rotl(rb, 3) ^ kHashSteps.step[b[i]][rb & 31];
    }
    for (u32 j = i; j < firstLength; ++j) ra = rotl(ra, 3) ^ kHashSteps.step[a[j]][ra & 31];
    for (u32 j = i; j < secondLength; ++j) rb = rotl(rb, 3) ^ kHashSteps.step[b[j]][rb & 31];
    *firstKey = strdbKey{first, firstLength, rotl(ra, 31), lookupHash(first, firstLength)};
    *secondKey = strdbKey{second, secondLength, rotl(rb, 31), lookupHash(second, secondLength)};
}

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

bool strdb_reserve(rbdb* t, u32 count) {
    TableLock lock(t);
    return indexReserveFor(t->alloc, t->free, t->strings, count) && indexReserveFor(t->alloc, t->free, t->keys, count);
}

void* strdb_fetchKey(rbdb* t, const strdbKey& key) {
    TableLock lock(t);
    strdbSlot* s = stringSlot(t, key.text, key.length, key.lookup);
    return s ? s->item->data : nullptr;
}

void* strdb_insertKey(rbdb* t, const strdbKey& key, void* data) { return storeString(t, key, data, false); }

void* strdb_replaceKey(rbdb* t, const strdbKey& key, void* data) { return storeString(t, key, data, true); }

void* strdb_delete(rbdb* t, const char* key, u32 keyLen) {
    keyLen = keyLength(key, keyLen);
    TableLock lock(t);
    strdbSlot* slot;
    // A walk's callback deleting the entry it was given needs no search.
    strdbEntry* visiting = t->cursors ? t->cursors->visiting : nullptr;
    if (visiting && key == visiting->keyText() && keyLen == visiting->keyLen)
        slot = slotOfEntry(t, visiting);
    else
        slot = stringSlot(t, key, keyLen, lookupHash(key, keyLen));
    if (!slot) return nullptr;
    strdbEntry* e = slot->item;
    if (!unlinkEntry(t, e)) return nullptr;
    indexRemove(t->strings, slot);
    void* data = e->data;
    freeEntry(t, e);
    return data;
}

}  // namespace dnk
