// Scene geometry built straight from readers: the section grid, ground and
// wall rows, water cells, the picking grid and the picked-cell decoding.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/asyncworker.h"
#include "render/camera.h"
#include "render/r_buffer.h"
#include "render/r_programattribs.h"
#include "scene_support.h"

using scenetest::flatAltitude;
using scenetest::flatGround;
using scenetest::Map;

namespace {

constexpr u32 kGroundFloats = 10;  // format 2
constexpr u32 kWaterFloats = 8;    // format 1
constexpr u32 kPickFloats = 6;     // format 3

class SceneGeometry : public scenetest::ProgramsTest {
protected:
    // A ground of given cells (JSON list) on a w x h map with texture scales
    // set as the texture callbacks would.
    static std::string ground(u32 w, u32 h, const std::string& cells, const std::string& extra = "") {
        return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
               ",\"textures\":[\"a.bmp\"],\"surfaces\":[" + kSurfaces + "],\"cells\":[" + cells + "]" + extra + "}";
    }
    // Surface 0: texture 0; surface 1: texture 1 (out of range for one
    // texture); surface 2: texture -1.
    static constexpr const char* kSurfaces =
        "{\"u\":[0,1,0,1],\"v\":[0,0,1,1],\"textureIndex\":0,\"lightmapIndex\":0,\"colour\":[1,2,3,4]},"
        "{\"u\":[0,1,0,1],\"v\":[0,0,1,1],\"textureIndex\":1,\"lightmapIndex\":0,\"colour\":[1,2,3,4]},"
        "{\"u\":[0,1,0,1],\"v\":[0,0,1,1],\"textureIndex\":-1,\"lightmapIndex\":0,\"colour\":[1,2,3,4]}";

    static std::string cell(std::initializer_list<f32> h, i32 top, i32 front, i32 right) {
        std::string s = "{\"heights\":[";
        const char* sep = "";
        for (f32 v : h) {
            s += sep + std::to_string(v);
            sep = ",";
        }
        return s + "],\"top\":" + std::to_string(top) + ",\"front\":" + std::to_string(front) +
               ",\"right\":" + std::to_string(right) + "}";
    }

    static std::vector<float> rows(dnk::r::Buffer* b) { return rtest::readBuffer(b->getBufferId()); }
};

TEST_F(SceneGeometry, SectionGridCoversTheGroundWithOneSpareColumnAtMultiplesOfEight) {
    struct Case {
        u32 w, h, across, down;
    } cases[] = {{16, 9, 3, 2}, {7, 7, 1, 1}, {8, 1, 2, 1}};
    for (const Case& c : cases) {
        Map map("{}", flatGround(c.w, c.h, 0.0f), flatAltitude(1, 1));
        EXPECT_EQ(map.scene->sectionsAcross, c.across) << c.w;
        EXPECT_EQ(map.scene->sectionsDown, c.down) << c.h;
        EXPECT_EQ(map.scene->sectionCount, c.across * c.down);
        char line[160];
        std::snprintf(line, sizeof(line),
                      "Scene(testmap): %ux%u Sections (Total: %u) [Versions: RSW -> 210, GND -> 170, GAT -> 120]",
                      c.across, c.down, c.across * c.down);
        EXPECT_TRUE(scratch->logged(line)) << line;
    }
}

TEST_F(SceneGeometry, TopSurfacesOfATwoByTwoMapFillOneColumnRowByRow) {
    Map map("{\"water\":{\"level\":100,\"waveHeight\":1}}", flatGround(2, 2, 5.0f), flatAltitude(1, 1));
    map.scene->groundTextures[0] = {7, 0.5f, 0.25f};
    map.scene->process();
    dnk::r::Buffer* g = map.scene->groundBuffer;
    ASSERT_EQ(g->getRowCount(0), 24u);
    std::vector<float> v = rows(g);
    ASSERT_EQ(v.size(), 24u * kGroundFloats);
    // Cell (1, 1) is the fourth cell; its third row is corner 3 at (2, 2).
    const float* r = &v[(18 + 2) * kGroundFloats];
    EXPECT_FLOAT_EQ(r[0], 4.0f);
    EXPECT_FLOAT_EQ(r[1], 1.0f);  // height 5 / 5
    EXPECT_FLOAT_EQ(r[2], 4.0f);
    EXPECT_FLOAT_EQ(r[6], 1.0f * 0.5f);   // u of corner 3, scaled
    EXPECT_FLOAT_EQ(r[7], 1.0f * 0.25f);  // v of corner 3, scaled
    EXPECT_FLOAT_EQ(r[8], 1.0f);          // lightmap (X / W, Y / H)
    EXPECT_FLOAT_EQ(r[9], 1.0f);
    // The first row of all is corner 0 of cell (0, 0).
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[8], 0.0f);
    EXPECT_FLOAT_EQ(v[9], 0.0f);
    // A second row of cell (0, 0) is corner 1 at X = 1: lightmap u 0.5.
    EXPECT_FLOAT_EQ(v[kGroundFloats + 8], 0.5f);
    EXPECT_TRUE(scratch->logged("scene(testmap): computeGround -> total Tiles Used (UP, FRONT, RIGHT): 4,  Water: 0"));
    EXPECT_EQ(map.scene->sections[0].groundRanges[0].first, 0u);
    EXPECT_EQ(map.scene->sections[0].groundRanges[0].count, 24u);
    for (const char* step : {"compile lightmap: ", "compute ground: ", "compute grid: ", "compute objects: "})
        EXPECT_TRUE(scratch->logged(step)) << step;
}

