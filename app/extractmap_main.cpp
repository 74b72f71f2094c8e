// The map-extraction tool mode: its own start-up on the base subsystems,
// without a window.
#include <unistd.h>

#include <cstdio>

#include "app/vdmain.h"
#include "app/version.h"
#include "core/cpuinfo.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/dbt_extractmap.h"
#include "data/vfs.h"
#include "platform/osal.h"

namespace {

void print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

[[noreturn]] void sleepForever() {
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

void extractmap_main(u32 wordCount, char** words) {
    if (wordCount != 3) {
        print("Invalid Argument(s)\n");
        print("Required Arguments: extractmap <mapname> <output_directory>\n");
        print("\n");
        print("Press CTRL-C to Exit\n");
        sleepForever();
    }
    print("-> Initialzing required base subsystems\n");
    osal_initBase();  // clock, threads and mutexes; the tool needs no display
    vdalloc_init();
    log_init(1);
    log_printf('1', "%s", kStartupBanner);
    log_printf('1', "Version: %s\n", getVersionString());
    log_printf('1', "DBT - MAPEXTRACT Mode\n");
    dnk::cpuInfo_probe();
    g_rconf = new dnk::CRConf("durnak.cfg");
    dnk::vfs_init();

    try {
        extractMap(words[1], words[2]);
    } catch (Exception* e) {
        std::printf("Received unhandled Exception with Message '%s'\nAborted.\n", e->getMessage());
        print("Operation Finished.\nPress CTRL-C to Exit\n");
        delete e;
        sleepForever();
    } catch (fatalErrorException* e) {
        std::printf("Received fatal Error '%s'\nAborted.\n", e->getMessage());
        print("Operation Finished.\nPress CTRL-C to Exit\n");
        delete e;
        sleepForever();
    }

    dnk::vfs_final();
    delete g_rconf;
    g_rconf = nullptr;
    log_final();
    vdalloc_final();
    print("Operation Finished.\nPress CTRL-C to Exit\n");
    sleepForever();
}
