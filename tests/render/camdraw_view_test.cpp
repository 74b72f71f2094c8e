// Whole frames over a map with two ground colours, a flooded block and a
// walkable corner: every program draws with the active camera's current
// view (after a switch to a settled camera, after a zoom), and the water
// shows the frame and wave time its world asks for.
#include <algorithm>
#include <cmath>
#include <limits>

#include "frame_support.h"

namespace {

using frametest::Cell;

constexpr u32 kTiles = 32;                // ground tiles per side
constexpr u32 kAltitudeSide = 64;         // altitude cells per side
constexpr double kGroundPlane = 0.0;      // dry tiles, height 0
constexpr double kWaterPlane = 1.0;       // level 5
constexpr double kPickingPlane = -0.1;    // altitude height 0
constexpr u32 kFloodX0 = 21, kFloodX1 = 24, kFloodY0 = 13, kFloodY1 = 15;  // flooded tiles [x0, x1) x [y0, y1)

bool flooded(u32 x, u32 y) { return x >= kFloodX0 && x < kFloodX1 && y >= kFloodY0 && y < kFloodY1; }
bool walkable(u32 x, u32 y) { return x >= 36 && y >= 32; }

const rtest::Rgba kGreen{0, 200, 0, 255}, kRed{200, 0, 0, 255};

enum class Seen { dry, water, unsure };

class ViewFrame : public frametest::FrameTest {
protected:
    // Tiles left of x 16 are green, the rest red; the flooded block lies
    // lower than the water level; the world light is off (bare textures).
    void makeMap(const std::string& water) {
        map = std::make_unique<scenetest::Map>(
            "{\"light\":{\"opacity\":0},\"water\":" + water + "}",
            frametest::groundSpec(kTiles, kTiles, 2, {0, 1}, {-1, -1}, {},
                                  [](u32 x, u32 y) {
                                      return frametest::Tile{flooded(x, y) ? 10.0f : 0.0f, x < 16 ? 0 : 1};
                                  }),
            frametest::altitudeSpec(kAltitudeSide, kAltitudeSide, [](u32 x, u32 y) { return walkable(x, y) ? 0u : 1u; }));
        map->scene->groundTextures[0] = {texture(kGreen.r, kGreen.g, kGreen.b), 1.0f, 1.0f};
        map->scene->groundTextures[1] = {texture(kRed.r, kRed.g, kRed.b), 1.0f, 1.0f};
        map->scene->gridTexture = texture(255, 255, 255);
    }
    void process() {
        map->scene->process();
        map->scene->compileAttribs();
        ASSERT_EQ(map->scene->hasWater, 1);
    }

    // What a pixel shows through a view: a dry tile in front, else the water
    // over the flooded block; unsure near any edge.
    struct Planes {
        explicit Planes(const frametest::Projector& view)
            : ground(view, kGroundPlane, kTiles, kTiles, 2.0), water(view, kWaterPlane, kTiles, kTiles, 2.0) {}
        frametest::ProjectedGrid ground, water;
    };
    static Seen seen(const Planes& view, int px, int py) {
        Seen first = Seen::unsure;
        const double offsets[5][2] = {{0.5, 0.5}, {0.05, 0.05}, {0.95, 0.05}, {0.05, 0.95}, {0.95, 0.95}};
        for (int i = 0; i < 5; ++i) {
            const double x = px + offsets[i][0], y = py + offsets[i][1];
            Seen s = Seen::unsure;
            const std::set<Cell> ground = view.ground.cellsAt(x, y);
            const std::set<Cell> water = view.water.cellsAt(x, y);
            const bool anyDry = std::any_of(ground.begin(), ground.end(), [](Cell c) { return !flooded(c.first, c.second); });
            const bool allFlooded = !water.empty() && std::all_of(water.begin(), water.end(), [](Cell c) {
                return flooded(c.first, c.second);
            });
            if (anyDry) s = Seen::dry;
            else if (allFlooded) s = Seen::water;
            if (i == 0) first = s;
            if (s != first) return Seen::unsure;
        }
        return first;
    }