TEST_F(SceneGeometry, GroundRangesFollowSectionsAndTexturesInTheirPackedOrder) {
    // 9 x 1 cells: cells 0..7 in section 0, cell 8 in section 1; texture 1
    // is used by cell 3 only.
    std::string cells, surfaces = std::string(kSurfaces);
    for (u32 x = 0; x < 9; ++x) cells += std::string(x ? "," : "") + cell({0, 0, 0, 0}, x == 3 ? 1 : 0, -1, -1);
    const std::string gnd = "{\"width\":9,\"height\":1,\"textures\":[\"a.bmp\",\"b.bmp\"],\"surfaces\":[" +
                            surfaces + "],\"cells\":[" + cells + "]}";
    Map map("{\"water\":{\"level\":100,\"waveHeight\":1}}", gnd, flatAltitude(1, 1));
    map.scene->process();
    const auto* s0 = map.scene->sections[0].groundRanges;
    const auto* s1 = map.scene->sections[1].groundRanges;
    EXPECT_EQ(s0[0].first, 0u);
    EXPECT_EQ(s0[0].count, 42u);  // seven cells
    EXPECT_EQ(s0[1].first, 42u);
    EXPECT_EQ(s0[1].count, 6u);
    EXPECT_EQ(s1[0].first, 48u);
    EXPECT_EQ(s1[0].count, 6u);
    EXPECT_EQ(s1[1].count, 0u);
}

