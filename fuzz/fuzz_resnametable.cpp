// Any bytes as the alias table "data/resnametable.txt" (a loose file): it is
// parsed to its end, and every name it defined reads or fails with a line,
// never reaching outside the working folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    if (!g_rconf) {
        // Loose names resolve against the working folder: the scratch one.
        if (chdir(fuzz_scratchDir()) != 0) std::abort();
        if (mkdir("data", 0755) != 0) std::abort();
        g_rconf = new dnk::CRConf(nullptr);
        g_rconf->strSetVar(dnk::RCONF_VFSArchives, "", 0);
        g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 1);
    }
    fuzz_writeFile("data/resnametable.txt", data, size);
    dnk::vfs_init();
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
