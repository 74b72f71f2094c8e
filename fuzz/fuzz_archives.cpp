// Several archives mounted together, as the client mounts its list: the
// input is up to three archives, each a u32 (little-endian) length and that
// many bytes. Each is refused with a line or mounted; a name of several
// archives reads as the last mounted one's entry; every name of the common
// table reads or fails with a line; the unmount frees everything.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/vdalloc.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"
#include "fuzz/fuzz_vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    std::string list;
    size_t pos = 0;
    for (int i = 0; i < 3 && pos < size; ++i) {
        size_t length = size - pos;
        if (size - pos >= 4) {
            length = std::min<size_t>(dnk::qvf_getU32(data + pos), size - pos - 4);
            pos += 4;
        }
        const std::string path = std::string(fuzz_scratchDir()) + "/several" + std::to_string(i) + ".qvf";
        fuzz_writeFile(path, data + pos, length);
        pos += length;
        list += path + ";";
    }
    fuzz_mount(list, false);
    // Each name of the common table is the entry of the last archive that holds it.
    for (dnk::vfsArchive* later = dnk::g_archiveList; later; later = later->next)
        for (dnk::vfsFileEntry* e = later->fileList; e; e = e->next) {
            dnk::vfsFileEntry* held = dnk::vfs_lookup(*dnk::g_fileTableDB, e->name(), e->nameLength);
            if (!held || held->isAlias) continue;
            bool laterHolds = false;
            for (dnk::vfsArchive* a = dnk::g_archiveList; a && a != later; a = a->next)
                laterHolds = laterHolds || a == held->archive;
            if (held->archive != later && !laterHolds) {
                std::fprintf(stderr, "fuzz_archives: %s held by an earlier archive\n", e->name());
                std::abort();
            }
        }
    std::vector<std::string> names;
    dnk::vfsNames_forEach(*dnk::g_fileTableDB,
                          [&](const dnk::vfsFileEntry* e) { names.emplace_back(e->name(), e->nameLength); });
    for (const std::string& name : names) {
        u32 read = 0;
        if (u8* file = dnk::vfs_readFile(name.c_str(), &read, 0)) vdfree(file);
    }
    dnk::vfs_final();
    return 0;
}