TEST_F(SceneGeometry, WaterCellsAreThoseWithAnEdgeAboveLevelLessWaveHeight) {
    // level 10 and wave height 2 put the limit at 8.
    struct Case {
        std::initializer_list<f32> heights;
        u32 waterRows;
    } cases[] = {{{8, 8, 8, 8}, 0}, {{8, 8, 8, 8.01f}, 6}, {{8.5f, 0, 0, 0}, 6}, {{0, 0, 0, 0}, 0}};
    for (const Case& c : cases) {
        Map map("{\"water\":{\"level\":10,\"waveHeight\":2}}", ground(1, 1, cell(c.heights, 0, -1, -1)),
                flatAltitude(1, 1));
        map.scene->process();
        map.scene->compileAttribs();
        const dnk::Scene::section& s = map.scene->sections[0];
        EXPECT_EQ(s.waterCount, c.waterRows);
        EXPECT_EQ(s.hasWater, c.waterRows ? 1 : 0);
        EXPECT_EQ(map.scene->hasWater, c.waterRows ? 1 : 0);
        EXPECT_EQ(map.scene->waterAttribs != nullptr, c.waterRows != 0);
        EXPECT_NE(map.scene->waterBuffer, nullptr);  // made even without water
        if (!c.waterRows) continue;
        std::vector<float> v = rows(map.scene->waterBuffer);
        ASSERT_EQ(v.size(), 6u * kWaterFloats);
        const float expect[6][5] = {{0, 0, 0, 0, 0}, {2, 0, 1, 0, 0}, {2, 2, 1, 1, 0},
                                    {2, 2, 1, 1, 1}, {0, 2, 0, 1, 1}, {0, 0, 0, 0, 1}};
        for (u32 i = 0; i < 6; ++i) {
            const float* r = &v[i * kWaterFloats];
            EXPECT_FLOAT_EQ(r[0], expect[i][0]);
            EXPECT_FLOAT_EQ(r[1], 2.0f);  // level / 5
            EXPECT_FLOAT_EQ(r[2], expect[i][1]);
            EXPECT_FLOAT_EQ(std::fabs(r[4]), 1.0f);  // a flat quad's normal is vertical
            EXPECT_FLOAT_EQ(r[6], expect[i][2]);
            EXPECT_FLOAT_EQ(r[7], expect[i][3]);
        }
    }
}

