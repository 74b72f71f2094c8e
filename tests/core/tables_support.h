#pragma once
// Shared fixtures of the keyed-table tests: an allocator pair that counts
// and can be told to fail, and a logger that keeps the formatted reports.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"

namespace tables_test {

struct CountingHeap {
    static inline std::set<void*> live;
    static inline u32 allocations = 0;
    static inline i64 failAfter = -1;  // allocations allowed before failing; -1: never fail

    static void reset(i64 failAfterCount = -1) {
        live.clear();
        allocations = 0;
        failAfter = failAfterCount;
    }
    static void* alloc(u32 size) {
        if (failAfter >= 0 && allocations >= failAfter) return nullptr;
        ++allocations;
        void* p = std::malloc(size);
        live.insert(p);
        return p;
    }
    static void release(void* p) {
        if (live.erase(p) != 1) std::abort();  // double or foreign free
        std::free(p);
    }
};

struct LogCapture {
    static inline std::vector<std::string> lines;
    static void log(const char* format, ...) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        lines.push_back(text);
    }
};

}  // namespace tables_test

#include <gtest/gtest.h>

#include "core/rbdb.h"

namespace tables_test {

// Checks every bucket tree: parent links, root colour, signed key order,
// bucket of each key; returns the number of nodes (marked ones included).
inline u32 checkTrees(dnk::rbdb* t) {
    dnk::rbdb_linkPending(t);
    u32 nodes = 0;
    for (u32 b = 0; b < dnk::kRbdbRoots; ++b) {
        dnk::dbn* root = t->roots[b];
        if (!root) continue;
        EXPECT_GE(b, dnk::kRbdbFirstBucket);
        EXPECT_EQ(root->parent, nullptr);
        EXPECT_EQ(root->colour, 1);
        struct Frame {
            dnk::dbn* n;
            i64 low, high;  // exclusive bounds on the signed key
        };
        std::vector<Frame> stack{{root, INT64_MIN, INT64_MAX}};
        while (!stack.empty()) {
            Frame f = stack.back();
            stack.pop_back();
            ++nodes;
            i64 key = static_cast<i32>(f.n->key);
            EXPECT_GT(key, f.low);
            EXPECT_LT(key, f.high);
            EXPECT_EQ(dnk::rbdb_bucket(f.n->key), b);
            if (f.n != root) {
                EXPECT_EQ(f.n->colour, 0);
            }
            for (dnk::dbn* child : {f.n->left, f.n->right}) {
                if (!child) continue;
                EXPECT_EQ(child->parent, f.n);
                stack.push_back(child == f.n->left ? Frame{child, f.low, key} : Frame{child, key, f.high});
            }
        }
    }
    return nodes;
}

}  // namespace tables_test
