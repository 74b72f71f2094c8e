// Mounting an archive of 100,000 entries, unmounting it and reading every
// entry, next to the floor: zlib alone inflating the same table and entries
// from memory.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "core/log.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "platform/osal.h"

namespace {

constexpr u32 kEntries = 100000;

struct Fixture {
    std::string dir;
    std::string archive;
    std::vector<std::string> names;
    std::vector<u32> sizes;
    // Holds the exact bytes written after the table header, so the floor inflates the same data
    // the mount does.
    std::string table;                 // compressed record area
    u32 tableSize = 0;                 // inflated
    std::vector<std::string> streams;  // compressed entries
};

std::string deflated(const std::string& data) {
    // Compresses at level 6 into a compressBound-sized buffer, then trims it to the length
    // compress2 stored in size.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              6);
    out.resize(size);
    return out;
}

void putU32(std::string& out, u32 v) {
    u8 b[4];
    // Goes through qvf_putU32, so the byte order is the archive's own.
    dnk::qvf_putU32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}

// Game-like entries of 200 bytes to 4 KB, mildly compressible.
const Fixture& fixture() {
    // Built on the first call. Besides filling the vectors, it writes the archive file to disk.
    static const Fixture f = [] {
        Fixture x;
        char templ[] = "/tmp/dnk_bench_vfs_XXXXXX";
        x.dir = mkdtemp(templ);
        x.archive = x.dir + "/bench.qvf";
        std::string data, records;
        u32 seed = 1;
        char name[96];
        for (u32 i = 0; i < kEntries; ++i) {
            // Example: i = 1234 gives "Data\Texture\Folder234\Object_001234.bmp" (1234 % 500 =
            // 234).
            std::snprintf(name, sizeof(name), "Data\\Texture\\Folder%03u\\Object_%06u.bmp", i % 500, i);
            // Sizes range from 200 to 4099. For example, i = 1 gives 200 + 7919 % 3900 = 319.
            u32 size = 200 + (i * 7919u) % 3900;
            std::string raw(size, '\0');
            for (char& c : raw) {
                // A linear congruential sequence picks from 12 letters, 'a' to 'l', which makes
                // the data compressible but not trivially so.
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>('a' + (seed >> 24) % 12);
            }
            std::string z = deflated(raw);
            // Rounds up to a multiple of 8. For example, 301 becomes 304.
            u32 aligned = static_cast<u32>((z.size() + 7) & ~size_t(7));
            // Record layout: the NUL-terminated name, then the compressed size, aligned size and
            // uncompressed size, a flag byte 1, and the stream's offset in the data area.
            records += name;
            records += '\0';
            putU32(records, static_cast<u32>(z.size()));
            putU32(records, aligned);
            putU32(records, size);
            records += '\x01';
            putU32(records, static_cast<u32>(data.size()));
            data += z;
            // Zero padding makes each stream start at a multiple of 8 from the start of the data
            // area.
            data.append(aligned - z.size(), '\0');
            std::string normal = name;
            // Backslashes become '/' and capitals become lower case, giving the lookup names
            // BM_readEvery uses, e.g. "data/texture/folder234/object_001234.bmp".
            for (char& c : normal) c = c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
            x.names.push_back(normal);
            x.sizes.push_back(size);
            x.streams.push_back(std::move(z));
        }
        x.table = deflated(records);
        x.tableSize = static_cast<u32>(records.size());
        // Header: 16 magic bytes, 14 zero bytes, the data area's size, 0, kEntries + 7 and the
        // version.
        std::string header(reinterpret_cast<const char*>(dnk::kQvfMagic), 16);
        header.append(14, '\0');
        putU32(header, static_cast<u32>(data.size()));
        putU32(header, 0);
        putU32(header, kEntries + 7);
        putU32(header, dnk::QVF_VERSION);
        FILE* out = std::fopen(x.archive.c_str(), "wb");
        std::string tableHeader;
        putU32(tableHeader, static_cast<u32>(x.table.size()));
        putU32(tableHeader, x.tableSize);
        std::fwrite(header.data(), 1, header.size(), out);
        std::fwrite(data.data(), 1, data.size(), out);
        // The 8-byte table header holds the compressed size, then the inflated size.
        std::fwrite(tableHeader.data(), 1, 8, out);
        std::fwrite(x.table.data(), 1, x.table.size(), out);
        std::fclose(out);
        return x;
    }();
    return f;
}

void mountArchive(const Fixture& f) {
    // Sets the archive list to this file alone with folder reading off. Each call must be followed
    // by vfs_final before the next one.
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, f.archive.c_str(), static_cast<u32>(f.archive.size()));
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 0);
    dnk::vfs_init();
}