TEST_F(SceneGeometry, WallsJoinACellToItsNeighbourWithOneNormal) {
    struct Case {
        const char* what;
        u32 w, h;
        std::string cells;
        float rows[6][5];  // point (x, z), scene height, surface u and v
        float normal[3];   // mean of the two raw triangle normals, normalised
    } cases[] = {
        {"front: cell (0, 0) toward (0, 1)", 1, 2,
         cell({0, 0, 0, 10}, -1, 0, -1) + "," + cell({20, 40, 0, 0}, -1, -1, -1),
         {{0, 2, 4, 0, 1}, {2, 2, 2, 1, 0}, {2, 2, 8, 1, 1}, {0, 2, 4, 0, 1}, {2, 2, 2, 1, 0}, {0, 2, 0, 0, 0}},
         {0, 0, 1}},
        {"right: cell (0, 0) toward (1, 0)", 2, 1,
         cell({0, 10, 0, 10}, -1, -1, 0) + "," + cell({20, 0, 40, 0}, -1, -1, -1),
         {{2, 0, 2, 1, 0}, {2, 2, 2, 0, 0}, {2, 0, 4, 1, 1}, {2, 0, 4, 1, 1}, {2, 2, 8, 0, 1}, {2, 2, 2, 0, 0}},
         {1, 0, 0}},
    };
    for (const Case& c : cases) {
        Map map("{}", ground(c.w, c.h, c.cells), flatAltitude(1, 1));
        map.scene->groundTextures[0] = {1, 1.0f, 1.0f};
        map.scene->process();
        std::vector<float> v = rows(map.scene->groundBuffer);
        ASSERT_EQ(v.size(), 6u * kGroundFloats) << c.what;
        for (u32 i = 0; i < 6; ++i) {
            const float* r = &v[i * kGroundFloats];
            const float* e = c.rows[i];
            const float got[] = {r[0], r[2], r[1], r[6], r[7], r[3], r[4], r[5], r[8], r[9]};
            const float want[] = {e[0], e[1], e[2], e[3], e[4], c.normal[0], c.normal[1], c.normal[2], 0, 0};
            for (u32 k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(got[k], want[k]) << c.what << " row " << i << " value " << k;
        }
    }
}

TEST_F(SceneGeometry, BadSurfacesSkipTheRestOfTheirCell) {
    struct Case {
        const char* what;
        std::string cells;
        u32 rows;
        const char* line;  // logged, or null for a silent skip
    } cases[] = {
        // A top naming texture 1 of one: logged, and its right wall is not built.
        {"texture = count", cell({0, 0, 0, 0}, 1, -1, 0) + "," + cell({0, 0, 0, 0}, 0, -1, -1), 6,
         "scene(testmap): computeGround() -> invalid texture referenced! (1)"},
        {"negative texture", cell({0, 0, 0, 0}, 2, -1, 0) + "," + cell({0, 0, 0, 0}, 0, -1, -1), 6, nullptr},
        {"no such surface", cell({0, 0, 0, 0}, 9, -1, 0) + "," + cell({0, 0, 0, 0}, 0, -1, -1), 6,
         "scene(testmap): computeGround() -> invalid surface referenced! (9)"},
        // Walls on the last column or row would join a cell outside the map.
        {"walls at the edge", cell({0, 0, 0, 0}, -1, -1, -1) + "," + cell({0, 0, 0, 0}, -1, 0, 0), 0, nullptr},
    };
    for (const Case& c : cases) {
        Map map("{\"water\":{\"level\":100,\"waveHeight\":1}}", ground(2, 1, c.cells), flatAltitude(1, 1));
        map.scene->process();
        EXPECT_EQ(map.scene->groundBuffer->getRowCount(0), c.rows) << c.what;
        if (c.line) {
            EXPECT_TRUE(scratch->logged(c.line)) << c.what;
        }
    }
    EXPECT_EQ(scratch->logCount("invalid texture referenced! (-1)"), 0u);
}

// A ground of many section rows is built a few bands at a time, on the
// workers too: the rows still lie in cell order, and the refusals are logged
// once each, in row order.
TEST_F(SceneGeometry, TallGroundBuiltOnWorkersKeepsRowAndLogOrder) {
    struct Workers {
        Workers() {
            dnk::aw_initQueues();
            dnk::aw_startWorkers(3, false);
        }
        ~Workers() { dnk::aw_final(); }
    } workers;
    constexpr u32 kRows = 40;  // six section rows
    constexpr u32 kBadSurface = 3, kBadTexture = 35;
    std::string cells;
    for (u32 y = 0; y < kRows; ++y) {
        const f32 h = static_cast<f32>(y);
        const i32 top = y == kBadSurface ? 9 : (y == kBadTexture ? 1 : 0);
        cells += std::string(y ? "," : "") + cell({h, h, h, h}, top, -1, -1);
    }
    Map map("{\"water\":{\"level\":100,\"waveHeight\":1}}", ground(1, kRows, cells), flatAltitude(1, 1));
    map.scene->process();
    const std::vector<float> v = rows(map.scene->groundBuffer);
    ASSERT_EQ(v.size(), (kRows - 2) * 6u * kGroundFloats);
    u32 k = 0;
    for (u32 y = 0; y < kRows; ++y) {
        if (y == kBadSurface || y == kBadTexture) continue;
        const float* first = &v[k++ * 6 * kGroundFloats];  // corner 0 of the cell
        EXPECT_FLOAT_EQ(first[1], static_cast<f32>(y) / 5.0f) << "cell " << y;
        EXPECT_FLOAT_EQ(first[2], 2.0f * static_cast<f32>(y)) << "cell " << y;
    }
    const std::string surfaceLine = "computeGround() -> invalid surface referenced! (9)";
    const std::string textureLine = "computeGround() -> invalid texture referenced! (1)";
    EXPECT_EQ(scratch->logCount(surfaceLine), 1u);
    EXPECT_EQ(scratch->logCount(textureLine), 1u);
    const std::string log = scratch->log();
    EXPECT_LT(log.find(surfaceLine), log.find(textureLine));
    EXPECT_TRUE(scratch->logged("computeGround -> total Tiles Used (UP, FRONT, RIGHT): 38,  Water: 0"));
}

TEST_F(SceneGeometry, PickingGridCodesEveryAltitudeCell) {
    std::string cells;
    for (u32 i = 0; i < 9; ++i)
        cells += std::string(i ? "," : "") + "{\"h\":[5,10,15,20],\"type\":" + std::to_string(i == 5 ? 0 : 1) + "}";
    // A 2 x 2 ground draws 4 x 4 altitude cells: the 3 x 3 grid lies under it whole.
    Map map("{}", flatGround(2, 2, 0.0f), "{\"width\":3,\"height\":3,\"cells\":[" + cells + "]}");
    map.scene->process();
    const u32 onlySection = 0;
    ASSERT_EQ(map.scene->preparePicking(&onlySection, 1), 54u);
    std::vector<float> v = rows(map.scene->pickingBuffer);
    ASSERT_EQ(v.size(), 54u * kPickFloats);
    // Cell (2, 1) is index 5: code 2 | 1 << 10 | walkable << 20.
    const float* r = &v[5 * 6 * kPickFloats];
    EXPECT_FLOAT_EQ(r[0], 2.0f);
    EXPECT_FLOAT_EQ(r[1], 5.0f / 5.0f - 0.1f);
    EXPECT_FLOAT_EQ(r[2], 1.0f);
    EXPECT_FLOAT_EQ(r[3], static_cast<float>(2 / 255.0));
    EXPECT_FLOAT_EQ(r[4], static_cast<float>(4 / 255.0));
    EXPECT_FLOAT_EQ(r[5], static_cast<float>(16 / 255.0));
    // Its third row is corner 3 at (x + 1, y + 1).
    EXPECT_FLOAT_EQ(r[2 * kPickFloats + 0], 3.0f);
    EXPECT_FLOAT_EQ(r[2 * kPickFloats + 1], 20.0f / 5.0f - 0.1f);
    EXPECT_FLOAT_EQ(r[2 * kPickFloats + 2], 2.0f);
    // Cell (1, 0) is not walkable: no bit 20.
    EXPECT_FLOAT_EQ(v[1 * 6 * kPickFloats + 5], 0.0f);
}

TEST_F(SceneGeometry, PickingRowsAreThoseOfTheListedSectionsInListOrder) {
    // 9 x 1 ground cells: two sections across, one down, drawing 18 x 2
    // altitude cells. Altitude cells 0 to 15 lie on section 0, 16 and 17 on
    // section 1; cells 18 to 39 of the larger grid lie under no ground and
    // are never picked.
    Map map("{}", flatGround(9, 1, 0.0f), flatAltitude(40, 2));
    map.scene->process();
    dnk::Scene& scene = *map.scene;
    EXPECT_TRUE(rows(scene.pickingBuffer).empty()) << "nothing is kept for sections never drawn";

    const u32 list[] = {1, 0, 7};  // 7: no such section
    ASSERT_EQ(scene.preparePicking(list, 3), 18u * 2 * 6);
    std::vector<float> v = rows(scene.pickingBuffer);
    ASSERT_EQ(v.size(), 18u * 2 * 6 * kPickFloats);
    // Section 1's 2 x 2 cells row by row, then section 0's 16 x 2.
    const u32 second = 2 * 2 * 6;
    struct Case {
        u32 row, x, y;
    } cases[] = {{0, 16, 0},      {1 * 6, 17, 0},            {2 * 6, 16, 1},
                 {second, 0, 0}, {second + 15 * 6, 15, 0}, {second + 16 * 6, 0, 1}};
    for (const Case& c : cases) {
        const float* r = &v[c.row * kPickFloats];
        EXPECT_FLOAT_EQ(r[0], float(c.x)) << c.row;  // corner 0 of the cell
        EXPECT_FLOAT_EQ(r[2], float(c.y)) << c.row;
        EXPECT_FLOAT_EQ(r[3], float((c.x & 0xFF) / 255.0)) << c.row;
        EXPECT_FLOAT_EQ(r[4], float(c.y * 4 / 255.0)) << c.row;  // y sits from bit 10 on
    }

    // The same list again leaves the rows alone (a marker written over them
    // stays); another list replaces them.
    const float marker = -7.0f;
    glBindBuffer(GL_ARRAY_BUFFER, scene.pickingBuffer->getBufferId());
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(marker), &marker);
    EXPECT_EQ(scene.preparePicking(list, 3), 18u * 2 * 6);
    EXPECT_FLOAT_EQ(rows(scene.pickingBuffer)[0], marker);
    const u32 first = 0;
    EXPECT_EQ(scene.preparePicking(&first, 1), 16u * 2 * 6);
    v = rows(scene.pickingBuffer);
    ASSERT_EQ(v.size(), 16u * 2 * 6 * kPickFloats);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_EQ(scene.preparePicking(nullptr, 0), 0u);
    EXPECT_TRUE(rows(scene.pickingBuffer).empty());
}

