// Any bytes as "durnak.cfg": loading ends (time limit, instruction budget and
// memory cap) with values or the defaults, and what is saved loads again completely and
// saves to the same values.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/rconf.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"

namespace {

bool sameValue(dnk::CRConf& a, dnk::CRConf& b, u32 i) {
    switch (i) {
        case dnk::RCONF_AnisotropicSamples:
        case dnk::RCONF_Mouse_Speed:
        case dnk::RCONF_CamMouseSpeedX:
        case dnk::RCONF_CamMOuseSpeedY: {
            f32 x = a.fGetvar(i), y = b.fGetvar(i);
            return std::memcmp(&x, &y, sizeof(x)) == 0;
        }
        case dnk::RCONF_VFSArchives: {
            u32 n = 0, m = 0;
            const char* x = a.strGetvar(i, &n);
            const char* y = b.strGetvar(i, &m);
            return n == m && std::memcmp(x, y, n) == 0;
        }
        default: return a.iGetvar(i) == b.iGetvar(i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    static const std::string path = std::string(fuzz_scratchDir()) + "/durnak.cfg";
    fuzz_writeFile(path, data, size);
    {
        dnk::CRConf loaded(path.c_str());
        loaded.iSetVar(dnk::RCONF_Width, loaded.iGetvar(dnk::RCONF_Width));  // saved at destruction
    }
    // Bytes that did not load were kept beside the file before the rewrite;
    // the next input must find that name free again.
    std::remove((path + ".bak").c_str());
    // A chunk may build a string larger than any configuration file the
    // loader accepts (16 MiB); such a saved file loads as the defaults.
    struct stat saved;
    if (stat(path.c_str(), &saved) != 0 || saved.st_size > (16 << 20)) return 0;
    dnk::CRConf first(path.c_str());
    if (first.isDirty()) std::abort();  // a saved file holds every key
    first.iSetVar(dnk::RCONF_Width, first.iGetvar(dnk::RCONF_Width));
    first.SaveConfigToFile(path.c_str());
    dnk::CRConf second(path.c_str());
    for (u32 i = 0; i < dnk::RCONF_COUNT; ++i)
        if (!sameValue(first, second, i)) std::abort();
    return 0;
}
