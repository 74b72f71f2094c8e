#pragma once
// A scene for the camera, mouse and frame-drawing tests whose ground may
// claim any size, over readers from the fixture writer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "render/scene.h"
#include "scene_support.h"

namespace camdrawtest {

// World, ground and altitude readers and a scene over them. The ground is
// parsed small and then claims the requested size: the camera reads only
// its width and height.
struct MapScene {
    MapScene(u32 groundWidth, u32 groundHeight, u32 gatWidth, u32 gatHeight, f32 gatFileHeight) {
        world.reset(scenetest::reader<dnk::vdRsw>("rsw", "{}"));
        ground.reset(scenetest::reader<dnk::vdGnd>("gnd", "{}"));
        altitude.reset(
            scenetest::reader<dnk::vdGat>("gat", scenetest::flatAltitude(gatWidth, gatHeight, 0, gatFileHeight)));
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