// The picking grid covers the altitude cells under the ground, whatever the
// altitude file declares: a grid larger than its ground, smaller, or of no
// cells at all (one declared as 0 x 4294967295 holds none).
TEST_F(SceneGeometry, PickingGridIsBoundedByTheGroundAndTheCellsTheAltitudeHolds) {
    struct Case {
        const char* what;
        u32 groundW, groundH;
        std::string altitude;
        u32 pickedCells;  // over every section
        u32 width, height;
    } cases[] = {
        {"larger altitude: only what lies under the ground", 4, 4, flatAltitude(60, 50), 8 * 8, 8, 8},
        {"smaller altitude: the cells it holds", 4, 4, flatAltitude(3, 2), 3 * 2, 3, 2},
        {"matching altitude", 9, 1, flatAltitude(18, 2), 18 * 2, 18, 2},
        {"no cells, a huge height", 4, 4, "{\"width\":0,\"height\":4294967295,\"cells\":[]}", 0, 0, 0},
        {"no cells, a huge width", 4, 4, "{\"width\":4294967295,\"height\":0,\"cells\":[]}", 0, 0, 0},
    };
    for (const Case& c : cases) {
        Map map("{}", flatGround(c.groundW, c.groundH, 0.0f), c.altitude);
        map.scene->process();
        EXPECT_EQ(map.scene->pickingWidth, c.width) << c.what;
        EXPECT_EQ(map.scene->pickingHeight, c.height) << c.what;
        std::vector<u32> all(map.scene->sectionCount);
        for (u32 i = 0; i < all.size(); ++i) all[i] = i;
        EXPECT_EQ(map.scene->preparePicking(all.data(), static_cast<u32>(all.size())), c.pickedCells * 6) << c.what;
        // A pixel naming a cell beyond the covered ones picks nothing.
        const u8 beyond[4] = {static_cast<u8>(c.width), 0x04, 0x10, 0xFF};
        map.scene->setPickedCell(beyond);
        EXPECT_EQ(map.scene->pickedCell.x, 0u) << c.what;
        EXPECT_EQ(map.scene->pickedCell.walkable, 0) << c.what;
    }
}

