// The string keys of the keyed tables: the hash, collision chains, random runs
// against std::map, walks whose callback deletes any entry, concurrent users of
// a locked table, index growth and the reuse of deleted entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rbdb.h"
#include "tables_support.h"

using namespace dnk;
using tables_test::checkTrees;
using tables_test::CountingHeap;
using tables_test::LogCapture;

namespace {

// Stored data are these fake pointers, compared only by identity. Because value(0) is null, which
// the table's calls return for "absent", the tests start counting at 1.
void* value(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Two archive names with one hash, and five model names with another.
const char* const kPairA = "data/texture/t001807.bmp";
const char* const kPairB = "data/texture/t034174.bmp";
const char* const kChain[] = {"data/model/m00884149.rsm", "data/model/m01757319.rsm", "data/model/m03773260.rsm",
                              "data/model/m04674929.rsm", "data/model/m11890184.rsm"};

// Each test gets a fresh table whose allocations go through CountingHeap and whose reports go to
// LogCapture, so TearDown can check that every block the table took came back.
class TablesStrdb : public testing::Test {
protected:
    void SetUp() override {
        // Cleared before rbdb_init so the table's own first allocations are counted too; with no
        // argument, no failure limit is set.
        CountingHeap::reset();
        LogCapture::lines.clear();
        t = rbdb_init("strings", 0, 1, 8, LogCapture::log, CountingHeap::alloc, CountingHeap::release);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        // Empties the table through strdb_delete before rbdb_final, so the leak check also covers
        // what delete itself releases.
        deleteAll();
        rbdb_final(t);
        EXPECT_TRUE(CountingHeap::live.empty()) << "string entries or nodes left behind";
    }
    void deleteAll() {
        // Deleting the entry the walk is on is allowed. The table pointer arrives as the trailing
        // variadic argument of strdb_foreach and is read back with va_arg. Delete must hand back
        // the same data the walk reported.
        strdb_foreach(t, [](const char* key, u32 len, void* data, va_list args) {
            EXPECT_EQ(strdb_delete(va_arg(args, rbdb*), key, len), data);
            return 0;
        }, t);
        // count counts nodes, one per distinct hash, so 0 means no node is left.
        EXPECT_EQ(t->count, 0u);
    }
    rbdb* t = nullptr;
};

}  // namespace

TEST_F(TablesStrdb, HashValues) {
    // The loop of the definition runs zero times on an empty key, so h keeps its start value 0.
    EXPECT_EQ(strdb_hash(""), 0u);
    EXPECT_EQ(strdb_hash("abc"), 0x48561dd2u);
    EXPECT_EQ(strdb_hash(kPairA), strdb_hash(kPairB));
    for (const char* name : kChain) EXPECT_EQ(strdb_hash(name), 0x211cb25au) << name;
    EXPECT_EQ(strdb_hashBytes("abcdef", 3), strdb_hash("abc")) << "hashes exactly the given bytes";
    // Bytes above 0x7f (the archives' Korean names) enter as negative numbers;
    // value from a separate implementation of the hash.
    EXPECT_EQ(strdb_hash("data/texture/\xc0\xcc\xb9\xce.bmp"), 0x04b9b067u);
}

namespace {
// The hash as defined, one byte at a time.
u32 referenceHash(const std::string& key) {
    // Indexed by the low four bits of a byte-plus-hash sum. Any change to these sixteen words
    // changes every expected hash in this file.
    static const u32 table[16] = {0x49848f1b, 0xe6255dba, 0x36da5bdc, 0x47bf94e9, 0x8cbcce22, 0x559fc06a,
                                  0xd268f536, 0xe10af79a, 0xc1af4d69, 0x1d2917b5, 0xec4c304d, 0x9ee5016c,
                                  0x69232f74, 0xfead7bb3, 0xe9089ab6, 0xf012f6ae};
    // n is only 1 or 2 here, so v >> (32 - n) never shifts by the full width.
    auto rotl = [](u32 v, int n) { return (v << n) | (v >> (32 - n)); };
    u32 h = 0;
    for (char ch : key) {
        // Each byte is taken as a signed char and widened, so bytes above 0x7f become negative;
        // only the low four bits of (c + h) and (c >> 4) + h pick table words.
        i32 c = static_cast<i8>(ch);
        h = rotl(h ^ table[(static_cast<u32>(c) + h) & 15], 1);
        h = h ^ table[(static_cast<u32>(c >> 4) + h) & 15];
        // Per byte the hash is mixed with two table words and rotated 3 bits in all: 1 after the
        // first mix, 2 after the second.
        h = rotl(h, 2);
    }
    return h;
}
}  // namespace

// Random keys of 0 to 63 bytes, including NULs and high bytes, run through hashBytes and the
// byte-wise definition. The fixed seed makes a failing index i reproducible.
TEST_F(TablesStrdb, HashMatchesTheBytewiseDefinition) {
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; ++i) {
        std::string key(rng() % 64, '\0');
        for (char& c : key) c = static_cast<char>(rng());
        ASSERT_EQ(strdb_hashBytes(key.data(), static_cast<u32>(key.size())), referenceHash(key)) << i;
    }
}

