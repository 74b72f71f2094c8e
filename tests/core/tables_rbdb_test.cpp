// The integer keys of the keyed tables: insert, replace, fetch and delete,
// walks that insert and delete (deferred deletion, nested walks), random runs
// against std::map, and allocation failures that give back what was taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "core/rbdb.h"
#include "tables_support.h"

using namespace dnk;
using tables_test::checkTrees;
using tables_test::CountingHeap;
using tables_test::LogCapture;

namespace {

// Turns a small integer into a distinct fake data pointer; the tables store and return it
// unchanged, and nothing here ever dereferences it.
void* value(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Lets TablePtr call rbdb_final when a test scope ends, so a failed ASSERT still releases the
// table.
struct TableDeleter {
    void operator()(rbdb* t) const { rbdb_final(t); }
};
using TablePtr = std::unique_ptr<rbdb, TableDeleter>;

// Clears the captured log first, so each test sees only the reports of the table it just made; the
// last two null arguments leave out the counting allocator pair that TablesRbdbHeap::make passes.
TablePtr makeTable(u8 useLock = 0, u8 usePool = 0, u32 poolSize = 0) {
    LogCapture::lines.clear();
    return TablePtr(rbdb_init("test", useLock, usePool, poolSize, LogCapture::log, nullptr, nullptr));
}

// The bucket tree that holds a key, or null.
dbn* nodeOf(rbdb* t, u32 key) {
    // Links any nodes still waiting to enter their trees, since the descent below reads the trees
    // directly.
    rbdb_linkPending(t);
    for (dbn* n = t->roots[rbdb_bucket(key)]; n;) {
        if (n->key == key) return n;
        // The descent compares keys as signed 32-bit values, which is the order BucketOfKeys
        // expects, with -256 to the left of 0.
        n = static_cast<i32>(key) < static_cast<i32>(n->key) ? n->left : n->right;
    }
    return nullptr;
}

}  // namespace

TEST(TablesRbdb, BucketOfKeys) {
    struct Case {
        i64 key;
        u32 bucket;
    } cases[] = {{5, 410}, {3845, 410}, {-256, 405}, {0, 405}, {3840, 405}, {-1, 660}, {3839, 4244}};
    for (const Case& c : cases) EXPECT_EQ(rbdb_bucket(static_cast<u32>(c.key)), c.bucket) << c.key;

    TablePtr t = makeTable();
    // With no rebalancing shown by the expectations, the first key, 0, becomes the root, -256 goes
    // left and 3840 goes right.
    for (i32 key : {0, -256, 3840}) rbdb_insert(t.get(), static_cast<u32>(key), value(1));
    rbdb_linkPending(t.get());
    dbn* root = t->roots[405];
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(static_cast<i32>(root->key), 0);
    ASSERT_TRUE(root->left && root->right);
    EXPECT_EQ(static_cast<i32>(root->left->key), -256);  // signed order: negative keys go left
    EXPECT_EQ(root->right->key, 3840u);
    // checkTrees returns the number of nodes it walked, here the three keys of bucket 405.
    EXPECT_EQ(checkTrees(t.get()), 3u);
}

TEST(TablesRbdb, InsertReplaceFetchDelete) {
    TablePtr t = makeTable();
    // Inserting an absent key returns the new data: keys -1, 0 and 1 store 100, 101 and 102.
    for (i32 key : {-1, 0, 1}) EXPECT_EQ(rbdb_insert(t.get(), static_cast<u32>(key), value(100 + key + 1)), value(100 + key + 1));
    for (i32 key : {-1, 0, 1}) EXPECT_EQ(rbdb_fetch(t.get(), static_cast<u32>(key)), value(100 + key + 1));
    EXPECT_EQ(t->count, 3u);

    EXPECT_EQ(rbdb_insert(t.get(), 1, value(7)), value(102)) << "insert of a present key returns the stored data";
    EXPECT_EQ(rbdb_fetch(t.get(), 1), value(102));
    EXPECT_EQ(rbdb_replace(t.get(), 1, value(7)), value(102)) << "replace returns the old data";
    EXPECT_EQ(rbdb_fetch(t.get(), 1), value(7));
    EXPECT_EQ(rbdb_replace(t.get(), 2, value(8)), value(8)) << "replace of an absent key adds it";

    EXPECT_EQ(rbdb_delete(t.get(), 0), value(101));
    EXPECT_EQ(rbdb_delete(t.get(), 0), nullptr);
    EXPECT_EQ(rbdb_fetch(t.get(), 0), nullptr);
    EXPECT_EQ(rbdb_fetch(t.get(), 12345), nullptr);
    // The count runs 3 keys, plus key 2 added by replace, minus key 0, giving 3; replacing key 1
    // does not change it.
    EXPECT_EQ(t->count, 3u);
    EXPECT_EQ(checkTrees(t.get()), 3u);
    EXPECT_TRUE(LogCapture::lines.empty());
}

// Removal of nodes with zero, one and two children, a successor deep in the
// right subtree, and the root, all in one bucket.
TEST(TablesRbdb, RemovalKeepsTreeOrdered) {
    const i32 order[] = {50, 30, 70, 20, 40, 60, 80, 65, 62, 67, 10, 45};
    const i32 removals[] = {50, 30, 20, 62, 70, 80, 45};
    TablePtr t = makeTable();
    std::set<i32> expected(std::begin(order), std::end(order));
    // Scaling by 3840 keeps all twelve keys in the same bucket, so the removals below reshape a
    // single tree.
    for (i32 k : order) rbdb_insert(t.get(), static_cast<u32>(k * 3840), value(k));
    for (i32 k : removals) {
        EXPECT_EQ(rbdb_delete(t.get(), static_cast<u32>(k * 3840)), value(k));
        expected.erase(k);
        // After each removal the node count must match the keys still expected, and every
        // remaining key must still fetch its own data.
        EXPECT_EQ(checkTrees(t.get()), expected.size()) << "after removing " << k;
        for (i32 rest : expected) EXPECT_EQ(rbdb_fetch(t.get(), static_cast<u32>(rest * 3840)), value(rest));
    }
}

namespace {

// Takes the table from the walk's extra arguments and deletes the key being visited; inside a walk
// the unlinking is deferred, but fetch must already miss the key.
int deleteVisited(u32 key, void*, va_list args) {
    rbdb* t = va_arg(args, rbdb*);
    EXPECT_NE(db_delete(t, key), nullptr);
    EXPECT_EQ(db_fetch(t, key), nullptr) << "a deleted key is gone at once";
    return 0;
}

}  // namespace

TEST(TablesRbdb, DeletionDuringWalkIsDeferred) {
    TablePtr t = makeTable();
    for (u32 k = 1; k <= 5; ++k) rbdb_insert(t.get(), k, value(k));
    // A walk whose callbacks all return 0 returns 0; once it ends, the deferred removals have run,
    // so both the count and the trees are empty.
    EXPECT_EQ(db_foreach(t.get(), deleteVisited, t.get()), 0);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(checkTrees(t.get()), 0u);
    EXPECT_TRUE(LogCapture::lines.empty());
}

namespace {

// State shared between the outer and inner walks through the variadic arguments; countInside
// records the count seen while both deletions are pending.
struct NestedState {
    rbdb* t;
    int outerVisits = 0;
    u32 countInside = 0;
};

int innerDelete(u32 key, void*, va_list args) {
    NestedState* s = va_arg(args, NestedState*);
    // The inner walk deletes key 3 while the outer walk is still on key 1, so this removal is
    // deferred as well.
    if (key == 3) db_delete(s->t, 3);
    return 0;
}

int outerWalk(u32 key, void*, va_list args) {
    NestedState* s = va_arg(args, NestedState*);
    ++s->outerVisits;
    if (key == 1) {
        db_delete(s->t, 1);
        db_foreach(s->t, innerDelete, s);
        // Both deletions wait for the outermost walk.
        s->countInside = s->t->count;
        EXPECT_NE(nodeOf(s->t, 3), nullptr);
        // Re-inserting a key deleted earlier in the walk keeps it.
        EXPECT_EQ(db_insert(s->t, 1, value(99), 0), value(99));
    }
    // Returning nonzero at key 4 ends the walk, so key 5 is never visited and db_foreach returns
    // that 1.
    return key == 4 ? 1 : 0;  // stop after key 4
}

}  // namespace

TEST(TablesRbdb, NestedWalksAndReinsert) {
    TablePtr t = makeTable();
    for (u32 k = 1; k <= 5; ++k) rbdb_insert(t.get(), k, value(k));
    NestedState s{t.get()};
    EXPECT_EQ(db_foreach(t.get(), outerWalk, &s), 1) << "a nonzero callback result stops the walk";
    EXPECT_EQ(s.countInside, 5u);
    // Key 3 is skipped because it was deleted before the outer walk reached it, even though its
    // node was still in the tree.
    EXPECT_EQ(s.outerVisits, 3) << "keys 1, 2, 4: key 3 was deleted by the inner walk";
    // Keys 1, 2, 4 and 5 remain: key 1 came back with 99, and key 3's deferred removal ran when
    // the walk ended.
    EXPECT_EQ(t->count, 4u);
    EXPECT_EQ(rbdb_fetch(t.get(), 1), value(99));
    EXPECT_EQ(rbdb_fetch(t.get(), 3), nullptr);
    EXPECT_EQ(nodeOf(t.get(), 3), nullptr);
    // After the outermost walk, the nesting counter is back to zero and no deferred entries
    // remain.
    EXPECT_EQ(t->iterating, 0u);
    EXPECT_EQ(t->deferred, nullptr);
    EXPECT_EQ(checkTrees(t.get()), 4u);
}

namespace {

// Reads all three extra arguments on every call; this only passes if each callback receives the
// argument list from its start, not one already consumed by the previous call.
int readBothArguments(u32, void*, va_list args) {
    int* calls = va_arg(args, int*);
    EXPECT_EQ(va_arg(args, int), 7);
    EXPECT_EQ(va_arg(args, double), 2.5);
    ++*calls;
    return 0;
}

int strReadBothArguments(const char*, u32, void*, va_list args) {
    int* calls = va_arg(args, int*);
    EXPECT_EQ(va_arg(args, int), 7);
    EXPECT_EQ(va_arg(args, double), 2.5);
    ++*calls;
    return 0;
}

}  // namespace

TEST(TablesRbdb, EveryCallbackGetsTheWholeArgumentList) {
    TablePtr t = makeTable();
    for (u32 k = 1; k <= 4; ++k) rbdb_insert(t.get(), k, value(k));
    int calls = 0;
    // Four keys mean four calls, and each call must see the pointer, 7 and 2.5 in that order.
    db_foreach(t.get(), readBothArguments, &calls, 7, 2.5);
    EXPECT_EQ(calls, 4);

    TablePtr s = makeTable();
    // The string table is made by the same makeTable and the same rbdb type, then filled through
    // the strdb_ calls.
    for (const char* key : {"a", "b", "c"}) strdb_insert(s.get(), key, 0, value(1));
    calls = 0;
    strdb_foreach(s.get(), strReadBothArguments, &calls, 7, 2.5);
    EXPECT_EQ(calls, 3);
    // A captureless lambda converts to the callback pointer type; it deletes every string key
    // during the walk, using the table passed as the extra argument.
    strdb_foreach(s.get(), [](const char* key, u32 len, void*, va_list args) {
        strdb_delete(va_arg(args, rbdb*), key, len);
        return 0;
    }, s.get());
}

namespace {

// Casts the key to i32 before widening to i64, so a negative key such as -256 is collected as -256
// rather than as a large unsigned number.
int collectKeys(u32 key, void*, va_list args) {
    va_arg(args, std::vector<i64>*)->push_back(static_cast<i32>(key));
    return 0;
}

}  // namespace

// A bucket tree whose pre-order walk keeps thousands of right subtrees
// pending at once.
TEST(TablesRbdb, WalkOfDeepTreeVisitsEveryNode) {
    // A pool of only 16 nodes means the 6002 inserts keep refilling it.
    TablePtr t = makeTable(0, 1, 16);
    const i32 pairs = 3000;
    std::set<i64> inserted;
    // Pairs are inserted from the top down, 2i before 2i+1, so each pair goes left of the one
    // before, with 2i+1 as the right child of 2i; the pre-order walk then has one right subtree
    // per level to come back to.
    for (i32 i = pairs; i >= 0; --i) {
        for (i32 k : {2 * i, 2 * i + 1}) {
            rbdb_insert(t.get(), static_cast<u32>(k * 3840), value(1));
            inserted.insert(i64(k) * 3840);
        }
    }
    std::vector<i64> visited;
    db_foreach(t.get(), collectKeys, &visited);
    EXPECT_EQ(visited.size(), inserted.size());
    EXPECT_EQ(std::set<i64>(visited.begin(), visited.end()), inserted);
    // The first key inserted, 6000 * 3840, must be the first visited.
    EXPECT_EQ(visited.front(), i64(2 * pairs) * 3840) << "pre-order starts at the root";
}

// Random operations on keys crowded into a few buckets, checked against
// std::map, with walks that delete, re-insert and nest.
class TablesRbdbRandom : public testing::TestWithParam<std::tuple<u8, u8>> {};

namespace {

// A table paired with a std::map of the data each live key should hold; deletedInWalk lists keys
// removed during the current walk so that the walk can insert some of them back.
struct Model {
    rbdb* t;
    std::map<u32, void*> map;
    std::mt19937 rng;
    uintptr_t nextValue = 1;
    std::vector<u32> deletedInWalk;