// Sizes a scene refuses before its files are inflated, each with its line.
TEST_F(SceneGeometry, DeclaredSizesBeyondTheSceneAreRefusedFromTheHeaderAlone) {
    struct GroundCase {
        u32 w, h;
        i32 textures;
        bool fits;
    } grounds[] = {{512, 512, 100, true},   {6000, 6000, 1, false}, {1, 70000, 1, false},
                   {0xFFFFFFFFu, 2, 1, false}, {0, 0, -5, true}};
    for (const GroundCase& c : grounds) {
        EXPECT_EQ(dnk::Scene::groundSizeFits("m", c.w, c.h, c.textures), c.fits) << c.w << " x " << c.h;
        EXPECT_EQ(scratch->logged("Scene(m): ground of " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                  " cells with " + std::to_string(c.textures) +
                                  " textures is too big for a scene - load refused"),
                  !c.fits)
            << c.w;
    }
    struct AltitudeCase {
        u32 w, h, fileSize, groundW, groundH;
        bool fits;
        const char* line;
    } altitudes[] = {
        {8, 8, 14 + 8 * 8 * 20, 4, 4, true, nullptr},
        {8, 8, 14 + 8 * 8 * 20 + 65536, 4, 4, true, nullptr},
        {3, 2, 14 + 3 * 2 * 20, 4, 4, true, nullptr},
        {9, 8, 14 + 9 * 8 * 20, 4, 4, false, "Scene(m): altitude grid a.gat of 9x8 cells is larger than its ground "
                                             "of 4x4 cells draws - load refused"},
        {0, 0xFFFFFFFFu, 14, 4, 4, false, "Scene(m): altitude grid a.gat of 0x4294967295 cells is larger than its "
                                          "ground of 4x4 cells draws - load refused"},
        {5500, 5500, 14 + 5500u * 5500 * 20, 4, 4, false, "Scene(m): altitude grid a.gat of 5500x5500 cells"},
        {0, 0, 1u << 30, 4, 4, false,
         "Scene(m): altitude file a.gat of 1073741824 bytes holds far more than its 0x0 cells - load refused"},
    };
    for (const AltitudeCase& c : altitudes) {
        EXPECT_EQ(dnk::Scene::altitudeFits("m", "a.gat", c.w, c.h, c.fileSize, c.groundW, c.groundH), c.fits)
            << c.w << " x " << c.h << ", " << c.fileSize;
        if (c.line) {
            EXPECT_TRUE(scratch->logged(c.line)) << c.line;
        }
    }
}