// A hash node holding a single entry must still compare the key text, not just the hash.
TEST_F(TablesStrdb, LoneEntryIsNotReturnedForAnotherKeyWithItsHash) {
    EXPECT_EQ(strdb_insert(t, kPairA, 0, value(1)), value(1));
    EXPECT_EQ(strdb_fetch(t, kPairB, 0), nullptr);
    EXPECT_EQ(strdb_delete(t, kPairB, 0), nullptr);
    EXPECT_EQ(strdb_fetch(t, kPairA, 0), value(1));
    // Contrast with a miss inside a chain of two or more entries, which does log (see
    // MissingKeyInLongChainIsReported).
    EXPECT_TRUE(LogCapture::lines.empty()) << "an absent key is not an error";

    EXPECT_EQ(strdb_insert(t, kPairB, 0, value(2)), value(2));
    EXPECT_EQ(strdb_fetch(t, kPairA, 0), value(1));
    EXPECT_EQ(strdb_fetch(t, kPairB, 0), value(2));
    // The entry stored second must stay reachable once the one stored first under the shared hash
    // is gone.
    EXPECT_EQ(strdb_delete(t, kPairA, 0), value(1)) << "deleting the first-stored key";
    EXPECT_EQ(strdb_fetch(t, kPairB, 0), value(2));
    EXPECT_EQ(strdb_fetch(t, kPairA, 0), nullptr);
}

TEST_F(TablesStrdb, CollisionChainDeletionAtHeadMiddleAndTail) {
    for (uintptr_t i = 0; i < 5; ++i) EXPECT_EQ(strdb_insert(t, kChain[i], 0, value(i + 1)), value(i + 1));
    // count is per hash node, so five colliding keys add only 1.
    EXPECT_EQ(t->count, 1u) << "one integer node holds the whole chain";
    for (uintptr_t i = 0; i < 5; ++i) EXPECT_EQ(strdb_fetch(t, kChain[i], 0), value(i + 1));

    // Chain order is 0, 4, 3, 2, 1 (new entries go right after the head).
    const int deletions[] = {3, 0, 1, 4, 2};
    std::set<int> left{0, 1, 2, 3, 4};
    // With chain order 0, 4, 3, 2, 1: deleting 3 takes a middle entry, 0 the head, 1 the tail, 4
    // the new head with one entry behind it, and 2 the last one alone.
    for (int d : deletions) {
        EXPECT_EQ(strdb_delete(t, kChain[d], 0), value(d + 1));
        left.erase(d);
        // Every key is fetched again after each deletion, so a broken link shows at the deletion
        // that made it.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(strdb_fetch(t, kChain[i], 0), left.count(i) ? value(i + 1) : nullptr) << "after " << d;
    }
    // The hash node goes away with its last entry.
    EXPECT_EQ(t->count, 0u);
}

