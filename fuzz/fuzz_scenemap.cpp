// A whole map through the client's own road: the input is the files of an
// archive (see fuzz_splitFiles), mounted as the client mounts its archives;
// the map "testmap" is requested from the scene manager on GL workers (world,
// ground and altitude readers, the size checks, textures and models through
// their managers, lightmap atlas, ground, sections), and a scene that loads
// is drawn for two frames through draw_frame with a camera on it (picking
// pass and grid cursor included), then released. Every load ends in a scene
// or a refusal within the fuzzer's time-out; nothing may crash, leak past
// the managers' finals, or allocate what a refusal should have spared.
// Needs a display for the GL contexts; without one every input is passed
// over.
#include <GL/glew.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/asyncworker.h"
#include "core/globals.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_client.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_gl.h"
#include "fuzz/fuzz_vfs.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/renderer.h"
#include "render/scene.h"
#include "render/scenemgr.h"

namespace {

struct Answer {
    std::mutex mutex;
    bool arrived = false;
    dnk::Scene* scene = nullptr;
    static void onReady(const char*, dnk::Scene* scene, uintptr_t user1, uintptr_t) {
        auto* a = reinterpret_cast<Answer*>(user1);
        std::lock_guard<std::mutex> lock(a->mutex);
        a->scene = scene;
        a->arrived = true;
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }
};

// An 8 x 8 bitmap of one colour: the default and cursor textures, which
// the client's own data always holds (a missing default texture is fatal).
std::string solidBmp() {
    std::string s = "BM";
    auto u32le = [&](u32 v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16le = [&](u32 v) {
        for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32le(54 + 8 * 8 * 3);
    u32le(0);
    u32le(54);
    u32le(40);
    u32le(8);
    u32le(8);
    u16le(1);
    u16le(24);
    for (int i = 0; i < 6; ++i) u32le(0);
    s.append(8 * 8 * 3, '\x40');
    return s;
}

// One pass of the frame loop: clock, clear, main queue, frame.
void frame(u32 tick) {
    g_tick = tick;
    g_frameTime = static_cast<f32>(tick) / 1000.0f;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    dnk::aw_process(0);
    dnk::draw_frame();
    glFinish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz_startGL("fuzz_scenemap")) return 0;
    if (!fuzz_inClientFolder()) return 0;
    static const std::string path = std::string(fuzz_scratchDir()) + "/scenemap.qvf";
    fuzz_files files = fuzz_splitFiles(data, size);
    // Last, so that they win over the input's files of the same names.
    files.emplace_back("data/texture/black.bmp", solidBmp());
    files.emplace_back("data/texture/grid.tga", solidBmp());
    const std::string archive = fuzz_buildArchive(files);
    fuzz_writeFile(path, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    fuzz_mount(path, true);

    g_windowWidth = g_windowHeight = 16;
    g_windowWidthF = g_windowHeightF = 16.0f;
    fuzz_beginLoad();
    // The frame's lasting state (projection, 2-D list, picking target), as
    // the client keeps it for a session.
    static const bool drawReady = (dnk::draw_init(), true);
    (void)drawReady;

    Answer answer;
    dnk::sceneMgr_get("testmap", Answer::onReady, reinterpret_cast<uintptr_t>(&answer), 0);
    u32 tick = 0;
    while (!answer.done()) {
        dnk::aw_process(0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (dnk::Scene* scene = answer.scene) {
        auto* cam = new dnk::camera(scene, 8.0f, 8.0f);
        dnk::setSceneActive(scene, cam);
        for (int i = 0; i < 2; ++i) frame(tick += 20);
        dnk::setSceneActive(nullptr, nullptr);
        frame(tick += 20);
        delete cam;
        dnk::sceneMgr_free(scene);
    }
    fuzz_endLoad();
    dnk::vfs_final();
    return 0;
}
