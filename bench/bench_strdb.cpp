// strdb_fetch against std::unordered_map on 200,000 archive-like names.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "core/rbdb.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

namespace {

constexpr u32 kNames = 200000;

// The list is built on the first call, which happens before any timed loop, and is shared by all
// three benchmarks so that each one measures the same keys.
const std::vector<std::string>& names() {
    static const std::vector<std::string> list = [] {
        static const char* const folders[] = {"data/texture/", "data/texture/effect/", "data/model/prontera/",
                                              "data/wav/", "data/sprite/npc/", "data/"};
        static const char* const suffixes[] = {".bmp", ".tga", ".rsm", ".wav", ".spr", ".gnd"};
        std::vector<std::string> out;
        out.reserve(kNames);
        char buffer[96];
        for (u32 i = 0; i < kNames; ++i) {
            // Example: i = 7 picks folder 1 (7 % 6), number 55433 (7 * 7919 % 1000003), letter 'h'
            // (7 % 26) and suffix 1 (7 / 6 % 6), giving "data/texture/effect/object_055433_h.tga".
            // i * 7919 stays below about 1.59e9, so it fits in a u32.
            std::snprintf(buffer, sizeof(buffer), "%sobject_%06u_%c%s", folders[i % 6], i * 7919 % 1000003,
                          'a' + i % 26, suffixes[i / 6 % 6]);
            out.push_back(buffer);
        }
        return out;
    }();
    return list;
}

// Lookup order: every name once, shuffled, so the caches see no pattern.
const std::vector<u32>& lookupOrder() {
    static const std::vector<u32> order = [] {
        std::vector<u32> o(kNames);
        for (u32 i = 0; i < kNames; ++i) o[i] = i;
        // The fixed seed gives the same order on every run and in every benchmark, so the compared
        // loops visit keys in the same sequence.
        std::shuffle(o.begin(), o.end(), std::mt19937(1));
        return o;
    }();
    return order;
}

// Argument 1: a table made with an initial node pool, as the managers make
// theirs; 0: one made without, as the file system's table is (its nodes come
// from the same block pool, filled on first use).
void BM_strdbFetch(benchmark::State& state) {
    const auto& keys = names();
    // The benchmark argument is passed straight through as the pool flag described above.
    dnk::rbdb* t = dnk::rbdb_init("bench", 0, static_cast<u8>(state.range(0)), 1024, nullptr, nullptr, nullptr);
    for (u32 i = 0; i < kNames; ++i)
        dnk::strdb_insert(t, keys[i].c_str(), static_cast<u32>(keys[i].size()), reinterpret_cast<void*>(uintptr_t(i + 1)));
    const auto& order = lookupOrder();
    u32 next = 0;
    for (auto _ : state) {
        const std::string& k = keys[order[next]];
        benchmark::DoNotOptimize(dnk::strdb_fetch(t, k.c_str(), static_cast<u32>(k.size())));
        // After the last key the index wraps to 0, so runs longer than 200,000 iterations repeat
        // the same shuffled sequence.
        if (++next == kNames) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
    // Every key is deleted before rbdb_final. The table reaches the callback through the variadic
    // arguments and is read back with va_arg, and the callback returns 0 for each key.
    dnk::strdb_foreach(t, [](const char* key, u32 len, void*, va_list args) {
        dnk::strdb_delete(va_arg(args, dnk::rbdb*), key, len);
        return 0;
    }, t);
    dnk::rbdb_final(t);
}

void BM_unorderedMapFind(benchmark::State& state) {
    const auto& keys = names();
    std::unordered_map<std::string, void*> map;
    for (u32 i = 0; i < kNames; ++i) map.emplace(keys[i], reinterpret_cast<void*>(uintptr_t(i + 1)));
    const auto& order = lookupOrder();
    u32 next = 0;
    for (auto _ : state) {
        // find takes the stored std::string itself, so no key is built per look-up, just as fetch
        // gets c_str() and size().
        benchmark::DoNotOptimize(map.find(keys[order[next]]));
        if (++next == kNames) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The string hash alone: one look-up in a 256 x 32 step table per byte.
void BM_strdbHash(benchmark::State& state) {
    const auto& keys = names();
    const auto& order = lookupOrder();
    u32 next = 0;
    for (auto _ : state) {
        const std::string& k = keys[order[next]];
        benchmark::DoNotOptimize(dnk::strdb_hashBytes(k.c_str(), static_cast<u32>(k.size())));
        if (++next == kNames) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_strdbHash);
// This registers "BM_strdbFetch/1" and "BM_strdbFetch/0", the exact names main passes to
// printRatio.
BENCHMARK(BM_strdbFetch)->Arg(1)->Arg(0);
BENCHMARK(BM_unorderedMapFind);

}  // namespace

int main(int argc, char** argv) {
    osal_initBase();
    vdalloc_init();
    // Five repetitions are added unless the command line sets them, so the ratios compare medians.
    std::vector<char*> args = bench_ratio::withRepetitions(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    bench_ratio::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A fetch median above 1.3 times the map's median is marked OVER. Nothing is printed if either
    // benchmark was filtered out.
    reporter.printRatio("strdb fetch, pooled table:", "BM_strdbFetch/1", "BM_unorderedMapFind", "std::unordered_map", 1.3);
    reporter.printRatio("strdb fetch, unpooled table:", "BM_strdbFetch/0", "BM_unorderedMapFind", "std::unordered_map",
                        1.3);
    return 0;
}