TEST_F(TablesStrdb, MissingKeyInLongChainIsReported) {
    // Two entries under one hash make the "multiple subnodes" case; a miss there is logged
    // verbatim through LogCapture.
    strdb_insert(t, kChain[0], 0, value(1));
    strdb_insert(t, kChain[1], 0, value(2));
    EXPECT_EQ(strdb_fetch(t, kChain[2], 0), nullptr);
    EXPECT_EQ(LogCapture::lines,
              std::vector<std::string>{std::string("strdb_fetch: '") + kChain[2] +
                                       "' hash found, multiple subnodes in tree for this hash; but key was not "
                                       "found ! - ??\n"});
}

TEST_F(TablesStrdb, InsertKeepsAndReplaceSwaps) {
    EXPECT_EQ(strdb_insert(t, "data/a.bmp", 0, value(1)), value(1));
    // Insert never overwrites: it returns the data already stored, here value(1), and drops
    // value(2).
    EXPECT_EQ(strdb_insert(t, "data/a.bmp", 0, value(2)), value(1));
    EXPECT_EQ(strdb_fetch(t, "data/a.bmp", 0), value(1));
    // Replace stores the new data and returns the old.
    EXPECT_EQ(strdb_replace(t, "data/a.bmp", 0, value(3)), value(1));
    EXPECT_EQ(strdb_fetch(t, "data/a.bmp", 0), value(3));
    // Replace on an absent key acts as an insert and returns the new data.
    EXPECT_EQ(strdb_replace(t, "data/b.bmp", 0, value(4)), value(4));
    // The same in a collision chain, on a non-head entry.
    strdb_insert(t, kPairA, 0, value(5));
    EXPECT_EQ(strdb_insert(t, kPairB, 0, value(6)), value(6));
    EXPECT_EQ(strdb_insert(t, kPairB, 0, value(7)), value(6));
    // value(7) was refused by the insert just before, so replace returns the data still held,
    // value(6).
    EXPECT_EQ(strdb_replace(t, kPairB, 0, value(7)), value(6));
    EXPECT_EQ(strdb_fetch(t, kPairB, 0), value(7));
    EXPECT_EQ(strdb_fetch(t, kPairA, 0), value(5));
}

namespace {

// A walk callback that copies each entry into the std::map passed as its variadic argument.
int collectStrings(const char* key, u32 len, void* data, va_list args) {
    using Contents = std::map<std::string, void*>;
    Contents* out = va_arg(args, Contents*);
    // The walk's key text ends in a NUL right at len, even for keys with NULs inside.
    EXPECT_EQ(key[len], '\0') << "key text is NUL-terminated";
    (*out)[std::string(key, len)] = data;
    return 0;
}

// Snapshot of the whole table by key text, for comparing against std::map models.
std::map<std::string, void*> contents(rbdb* t) {
    std::map<std::string, void*> out;
    strdb_foreach(t, collectStrings, &out);
    return out;
}

}  // namespace

// keyLen 0 means the text up to its NUL. Any other keyLen takes exactly that many bytes, so
// "abcdef" with 3 stores the key "abc".
TEST_F(TablesStrdb, KeyLengthSelectsTheKeyBytes) {
    strdb_insert(t, "abcdef", 3, value(1));
    EXPECT_EQ(strdb_fetch(t, "abc", 0), value(1));
    EXPECT_EQ(strdb_fetch(t, "abc", 3), value(1));
    // Length 0 here takes all six bytes, a different key from "abc".
    EXPECT_EQ(strdb_fetch(t, "abcdef", 0), nullptr);
    EXPECT_EQ(strdb_fetch(t, "abx", 2), nullptr) << "\"ab\" is a different key";
    // Bytes after a NUL inside keyLen are part of the key.
    strdb_insert(t, "x\0y", 3, value(2));
    strdb_insert(t, "x\0z", 3, value(3));
    EXPECT_EQ(strdb_fetch(t, "x\0y", 3), value(2));
    EXPECT_EQ(strdb_fetch(t, "x\0z", 3), value(3));
    // "x" with length 0 is the one-byte key "x", which was never stored.
    EXPECT_EQ(strdb_fetch(t, "x", 0), nullptr);
    std::string longKey(300, 'k');
    // A 300-byte key checks that the walk hands long keys back whole.
    strdb_insert(t, longKey.c_str(), 0, value(4));
    std::map<std::string, void*> expected{{"abc", value(1)}, {std::string("x\0y", 3), value(2)},
                                          {std::string("x\0z", 3), value(3)}, {longKey, value(4)}};
    EXPECT_EQ(contents(t), expected);
}

