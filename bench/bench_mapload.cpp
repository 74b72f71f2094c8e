// Map loading from end to end: maps of 64², 256² and 512² ground cells are
// written by the fixture tools (tools/demomap.py "large"), each into its own
// archive, loaded through the scene manager to its callback while the frame
// loop runs, and then drawn with one camera at the map's middle.
//
// Per map it prints the wall time to the callback, the time of each phase
// summed over all threads (read+inflate, decode, GL upload, mip levels, cell
// geometry), the floor of the same work done once on one thread (zlib-only
// inflate of every entry, parse, decode, upload of the same texels with
// their mip levels in one context, the atlas) with load / floor, the bytes
// that the cell geometry produced with the time of a plain copy of as many
// bytes, the frame rate once loaded and the peak memory the load added.
// Load and floor are each the best of three, measured in turn. Below each
// map's line, the steps of the (best) load's critical path: wall time,
// and the CPU time of the thread that ran the step (summed over the workers
// for the textures and models).
//
//     xvfb-run -a -s "-screen 0 1024x768x24" build-bench/bench/bench_mapload [SIZE...]
#include <GL/glew.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/asyncworker.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "app/vdmain.h"
#include "data/texbmploader.h"
#include "data/texjpegloader.h"
#include "data/textgaloader.h"
#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsm.h"
#include "data/vdrsw.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/draw_texunit.h"
#include "render/model.h"
#include "render/modelmgr.h"
#include "render/mouse.h"
#include "render/r_buffer.h"
#include "render/renderer.h"
#include "render/scene.h"
#include "render/scenemgr.h"
#include "render/texturemgr.h"

namespace fs = std::filesystem;
using dnk::LoadMark;
using dnk::LoadPhase;