TEST_F(SceneGeometry, GroundRowsLieInTheSectionOfTheirCell) {
    // 2 x 9 ground cells: the second row of sections holds row 8 alone.
    Map tall("{\"water\":{\"level\":100,\"waveHeight\":1}}", flatGround(2, 9, 0.0f), flatAltitude(1, 1));
    tall.scene->process();
    const dnk::Scene::section& lower = tall.scene->sections[tall.scene->getSectionId(0, 1)];
    EXPECT_EQ(tall.scene->sections[0].groundRanges[0].count, 16u * 6);
    EXPECT_EQ(lower.groundRanges[0].first, 16u * 6);
    EXPECT_EQ(lower.groundRanges[0].count, 2u * 6);
    std::vector<float> g = rows(tall.scene->groundBuffer);
    ASSERT_EQ(g.size(), 18u * 6 * kGroundFloats);
    EXPECT_FLOAT_EQ(g[16 * 6 * kGroundFloats + 0], 0.0f);   // cell (0, 8), corner 0
    EXPECT_FLOAT_EQ(g[16 * 6 * kGroundFloats + 2], 16.0f);
    EXPECT_FLOAT_EQ(g[17 * 6 * kGroundFloats + 0], 2.0f);   // cell (1, 8)
}

TEST_F(SceneGeometry, ProcessingFreesTheGroundDataThatNothingReadsAgain) {
    Map map("{}", flatGround(9, 9, 5.0f), flatAltitude(18, 18));
    const dnk::vdGnd& g = *map.ground;
    ASSERT_NE(g.lightmaps, nullptr);
    ASSERT_NE(g.surfaces, nullptr);
    map.scene->process();
    // The lightmaps went into the atlas, the cells and surfaces into the
    // ground rows; what the camera and the drawing read stays.
    EXPECT_EQ(g.lightmaps, nullptr);
    EXPECT_EQ(g.lightmapCount, 0u);
    EXPECT_EQ(g.cells, nullptr);
    EXPECT_EQ(g.cellCount, 0u);
    EXPECT_EQ(g.getCell(0, 0), nullptr);
    EXPECT_EQ(g.surfaces, nullptr);
    EXPECT_EQ(g.getSurface(0), nullptr);
    EXPECT_EQ(g.width, 9u);
    EXPECT_EQ(g.height, 9u);
    EXPECT_EQ(g.textureCount, 1);
    EXPECT_NE(g.lightmapTexture, dnk::vdGnd::kNoLightmapTexture);
    EXPECT_EQ(map.scene->sections[0].groundRanges[0].count, 64u * 6);

    // A camera still finds its sections and the picking pass its cells.
    dnk::camera cam(map.scene.get(), 9.0f, 9.0f);
    ASSERT_EQ(cam.sectionCount, 4u);
    EXPECT_EQ(map.scene->preparePicking(cam.sectionStack, cam.sectionCount), 18u * 18 * 6);
}