namespace {

// A walk callback receives only a va_list, so everything it needs travels in this one struct.
struct WalkModel {
    rbdb* t;
    std::map<std::string, void*>* map;
    std::mt19937* rng;
};

// For each visited entry: a roll of 0 deletes it and checks it is gone, 1 runs a nested walk
// against the model, and 2 or 3 do nothing. map.at requires that the visited key is in the model.
int deleteSomeInWalk(const char* key, u32 len, void* data, va_list args) {
    WalkModel* m = va_arg(args, WalkModel*);
    std::string k(key, len);
    EXPECT_EQ(m->map->at(k), data);
    // Uses the test's generator, so the walk's choices follow the fixed seed.
    u32 roll = (*m->rng)() % 4;
    if (roll == 0) {
        EXPECT_EQ(strdb_delete(m->t, key, len), data);
        m->map->erase(k);
        // Fetches by the copy k, since key points at the entry's own text, which delete may
        // release.
        EXPECT_EQ(strdb_fetch(m->t, k.c_str(), len), nullptr);
    } else if (roll == 1) {
        EXPECT_EQ(contents(m->t), *m->map) << "a nested walk sees the live entries";
    }
    return 0;
}

}  // namespace

TEST_F(TablesStrdb, RandomOperationsMatchStdMap) {
    std::vector<std::string> names(std::begin(kChain), std::end(kChain));
    names.push_back(kPairA);
    names.push_back(kPairB);
    for (int i = 0; i < 40; ++i) names.push_back("data/sprite/s" + std::to_string(i) + ".spr");
    // Two keys one character apart in length.
    names.push_back("a-key-of-exactly-31-characters!");
    names.push_back("a-key-of-exactly-32-characters!!");

    std::map<std::string, void*> map;
    std::mt19937 rng(7u);
    uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        const std::string& key = names[rng() % names.size()];
        // An explicit length or 0 must reach the same entry, since none of these names holds a
        // NUL.
        u32 len = rng() % 2 ? static_cast<u32>(key.size()) : 0;
        auto it = map.find(key);
        void* present = it == map.end() ? nullptr : it->second;
        // A new value on every step, so a stale answer cannot pass for the expected one.
        void* v = value(next++);
        // Of eight outcomes: insert 2, replace 1, delete 2, fetch 2, walk 1.
        switch (rng() % 8) {
            case 0:
            case 1:
                // Insert returns what is already there, or v when it stores v; the model changes
                // only when the key was absent.
                EXPECT_EQ(strdb_insert(t, key.c_str(), len, v), present ? present : v);
                if (!present) map[key] = v;
                break;
            case 2:
                // Replace returns the old data or v, and the model always takes v.
                EXPECT_EQ(strdb_replace(t, key.c_str(), len, v), present ? present : v);
                map[key] = v;
                break;
            case 3:
            case 4:
                EXPECT_EQ(strdb_delete(t, key.c_str(), len), present);
                map.erase(key);
                break;
            case 5:
            case 6:
                EXPECT_EQ(strdb_fetch(t, key.c_str(), len), present);
                break;
            case 7:
                // The walk is costly, so it runs only on every fifth step that lands here.
                if (step % 5 == 0) {
                    WalkModel m{t, &map, &rng};
                    strdb_foreach(t, deleteSomeInWalk, &m);
                    // Deletions made from inside the walk must leave valid bucket trees.
                    checkTrees(t);
                }
                break;
        }
        // Stops at the first failing step and names it, instead of piling up thousands of later
        // failures.
        if (HasFailure()) FAIL() << "at step " << step << " key " << key;
    }
    EXPECT_EQ(contents(t), map);
}

