// The map-extraction tool mode: its own start-up on the base subsystems,
// without a window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
#include "render/scene.h"

namespace {

void print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Ends the tool: 0 when the map was extracted, 1 otherwise. On a terminal
// the console stays until the user presses CTRL-C (any close request ends
// the wait); from a script or a pipeline it ends at once.
[[noreturn]] void endTool(bool extracted) {
    if (isatty(STDIN_FILENO)) {
        print("Press CTRL-C to Exit\n");
        osal_setStep("waiting for CTRL-C");
        while (osal_closeRequests() == 0) osal_sleep(0.1);
    }
    std::fflush(stdout);
    std::exit(extracted ? 0 : 1);
}

}  // namespace

void extractmap_main(u32 wordCount, char** words) {
    if (wordCount != 3) {
        print("Invalid Argument(s)\n");
        print("Required Arguments: extractmap <mapname> <output_directory>\n");
        print("\n");
        endTool(false);
    }
    print("-> Initialzing required base subsystems\n");
    osal_setStep("tool start-up");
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
        osal_setStep("extractMap");
        // The scene's own limits: the tool refuses what the client would.
        const ExtractSizeChecks checks = {dnk::Scene::kMapHeadBytes, dnk::Scene::groundHeadFits,
                                          dnk::Scene::altitudeHeadFits};
        extractMap(words[1], words[2], checks);
    } catch (ExtractInterrupted* stop) {
        // The user ended it: no wait for another CTRL-C.
        std::printf("Interrupted while writing '%s'.\n", stop->file);
        delete stop;
        std::fflush(stdout);
        std::exit(1);
    } catch (Exception* e) {
        std::printf("Received unhandled Exception with Message '%s'\nAborted.\n", e->getMessage());
        print("Operation Finished.\n");
        delete e;
        endTool(false);
    } catch (fatalErrorException* e) {
        std::printf("Received fatal Error '%s'\nAborted.\n", e->getMessage());
        print("Operation Finished.\n");
        delete e;
        endTool(false);
    }

    osal_setStep("tool shutdown");
    dnk::vfs_final();
    delete g_rconf;
    g_rconf = nullptr;
    log_final();
    vdalloc_final();
    print("Operation Finished.\n");
    endTool(true);
}
