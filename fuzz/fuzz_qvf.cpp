// Any bytes as an archive file: it mounts or is refused with a line, and every
// entry it keeps reads or fails with a line. Mounted writable, a store under
// one of its names and a flush must leave an archive that mounts again and
// reads the stored bytes under that name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"

namespace {

void mountOnly(const std::string& list) {
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, list.c_str(), 0);
    dnk::vfs_init();
}

std::vector<std::string> keptNames() {
    std::vector<std::string> names;
    if (dnk::g_archiveList)
        for (dnk::vfsFileEntry* e = dnk::g_archiveList->fileList; e; e = e->next) names.push_back(e->name);
    return names;
}

std::string readOrEmpty(const std::string& name, bool* found) {
    u32 size = 0;
    u8* data = dnk::vfs_readFile(name.c_str(), &size, 0);
    *found = data != nullptr;
    std::string out = data ? std::string(reinterpret_cast<char*>(data), size) : std::string();
    if (data) vdfree(data);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    if (!g_rconf) {
        g_rconf = new dnk::CRConf(nullptr);
        g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 0);
    }
    static const std::string path = std::string(fuzz_scratchDir()) + "/fuzz.qvf";
    fuzz_writeFile(path, data, size);

    mountOnly(path);
    bool found = false;
    for (const std::string& name : keptNames()) readOrEmpty(name, &found);
    dnk::vfs_final();

    mountOnly(path + "|w");
    if (!dnk::g_archiveList) {
        dnk::vfs_final();
        return 0;
    }
    std::vector<std::string> names = keptNames();
    std::string name = names.empty() || names[0].size() >= 500 ? "data/fuzz" : names[0];
    const std::string payload = "stored by the fuzz target " + std::to_string(size);
    bool stored = dnk::vfs_addFile(path.c_str(), name.c_str(), reinterpret_cast<const u8*>(payload.data()),
                                   static_cast<u32>(payload.size()));
    dnk::vfs_final();  // flushes
    if (!stored) std::abort();
    mountOnly(path);
    if (readOrEmpty(name, &found) != payload || !found) std::abort();
    dnk::vfs_final();
    return 0;
}