namespace {

// Three keys longer than the chunked entries (each its own block, freed at
// once) that share one hash.
std::string longKey(const char* suffix) { return "data/texture/" + std::string(290, 'l') + "/t" + suffix; }
// The shared hash of these three keys is asserted in WalkCallbackMayDeleteAnyEntry.
const std::vector<std::string> kLongChain = {longKey("0015842.bmp"), longKey("0412150.bmp"), longKey("0892323.bmp")};

// What the walk callback deletes on each visit.
enum class WalkDeletes { Current, RestOfItsHash, EverythingElse, RandomOthers };

// live is the model that shrinks as the callback deletes; visited catches repeats. The generator
// restarts at seed 11 with every new DeletingWalk.
struct DeletingWalk {
    rbdb* t;
    WalkDeletes mode;
    std::map<std::string, void*> live;  // what the table must hold
    std::set<std::string> visited;
    std::mt19937 rng{11u};
};

void deleteKey(DeletingWalk* w, const std::string& key) {
    // Deletes with an explicit length and checks the returned data against the model before
    // dropping the key from it.
    EXPECT_EQ(strdb_delete(w->t, key.c_str(), static_cast<u32>(key.size())), w->live.at(key)) << key;
    w->live.erase(key);
}

int deleteDuringWalk(const char* keyText, u32 keyLen, void* data, va_list args) {
    auto* w = va_arg(args, DeletingWalk*);
    std::string key(keyText, keyLen);
    EXPECT_TRUE(w->live.count(key)) << "visited a deleted entry: " << key.substr(0, 40);
    EXPECT_TRUE(w->visited.insert(key).second) << "visited twice: " << key.substr(0, 40);
    // An entry the model no longer has must not be touched further, so the callback stops here.
    if (!w->live.count(key)) return 1;
    EXPECT_EQ(w->live[key], data);
    // The other keys are gathered first, so the deletions below do not run while live is being
    // iterated.
    std::vector<std::string> others;
    for (const auto& [k, v] : w->live)
        if (k != key) others.push_back(k);
    switch (w->mode) {
        case WalkDeletes::Current:
            deleteKey(w, key);
            break;
        // Deletes every other key with the same hash, whether the walk has reached it or not.
        case WalkDeletes::RestOfItsHash:
            for (const auto& k : others)
                if (strdb_hash(k.c_str()) == strdb_hash(key.c_str())) deleteKey(w, k);
            break;
        // On the first visit everything else goes, so exactly one entry should ever be visited.
        case WalkDeletes::EverythingElse:
            for (const auto& k : others) deleteKey(w, k);
            break;
        case WalkDeletes::RandomOthers:
            // One random other key goes, then the current key goes on a coin flip.
            if (!others.empty()) deleteKey(w, others[w->rng() % others.size()]);
            if (w->rng() % 2) deleteKey(w, key);
            break;
    }
    return 0;
}

}  // namespace

