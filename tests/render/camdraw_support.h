#pragma once
// Map readers for the camera and frame-drawing tests, written by the
// independent fixture writer tools/mapfixtures.py.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "render/scene.h"
#include "support/testutil.h"

namespace camdrawtest {

inline std::vector<u8> mapFixture(const std::string& format, const std::string& spec) {
    testutil::TempDir dir;
    std::string path = dir.file("out." + format);
    testutil::writeFile(dir.file("spec.json"), spec);  // large grids exceed an argument's size
    testutil::ProcessResult r = testutil::runProcess(
        {testutil::pythonPath(), testutil::sourceDir() + "/tools/mapfixtures.py", "write", format, path,
         "@" + dir.file("spec.json")},
        dir.path(), 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string bytes = testutil::readFile(path);
    return std::vector<u8>(bytes.begin(), bytes.end());
}

// An altitude grid whose every corner has the same file height.
inline std::string flatGat(u32 width, u32 height, f32 fileHeight) {
    std::string cells;
    for (u32 i = 0; i < width * height; ++i) {
        std::string h = std::to_string(fileHeight);
        cells += (i ? "," : "") + std::string("{\"h\":[") + h + "," + h + "," + h + "," + h + "],\"type\":0}";
    }
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"cells\":[" + cells +
           "]}";
}

// World, ground and altitude readers and a scene over them. The ground is
// parsed small and then claims the requested size: the camera reads only
// its width and height.
struct MapScene {
    MapScene(u32 groundWidth, u32 groundHeight, u32 gatWidth, u32 gatHeight, f32 gatFileHeight) {
        std::vector<u8> rsw = mapFixture("rsw", "{}");
        std::vector<u8> gnd = mapFixture("gnd", "{}");
        std::vector<u8> gat = mapFixture("gat", flatGat(gatWidth, gatHeight, gatFileHeight));
        world = std::make_unique<dnk::vdRsw>(rsw.data(), u32(rsw.size()));
        ground = std::make_unique<dnk::vdGnd>(gnd.data(), u32(gnd.size()));
        altitude = std::make_unique<dnk::vdGat>(gat.data(), u32(gat.size()));
        ground->width = groundWidth;
        ground->height = groundHeight;
        scene = std::make_unique<dnk::Scene>("testmap", 7, world.get(), ground.get(), altitude.get());
    }
    ~MapScene() {
        if (scene) scene->sections = nullptr;
        scene.reset();
        ground->width = ground->height = 2;
    }
    // Section records owned by the test (the scene's own come from processing).
    void giveSections(const std::vector<u32>& waterIds) {
        records.assign(scene->sectionCount, dnk::Scene::section{});
        for (u32 id : waterIds) records[id].hasWater = 1;
        scene->sections = records.data();
    }

    std::unique_ptr<dnk::vdRsw> world;
    std::unique_ptr<dnk::vdGnd> ground;
    std::unique_ptr<dnk::vdGat> altitude;
    std::vector<dnk::Scene::section> records;
    std::unique_ptr<dnk::Scene> scene;
};

}  // namespace camdrawtest
