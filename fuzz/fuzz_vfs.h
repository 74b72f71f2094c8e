#pragma once
// Mounting the file system the way the client does, from a configuration
// that the target fills in.
#include <cstdint>
#include <string>
#include <vector>

#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/vfs.h"

// Mounts "VFSArchives" = list with loose files on or off.
inline void fuzz_mount(const std::string& list, bool readFolder) {
    if (!g_rconf) g_rconf = new dnk::CRConf(nullptr);
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, list.c_str(), 0);
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, readFolder ? 1 : 0);
    dnk::vfs_init();
}

// The file's bytes; *found tells an empty file from a failed read.
inline std::string fuzz_read(const std::string& name, bool* found) {
    u32 size = 0;
    u8* data = dnk::vfs_readFile(name.c_str(), &size, 0);
    *found = data != nullptr;
    std::string out = data ? std::string(reinterpret_cast<char*>(data), size) : std::string();
    if (data) vdfree(data);
    return out;
}