    u32 randomKey() {
        static const i32 bases[] = {0, 5, 3839, -1};
        // Example: bases index 1 and rng() % 41 == 22 give 5 + 3840 * 2 = 7685, which falls with 5
        // among the shifts of one base, as BucketOfKeys shows for 5 and 3845.
        i32 k = bases[rng() % 4] + 3840 * (static_cast<i32>(rng() % 41) - 20);
        return static_cast<u32>(k);
    }
    // Each call gives a new value, so a stale result from insert or replace cannot match by
    // chance.
    void* fresh() { return value(nextValue++); }

    void verifyLiveSetByWalk() {
        std::vector<i64> seen;
        db_foreach(t, collectKeys, &seen);
        std::set<i64> expected;
        for (auto& [k, v] : map) expected.insert(static_cast<i32>(k));
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_EQ(std::set<i64>(seen.begin(), seen.end()), expected);
    }
};

int randomWalkStep(u32 key, void* data, va_list args) {
    Model* m = va_arg(args, Model*);
    // map.at throws for a key the model no longer holds, so visiting a key deleted earlier in the
    // walk fails the test; a re-inserted key must show its new data.
    EXPECT_EQ(m->map.at(key), data);
    u32 roll = m->rng() % 10;
    // Three rolls in ten delete the visited key, one re-inserts the most recently deleted key, and
    // one runs a nested walk.
    if (roll < 3) {
        EXPECT_EQ(rbdb_delete(m->t, key), data);
        m->map.erase(key);
        m->deletedInWalk.push_back(key);
    } else if (roll == 3 && !m->deletedInWalk.empty()) {
        u32 back = m->deletedInWalk.back();
        m->deletedInWalk.pop_back();
        void* v = m->fresh();
        EXPECT_EQ(rbdb_insert(m->t, back, v), v);
        m->map[back] = v;
    } else if (roll == 4) {
        m->verifyLiveSetByWalk();  // a nested walk sees exactly the live keys
    }
    return 0;
}

}  // namespace

TEST_P(TablesRbdbRandom, MatchesStdMap) {
    auto [useLock, usePool] = GetParam();
    TablePtr t = makeTable(useLock, usePool, 3);
    Model m{t.get(), {}, std::mt19937(20240611u + useLock * 2 + usePool), 1, {}};
    for (int step = 0; step < 20000; ++step) {
        u32 key = m.randomKey();
        auto it = m.map.find(key);
        void* present = it == m.map.end() ? nullptr : it->second;
        // Of nine outcomes, two insert, one replaces, two delete, three fetch and one walks, and
        // the walk runs only on every seventh step.
        switch (m.rng() % 9) {
            case 0:
            case 1: {
                void* v = m.fresh();
                // Insert keeps the stored data of a present key, so the model changes only when
                // the key was absent.
                EXPECT_EQ(rbdb_insert(t.get(), key, v), present ? present : v);
                if (!present) m.map[key] = v;
                break;
            }
            case 2: {
                void* v = m.fresh();
                // Replace returns the old data when present and the new data otherwise, and the
                // model takes the new value in both cases.
                EXPECT_EQ(rbdb_replace(t.get(), key, v), present ? present : v);
                m.map[key] = v;
                break;
            }
            case 3:
            case 4:
                EXPECT_EQ(rbdb_delete(t.get(), key), present);
                m.map.erase(key);
                break;
            case 5:
            case 6:
            case 7:
                EXPECT_EQ(rbdb_fetch(t.get(), key), present);
                break;
            case 8:
                if (step % 7 == 0) {
                    m.deletedInWalk.clear();
                    db_foreach(t.get(), randomWalkStep, &m);
                    EXPECT_EQ(checkTrees(t.get()), m.map.size());
                }
                break;
        }
        EXPECT_EQ(t->count, m.map.size());
        // Stops at the first failure and reports the step, rather than repeating failures for the
        // rest of the 20000 steps.
        if (testing::Test::HasFailure()) FAIL() << "at step " << step;
    }
    EXPECT_EQ(checkTrees(t.get()), m.map.size());
    m.verifyLiveSetByWalk();
    EXPECT_TRUE(LogCapture::lines.empty());
}

// Runs the random test for all four combinations of the lock and pool flags.
INSTANTIATE_TEST_SUITE_P(LockAndPool, TablesRbdbRandom,
                         testing::Combine(testing::Values(u8(0), u8(1)), testing::Values(u8(0), u8(1))));

// Creation, failures and release with an allocator pair that counts.
class TablesRbdbHeap : public testing::Test {
protected:
    void SetUp() override {
        CountingHeap::reset();
        LogCapture::lines.clear();
    }
    // Creates tables with CountingHeap's alloc and release, so the tests can count blocks and make
    // a chosen allocation fail.
    rbdb* make(const char* name, u8 usePool, u32 poolSize) {
        return rbdb_init(name, 0, usePool, poolSize, LogCapture::log, CountingHeap::alloc, CountingHeap::release);
    }
};

TEST_F(TablesRbdbHeap, FinalReleasesEverythingButTheData) {
    for (u8 usePool : {u8(0), u8(1)}) {
        rbdb* t = make("heap", usePool, 10);
        ASSERT_NE(t, nullptr);
        // These data pointers never came from CountingHeap; final must release only the table's
        // own blocks and never the data.
        for (u32 k = 0; k < 300; ++k) rbdb_insert(t, k * 7, value(0x1000 + k));  // data the heap never saw
        for (u32 k = 0; k < 300; k += 3) rbdb_delete(t, k * 7);
        // Deletes every remaining key inside a walk, so the deferred entries are used and then
        // handed back before final.
        db_foreach(t, deleteVisited, t);  // deferred entries in use, then returned
        for (u32 k = 0; k < 50; ++k) rbdb_insert(t, k, value(0x9000 + k));
        rbdb_final(t);  // a freed data pointer aborts in CountingHeap::release
        EXPECT_TRUE(CountingHeap::live.empty()) << "usePool " << int(usePool);
    }
}

TEST_F(TablesRbdbHeap, FailuresAreReportedAndGiveBackWhatWasTaken) {
    // Allocation order: table, name, one block of pool nodes, one block of 64
    // deferred entries, the key index.
    struct Case {
        // Number of allocations allowed to succeed before the next one fails: 0 fails the table, 2
        // the pool, 3 the deferred entries and 4 the key index.
        i64 failAfter;
        const char* report;
    } cases[] = {
        {0, "rbdb_init, using external allocator: returned NULL for table allocation (T)"},
        {2, "rbdb_init: Allocation of initial pool failed, (OOM), SZ: 4, Table: T"},
        {3, "rbdb_init: Allocation of the initial freepool failed, (OOM) Table: T"},
        {4, "rbdb_init: Allocation of the key index failed, (OOM) Table: T"},
    };
    for (const Case& c : cases) {
        CountingHeap::reset(c.failAfter);
        LogCapture::lines.clear();
        EXPECT_EQ(make("T", 1, 4), nullptr);
        EXPECT_EQ(LogCapture::lines, std::vector<std::string>{c.report});
        // Whichever allocation fails, every block taken before it must already be released when
        // init returns null.
        EXPECT_TRUE(CountingHeap::live.empty()) << c.report;
    }
}

TEST_F(TablesRbdbHeap, NodeAllocationFailureFailsTheInsert) {
    struct Case {
        u8 usePool;
        const char* report;
    } cases[] = {
        {0, "db_dbnpool_get: (Table is not using Pool) -> Allocation of new 'node' faild (OOM) - Table: Unknown"},
        {1, "db_dbnpool_get: (Table is using pool) -> Allocation of new 'node' failed. (OOM) - Table: Unknown"},
    };
    for (const Case& c : cases) {
        CountingHeap::reset();
        LogCapture::lines.clear();
        // A null name gives the built-in "Unknown", and pool size 0 asks for no initial pool
        // block, which leaves exactly three allocations.
        rbdb* t = make(nullptr, c.usePool, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, "Unknown");
        EXPECT_EQ(CountingHeap::allocations, 3u) << "table, deferred entries and key index: no copy of the built-in name";
        // Allowing exactly the allocations made so far makes the next one, the new node, fail.
        CountingHeap::failAfter = CountingHeap::allocations;
        EXPECT_EQ(rbdb_insert(t, 42, value(1)), nullptr);
        EXPECT_EQ(rbdb_fetch(t, 42), nullptr);
        EXPECT_EQ(t->count, 0u);
        // The failed node allocation logs two lines: first the allocator's report, then the one
        // from db_insert.
        std::vector<std::string> expected{c.report,
                                          "db_insert: got NULL dbn node - insert failed.! (Table: Unknown Key: 42)"};
        EXPECT_EQ(LogCapture::lines, expected);
        // -1 turns the failures off again.
        CountingHeap::failAfter = -1;
        EXPECT_EQ(rbdb_insert(t, 42, value(1)), value(1)) << "the table works again once memory returns";
        rbdb_final(t);
        EXPECT_TRUE(CountingHeap::live.empty());
    }
}

TEST_F(TablesRbdbHeap, PoolRefillsInBatches) {
    // Pool size 2 makes the initial block hold two nodes.
    rbdb* t = make("pool", 1, 2);
    ASSERT_NE(t, nullptr);
    u32 afterInit = CountingHeap::allocations;
    for (u32 k = 0; k < 2; ++k) rbdb_insert(t, k, value(1));
    EXPECT_EQ(CountingHeap::allocations, afterInit) << "the initial pool serves the first two nodes";
    rbdb_insert(t, 2, value(1));
    EXPECT_EQ(CountingHeap::allocations, afterInit + 1) << "the third node refills the pool";
    for (u32 k = 3; k < 2 + 128; ++k) rbdb_insert(t, k, value(1));
    // Keys 2 through 129 are 128 nodes, all taken from the single refill.
    EXPECT_EQ(CountingHeap::allocations, afterInit + 1) << "one refill brings 128 nodes";
    rbdb_insert(t, 1000, value(1));
    // Key 1000 is the 131st node, so it needs a second refill.
    EXPECT_EQ(CountingHeap::allocations, afterInit + 2);
    for (u32 k = 0; k < 130; ++k) rbdb_delete(t, k);
    for (u32 k = 0; k < 130; ++k) rbdb_insert(t, k + 5000, value(1));
    // The 130 nodes freed by the deletions are reused by the 130 new keys, so nothing new is
    // allocated.
    EXPECT_EQ(CountingHeap::allocations, afterInit + 2) << "deleted nodes go back to the pool";
    EXPECT_EQ(CountingHeap::live.size(), CountingHeap::allocations) << "nothing is freed before final";
    rbdb_final(t);
    EXPECT_TRUE(CountingHeap::live.empty());
}

namespace {

// rng is set only for the first walk, which picks a random third of the keys; the second walk has
// rng null and deletes the keys already in deleted.
struct ShapeRun {
    rbdb* t;
    std::mt19937* rng;
    std::set<u32>* deleted;  // chosen by the first walk, repeated by the second
};

int deleteInShapeWalk(u32 key, void*, va_list args) {
    ShapeRun* r = va_arg(args, ShapeRun*);
    bool remove = r->rng ? (*r->rng)() % 3 == 0 : r->deleted->count(key) != 0;
    if (remove) {
        EXPECT_NE(db_delete(r->t, key), nullptr);
        r->deleted->insert(key);
    }
    return 0;
}

std::vector<i64> walkOrder(rbdb* t) {
    std::vector<i64> keys;
    db_foreach(t, collectKeys, &keys);
    return keys;
}

}  // namespace

// Nodes wait unlinked until a walk or a removal needs the trees; the trees
// and the walk order must then be exactly those of a table that links every
// node when it is inserted, through removals at once and deferred to the end
// of a walk.
TEST(TablesRbdb, WaitingNodesGiveTheTreesOfLinkingAtOnce) {
    for (u8 usePool : {u8(0), u8(1)}) {
        TablePtr lazy = makeTable(0, usePool, 8);
        TablePtr eager = makeTable(0, usePool, 8);
        std::mt19937 rng(31u + usePool);
        std::set<u32> live;
        for (int round = 0; round < 300; ++round) {
            // A batch of inserts in a few crowded buckets.
            for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
                // Example: rng() % 4 == 0 and rng() % 61 == 31 give -1 + 3840 = 3839; keys fall
                // among a few buckets, from -1 to 2 plus multiples of 3840.
                u32 key = static_cast<u32>((static_cast<i32>(rng() % 4) - 1) + 3840 * (static_cast<i32>(rng() % 61) - 30));
                // A key that is already live is skipped, so both tables always receive the same
                // distinct keys; value(key | 1) is never null, which keeps the non-null delete
                // checks meaningful even for key 0.
                if (!live.insert(key).second) continue;
                rbdb_insert(lazy.get(), key, value(key | 1));
                rbdb_insert(eager.get(), key, value(key | 1));
                // The eager table links each node straight after its insert, while the lazy table
                // leaves its nodes waiting.
                rbdb_linkPending(eager.get());
            }
            if (round % 3 == 0 && !live.empty()) {
                // A removal outside a walk works on the linked trees.
                u32 key = *std::next(live.begin(), static_cast<long>(rng() % live.size()));
                EXPECT_EQ(rbdb_delete(lazy.get(), key), value(key | 1));
                EXPECT_EQ(rbdb_delete(eager.get(), key), value(key | 1));
                live.erase(key);
            }
            if (round % 5 == 0) {
                std::set<u32> deleted;
                ShapeRun first{lazy.get(), &rng, &deleted}, second{eager.get(), nullptr, &deleted};
                db_foreach(lazy.get(), deleteInShapeWalk, &first);
                db_foreach(eager.get(), deleteInShapeWalk, &second);
                for (u32 k : deleted) live.erase(k);
            }
            std::vector<i64> order = walkOrder(lazy.get());
            // ASSERT ends the test at the first round where the two walk orders differ, because
            // every later round would differ too.
            ASSERT_EQ(order, walkOrder(eager.get())) << "round " << round << " usePool " << int(usePool);
            ASSERT_EQ(order.size(), live.size());
            EXPECT_EQ(checkTrees(lazy.get()), live.size());
        }
    }
}