    // Every pixel that surely shows water is blue-tinted over the flooded
    // ground, every pixel that surely shows a dry tile has no blue at all;
    // returns the water pixels seen.
    static int expectWaterWhereTheViewPutsIt(const frametest::Projector& projector) {
        const Planes view(projector);
        std::vector<rtest::Rgba> px(rtest::kWindowSize * rtest::kWindowSize);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, rtest::kWindowSize, rtest::kWindowSize, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        int water = 0;
        for (int y = 0; y < rtest::kWindowSize; ++y)
            for (int x = 0; x < rtest::kWindowSize; ++x) {
                const rtest::Rgba p = px[y * rtest::kWindowSize + x];
                const Seen s = seen(view, x, y);
                if (s == Seen::water) {
                    ++water;
                    EXPECT_GT(p.b, 100) << "water at " << x << "," << y << ": " << p;
                } else if (s == Seen::dry) {
                    EXPECT_EQ(p.b, 0) << "dry tile at " << x << "," << y << ": " << p;
                }
            }
        return water;
    }

    std::unique_ptr<scenetest::Map> map;
};

// The camera's picked cell is the one the picking grid shows under the cursor.
void expectPickedAsProjected(const dnk::Scene& scene, const frametest::Projector& view) {
    const frametest::ProjectedGrid grid(view, kPickingPlane, kAltitudeSide, kAltitudeSide, 1.0);
    const std::set<Cell> predicted = grid.cellsUnderCursor(g_mouseX, g_mouseY);
    ASSERT_FALSE(predicted.empty());
    EXPECT_EQ(predicted.count({scene.pickedCell.x, scene.pickedCell.y}), 1u)
        << "picked " << scene.pickedCell.x << "," << scene.pickedCell.y << ", predicted "
        << predicted.begin()->first << "," << predicted.begin()->second;
}

TEST_F(ViewFrame, SwitchedCamerasAndZoomReachEveryProgram) {
    makeMap("{\"level\":5,\"waveHeight\":0}");
    const u32 blue = texture(0, 0, 255);
    for (u32& id : map->scene->waterTextures) id = blue;
    process();

    // Two cameras, each settled where it was made: A over green ground far
    // from the water, B over red ground beside it.
    dnk::camera* a = new dnk::camera(map->scene.get(), 12.0f, 40.0f);
    dnk::camera* b = new dnk::camera(map->scene.get(), 40.0f, 30.0f);
    ASSERT_EQ(a->dirty, 0);
    ASSERT_EQ(b->dirty, 0);
    g_mouseX = g_mouseY = rtest::kWindowSize / 2;

    dnk::setSceneActive(map->scene.get(), a);
    frame();
    EXPECT_EQ(atCursor(g_mouseX, g_mouseY), kGreen);
    expectPickedAsProjected(*map->scene, frametest::projectorOf(*a));

    dnk::setSceneActive(map->scene.get(), b);
    frame();
    ASSERT_EQ(dnk::draw_getActiveCamera(), b);
    EXPECT_EQ(atCursor(g_mouseX, g_mouseY), kRed) << "the ground follows the second camera";
    expectPickedAsProjected(*map->scene, frametest::projectorOf(*b));
    EXPECT_GT(expectWaterWhereTheViewPutsIt(frametest::projectorOf(*b)), 20) << "water in the second view";

    // Zoom in while the cursor is over a cell that is not walkable: that
    // frame draws no grid cursor.
    ASSERT_TRUE(dnk::draw_mouseWheel(2));
    frame();
    EXPECT_EQ(b->dirty, 0);
    EXPECT_EQ(map->scene->pickedCell.walkable, 0);
    const frametest::Projector zoomed = frametest::projectorOf(*b);
    EXPECT_GT(expectWaterWhereTheViewPutsIt(zoomed), 20) << "water in the zoomed view";

    // Then over the middle of a walkable cell: the cursor lies under it.
    const frametest::ProjectedGrid picking(zoomed, kPickingPlane, kAltitudeSide, kAltitudeSide, 1.0);
    bool found = false;
    for (int y = 2; y < rtest::kWindowSize - 2 && !found; ++y)
        for (int x = 2; x < rtest::kWindowSize - 2 && !found; ++x) {
            const std::set<Cell> centre = picking.cellsUnderCursor(x, y);
            if (centre.size() != 1 || !walkable(centre.begin()->first, centre.begin()->second)) continue;
            std::set<Cell> around;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const std::set<Cell> c = picking.cellsUnderCursor(x + dx, y + dy);
                    around.insert(c.begin(), c.end());
                }
            if (around.size() != 1 || !walkable(around.begin()->first, around.begin()->second)) continue;
            found = true;
            g_mouseX = x;
            g_mouseY = y;
        }
    ASSERT_TRUE(found) << "a walkable cell in view";
    frame();
    expectPickedAsProjected(*map->scene, zoomed);
    ASSERT_EQ(map->scene->pickedCell.walkable, 1);
    const rtest::Rgba cursor = atCursor(g_mouseX, g_mouseY);
    EXPECT_NEAR(cursor.r, 13, 1) << cursor;
    EXPECT_NEAR(cursor.g, 179, 1) << cursor;
    EXPECT_NEAR(cursor.b, 102, 1) << cursor;

