// How long the client takes to close: start the client on an X server of its
// own with the demonstration map and the client's own scripts, wait until
// the map is active, send SIGTERM (or press the window's close button) and
// time the end of the process.
// Prints one line per run and the median; run by hand on an idle machine
// (the tests assert only the order of a close and that it ends before the
// close watchdog, since a loaded machine stretches any timing).
//
//   bench_close [runs]        (default 5)
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/client_process.h"
#include "app/running_client.h"
#include "support/testutil.h"

namespace {

bool prepare(const testutil::TempDir& dir) {
    std::filesystem::copy(testutil::sourceDir() + "/dnkData", dir.file("dnkData"),
                          std::filesystem::copy_options::recursive);
    const testutil::ProcessResult fonts = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/fontgen.py", dir.file("dnkData/font")}, dir.path(), 60);
    const testutil::ProcessResult map = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/demomap.py", dir.path()}, dir.path(), 60);
    return fonts.exitCode == 0 && map.exitCode == 0;
}

// Seconds from the close to the end, or -1 when the run failed.
double closeOnce(const testutil::TempDir& dir, bool byWindow) {
    std::filesystem::remove(dir.file("Trace.log"));  // the last run's lines are not this one's
    testutil::PrivateDisplay display;
    if (!display.ok()) return -1;
    clienttest::RunningClient client(dir.path(), display.env());
    if (!client.waitForLog("map 'prontera' is active\n", 120)) return -1;
    if (byWindow) {
        if (!client.closeWindow()) return -1;
    } else {
        client.signal(SIGTERM);
    }
    int exitCode = -1;
    const double seconds = client.waitForExit(60, &exitCode);
    return exitCode == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testutil::TempDir dir;
    if (!prepare(dir)) {
        std::fprintf(stderr, "bench_close: the fixtures could not be made\n");
        return 1;
    }
    for (bool byWindow : {false, true}) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const double seconds = closeOnce(dir, byWindow);
            std::printf("%s run %d: %s\n", byWindow ? "close button" : "SIGTERM", i + 1,
                        seconds < 0 ? "failed" : (std::to_string(seconds) + " s").c_str());
            if (seconds >= 0) times.push_back(seconds);
        }
        if (times.empty()) continue;
        std::sort(times.begin(), times.end());
        std::printf("%s: median close %.3f s, longest %.3f s (%zu runs)\n", byWindow ? "close button" : "SIGTERM",
                    times[times.size() / 2], times.back(), times.size());
    }
    return 0;
}