// Enough keys to grow the key index many times, removals that shift probe
// runs back, and every key checked after each phase.
TEST(TablesRbdb, KeyIndexThroughGrowthAndRemovals) {
    TablePtr t = makeTable(0, 1, 16);
    std::map<u32, void*> model;
    std::mt19937 rng(5u);
    // An ASSERT inside this lambda returns only from the lambda, and the test goes on to the next
    // phase.
    auto check = [&] {
        for (auto& [k, v] : model) ASSERT_EQ(rbdb_fetch(t.get(), k), v) << k;
        for (int i = 0; i < 2000; ++i) {
            u32 k = rng();
            // Random keys that are also in the model are skipped, because only absent keys must
            // fetch null.
            if (!model.count(k)) {
                ASSERT_EQ(rbdb_fetch(t.get(), k), nullptr) << k;
            }
        }
        EXPECT_EQ(t->count, model.size());
    };
    // Dense keys (GL ids, handles) and spread ones (string hashes).
    for (u32 k = 1; k <= 20000; ++k) model[k] = value(k);
    for (int i = 0; i < 20000; ++i) model[rng()] = value(i + 1);
    // Replace adds absent keys, and it overwrites cleanly where a random key repeats one of the
    // dense keys 1 to 20000.
    for (auto& [k, v] : model) rbdb_replace(t.get(), k, v);
    check();
    for (auto it = model.begin(); it != model.end();) {
        // Deleting about half of the keys in ascending order leaves gaps throughout the key index.
        if (rng() % 2) {
            EXPECT_EQ(rbdb_delete(t.get(), it->first), it->second);
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    check();
    // Ten thousand new dense keys grow the index again after the removals.
    for (u32 k = 100000; k < 110000; ++k) {
        model[k] = value(k);
        rbdb_insert(t.get(), k, value(k));
    }
    check();
    EXPECT_EQ(checkTrees(t.get()), model.size());
}