TEST_F(SceneGeometry, PickedPixelSelectsACellAndMovesTheCursorOnlyWhenWalkable) {
    std::string cells;
    for (u32 i = 0; i < 9; ++i) cells += std::string(i ? "," : "") + "{\"h\":[5,10,15,20],\"type\":0}";
    Map map("{}", flatGround(2, 2, 0.0f), "{\"width\":3,\"height\":3,\"cells\":[" + cells + "]}");
    map.scene->process();
    auto cursor = [&] { return rows(map.scene->gridCursorBuffer); };
    const std::vector<float> zeros(32, 0.0f);
    EXPECT_EQ(cursor(), zeros);

    struct Case {
        const char* what;
        u8 pixel[4];
        u8 walkable;
        u32 x, y;
        bool moved;
    } cases[] = {
        {"cell (0, 1) shares the background's zero", {0x00, 0x04, 0x10, 0xFF}, 0, 0, 0, false},
        {"background", {0, 0, 0, 0}, 0, 0, 0, false},
        {"x beyond the grid", {0x03, 0x04, 0x10, 0xFF}, 0, 0, 0, false},
        {"walkable (2, 1)", {0x02, 0x04, 0x10, 0xFF}, 1, 2, 1, true},
        {"(1, 2) without the bit", {0x01, 0x08, 0x00, 0xFF}, 0, 1, 2, false},
        {"a walkable flag above 1 is not walkable", {0x01, 0x08, 0x20, 0xFF}, 0, 1, 2, false},
    };
    std::vector<float> last = zeros;
    for (const Case& c : cases) {
        map.scene->setPickedCell(c.pixel);
        EXPECT_EQ(map.scene->pickedCell.walkable, c.walkable) << c.what;
        EXPECT_EQ(map.scene->pickedCell.x, c.x) << c.what;
        EXPECT_EQ(map.scene->pickedCell.y, c.y) << c.what;
        std::vector<float> now = cursor();
        EXPECT_EQ(now != last, c.moved) << c.what;
        last = now;
    }
    // The quad that the walkable pick wrote: strip order, lifted 0.15 over the cell.
    const float quad[4][5] = {{2, 1, 1.0f - 0.15f, 0, 0},
                              {3, 1, 2.0f - 0.15f, 1, 0},
                              {2, 2, 3.0f - 0.15f, 0, 1},
                              {3, 2, 4.0f - 0.15f, 1, 1}};
    for (u32 i = 0; i < 4; ++i) {
        const float* r = &last[i * 8];
        EXPECT_FLOAT_EQ(r[0], quad[i][0]);
        EXPECT_FLOAT_EQ(r[2], quad[i][1]);
        EXPECT_FLOAT_EQ(r[1], quad[i][2]);
        EXPECT_FLOAT_EQ(r[3], quad[i][3]);
        EXPECT_FLOAT_EQ(r[4], quad[i][4]);
        EXPECT_FLOAT_EQ(r[5], 0.05f);
        EXPECT_FLOAT_EQ(r[6], 0.7f);
        EXPECT_FLOAT_EQ(r[7], 0.4f);
    }
}

TEST_F(SceneGeometry, WorldModelsWithoutALoadedModelGetNoInstance) {
    Map map("{\"objects\":[{\"type\":1},{\"type\":1}]}", flatGround(100, 100, 0.0f), flatAltitude(1, 1));
    ASSERT_EQ(map.world->modelCount, 2u);
    map.scene->process();
    u32 total = 0;
    for (u32 i = 0; i < map.scene->sectionCount; ++i) {
        ASSERT_NE(map.scene->sections[i].models, nullptr);
        EXPECT_EQ(map.scene->sections[i].models->growBy, 64u);
        total += map.scene->sections[i].modelCount;
    }
    EXPECT_EQ(total, 0u);
}

}  // namespace