// A walk's callback may delete the entry it was given, the entries after it
// in its hash chain, or any other entry: the walk visits every entry that is
// live when it gets there, once, and never one that was deleted (freed
// entries of long keys show up under AddressSanitizer).
TEST_F(TablesStrdb, WalkCallbackMayDeleteAnyEntry) {
    struct KeySet {
        const char* name;
        std::vector<std::string> keys;
    };
    std::vector<std::string> mixed(std::begin(kChain), std::end(kChain));
    mixed.insert(mixed.end(), kLongChain.begin(), kLongChain.end());
    mixed.push_back(kPairA);
    mixed.push_back(kPairB);
    for (int i = 0; i < 20; ++i) mixed.push_back("data/sprite/s" + std::to_string(i) + ".spr");
    // Short keys that collide, long keys (each its own block) that collide, and both mixed with
    // non-colliding keys.
    const KeySet keySets[] = {
        {"short chain", std::vector<std::string>(std::begin(kChain), std::end(kChain))},
        {"long chain", kLongChain},
        {"mixed", mixed},
    };
    const WalkDeletes modes[] = {WalkDeletes::Current, WalkDeletes::RestOfItsHash, WalkDeletes::EverythingElse,
                                 WalkDeletes::RandomOthers};
    for (const auto& ks : keySets) {
        ASSERT_EQ(strdb_hash(kLongChain[0].c_str()), strdb_hash(kLongChain[1].c_str()));
        ASSERT_EQ(strdb_hash(kLongChain[0].c_str()), strdb_hash(kLongChain[2].c_str()));
        for (WalkDeletes mode : modes) {
            SCOPED_TRACE(std::string(ks.name) + " mode " + std::to_string(static_cast<int>(mode)));
            // A fresh model per mode; the table is empty because deleteAll ran at the end of the
            // previous pass.
            DeletingWalk w{t, mode, {}, {}};
            uintptr_t v = 1;
            for (const auto& k : ks.keys) {
                w.live[k] = value(v);
                ASSERT_EQ(strdb_insert(t, k.c_str(), 0, value(v)), value(v));
                ++v;
            }
            // Kept because live shrinks during the walk.
            std::map<std::string, void*> before = w.live;
            EXPECT_EQ(strdb_foreach(t, deleteDuringWalk, &w), 0);
            for (const auto& [k, data] : before) {
                // Each key is still there with its data exactly when the model kept it, and every
                // kept key must have been visited.
                EXPECT_EQ(strdb_fetch(t, k.c_str(), 0), w.live.count(k) ? data : nullptr) << k.substr(0, 40);
                EXPECT_TRUE(w.visited.count(k) || !w.live.count(k)) << "a live entry was skipped";
            }
            checkTrees(t);
            // Empties the table for the next mode.
            deleteAll();
        }
    }
}

