// An archive and a sequence of writes into it. The input is a u32 (little-
// endian) length, that many bytes of archive file, then the writes, three
// bytes each: what to do, which name, how much.
//
// Mounted read-only, the archive is refused with a line or every entry it
// keeps reads or fails with a line. Mounted writable, any sequence of stores,
// rewrites and flushes must leave an archive that mounts again with every
// name stored reading what was stored last, every other name reading what it
// read before (when it read at all) and no name that was neither.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/qvf.h"
#include "data/vfs.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"
#include "fuzz/fuzz_vfs.h"

namespace {

constexpr size_t kMaxOps = 48;
// Longer names cannot be read back (and are not stored).
constexpr size_t kMaxName = 500;

std::vector<std::string> keptNames() {
    std::vector<std::string> names;
    if (dnk::g_archiveList)
        for (dnk::vfsFileEntry* e = dnk::g_archiveList->fileList; e; e = e->next) names.push_back(e->name());
    return names;
}

[[noreturn]] void fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "fuzz_qvf: %s: %s\n", what, name.c_str());
    std::abort();
}

// Incompressible bytes, or text that deflates well: stored sizes of all kinds.
std::string payload(const uint8_t* op, size_t index) {
    std::string out;
    if (op[0] % 4 == 0) {
        std::mt19937 rng(static_cast<u32>(index * 1000 + op[2]));
        out.resize(op[2] * 4u + (op[0] >> 2 & 3u));
        for (char& c : out) c = static_cast<char>(rng());
    } else {
        for (u32 i = 0; i <= op[2]; ++i) out += "line " + std::to_string(i % 7) + " of " + std::to_string(index) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    static const std::string path = std::string(fuzz_scratchDir()) + "/fuzz.qvf";
    size_t archiveSize = size;
    const uint8_t* archive = data;
    if (size >= 4) {
        archiveSize = std::min<size_t>(dnk::qvf_getU32(data), size - 4);
        archive = data + 4;
    }
    const uint8_t* ops = archive + archiveSize;
    const size_t opCount = std::min((size - static_cast<size_t>(ops - data)) / 3, kMaxOps);
    fuzz_writeFile(path, archive, archiveSize);

    // What every kept name reads before anything is written.
    std::map<std::string, std::string> before;  // names that read
    std::set<std::string> known;                // every kept name
    fuzz_mount(path, false);
    for (const std::string& name : keptNames()) {
        known.insert(name);
        bool found = false;
        std::string bytes = fuzz_read(name, &found);
        if (found && name.size() <= kMaxName) before[name] = bytes;
    }
    dnk::vfs_final();

    fuzz_mount(path + "|w", false);
    if (!dnk::g_archiveList) {
        dnk::vfs_final();
        return 0;
    }
    std::vector<std::string> pool;
    for (const std::string& name : keptNames())
        if (name.size() <= kMaxName) pool.push_back(name);
    for (int i = 0; i < 4; ++i) pool.push_back("data/fuzz" + std::to_string(i));

    std::map<std::string, std::string> stored;
    for (size_t i = 0; i < opCount; ++i) {
        const uint8_t* op = ops + 3 * i;
        const std::string& name = pool[op[1] % pool.size()];
        switch (op[0] % 4) {
        case 2: dnk::vfs_flush(path.c_str()); break;
        case 3: {
            // A name the mount holds reads its latest store at once.
            auto latest = stored.find(name);
            if (latest == stored.end() || !known.count(name)) break;
            bool found = false;
            if (fuzz_read(name, &found) != latest->second || !found) fail("a rewrite does not read back", name);
            break;
        }
        default: {
            const std::string bytes = payload(op, i);
            bool done = dnk::vfs_addFile(path.c_str(), name.c_str(), reinterpret_cast<const u8*>(bytes.data()),
                                         static_cast<u32>(bytes.size()));
            if (done != !bytes.empty()) fail("a store was refused", name);
            if (done) stored[name] = bytes;
        }
        }
    }
    dnk::vfs_final();  // flushes

    fuzz_mount(path, false);
    if (!dnk::g_archiveList) fail("the written archive does not mount", path);
    for (const std::string& name : keptNames())
        if (!known.count(name) && !stored.count(name)) fail("a name appeared from nowhere", name);
    for (const auto& [name, bytes] : stored) {
        bool found = false;
        if (fuzz_read(name, &found) != bytes || !found) fail("a stored entry does not read back", name);
    }
    for (const auto& [name, bytes] : before) {
        if (stored.count(name)) continue;
        bool found = false;
        if (fuzz_read(name, &found) != bytes || !found) fail("an entry left alone changed", name);
    }
    dnk::vfs_final();
    return 0;
}