namespace {

constexpr int kWindowW = 800, kWindowH = 600;
constexpr u32 kTextures = 300;
constexpr u32 kModelsAt512 = 1000;
constexpr f64 kFpsSeconds = 3.0;
constexpr u32 kRepeats = 3;

struct Arrival {
    std::atomic<int> done{0};
    dnk::Scene* scene = nullptr;
    f64 at = 0;
};

void onReady(const char*, dnk::Scene* scene, uintptr_t user1, uintptr_t) {
    auto* a = reinterpret_cast<Arrival*>(user1);
    a->scene = scene;
    a->at = osal_getTime();
    a->done.store(1);
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

u32 le32(const std::string& s, size_t at) {
    u32 v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Seconds to inflate the archive's file table and every entry with zlib
// alone, and the bytes they inflate to.
f64 inflateFloor(const fs::path& archive, u64* bytesOut) {
    const std::string blob = readAll(archive);
    constexpr size_t kHeader = 46;
    const f64 start = osal_getTime();
    const size_t tableAt = kHeader + le32(blob, 30);
    std::string table(le32(blob, tableAt + 4), '\0');
    uLongf tableSize = table.size();
    uncompress(reinterpret_cast<Bytef*>(table.data()), &tableSize,
               reinterpret_cast<const Bytef*>(blob.data() + tableAt + 8), le32(blob, tableAt));
    u64 bytes = tableSize;
    std::vector<u8> out;
    for (size_t at = 0; at < tableSize;) {
        at = table.find('\0', at) + 1;
        const u32 compressed = le32(table, at), uncompressed = le32(table, at + 8), offset = le32(table, at + 13);
        at += 17;
        out.resize(std::max<size_t>(out.size(), uncompressed));
        uLongf n = uncompressed;
        uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(blob.data() + kHeader + offset), compressed);
        bytes += n;
    }
    *bytesOut = bytes;
    return osal_getTime() - start;
}

// Seconds of one plain copy of this many bytes (the best of three).
f64 copySeconds(u64 bytes) {
    std::vector<u8> from(bytes, 1), to(bytes, 0);
    f64 best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const f64 start = osal_getTime();
        std::memcpy(to.data(), from.data(), bytes);
        best = std::min(best, osal_getTime() - start);
        from[i] = to[bytes - 1 - i];
    }
    return best;
}

// What the cell geometry writes at load: the atlas image, the ground and
// water rows. (Picking rows are written for the visible sections when drawn.)
u64 geometryBytes(const dnk::Scene& s) {
    const u64 atlas = u64(s.ground->width) * s.ground->height * 64 * 4;
    u64 rows = 0;
    for (dnk::r::Buffer* b : {s.groundBuffer, s.waterBuffer}) {
        if (!b) continue;
        u64 count = 0;
        for (u32 c = 0; c < b->getColumnCount(); ++c) count += b->getRowCount(c);
        rows += count * b->getRowSize();
    }
    return atlas + rows;
}

u64 statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void frame() {
    updateFrameTime();
    ++g_frameCounter;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    dnk::aw_process(0);
    dnk::draw_frame();
    osal_swapBuffers();
}

void framesFor(f64 seconds) {
    const f64 end = osal_getTime() + seconds;
    while (osal_getTime() < end) frame();
}

// The map of size² cells is "m<size>", in the archive "m<size>.qvf".
std::string mapName(u32 size) {
    std::ostringstream o;
    o << 'm' << size;
    return o.str();
}

bool writeMap(const fs::path& dir, u32 size) {
    const u32 models = std::max<u32>(1, u32(u64(kModelsAt512) * size * size / (512 * 512)));
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << DNK_SOURCE_DIR << "/tools/demomap.py large " << (dir / mapName(size)).string()
        << ".qvf " << mapName(size) << ' ' << size << ' ' << models << ' ' << kTextures;
    return std::system(cmd.str().c_str()) == 0;
}

void startClient() {
    g_windowWidth = kWindowW;
    g_windowHeight = kWindowH;
    g_windowWidthF = f32(kWindowW);
    g_windowHeightF = f32(kWindowH);
    g_enableMultiSample = 0;
    g_AnisotropicSamples = 1.0f;
    g_compressTextures = 0;
    setFixedGlState();
    osal_swapInterval(0);
    dnk::render_init();
    dnk::aw_initQueues();
    dnk::aw_startWorkers(dnk::aw_workerCount(osal_getNumberOfProcessors()), true);
    dnk::draw_init();
}

void stopClient() {
    dnk::draw_final();
    dnk::render_final();
    dnk::aw_final();
}

constexpr u32 kPhases = u32(LoadPhase::count);
constexpr u32 kMarks = u32(LoadMark::count);

// The same work as a load, once, on this thread: seconds per step.
struct Floor {
    f64 inflate = 0, parse = 0, decode = 0, upload = 0, atlas = 0;
    f64 total() const { return inflate + parse + decode + upload + atlas; }
};

struct Row {
    u32 size;
    f64 load, phases[kPhases], cpu[kPhases], copy, fps;
    f64 marks[kMarks], markCpu[kMarks];
    Floor floor;
    u64 archiveBytes, geometry, peakKb;
};

std::vector<u8> readEntry(const std::string& path) {
    u32 size = 0;
    u8* data = dnk::vfs_readFile(path.c_str(), &size, 0);
    std::vector<u8> out(data, data + (data ? size : 0));
    if (data) vdfree(data);
    return out;
}

template <class F>
f64 timeOf(F f) {
    const f64 start = osal_getTime();
    f();
    return osal_getTime() - start;
}

// Decodes as the texture manager does: a bitmap by its content, else by
// the suffix.
u8* decodeTexture(const std::string& name, const std::vector<u8>& d, u32* w, u32* h) {
    const u32 n = u32(d.size());
    auto ends = [&](const char* suffix) { return name.size() > 4 && name.compare(name.size() - 3, 3, suffix) == 0; };
    if (n >= 54 && d[0] == 'B' && d[1] == 'M') return dnk::tex_LoadBMP(d.data(), n, w, h);
    if (ends("tga")) return dnk::tex_LoadTGA(d.data(), n, w, h);
    if (ends("jpg")) return dnk::tex_LoadJPEG(d.data(), n, w, h);
    return nullptr;
}

// The floor of loading the map: its files are read first (not timed; their
// inflate is timed on its own over the archive), then parsed, the textures
// of the ground, the water, the cursor and the models decoded and uploaded
// with their mip levels on this context, and the atlas built and uploaded.
Floor measureFloor(const fs::path& archive, const std::string& name) {
    Floor fl;
    u64 bytes = 0;
    fl.inflate = inflateFloor(archive, &bytes);
    const std::vector<u8> rswFile = readEntry("data/" + name + ".rsw");
    dnk::vdRsw* world = nullptr;
    fl.parse += timeOf([&] { world = new dnk::vdRsw(rswFile.data(), u32(rswFile.size())); });
    const std::vector<u8> gndFile = readEntry(std::string("data/") + world->gndFile);
    const std::vector<u8> gatFile = readEntry(std::string("data/") + world->gatFile);
    dnk::vdGnd* ground = nullptr;
    dnk::vdGat* altitude = nullptr;
    fl.parse += timeOf([&] {
        ground = new dnk::vdGnd(gndFile.data(), u32(gndFile.size()));
        altitude = new dnk::vdGat(gatFile.data(), u32(gatFile.size()));
    });

    std::set<std::string> textures, models;
    auto lower = [](std::string s) {
        for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : (c == '\\' ? '/' : c);
        return s;
    };
    for (i32 i = 0; i < ground->textureCount; ++i)
        textures.insert(lower(std::string("data/texture/") + ground->getTextureName(i)));
    char path[256];
    for (u32 i = 0; i < dnk::Scene::kWaterFrames; ++i) {
        std::snprintf(path, sizeof(path), "data/texture/\xBF\xF6\xC5\xCD/water%u%02u.jpg", world->water.type, i);
        textures.insert(lower(path));
    }
    textures.insert("data/texture/grid.tga");
    for (u32 i = 0; i < world->modelCount; ++i) models.insert(lower(std::string("data/model/") + world->models[i]->file));
    for (const std::string& m : models) {
        const std::vector<u8> file = readEntry(m);
        if (file.empty()) continue;
        dnk::vdRsm* rsm = nullptr;
        fl.parse += timeOf([&] { rsm = new dnk::vdRsm(file.data(), u32(file.size())); });
        for (i32 t = 0; t < rsm->textureCount; ++t)
            textures.insert(lower(std::string("data/texture/") + rsm->getTextureName(u32(t))));
        delete rsm;
    }
    const std::string fallback = "data/texture/black.bmp";
    const std::vector<u8> fallbackFile = readEntry(fallback);
    for (const std::string& t : textures) {
        std::vector<u8> file = readEntry(t);
        u32 w = 0, h = 0;
        u8* image = nullptr;
        fl.decode += timeOf([&] { image = decodeTexture(t, file, &w, &h); });
        // A missing texture is the default one, uploaded once more.
        if (!image) fl.decode += timeOf([&] { image = decodeTexture(fallback, fallbackFile, &w, &h); });
        if (!image) continue;
        fl.upload += timeOf([&] {
            u32 id = dnk::textureMgr_create_gl_texture(GL_RGBA, image, w, h);
            if (id != dnk::kNoTexture) glDeleteTextures(1, &id);
        });
        vdfree(image);
    }
    fl.atlas = timeOf([&] {
        ground->compileLightmap();
        glFinish();
    });
    ground->freeLightmap();
    delete altitude;
    delete ground;
    delete world;
    return fl;
}

// Loads the map to its callback; its time, phases and marks go to row.
dnk::Scene* loadOnce(const std::string& name, Row* row) {
    dnk::phaseclock_reset();
    const f64 resetAt = osal_getTime();
    Arrival arrival;
    const f64 start = osal_getTime();
    dnk::sceneMgr_get(name.c_str(), onReady, reinterpret_cast<uintptr_t>(&arrival), 0);
    while (!arrival.done.load()) frame();
    row->load = arrival.at - start;
    for (u32 p = 0; p < kPhases; ++p) {
        row->phases[p] = dnk::phaseclock_seconds(LoadPhase(p));
        row->cpu[p] = dnk::phaseclock_cpuSeconds(LoadPhase(p));
    }
    for (u32 m = 0; m < kMarks; ++m) {
        // From the request, as the load's time is.
        row->marks[m] = dnk::phaseclock_markSeconds(LoadMark(m)) - (start - resetAt);
        row->markCpu[m] = dnk::phaseclock_markCpuSeconds(LoadMark(m));
    }
    return arrival.scene;
}

void release(dnk::Scene* scene) {
    dnk::sceneMgr_free(scene);
    framesFor(1.0);  // the free runs on a worker
}

bool loadAndDraw(const fs::path& dir, u32 size, Row* row) {
    const std::string name = mapName(size);
    row->size = size;
    inflateFloor(dir / (name + ".qvf"), &row->archiveBytes);

    resetPeak();
    const u64 baseKb = statusKb("VmRSS:");
    dnk::Scene* scene = loadOnce(name, row);
    if (!scene) return false;
    row->geometry = geometryBytes(*scene);

    // The middle of the map, the cursor at the window's centre.
    auto* cam = new dnk::camera(scene, f32(size), f32(size));
    dnk::setSceneActive(scene, cam);
    g_mouseX = kWindowW / 2;
    g_mouseY = kWindowH / 2;
    framesFor(0.5);
    const u32 first = g_frameCounter;
    const f64 t0 = osal_getTime();
    framesFor(kFpsSeconds);
    row->fps = (g_frameCounter - first) / (osal_getTime() - t0);
    row->peakKb = statusKb("VmHWM:") - baseKb;
    row->copy = copySeconds(row->geometry);  // after the peak: it takes twice as much

    dnk::setSceneActive(nullptr, nullptr);
    frame();
    delete cam;
    release(scene);

    // On a busy machine one load or one floor is noise: the best of a few,
    // load and floor taken in turn.
    row->floor = measureFloor(dir / (name + ".qvf"), name);
    for (u32 i = 1; i < kRepeats; ++i) {
        Row again = *row;
        dnk::Scene* s = loadOnce(name, &again);
        if (!s) return false;
        release(s);
        if (again.load < row->load) *row = again;
        const Floor f = measureFloor(dir / (name + ".qvf"), name);
        if (f.total() < row->floor.total()) row->floor = f;
    }
    return true;
}

void print(const Row& r) {
    const f64* p = r.phases;
    const f64 cells = f64(r.size) * r.size;
    const f64 floor = r.floor.total();
    std::printf("%4u² | %7.3f | %6.3f %6.3f %6.3f %6.3f %6.3f | %6.3f (%4.2fx) | %7.1f MB %7.4f (%5.1fx) | %7.1f | "
                "%7.1f MB %6.0f B\n",
                r.size, r.load, p[0], p[1], p[2], p[3], p[4], floor, r.load / floor, r.geometry / 1e6, r.copy,
                p[4] / r.copy, r.fps, r.peakKb / 1024.0, r.peakKb * 1024.0 / cells);
}

// The critical path of one load, step by step: wall time from mark to mark,
// and the CPU time that the step's thread spent (both marks on one thread).
void printPath(const Row& r) {
    auto wall = [&](LoadMark a, LoadMark b) { return r.marks[u32(b)] - r.marks[u32(a)]; };
    auto cpu = [&](LoadMark a, LoadMark b) { return r.markCpu[u32(b)] - r.markCpu[u32(a)]; };
    // What the textures and models cost the workers: every phase but the
    // steps timed on their own thread.
    f64 phaseCpu = 0;
    for (u32 i = 0; i < kPhases; ++i) phaseCpu += r.cpu[i];
    const f64 oneThread = cpu(LoadMark::requestStart, LoadMark::altitudeRead) +
                          cpu(LoadMark::groundStart, LoadMark::atlasDone) +
                          cpu(LoadMark::groundSizeStart, LoadMark::groundSized) +
                          cpu(LoadMark::groundGeometry, LoadMark::groundEnd) +
                          cpu(LoadMark::processStart, LoadMark::processEnd) +
                          cpu(LoadMark::attribsStart, LoadMark::attribsEnd);
    struct Step {
        const char* what;
        f64 wall, cpu;
    } steps[] = {
        {"request queued", r.marks[u32(LoadMark::requestStart)], -1},
        {"world + ground read", wall(LoadMark::requestStart, LoadMark::groundRead),
         cpu(LoadMark::requestStart, LoadMark::groundRead)},
        {"textures, models requested", wall(LoadMark::groundRead, LoadMark::dependenciesSent),
         cpu(LoadMark::groundRead, LoadMark::dependenciesSent)},
        {"all in (the longest below)", wall(LoadMark::dependenciesSent, LoadMark::lastArrival), -1},
        {"  textures, models (workers)", -1, std::max(0.0, phaseCpu - oneThread)},
        {"  altitude read", wall(LoadMark::dependenciesSent, LoadMark::altitudeRead),
         cpu(LoadMark::dependenciesSent, LoadMark::altitudeRead)},
        {"  atlas queued", wall(LoadMark::dependenciesSent, LoadMark::groundStart), -1},
        {"  lightmap atlas", wall(LoadMark::groundStart, LoadMark::atlasDone),
         cpu(LoadMark::groundStart, LoadMark::atlasDone)},
        {"  ground counts, stores", wall(LoadMark::groundSizeStart, LoadMark::groundSized),
         cpu(LoadMark::groundSizeStart, LoadMark::groundSized)},
        {"  ground queued (textures in)", wall(LoadMark::dependenciesSent, LoadMark::groundGeometry), -1},
        {"  ground and water", wall(LoadMark::groundGeometry, LoadMark::groundEnd),
         cpu(LoadMark::groundGeometry, LoadMark::groundEnd)},
        {"process queued", wall(LoadMark::lastArrival, LoadMark::processStart), -1},
        {"grid, objects", wall(LoadMark::processStart, LoadMark::processEnd),
         cpu(LoadMark::processStart, LoadMark::processEnd)},
        {"to the main thread", wall(LoadMark::processEnd, LoadMark::attribsStart), -1},
        {"vertex arrays", wall(LoadMark::attribsStart, LoadMark::attribsEnd),
         cpu(LoadMark::attribsStart, LoadMark::attribsEnd)},
        {"completion to callback", r.load - r.marks[u32(LoadMark::attribsEnd)], -1},
    };
    std::printf("       critical path      wall    cpu\n");
    for (const Step& s : steps) {
        std::printf("       %-30s", s.what);
        if (s.wall >= 0) std::printf(" %6.3f", s.wall);
        else std::printf("       ");
        if (s.cpu >= 0) std::printf(" %6.3f", s.cpu);
        std::printf("\n");
    }
    const Floor& f = r.floor;
    std::printf("       floor: inflate %.3f + parse %.3f + decode %.3f + upload with mips %.3f + atlas %.3f = %.3f;"
                " load / floor %.2fx\n",
                f.inflate, f.parse, f.decode, f.upload, f.atlas, f.total(), r.load / f.total());
}

// The peak as a fixed base plus a cost per cell, fitted (least squares) over
// the maps loaded.
void printPeakFit(const std::vector<Row>& rows) {
    if (rows.size() < 2) return;
    f64 mx = 0, my = 0;
    for (const Row& r : rows) {
        mx += f64(r.size) * r.size / rows.size();
        my += r.peakKb * 1024.0 / rows.size();
    }
    f64 sxy = 0, sxx = 0;
    for (const Row& r : rows) {
        const f64 dx = f64(r.size) * r.size - mx;
        sxy += dx * (r.peakKb * 1024.0 - my);
        sxx += dx * dx;
    }
    if (sxx == 0) return;
    const f64 perCell = sxy / sxx;
    std::printf("peak added = %.1f MB fixed base + %.0f B per cell (fit over the maps)\n", (my - perCell * mx) / 1e6,
                perCell);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<u32> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(u32(std::atoi(argv[i])));
    if (sizes.empty()) sizes = {64, 256, 512};

    const fs::path dir = fs::temp_directory_path() / ("bench_mapload." + std::to_string(::getpid()));
    fs::create_directories(dir / "dnkData");
    fs::copy(std::string(DNK_SOURCE_DIR) + "/dnkData/shader", dir / "dnkData/shader", fs::copy_options::recursive);
    std::string archives;
    for (u32 s : sizes) {
        if (!writeMap(dir, s)) return 1;
        archives += mapName(s) + ".qvf;";
    }
    const std::string fonts = "/usr/bin/python3 " + std::string(DNK_SOURCE_DIR) + "/tools/fontgen.py " +
                              (dir / "dnkData/font").string();
    if (std::system(fonts.c_str()) != 0) return 1;
    const fs::path previous = fs::current_path();
    fs::current_path(dir);

    osal_initBase();
    if (osal_init() != 1 || !osal_openWindow(kWindowW, kWindowH, 8, 8, 8, 8, 16, 0, OSAL_WINDOW)) {
        std::fprintf(stderr, "bench_mapload: needs a display (run under xvfb-run)\n");
        return 1;
    }
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK) return 1;
    log_init(0);
    vdalloc_init();
    g_rconf = new dnk::CRConf(nullptr);
    g_rconf->strSetVar(dnk::RCONF_VFSArchives, archives.c_str(), 0);
    g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, 1);
    dnk::vfs_init();
    startClient();

    std::printf("%s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    std::printf(" map | to call | read+i decode upload  mips  geom  |  floor (load/fl) | geometry bytes, copy (ratio) "
                "|  fps    | peak added, per cell\n");
    std::vector<Row> rows;
    for (u32 s : sizes) {
        Row r{};
        if (!loadAndDraw(dir, s, &r)) {
            std::fprintf(stderr, "bench_mapload: m%u did not load\n", s);
            continue;
        }
        print(r);
        printPath(r);
        rows.push_back(r);
    }
    for (const Row& r : rows)
        if (r.size != rows.front().size)
            std::printf("fps at %u² over fps at %u²: %.2fx\n", r.size, rows.front().size, r.fps / rows.front().fps);
    printPeakFit(rows);

    stopClient();
    dnk::vfs_final();
    delete g_rconf;
    g_rconf = nullptr;
    log_final();
    osal_terminate();
    fs::current_path(previous);
    fs::remove_all(dir);
    return 0;
}
