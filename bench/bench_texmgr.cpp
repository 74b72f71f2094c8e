// Texture manager throughput: 500 distinct 256 x 256 bitmaps requested at
// once, timed until the last callback, with 1 and with 4 workers.
#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "core/asyncworker.h"
#include "core/log.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "render/texmgr_support.h"
#include "render/texturemgr.h"

namespace {

constexpr u32 kTextures = 500;
constexpr u32 kSize = 256;

std::atomic<u32> g_arrived{0};
// Seconds per iteration, keyed by worker count. A later run with the same count overwrites the
// earlier value.
std::map<int, double> g_secondsPerRun;

void onLoaded(const char*, u32 id, u32, u32, f32, f32, uintptr_t, uintptr_t) {
    // Each texture is freed as soon as it arrives, then counted.
    dnk::textureMgr_free(id);
    g_arrived.fetch_add(1);
}

// Names b0.bmp to b499.bmp match the files main writes relative to the temporary directory.
std::string name(u32 i) { return "data/texture/b" + std::to_string(i) + ".bmp"; }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_TextureRequests(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    dnk::aw_initQueues();
    // Queues and workers start once per benchmark run, outside the timed loop. They get GL
    // contexts, which need the window main opened.
    dnk::aw_startWorkers(static_cast<u32>(workers), true);
    double total = 0;
    for (auto _ : state) {
        // A new manager each iteration, finalised at its end, so no iteration inherits the
        // previous one's manager.
        dnk::textureMgr_init();
        g_arrived = 0;
        const double start = osal_getTime();
        for (u32 i = 0; i < kTextures; ++i) dnk::textureMgr_get(name(i).c_str(), onLoaded, 0, 0);
        while (g_arrived.load() != kTextures) osal_sleep(0.0005);
        const double elapsed = osal_getTime() - start;
        total += elapsed;
        // With UseManualTime, this wall time is what gets reported for the iteration.
        state.SetIterationTime(elapsed);
        dnk::textureMgr_final();
    }
    dnk::aw_final();
    g_secondsPerRun[workers] = total / static_cast<double>(state.iterations());
    // Example: 10 iterations totalling 5 s gives 5000 / 5 = 1000 textures/s.
    state.counters["textures/s"] = benchmark::Counter(kTextures * static_cast<double>(state.iterations()) / total);
}
BENCHMARK(BM_TextureRequests)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    osal_initBase();
    vdalloc_init();
    namespace fs = std::filesystem;
    // The process id in the name keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("bench_texmgr." + std::to_string(::getpid()));
    fs::create_directories(dir / "data/texture");
    const fs::path previous = fs::current_path();
    // Relative texture names now resolve inside the directory. The previous path is restored
    // before the directory is removed.
    fs::current_path(dir);
    for (u32 i = 0; i < kTextures; ++i)
        writeFile(name(i), texmgrtest::bmp24(kSize, kSize, [i](u32 x, u32 y) {
                                // The colours depend on i, so every file differs. The u8 casts
                                // wrap x + i.
                                return texmgrtest::Rgb{u8(x + i), u8(y), u8(i)};
                            }));
    writeFile("data/texture/black.bmp", texmgrtest::solidBmp(8, 8, {0, 0, 0}));

    // A window is required because the workers' contexts share its objects.
    if (osal_init() != 1 || !osal_openWindow(64, 64, 8, 8, 8, 8, 16, 0, OSAL_WINDOW)) {
        std::fprintf(stderr, "bench_texmgr: needs a display\n");
        return 1;
    }
    // glewExperimental has to be set before glewInit.
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK) return 1;
    log_init(0);
    g_rconf = new dnk::CRConf(nullptr);
    // No archive list and folder reading on.
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, "", 0);
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 1);
    dnk::vfs_init();

    benchmark::RunSpecifiedBenchmarks();
    // Prints only when both the 1-worker and the 4-worker runs took place.
    if (g_secondsPerRun.count(1) && g_secondsPerRun.count(4))
        std::printf("speed-up with 4 workers over 1: %.2fx\n", g_secondsPerRun[1] / g_secondsPerRun[4]);

    dnk::vfs_final();
    delete g_rconf;
    g_rconf = nullptr;
    log_final();
    osal_terminate();
    benchmark::Shutdown();
    fs::current_path(previous);
    fs::remove_all(dir);
    return 0;
}
