// Hostile maps through the client as a person starts it: the demonstration
// map with one part made by tools/hostilemaps.py to cost far more than it
// holds (an altitude grid of 5500 x 5500 under a ground of 4 x 4, a 14-byte
// altitude file declaring 4294967295 rows, a ground of 6000 x 6000 cells,
// textures of 16384 x 16384, a progressive JPEG whose decode buffer passes the
// textures' budget, world and model files of 100 MB), and a ground of 1200 x 1200 cells
// with every surface, just under the scene's limits. Each case runs the client on its own X server
// with its own main.lua: the map is answered (drawn, or refused with the
// line that says why) within little memory, the frame loop runs on, and a
// close ends the client orderly (before the close watchdog; the time is printed), after the answer or while the
// map is still loading.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "running_client.h"

namespace {

using clienttest::ClientProcess;
using clienttest::contains;
using clienttest::RunningClient;

const char* const kActive = "map 'prontera' is active\n";
const char* const kRefused = "map 'prontera' could not be loaded";
// Peak resident memory of a client with the demonstration map is some
// 100 MiB (more in a sanitised build); the faults these cases guard cost
// from 1.3 to 5 GiB.
constexpr long kPeakBoundKiB = 600 * 1024;

enum class Close { afterAnswer, whileLoading };

struct HostileMap {
    const char* name;     // the case of tools/hostilemaps.py
    const char* answer;   // the script's line once the map is answered
    const char* line;     // a line that says what was refused, or null
    long peakBoundKiB = kPeakBoundKiB;
};

// A ground of 1200 x 1200 cells with all three surfaces draws 25.9 M ground
// rows: the driver's store of them and of the lightmap atlas is 1.1 GiB,
// which the software renderer keeps in main memory. The client adds some
// 150 MiB to it (a sanitised build's quarantine and shadow some 500 MiB
// more); copies of the rows or per-cell structures kept by the build would
// add a gigabyte.
constexpr long kFullGroundPeakBoundKiB = 2048 * 1024;

const HostileMap kMaps[] = {
    {"demo", kActive, nullptr},
    {"altitude_5500", kRefused,
     "Scene(prontera): altitude grid prontera.gat of 5500x5500 cells is larger than its ground of 4x4 cells draws - "
     "load refused\n"},
    {"altitude_2000", kRefused,
     "Scene(prontera): altitude grid prontera.gat of 2000x2000 cells is larger than its ground of 150x150 cells"},
    {"altitude_14_bytes", kRefused,
     "Scene(prontera): altitude grid prontera.gat of 0x4294967295 cells is larger than its ground"},
    {"ground_6000", kRefused,
     "Scene(prontera): ground of 6000x6000 cells with 2 textures is too big for a scene - load refused\n"},
    // Larger than a texture can be or past the textures' budget, as the
    // driver's largest texture decides: refused from the header either way.
    // Just under the scene's limits, every cell with all three surfaces: a
    // map it may draw, built within the bound.
    {"ground_1200", kActive, nullptr, kFullGroundPeakBoundKiB},
    {"texture_bmp_16384", kActive, "textureMgr: load(data/texture/demo/grass.bmp) - 16384x16384 "},
    {"texture_tga_16384", kActive, "textureMgr: load(data/texture/demo/grass.tga) - 16384x16384 "},
    {"texture_jpeg_claims", kActive, "textureMgr: load(data/texture/demo/grass.jpg) - 16000x16000 "},
    // A progressive JPEG of 16384 x 8192 (0.8 MB): its texels (683 MiB with
    // their mip levels) fit the budget, but decoding it takes a buffer of
    // its coefficients besides (768 MiB), which is counted too: refused from
    // its header (decoded, the client peaked at 1.5 GiB).
    {"texture_jpeg_progressive", kActive,
     "textureMgr: load(data/texture/demo/grass.jpg) - 16384x8192 decodes through a whole-image buffer of 786432 KiB"},
    {"world_100mb", kRefused, "sceneMgr: load(prontera) -> RSW file of 104858"},
    // The map is drawn without its model.
    {"model_100mb", kActive, "modelMgr: load(data/model/demo/tower.rsm) -> RSM file of 104858"},
};

struct MapRun {
    const HostileMap* map;
    Close close;
};

std::vector<MapRun> runs() {
    std::vector<MapRun> out;
    for (const HostileMap& m : kMaps)
        for (Close c : {Close::afterAnswer, Close::whileLoading}) out.push_back({&m, c});
    return out;
}

class HostileMaps : public ClientProcess, public testing::WithParamInterface<MapRun> {
protected:
    void putHostileMap(const char* name) {
        testutil::ProcessResult made = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/hostilemaps.py", dir.path(), name}, dir.path(),
            120);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
};

TEST_P(HostileMaps, AreAnsweredWithinLittleMemoryAndACloseEndsTheClientOrderly) {
    const MapRun& run = GetParam();
    putHostileMap(run.map->name);
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    RunningClient client(dir.path(), display.env());
    if (run.close == Close::whileLoading) {
        ASSERT_TRUE(client.waitForLog("requesting map 'prontera'", 120)) << file("Trace.log") << client.output();
        client.signal(SIGTERM);
        client.expectOrderlyEnd();
        expectCleanShutdown(file("Trace.log"));
        return;
    }
    ASSERT_TRUE(client.waitForLog(run.map->answer, 120)) << file("Trace.log") << client.output();
    const long peak = client.peakMemoryKiB();
    RecordProperty("peakKiB", std::to_string(peak));
    // The frame loop runs on: a later frame is drawn (the log is written by
    // the main thread's frames too, but the window's pixels are the proof).
    EXPECT_FALSE(client.middlePixels().empty());
    client.signal(SIGTERM);
    client.expectOrderlyEnd();
    const std::string log = file("Trace.log");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, run.map->peakBoundKiB) << run.map->name << ": peak " << peak << " KiB";
    if (run.map->line) {
        EXPECT_TRUE(contains(log, run.map->line)) << run.map->line << "\n" << log;
    }
    expectCleanShutdown(log);
}