TEST(TablesStrdbLocked, ConcurrentUsersOfALockedTable) {
    rbdb* t = rbdb_init("locked", 1, 1, 64, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    const int threads = 4, perThread = 2000;
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        // Each worker only uses keys that start with its own number, so the threads share the
        // table's structure but never a key.
        workers.emplace_back([t, w] {
            for (int i = 0; i < perThread; ++i) {
                std::string key = "w" + std::to_string(w) + "/" + std::to_string(i);
                strdb_insert(t, key.c_str(), 0, value(i + 1));
                if (i % 2) strdb_delete(t, key.c_str(), 0);
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int w = 0; w < threads; ++w) {
        for (int i = 0; i < perThread; ++i) {
            std::string key = "w" + std::to_string(w) + "/" + std::to_string(i);
            // After the joins the even-numbered keys remain and the odd ones are gone.
            ASSERT_EQ(strdb_fetch(t, key.c_str(), 0), i % 2 ? nullptr : value(i + 1)) << key;
        }
    }
    u32 entries = 0;
    // The two variadic arguments are read back in the order they were passed: the counter, then
    // the table.
    strdb_foreach(t, [](const char* key, u32 len, void*, va_list args) {
        ++*va_arg(args, u32*);
        strdb_delete(va_arg(args, rbdb*), key, len);
        return 0;
    }, &entries, t);
    // 4 threads × 2000 keys / 2 = 4000 entries survive.
    EXPECT_EQ(entries, u32(threads * perThread / 2));
    rbdb_final(t);
}

namespace {

// Every 13th key gets 200 to 349 extra 'x' characters; for example, i = 13 gives
// "data/texture/folder13/t13.bmp" plus 213 x's.
std::string manyKeyName(u32 i) {
    // Short, middle and long keys: every entry size and the keys too long for one.
    std::string name = "data/texture/folder" + std::to_string(i % 97) + "/t" + std::to_string(i) + ".bmp";
    if (i % 13 == 0) name += std::string(200 + i % 150, 'x');
    return name;
}

}  // namespace

// Thousands of keys grow both indexes several times; deletions (by the
// walk's own key text and by a copy of another key) shift probe runs back.
// Two keys made at once are the keys made one at a time: the byte-wise hash
// and the look-up hash, for names of every length pair (the shorter one
// first or second, of equal length, empty).
TEST_F(TablesStrdb, KeyPairIsTwoKeys) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string a(rng() % 48, '\0'), b(rng() % 48, '\0');
        // One pair in seven has equal lengths; the others range freely from 0 to 47, including
        // empty.
        if (i % 7 == 0) b.resize(a.size());
        for (char& c : a) c = static_cast<char>(rng());
        for (char& c : b) c = static_cast<char>(rng());
        strdbKey ka{}, kb{};
        strdb_keyPair(a.data(), u32(a.size()), b.data(), u32(b.size()), &ka, &kb);
        ASSERT_EQ(ka.hash, referenceHash(a)) << i;
        ASSERT_EQ(kb.hash, referenceHash(b)) << i;
        // Lookup values are compared only for non-empty keys.
        const strdbKey oneA = strdb_key(a.data(), u32(a.size())), oneB = strdb_key(b.data(), u32(b.size()));
        if (!a.empty()) {
            ASSERT_EQ(ka.lookup, oneA.lookup) << i;
        }
        if (!b.empty()) {
            ASSERT_EQ(kb.lookup, oneB.lookup) << i;
        }
        // The pair keeps the caller's pointers and lengths as they are.
        ASSERT_EQ(ka.text, a.data());
        ASSERT_EQ(ka.length, a.size());
        ASSERT_EQ(kb.text, b.data());
        ASSERT_EQ(kb.length, b.size());
    }
}

// Room reserved ahead, before and after keys are in: every key stays
// found, inserts go on past the reserve, and a reserve the memory cannot
// back leaves the table as it was.
TEST_F(TablesStrdb, ReserveKeepsEveryKey) {
    std::map<std::string, void*> model;
    auto insert = [&](u32 from, u32 to) {
        for (u32 i = from; i < to; ++i) {
            std::string k = manyKeyName(i);
            model[k] = value(i + 1);
            ASSERT_EQ(strdb_insert(t, k.c_str(), 0, value(i + 1)), value(i + 1));
        }
    };
    // Reserving on an empty table, then again with 700 keys in, then a size that is already
    // covered.
    EXPECT_TRUE(strdb_reserve(t, 1000));
    insert(0, 700);
    EXPECT_TRUE(strdb_reserve(t, 3000));  // grows with 700 keys in
    EXPECT_TRUE(strdb_reserve(t, 10));    // already room
    insert(700, 5000);
    // A reserve that cannot be met returns false, and the inserts after it still succeed.
    EXPECT_FALSE(strdb_reserve(t, 0xFFFFFFF0u));  // beyond any index
    insert(5000, 5200);
    // The table's count must match the number of nodes found in the bucket trees.
    EXPECT_EQ(t->count, checkTrees(t));
    EXPECT_EQ(contents(t), model);
    for (auto& [k, v] : model) ASSERT_EQ(strdb_fetch(t, k.c_str(), 0), v) << k;
}

TEST_F(TablesStrdb, ManyKeysThroughIndexGrowth) {
    std::map<std::string, void*> model;
    for (u32 i = 0; i < 6000; ++i) {
        std::string k = manyKeyName(i);
        model[k] = value(i + 1);
        EXPECT_EQ(strdb_insert(t, k.c_str(), 0, value(i + 1)), value(i + 1));
    }
    // Adds a five-entry collision chain among the thousands of ordinary keys.
    for (const char* k : kChain) model[k] = value(0x7000), strdb_insert(t, k, 0, value(0x7000));
    for (auto& [k, v] : model) ASSERT_EQ(strdb_fetch(t, k.c_str(), static_cast<u32>(k.size())), v) << k;

    // Every third visit deletes the current entry. Visits one past a multiple of three delete the
    // next key in model order, through a copy of its text; that key may or may not have been
    // visited yet.
    struct Walk {
        rbdb* t;
        std::map<std::string, void*>* model;
        u32 visits = 0;
    } walk{t, &model};
    strdb_foreach(t, [](const char* key, u32 len, void*, va_list args) {
        Walk* w = va_arg(args, Walk*);
        std::string k(key, len);
        if (++w->visits % 3 == 0) {
            EXPECT_NE(strdb_delete(w->t, key, len), nullptr);
            w->model->erase(k);
        } else if (w->visits % 3 == 1) {
            // Another live key, named by a copy of its text.
            auto other = w->model->upper_bound(k);
            if (other != w->model->end()) {
                // A separate buffer, so delete is not handed the entry's own text.
                std::string copy = other->first;
                EXPECT_EQ(strdb_delete(w->t, copy.c_str(), 0), other->second);
                w->model->erase(other);
            }
        }
        return 0;
    }, &walk);
    EXPECT_EQ(t->count, checkTrees(t));
    EXPECT_EQ(contents(t), model);
    for (u32 i = 0; i < 6000; ++i) {
        std::string k = manyKeyName(i);
        EXPECT_EQ(strdb_fetch(t, k.c_str(), 0), model.count(k) ? model[k] : nullptr) << k;
    }
}

TEST_F(TablesStrdb, DeletedEntriesAreReusedNotReallocated) {
    // 39 of these 500 keys (i = 0, 13, …, 494) are long ones.
    for (u32 i = 0; i < 500; ++i) strdb_insert(t, manyKeyName(i).c_str(), 0, value(i + 1));
    deleteAll();
    u32 before = CountingHeap::allocations;
    std::size_t liveBefore = CountingHeap::live.size();
    // Only the 461 short keys come back. The long ones are left out because their blocks are
    // released at deletion, and the check below demands no new allocation.
    for (u32 i = 0; i < 500; ++i)
        if (i % 13 != 0) strdb_insert(t, manyKeyName(i).c_str(), 0, value(i + 1));
    // Entries, nodes and index slots freed by deleteAll must be reused.
    EXPECT_EQ(CountingHeap::allocations, before) << "entries, nodes and index slots come back from the table";
    EXPECT_EQ(CountingHeap::live.size(), liveBefore);
    for (u32 i = 0; i < 500; ++i)
        if (i % 13 != 0) {
            EXPECT_EQ(strdb_fetch(t, manyKeyName(i).c_str(), 0), value(i + 1));
        }
}

// An owner that destroys a table with its keys still in it loses nothing to
// a leak: entries of every size go with the table (the data does not).
TEST(TablesStrdbFinal, FinalReleasesEntriesLeftInTheTable) {
    CountingHeap::reset();
    // No logger, and the other numeric arguments 0; only the allocator pair is supplied.
    rbdb* t = rbdb_init("left", 0, 0, 0, nullptr, CountingHeap::alloc, CountingHeap::release);
    ASSERT_NE(t, nullptr);
    // The data pointers from 0x1000 upward were never allocated, so if the table released one,
    // CountingHeap::release would abort.
    for (u32 i = 0; i < 300; ++i) strdb_insert(t, manyKeyName(i).c_str(), 0, value(0x1000 + i));
    strdb_insert(t, kPairA, 0, value(1));
    strdb_insert(t, kPairB, 0, value(2));
    // One key is deleted before final, so the table holds both freed and live entries when it
    // goes.
    strdb_delete(t, manyKeyName(5).c_str(), 0);
    rbdb_final(t);  // a freed data pointer aborts in CountingHeap::release
    EXPECT_TRUE(CountingHeap::live.empty());
}