void BM_mount(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        mountArchive(f);
        // Only the mount is timed. The unmount runs with timing paused, and BM_unmount reverses
        // this.
        state.PauseTiming();
        dnk::vfs_final();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_unmount(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        mountArchive(f);
        state.ResumeTiming();
        dnk::vfs_final();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// The mount's floor: inflating the table from memory.
void BM_mountFloor(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<u8> area(f.tableSize);
    for (auto _ : state) {
        uLongf size = f.tableSize;
        // size is reset every iteration because uncompress overwrites it with the produced length.
        uncompress(area.data(), &size, reinterpret_cast<const Bytef*>(f.table.data()), f.table.size());
        benchmark::DoNotOptimize(area.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_readEvery(benchmark::State& state) {
    const Fixture& f = fixture();
    // Mounted once, outside timing. Each iteration reads all 100,000 entries, and bytes
    // accumulates across iterations for the throughput figure.
    mountArchive(f);
    u64 bytes = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < kEntries; ++i) {
            u32 size = 0;
            u8* data = dnk::vfs_readFile(f.names[i].c_str(), &size, 0);
            bytes += size;
            vdfree(data);
        }
    }
    dnk::vfs_final();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// The reads' floor: inflating every entry from memory.
void BM_readEveryFloor(benchmark::State& state) {
    const Fixture& f = fixture();
    // 8192 bytes holds the largest entry, 4099 bytes.
    std::vector<u8> out(8192);
    u64 bytes = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < kEntries; ++i) {
            uLongf size = out.size();
            uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(f.streams[i].data()), f.streams[i].size());
            bytes += size;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// Heap bytes in use (small blocks and mapped ones).
size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    // In glibc's mallinfo2, uordblks counts allocated heap bytes and hblkhd counts mmapped bytes.
    return m.uordblks + m.hblkhd;
}

// What one mounted entry costs, next to a std::unordered_map of the same
// names with the same numbers: "memory per entry: 1.40x a std::unordered_map
// (target <= 1.50x)".
void printMemoryRatio() {
    const Fixture& f = fixture();
    const size_t before = heapInUse();
    mountArchive(f);
    const size_t mounted = heapInUse() - before;
    // Unmounted before the map is built, so the two heap deltas do not overlap.
    dnk::vfs_final();
    // Mirrors a record's three sizes, offset and flag byte.
    struct Numbers {
        u32 compressed, aligned, uncompressed, offset;
        u8 flags;
    };
    const size_t beforeMap = heapInUse();
    size_t map = 0;
    {
        std::unordered_map<std::string, Numbers> names;
        for (u32 i = 0; i < kEntries; ++i) names.emplace(f.names[i], Numbers{i, i, f.sizes[i], i, 1});
        // Measured while the map is alive. Its storage is released at the closing brace.
        map = heapInUse() - beforeMap;
    }
    // Example: 14,000,000 bytes mounted against 10,000,000 for the map gives 1.40x, under 1.5, so
    // no OVER. A zero map delta prints 0.
    const double ratio = map ? double(mounted) / double(map) : 0;
    std::printf("%-30s %6.2fx a std::unordered_map of the same names (%zu against %zu bytes an entry; target <= "
                "1.50x)%s\n",
                "memory per mounted entry:", ratio, mounted / kEntries, map / kEntries, ratio <= 1.5 ? "" : "  OVER");
}

BENCHMARK(BM_mountFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unmount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readEveryFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readEvery)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    osal_initBase();
    vdalloc_init();
    log_init(0);
    g_rconf = new dnk::CRConf(nullptr);
    std::vector<char*> args = bench_ratio::withRepetitions(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    bench_ratio::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Targets: mount within 4x its floor, unmount no slower than the mount, no target for reads.
    reporter.printRatio("mount of 100k entries:", "BM_mount", "BM_mountFloor", "zlib inflate of its table", 4.0);
    // This runs its own mount and unmount after all benchmarks have finished.
    printMemoryRatio();
    reporter.printRatio("unmount (vfs_final):", "BM_unmount", "BM_mount", "the mount", 1.0);
    reporter.printRatio("reading every entry:", "BM_readEvery", "BM_readEveryFloor", "zlib inflate of every entry");
    delete g_rconf;
    g_rconf = nullptr;
    // If every benchmark was filtered out, this call builds the fixture here, writing the archive
    // only for it to be removed.
    const Fixture& f = fixture();
    std::remove(f.archive.c_str());
    // rmdir removes only an empty directory, so the archive is deleted first.
    rmdir(f.dir.c_str());
    log_final();
    vdalloc_final();
    return 0;
}
