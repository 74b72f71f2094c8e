#pragma once
// Shared by the scene and scene manager tests: map files written by the
// independent fixture writer (tools/mapfixtures.py), the client's shader
// folder copied into the scratch directory, and a scene built straight from
// readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "render/scene.h"
#include "rtest_gl.h"
#include "texmgr_support.h"
#include "render/texturemgr.h"
#include "render/scenemgr.h"
#include "render/modelmgr.h"
#include "render/model.h"
#include "core/asyncworker.h"
#include "render/renderer.h"

namespace scenetest {

// The bytes of one map file for a JSON spec ("{}": the writer's defaults).
inline std::string mapFile(const std::string& format, const std::string& spec) {
    testutil::TempDir dir;
    const std::string path = dir.file("out");
    testutil::writeFile(dir.file("spec.json"), spec);  // big maps exceed one argument's length
    testutil::ProcessResult r = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/mapfixtures.py", "write", format, path,
         "@" + dir.file("spec.json")},
        dir.path(), 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return testutil::readFile(path);
}

template <typename Reader>
Reader* reader(const std::string& format, const std::string& spec) {
    const std::string bytes = mapFile(format, spec);
    return new Reader(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
}

inline void copyShaders(const rtest::Scratch& scratch) {
    namespace fs = std::filesystem;
    fs::create_directories(scratch.dir().file("dnkData"));
    fs::copy(testutil::sourceDir() + "/dnkData/shader", scratch.dir().file("dnkData/shader"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A GL test with the scene programs built from the client's shader files.
class ProgramsTest : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        if (!scratch) return;
        copyShaders(*scratch);
        scene_initPrograms();
    }
    void TearDown() override {
        if (scratch) scene_finalPrograms();
    }
};

// A ground of w x h cells whose every cell has a top surface 0 at the given
// height and no walls; surface 0 uses texture 0 over the whole texture.
inline std::string flatGround(u32 w, u32 h, f32 height, u32 textures = 1) {
    std::string cells;
    for (u32 i = 0; i < w * h; ++i) {
        const std::string hs = std::to_string(height);
        cells += std::string(i ? "," : "") + "{\"heights\":[" + hs + "," + hs + "," + hs + "," + hs +
                 "],\"top\":0,\"front\":-1,\"right\":-1}";
    }
    std::string names;
    for (u32 t = 0; t < textures; ++t) names += std::string(t ? "," : "") + "\"t" + std::to_string(t) + ".bmp\"";
    return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"textures\":[" + names +
           "],\"surfaces\":[{\"u\":[0,1,0,1],\"v\":[0,0,1,1],\"textureIndex\":0,\"lightmapIndex\":0,"
           "\"colour\":[255,255,255,255]}],\"cells\":[" + cells + "]}";
}

// A flat altitude grid of w x h cells of one type.
inline std::string flatAltitude(u32 w, u32 h, u32 type = 0, f32 height = 0.0f) {
    std::string cells;
    const std::string hs = std::to_string(height);
    for (u32 i = 0; i < w * h; ++i)
        cells += std::string(i ? "," : "") + "{\"h\":[" + hs + "," + hs + "," + hs + "," + hs +
                 "],\"type\":" + std::to_string(type) + "}";
    return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"cells\":[" + cells + "]}";
}

// The readers of one map and the scene over them; the readers are deleted
// with it, as the scene manager does.
struct Map {
    dnk::vdRsw* world = nullptr;
    dnk::vdGnd* ground = nullptr;
    dnk::vdGat* altitude = nullptr;
    std::unique_ptr<dnk::Scene> scene;

    Map(const std::string& rsw, const std::string& gnd, const std::string& gat, const char* name = "testmap")
        : world(reader<dnk::vdRsw>("rsw", rsw)),
          ground(reader<dnk::vdGnd>("gnd", gnd)),
          altitude(reader<dnk::vdGat>("gat", gat)),
          scene(new dnk::Scene(name, static_cast<u32>(std::strlen(name)), world, ground, altitude)) {}
    ~Map() {
        if (scene && scene->sections) scene->unprocess();
        scene.reset();
        delete altitude;
        delete ground;
        delete world;
    }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
};

// The client's data and managers for loading whole maps: the shaders, the
// default, ground and cursor textures, three GL workers, the texture, model
// and scene managers and the programs, started in the client's order.
inline void startWorld(const rtest::Scratch& scratch, u32 workers = 3) {
    copyShaders(scratch);
    scratch.put("data/texture/black.bmp", texmgrtest::solidBmp(8, 8, {0, 0, 0}));
    scratch.put("data/texture/t0.bmp", texmgrtest::solidBmp(4, 4, {200, 100, 50}));
    scratch.put("data/texture/grid.tga", texmgrtest::tga24(4, 4, {255, 255, 255}));
    dnk::aw_initQueues();
    dnk::aw_startWorkers(workers, true);
    dnk::render_init();
}

// Stops what startWorld started, in the client's shutdown order.
inline void stopWorld() {
    dnk::render_final();
    dnk::aw_final();
}

}  // namespace scenetest
