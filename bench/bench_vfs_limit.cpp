// What a mount of many distinct names costs, structure by structure: writes
// an archive of <count> names of <length> bytes (by default as many as the
// 256 MiB table limit holds with 20-byte names), mounts it in a child whose
// resident high-water mark starts at what it holds, and prints the peak, the
// heap the mount keeps, and the bytes of each structure behind an entry.
//
//   bench_vfs_limit [count [length]]
//
// Run by hand: the full size takes a few seconds and a few hundred MB.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/dnk_limits.h"
#include "core/log.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "support/procstatus.h"

namespace {

using testutil::statusKiB;

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void putU32(std::string& out, u32 v) {
    u8 b[4];
    dnk::qvf_putU32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}

// One entry "data/first" and count names "data/extra/<index>_xxx" (length
// bytes) sharing its numbers. Returns the inflated table's size.
u64 writeArchive(const std::string& path, u32 count, u32 length) {
    const std::string text = "hello";
    uLongf zsize = compressBound(text.size());
    std::string stream(zsize, '\0');
    compress2(reinterpret_cast<Bytef*>(stream.data()), &zsize, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 9);
    stream.resize(zsize);
    const u32 aligned = static_cast<u32>((stream.size() + 7) & ~size_t(7));
    std::string numbers;
    putU32(numbers, static_cast<u32>(stream.size()));
    putU32(numbers, aligned);
    putU32(numbers, static_cast<u32>(text.size()));
    numbers += '\x01';
    putU32(numbers, 0);
    std::string records = std::string("data/first") + '\0' + numbers;
    records.reserve(u64(count) * (length + 18) + records.size());
    char name[64];
    for (u32 i = 0; i < count; ++i) {
        int n = std::snprintf(name, sizeof(name), "data/extra/%08u_", i);
        records.append(name, n);
        if (length > static_cast<u32>(n)) records.append(length - n, 'x');
        records += '\0';
        records += numbers;
    }
    uLongf tableSize = compressBound(records.size());
    std::string table(tableSize, '\0');
    compress2(reinterpret_cast<Bytef*>(table.data()), &tableSize, reinterpret_cast<const Bytef*>(records.data()),
              records.size(), 6);
    table.resize(tableSize);
    std::string header(reinterpret_cast<const char*>(dnk::kQvfMagic), 16);
    header.append(14, '\0');
    putU32(header, aligned);
    putU32(header, 0);
    putU32(header, count + 1 + 7);
    putU32(header, dnk::QVF_VERSION);
    std::string out = header + stream + std::string(aligned - stream.size(), '\0');
    putU32(out, static_cast<u32>(table.size()));
    putU32(out, static_cast<u32>(records.size()));
    out += table;
    std::ofstream(path, std::ios::binary) << out;
    return records.size();
}

// The blocks of a chunk list (each links the next through its first word).
template <typename Next>
u64 chainBytes(void* first, u64 size, Next next) {
    u64 total = 0;
    for (void* c = first; c; c = next(c)) total += size;
    return total;
}

void report(u32 count, u64 table) {
    const size_t heapBefore = heapInUse();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS");
    const double start = osal_getTime();
    dnk::vfs_init();
    const double took = osal_getTime() - start;
    const long peak = statusKiB("VmHWM");
    const size_t kept = heapInUse() - heapBefore;
    u64 entryBytes = 0;
    for (dnk::vfsArchive* a = dnk::g_archiveList; a; a = a->next)
        entryBytes += chainBytes(a->entryChunks, 64u << 10, [](void* c) { return *static_cast<void**>(c); });
    const dnk::vfsNameIndex& names = *dnk::g_fileTableDB;
    const u64 slotBytes = names.slots ? (u64(names.mask) + 1) * sizeof(dnk::vfsNameSlot) : 0;
    const double n = count ? count : 1;
    std::printf("mount: %.2f s, peak %ld MB above the start (%.2fx the inflated table, %.0f bytes an entry), heap "
                "kept %zu MB (%.0f bytes an entry)\n",
                took, (peak - before) / 1024, (peak - before) * 1024.0 / double(table), (peak - before) * 1024.0 / n,
                kept >> 20, kept / n);
    std::printf("  entry records and names: %8.1f bytes an entry\n", entryBytes / n);
    std::printf("  name index slots:        %8.1f (%u slots)\n", slotBytes / n, names.mask + 1);
    std::fflush(stdout);
    dnk::vfs_final();
}

}  // namespace

int main(int argc, char** argv) {
    const u32 length = argc > 2 ? static_cast<u32>(std::atoi(argv[2])) : 20;
    const u32 count = argc > 1 ? static_cast<u32>(std::atol(argv[1]))
                               : static_cast<u32>((dnk::qvf_limits::kMaxTableSize - 64) / (length + 18));
    char templ[] = "/tmp/dnk_bench_vfs_limit_XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string archive = dir + "/limit.qvf";
    const u64 table = writeArchive(archive, count, length);
    std::printf("%u names of %u bytes: inflated table %.1f MB\n", count, length, table / 1e6);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        osal_initBase();
        vdalloc_init();
        log_init(0);
        g_rconf = new dnk::CRConf(nullptr);
        g_rconf->strSetVar(dnk::RCONF_VFSArchives, archive.c_str(), static_cast<u32>(archive.size()));
        g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 0);
        report(count, table);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::remove(archive.c_str());
    rmdir(dir.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