    delete a;
    delete b;
}

// Water frame k is blue with green 8k: green / blue names the frame drawn.
TEST_F(ViewFrame, WaterShowsTheFrameOfItsPeriodAndAFiniteWave) {
    makeMap("{\"level\":5,\"waveHeight\":0.5,\"framePeriod\":3,\"tickDivisor\":4}");
    for (u32 k = 0; k < dnk::Scene::kWaterFrames; ++k) map->scene->waterTextures[k] = texture(0, u8(8 * k), 255);
    process();
    dnk::camera* cam = new dnk::camera(map->scene.get(), 40.0f, 30.0f);
    dnk::setSceneActive(map->scene.get(), cam);
    frame();
    const frametest::Projector view = frametest::projectorOf(*cam);
    const Planes planes(view);
    // The middle of the flooded block's water, one pixel.
    double wx = 0, wy = 0;
    ASSERT_TRUE(view.toWindow(2.0 * (kFloodX0 + kFloodX1) / 2, kWaterPlane, 2.0 * (kFloodY0 + kFloodY1) / 2, &wx, &wy));
    ASSERT_EQ(seen(planes, int(wx), int(wy)), Seen::water);
    const u32 resume = tick;
    auto frameShown = [&](u32 atTick) {
        tick = atTick - 20;  // frame() steps 20 on
        frame();
        const rtest::Rgba p = rtest::readPixel(int(wx), int(wy));
        EXPECT_GT(p.b, 100) << p;
        return int(std::lround(double(p.g) / p.b * 255.0 / 8.0));
    };
    // Period 3: a frame lasts 93 ms; 99975 ms is the start of frame 1075,
    // which is 19 of 32.
    struct Case {
        u32 tick, period;
        int frame;
    } cases[] = {{99975, 3, 19},          {99975 + 92, 3, 19},      {99975 + 93, 3, 20}, {99975 + 93 * 13, 3, 0},
                 {99975 + 93 * 31, 3, 18}, {99975 + 93 * 32, 3, 19}, {123456, 0, 0}};
    for (const Case& c : cases) {
        map->world->water.framePeriod = c.period;
        EXPECT_EQ(frameShown(c.tick), c.frame) << "tick " << c.tick << " period " << c.period;
    }

    // The wave time: seconds x period / divisor, with the default divisor 2
    // in place of one that gives no number.
    map->world->water.framePeriod = 3;
    const f32 inf = std::numeric_limits<f32>::infinity(), nan = std::numeric_limits<f32>::quiet_NaN();
    struct Divisor {
        f32 divisor, tickPerSecond;
    } divisors[] = {{4.0f, 0.75f}, {0.0f, 1.5f}, {nan, 1.5f}, {inf, 1.5f}, {-inf, 1.5f}};
    for (const Divisor& d : divisors) {
        map->world->water.tickDivisor = d.divisor;
        frameShown(200000);
        const f32 waveTime = uniform(dnk::g_scenePrograms.water, "tick", 1)[0];
        EXPECT_FLOAT_EQ(waveTime, 200.0f * d.tickPerSecond) << "divisor " << d.divisor;
    }
    tick = std::max(resume, 200000u);
    delete cam;
}

}  // namespace