INSTANTIATE_TEST_SUITE_P(Maps, HostileMaps, testing::ValuesIn(runs()), [](const testing::TestParamInfo<MapRun>& info) {
    return std::string(info.param.map->name) + (info.param.close == Close::afterAnswer ? "_closedAfter" : "_closedWhileLoading");
});

}  // namespace

namespace {

// An archive of 3,000,000 names (tools/qvf.py's extra names, 7.5 MB) mounted
// before the demonstration map: a close while it mounts abandons the mount
// with a line, and a close after the map is drawn unmounts it; each ends
// the client orderly.
class ManyNames : public ClientProcess, public testing::WithParamInterface<bool> {};

TEST_P(ManyNames, ACloseDuringTheMountOrAtTheUnmountEndsTheClientWithinTwoSeconds) {
    const bool duringMount = GetParam();
    putDemoMap();
    testutil::writeFile(dir.file("names.json"),
                        R"({"entries": [{"name": "data\\x.txt", "text": "x"}], "extra_names": {"count": 3000000, "length": 24}})");
    testutil::ProcessResult made = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/qvf.py", "make", dir.file("names.json"),
         dir.file("many.qvf")},
        dir.path(), 300);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    testutil::writeFile(dir.file("durnak.cfg"), "VFSArchives = \"many.qvf;data.qvf;\"\n");
    testutil::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    RunningClient client(dir.path(), display.env());
    if (duringMount) {
        ASSERT_TRUE(client.waitForLog("addArchive(many.qvf): begin", 120)) << file("Trace.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
        ASSERT_TRUE(client.waitForLog(kActive, 300)) << file("Trace.log") << client.output();
    }
    client.signal(SIGTERM);
    client.expectOrderlyEnd();
    const std::string log = file("Trace.log");
    const bool abandoned = contains(log, "addArchive(many.qvf): the client is closing - mount abandoned after ");
    // The mount may have ended just before the close came: then it is whole.
    if (duringMount)
        EXPECT_TRUE(abandoned || contains(log, "addArchive(many.qvf): loaded archive metadata - 3000001 files")) << log;
    else
        EXPECT_TRUE(contains(log, "addArchive(many.qvf): loaded archive metadata - 3000001 files")) << log;
    expectCleanShutdown(log);
}

INSTANTIATE_TEST_SUITE_P(Maps, ManyNames, testing::Values(true, false), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "closedWhileMounting" : "closedAfterTheMap");
});

}  // namespace
