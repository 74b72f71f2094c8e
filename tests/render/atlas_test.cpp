// The ground's lightmap atlas (read back from GL) and corner normals, on
// ground files written by the independent fixture writer tools/mapfixtures.py.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "core/globals.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "core/vec3.h"
#include "data/vdgnd.h"
#include "mip_reference.h"
#include "rtest_gl.h"

namespace {

// Sentinel that the ground's lightmapTexture holds while no atlas exists. The tests compare
// against it after a failed compile and after freeLightmap.
constexpr u32 kNone = u32(-2);

// One lightmap unit as written to the spec. The atlas reads a unit back as the texel r, g, b,
// brightness, so brightness lands in alpha.
struct Unit {
    u8 brightness, r, g, b;
};
using Lightmap = std::vector<Unit>;  // 64 units, row by row

// Unit k of a lightmap whose every unit differs.
Lightmap patterned(u32 seed, bool colour = true) {
    // Brightness is seed * 50 + k, so blocks built from different seeds differ. For example, seed
    // 1 and k 9 give brightness 59, r 27, g 109 and b 241. With colour false, r, g and b are all
    // zero, which the alpha-texture test relies on.
    Lightmap lm;
    for (u32 k = 0; k < 64; ++k)
        lm.push_back({u8(seed * 50 + k), u8(colour ? k * 3 : 0), u8(colour ? 100 + k : 0), u8(colour ? 250 - k : 0)});
    return lm;
}

// The surface's lightmap index is the only surface field that varies. json writes zero u and v,
// texture 0 and a white colour for every surface.
struct Surface {
    int lightmapIndex;
};
// Holds a cell's four corner heights and its top surface index. -1 means no top, and an index past
// the surfaces list is also tried.
struct Cell {
    float heights[4];
    int top;
};

// Builds the JSON spec that mapfixtures.py turns into a ground file. lightmapSize is fixed at 8 x
// 8 x 1, so each lightmap must hold at least 64 units, because all 64 are read by index.
std::string json(u32 width, u32 height, const std::vector<Lightmap>& lightmaps, const std::vector<Surface>& surfaces,
                 const std::vector<Cell>& cells) {
    std::ostringstream o;
    // width and height are in cells. Each cell later owns one 8 x 8 texel block of the atlas.
    o << "{\"width\": " << width << ", \"height\": " << height << ", \"lightmapSize\": [8, 8, 1], \"lightmaps\": [";
    for (size_t i = 0; i < lightmaps.size(); ++i) {
        o << (i ? "," : "") << "{\"brightness\": [";
        for (size_t k = 0; k < 64; ++k) o << (k ? "," : "") << int(lightmaps[i][k].brightness);
        o << "], \"colours\": [";
        for (size_t k = 0; k < 64; ++k)
            o << (k ? "," : "") << "[" << int(lightmaps[i][k].r) << "," << int(lightmaps[i][k].g) << ","
              << int(lightmaps[i][k].b) << "]";
        o << "]}";
    }
    o << "], \"surfaces\": [";
    for (size_t i = 0; i < surfaces.size(); ++i)
        o << (i ? "," : "") << "{\"u\": [0,0,0,0], \"v\": [0,0,0,0], \"textureIndex\": 0, \"lightmapIndex\": "
          << surfaces[i].lightmapIndex << ", \"colour\": [255,255,255,255]}";
    o << "], \"cells\": [";
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        o << (i ? "," : "") << "{\"heights\": [" << c.heights[0] << "," << c.heights[1] << "," << c.heights[2] << ","
          << c.heights[3] << "], \"top\": " << c.top << ", \"front\": -1, \"right\": -1}";
    }
    o << "]}";
    return o.str();
}

// Tests build every ground through the external fixture writer in the fixture's scratch directory
// and read results back from GL. Nothing is taken from the loader's own structures except the
// texture id, perCell and normals.
class AtlasTest : public rtest::GlTest {
protected:

    // Writes the ground with the fixture tool and parses it.
    std::unique_ptr<dnk::vdGnd> ground(const std::string& spec) {
        // Both files go in the scratch directory, and the spec is passed to the tool as "@file"
        // rather than inline.
        const std::string specFile = scratch->dir().file("gnd.json"), out = scratch->dir().file("test.gnd");
        testutil::writeFile(specFile, spec);
        testutil::ProcessResult r = testutil::runProcess(
            {testutil::pythonPath(), testutil::sourceDir() + "/tools/mapfixtures.py", "write", "gnd", out,
             "@" + specFile},
            scratch->dir().path(), 60);
        // Failure is reported with the tool's stderr. Reading and parsing still go ahead
        // afterwards.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string bytes = testutil::readFile(out);
        // vdGnd parses the bytes from a pointer and a length. The string holding them is local, so
        // the parser is handed them only for the duration of construction.
        return std::make_unique<dnk::vdGnd>(reinterpret_cast<const u8*>(bytes.data()), u32(bytes.size()));
    }

    // Reads level 0 of the texture in the given format. Pack alignment 1 keeps rows tight for
    // one-channel reads, whose rows need not be a multiple of four bytes. The texture is left
    // bound, so a later glGetTexImage on GL_TEXTURE_2D still targets it.
    static std::vector<u8> atlas(u32 id, GLenum format, u32 channels) {
        glBindTexture(GL_TEXTURE_2D, id);
        GLint w = 0, h = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        std::vector<u8> out(size_t(w) * h * channels);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
    void expectBandedAtlasWithMipmaps();
    // Binds the texture and queries one parameter of one mip level. A level that was never built
    // reports width 0, which the configuration test checks.
    static GLint level(u32 id, int lvl, GLenum name) {
        glBindTexture(GL_TEXTURE_2D, id);
        GLint v = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, lvl, name, &v);
        return v;
    }
};

constexpr float kFlat[4] = {0, 0, 0, 0};

// A 3 x 2 ground gives a 24 x 16 atlas. Cell (x, y) owns the block starting at texel (x * 8, y *
// 8).
TEST_F(AtlasTest, BlocksTakeTheirLightmapWithRepeatedRingOrFullBrightness) {
    // Cells of a 3 x 2 ground: (0,0) lightmap 0, (1,0) lightmap 1, (2,0)
    // lightmapIndex -1, (0,1) no top, (1,1) surface past the end, (2,1) a
    // lightmap index past the end.
    auto g = ground(json(3, 2, {patterned(0), patterned(1)}, {{0}, {1}, {-1}, {7}},
                         {{{0, 0, 0, 0}, 0}, {{0, 0, 0, 0}, 1}, {{0, 0, 0, 0}, 2},
                          {{0, 0, 0, 0}, -1}, {{0, 0, 0, 0}, 40}, {{0, 0, 0, 0}, 3}}));
    // Colour bytes are present, so the atlas is RGBA rather than alpha.
    ASSERT_TRUE(g->compileLightmap());
    ASSERT_NE(g->lightmapTexture, kNone);
    EXPECT_EQ(level(g->lightmapTexture, 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA);
    std::vector<u8> t = atlas(g->lightmapTexture, GL_RGBA, 4);
    ASSERT_EQ(t.size(), 24u * 16 * 4);
    // Row stride is 24 texels and each texel is 4 bytes. For example, texel (3, 4) starts at byte
    // (4 * 24 + 3) * 4 = 396.
    auto texel = [&](u32 x, u32 y) { return std::vector<u8>(&t[(y * 24 + x) * 4], &t[(y * 24 + x) * 4] + 4); };
    // Index row * 8 + col picks a unit in row-major order. The result is reordered to match the
    // atlas's r, g, b, brightness layout.
    auto unit = [](u32 lm, u32 row, u32 col) {
        Unit u = patterned(lm)[row * 8 + col];
        return std::vector<u8>{u.r, u.g, u.b, u.brightness};
    };
    // Full brightness and no coloured light: the ground stays as sunlit.
    const std::vector<u8> unlit{0, 0, 0, 255};
    for (u32 lm = 0; lm < 2; ++lm) {
        SCOPED_TRACE("lightmap block " + std::to_string(lm));
        const u32 x0 = lm * 8;
        // Only the inner 6 x 6 units are used as written. The outer ring of each block repeats the
        // nearest inner unit, as the checks below show.
        EXPECT_EQ(texel(x0 + 3, 4), unit(lm, 4, 3)) << "inner units in place";
        // The corner texel (0, 0) takes unit (1, 1), which is diagonal. Edge texel (7, 3) copies
        // (6, 3), corner (7, 7) takes (6, 6), and bottom texel (2, 7) takes row 6, column 2.
        EXPECT_EQ(texel(x0 + 0, 0), unit(lm, 1, 1));
        EXPECT_EQ(texel(x0 + 0, 0), texel(x0 + 1, 1));
        EXPECT_EQ(texel(x0 + 7, 3), texel(x0 + 6, 3));
        EXPECT_EQ(texel(x0 + 7, 7), unit(lm, 6, 6));
        EXPECT_EQ(texel(x0 + 2, 7), unit(lm, 6, 2));
    }
    // Four blocks fail to resolve to a lightmap. Block (2,0) has lightmapIndex -1, (0,1) has no
    // top, (1,1) has top 40 past the four surfaces, and (2,1) points at lightmap 7 past the two
    // lightmaps.
    const std::pair<u32, u32> unlitBlocks[] = {{2, 0}, {0, 1}, {1, 1}, {2, 1}};
    for (auto [bx, by] : unlitBlocks)
        for (u32 b = 0; b < 8; ++b)
            for (u32 a = 0; a < 8; ++a) ASSERT_EQ(texel(bx * 8 + a, by * 8 + b), unlit) << bx << "," << by;

    const u32 id = g->lightmapTexture;
    // Freeing deletes the GL texture and resets the id to the sentinel. A repeated call then finds
    // nothing to delete.
    g->freeLightmap();
    EXPECT_EQ(g->lightmapTexture, kNone);
    EXPECT_FALSE(glIsTexture(id));
    g->freeLightmap();  // a second call deletes nothing
    EXPECT_EQ(g->lightmapTexture, kNone);
}

// A ground taller than one upload band: 64 cells across make 128 KB of
// texels per row of cells, so its 20 rows go up in several bands. Cells
// cycle through lightmaps 0 to 2 and none. Every block is read back, and
// mipmap level 1 must come from the whole image: the 2 x 2 corner of a
// block is one unit, in the first band as in the last.
void AtlasTest::expectBandedAtlasWithMipmaps() {
    // Mipmaps are switched on here so that the level checks below have levels to read.
    g_rconf->bSetVar(dnk::RCONF_TextureBuildMipMaps, 1);
    // The atlas is 512 x 160 texels.
    const u32 w = 64, h = 20;
    std::vector<Cell> cells;
    // Cell i takes top surface i % 4. Surfaces 0 to 2 point at lightmaps 0 to 2 and surface 3 at
    // none, so every fourth cell is unlit. Because the width of 64 is a multiple of 4, column 0 of
    // every row is lightmap 0.
    for (u32 i = 0; i < w * h; ++i) cells.push_back({{0, 0, 0, 0}, int(i % 4)});
    auto g = ground(json(w, h, {patterned(0), patterned(1), patterned(2)}, {{0}, {1}, {2}, {-1}}, cells));
    ASSERT_TRUE(g->compileLightmap());
    std::vector<u8> t = atlas(g->lightmapTexture, GL_RGBA, 4);
    ASSERT_EQ(t.size(), size_t(w) * 8 * h * 8 * 4);
    auto texel = [&](u32 x, u32 y) { return std::vector<u8>(&t[(y * w * 8 + x) * 4], &t[(y * w * 8 + x) * 4] + 4); };
    auto expected = [](u32 cellIndex, u32 row, u32 col) {
        if (cellIndex % 4 == 3) return std::vector<u8>{0, 0, 0, 255};
        Unit u = patterned(cellIndex % 4)[row * 8 + col];
        return std::vector<u8>{u.r, u.g, u.b, u.brightness};
    };
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            // Checks inner unit (4, 3) of every block, across all bands.
            ASSERT_EQ(texel(x * 8 + 3, y * 8 + 4), expected(y * w + x, 4, 3)) << x << "," << y;
            // Texel (7, 0) is on the ring of the block. Row 0 maps to row 1 and column 7 maps to
            // column 6, so it equals unit (1, 6).
            ASSERT_EQ(texel(x * 8 + 7, y * 8), expected(y * w + x, 1, 6)) << x << "," << y;
        }
    }
    // Level 1 halves 512 texels to 256, which is w * 4.
    ASSERT_EQ(level(g->lightmapTexture, 1, GL_TEXTURE_WIDTH), GLint(w * 4));
    std::vector<u8> mip(size_t(w) * 4 * h * 4 * 4);
    glGetTexImage(GL_TEXTURE_2D, 1, GL_RGBA, GL_UNSIGNED_BYTE, mip.data());
    // Level-1 texel (0, y * 4) averages block texels (0..1, 0..1) of the first cell in row y.
    // Three of those are ring copies of unit (1, 1) and the fourth is that unit, so the average is
    // exactly unit (1, 1). Rows 0 and h - 1 cover the first and last bands.
    for (u32 y : {0u, h - 1}) {
        const u8* m = &mip[size_t(y * 4 * w * 4) * 4];
        EXPECT_EQ(std::vector<u8>(m, m + 4), expected(y * w, 1, 1)) << "row " << y;
    }
    // Every level, built band by band (160 rows down to 5, then 2 and 1),
    // is the box filter of the level above.
    const std::vector<miptest::Level> levels = miptest::readLevels(g->lightmapTexture);
    // 512 x 160 gives ten levels. Widths run 512 down to 1, and heights run 160, 80, 40, 20, 10,
    // 5, 2, 1, 1, 1.
    EXPECT_EQ(levels.size(), 10u);
    miptest::expectBoxFilteredChain(levels);
}

TEST_F(AtlasTest, AtlasTallerThanOneUploadBandKeepsEveryBlockAndItsMipmaps) { expectBandedAtlasWithMipmaps(); }

// Runs inside a child started with MESA_GL_VERSION_OVERRIDE=2.1, where
// mipmaps follow every change of the base level.
TEST_F(AtlasTest, BandedAtlasMipmapsBelowGl30) {
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    // rfind at position 0 is a prefix test on the version string.
    if (version.rfind("2.", 0) != 0) GTEST_SKIP() << "runs under a GL 2.x context only";
    expectBandedAtlasWithMipmaps();
    // The marker is printed only when the checks ran, never when the test skips.
    std::printf("legacy atlas mipmaps checked\n");
}

TEST(AtlasLegacyGl, RunUnderGl21) {
    // Passes the child the test to run and the marker line it must print.
    rtest::expectPassesUnderGl21("AtlasTest.BandedAtlasMipmapsBelowGl30", "legacy atlas mipmaps checked");
}

// Atlas sides that are not powers of two: 3 x 5 cells make 24 x 40 texels,
// which halve to 3 x 5 and then to 1 x 2 and 1 x 1, footprints of three
// texels and of two and a half.
TEST_F(AtlasTest, OddAtlasSidesGetBoxFilteredMipmaps) {
    // Mipmaps are switched on so that the odd-sided chain gets built.
    g_rconf->bSetVar(dnk::RCONF_TextureBuildMipMaps, 1);
    const u32 w = 3, h = 5;
    std::vector<Cell> cells;
    for (u32 i = 0; i < w * h; ++i) cells.push_back({{0, 0, 0, 0}, int(i % 4)});
    auto g = ground(json(w, h, {patterned(0), patterned(1), patterned(2)}, {{0}, {1}, {2}, {-1}}, cells));
    ASSERT_TRUE(g->compileLightmap());
    const std::vector<miptest::Level> levels = miptest::readLevels(g->lightmapTexture);
    // 24 x 40 halves through 12 x 20, 6 x 10 and 3 x 5, then to 1 x 2 and 1 x 1, which makes six
    // levels.
    ASSERT_EQ(levels.size(), 6u);
    EXPECT_EQ(levels[3].width, 3);
    EXPECT_EQ(levels[3].height, 5);
    miptest::expectBoxFilteredChain(levels);
}

// Each case builds a 1 x 1 ground whose only lightmap is colourless or has a single colour byte.
TEST_F(AtlasTest, ColourlessLightmapsGiveAnAlphaTexture) {
    struct Case {
        const char* label;
        bool anyColour;
        GLint internal;
    } cases[] = {{"no colour", false, GL_ALPHA8}, {"one colour byte", true, GL_RGBA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Lightmap lm = patterned(2, false);
        // A colour byte in an inner unit is enough to make the atlas RGBA instead of GL_ALPHA8.
        if (c.anyColour) lm[9].g = 1;  // row 1, column 1: inside the used units
        auto g = ground(json(1, 1, {lm}, {{0}}, {{{0, 0, 0, 0}, 0}}));
        ASSERT_TRUE(g->compileLightmap());
        EXPECT_EQ(level(g->lightmapTexture, 0, GL_TEXTURE_INTERNAL_FORMAT), c.internal);
        // Reading GL_ALPHA returns one byte per texel. That byte is the brightness in both
        // internal formats.
        std::vector<u8> alpha = atlas(g->lightmapTexture, GL_ALPHA, 1);
        ASSERT_EQ(alpha.size(), 64u);
        // Texel (4, 3) is inner unit lm[28]. Texel 0 is the ring corner, so it copies unit (1, 1),
        // which is lm[9].
        EXPECT_EQ(alpha[3 * 8 + 4], lm[3 * 8 + 4].brightness);
        EXPECT_EQ(alpha[0], lm[9].brightness);
    }
}

// A 2 x 2 ground is a 16 x 16 atlas, so level 1 is 8 wide when mipmaps are built and reads as 0
// when they are not.
TEST_F(AtlasTest, MipmapsAndAnisotropyFollowTheConfiguration) {
    struct Case {
        bool mipmaps;
        GLint minFilter;
    } cases[] = {{true, GL_LINEAR_MIPMAP_LINEAR}, {false, GL_LINEAR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mipmaps);
        g_rconf->bSetVar(dnk::RCONF_TextureBuildMipMaps, c.mipmaps);
        auto g = ground(json(2, 2, {patterned(0)}, {{0}}, std::vector<Cell>(4, {{0, 0, 0, 0}, 0})));
        ASSERT_TRUE(g->compileLightmap());
        glBindTexture(GL_TEXTURE_2D, g->lightmapTexture);
        GLint minFilter = 0, magFilter = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
        EXPECT_EQ(minFilter, c.minFilter);
        EXPECT_EQ(magFilter, GL_LINEAR);
        EXPECT_EQ(level(g->lightmapTexture, 1, GL_TEXTURE_WIDTH), c.mipmaps ? 8 : 0);
        // The anisotropy check runs only where the extension exists.
        if (GLEW_EXT_texture_filter_anisotropic) {
            GLfloat a = 0;
            glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &a);
            EXPECT_EQ(a, 1.0f) << "anisotropy 1.0 sets nothing";
        }
    }
}

// A version 1.6 ground stores one unit per lightmap, so perCell is 1.
TEST_F(AtlasTest, OldGroundsFillTheBlockFromTheirOneUnit) {
    const std::string spec =
        "{\"version\": [1, 6], \"width\": 1, \"height\": 1, \"lightmapSize\": [8, 8, 1], \"lightmaps\": "
        "[{\"unit\": [10, 20, 30, 40], \"skip\": 1}], \"surfaces\": [{\"u\": [0,0,0,0], \"v\": [0,0,0,0], "
        "\"textureIndex\": 0, \"lightmapIndex\": 0, \"colour\": [1,2,3,4]}], \"cells\": [{\"heights\": [0,0,0,0], "
        "\"top\": 0, \"front\": -1, \"right\": -1}]}";
    auto g = ground(spec);
    ASSERT_EQ(g->perCell, 1u);
    ASSERT_TRUE(g->compileLightmap());
    std::vector<u8> t = atlas(g->lightmapTexture, GL_RGBA, 4);
    // Every texel of the block repeats that one unit's colour with alpha 255.
    for (size_t i = 0; i < t.size(); i += 4) ASSERT_EQ(std::vector<u8>(&t[i], &t[i] + 4), (std::vector<u8>{10, 20, 30, 255}));
}

// A 0 x 0 ground makes compileLightmap return false and keeps the sentinel. Generating and freeing
// normals on it must leave normals null.
TEST_F(AtlasTest, EmptyGroundHasNoAtlasAndNoNormalsToRead) {
    auto g = ground(json(0, 0, {}, {}, {}));
    EXPECT_FALSE(g->compileLightmap());
    EXPECT_EQ(g->lightmapTexture, kNone);
    g->generateNormals();
    g->freeNormals();
    EXPECT_EQ(g->normals, nullptr);
}

TEST_F(AtlasTest, DestroyingTheGroundDeletesItsAtlas) {
    auto g = ground(json(1, 1, {patterned(0)}, {{0}}, {{{0, 0, 0, 0}, 0}}));
    ASSERT_TRUE(g->compileLightmap());
    const u32 id = g->lightmapTexture;
    // Resetting the pointer destroys the ground, whose destruction is expected to delete its atlas
    // texture.
    g.reset();
    EXPECT_FALSE(glIsTexture(id));
}

// Compares each component with an absolute tolerance of 1e-4.
void expectNear(const dnk::vec3& got, float x, float y, float z, const std::string& what) {
    EXPECT_NEAR(got.x, x, 1e-4) << what;
    EXPECT_NEAR(got.y, y, 1e-4) << what;
    EXPECT_NEAR(got.z, z, 1e-4) << what;
}

// Normals point down the y axis for level ground, so flat is (0, -1, 0). Interior corners sum the
// faces of the cells sharing them. Ring cells keep their own face.
TEST_F(AtlasTest, CornerNormalsSmoothInteriorCellsAndKeepFacesOnTheRing) {
    // A cell whose +x corners are 10 high (2 scene units over a 2-unit cell)
    // has the face normal (s, -s, 0).
    const float s = std::sqrt(0.5f);
    const Cell flat{{0, 0, 0, 0}, 0};
    // Corners 1 and 3 are the +x corners.
    const Cell slope{{0, 10, 0, 10}, 0};
    // A bare cell has no top, so its face adds zero to a neighbour's corner sum. On the ring, its
    // own normals are zero.
    const Cell bare{{0, 0, 0, 0}, -1};
    struct Case {
        const char* label;
        std::vector<Cell> cells;  // 3 x 3, row by row
        u32 x, y, corner;
        float nx, ny, nz;
    } cases[] = {
        {"flat interior", std::vector<Cell>(9, flat), 1, 1, 3, 0, -1, 0},
        {"flat ring", std::vector<Cell>(9, flat), 0, 2, 1, 0, -1, 0},
        // corner 1 of (1,1) = 3 F + face(2,1) + face(1,0) = (s, -4 - s, 0)
        {"sloped right neighbour", {flat, flat, flat, flat, flat, slope, flat, flat, flat}, 1, 1, 1,
         s / std::hypot(s, 4 + s), -(4 + s) / std::hypot(s, 4 + s), 0},
        {"sloped neighbour, other side", {flat, flat, flat, flat, flat, slope, flat, flat, flat}, 1, 1, 0, 0, -1, 0},
        // corner 0 of (1,1) = 3 F + face(0,1) (none: 0) + face(1,0)
        {"bare left neighbour", {flat, slope, flat, bare, flat, flat, flat, flat, flat}, 1, 1, 0,
         s / std::hypot(s, 3 + s), -(3 + s) / std::hypot(s, 3 + s), 0},
        {"sloped ring cell keeps its face", {flat, flat, flat, flat, flat, slope, flat, flat, flat}, 2, 1, 2, s, -s, 0},
        {"bare ring cell", {flat, flat, flat, bare, flat, flat, flat, flat, flat}, 0, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // No lightmaps are given, and the single surface has lightmapIndex -1, because only
        // heights and tops matter for normals.
        auto g = ground(json(3, 3, {}, {{-1}}, c.cells));
        g->generateNormals();
        ASSERT_NE(g->normals, nullptr);
        // Normals are stored four per cell, row by row, at (y * 3 + x) * 4 + corner.
        expectNear(g->normals[(c.y * 3 + c.x) * 4 + c.corner], c.nx, c.ny, c.nz, c.label);
        g->freeNormals();
        EXPECT_EQ(g->normals, nullptr);
    }
}

// A band [y0, y1) must give exactly the normals those rows get from the whole ground. That
// includes the smoothing that reads the rows just outside the band.
TEST_F(AtlasTest, NormalsOfABandOfRowsAreThoseOfTheWholeGround) {
    std::vector<Cell> cells;
    for (int i = 0; i < 20; ++i)
        cells.push_back({{float(i % 3 * 4), float(i % 5 * 3), float(i % 2 * 6), float(i % 7)}, i == 6 ? -1 : 0});
    auto g = ground(json(4, 5, {}, {{-1}}, cells));
    g->generateNormals();
    // The whole-ground result is copied before freeNormals releases it.
    const std::vector<dnk::vec3> whole(g->normals, g->normals + 20 * 4);
    g->freeNormals();
    const std::pair<u32, u32> bands[] = {{0, 2}, {2, 5}, {1, 4}, {4, 5}};
    for (auto [y0, y1] : bands) {
        // The band's normals start at normals[0], with 16 per row (4 cells times 4 corners).
        g->generateNormals(y0, y1);
        for (u32 y = y0; y < y1; ++y)
            for (u32 i = 0; i < 4 * 4; ++i) {
                const dnk::vec3& want = whole[y * 16 + i];
                expectNear(g->normals[(y - y0) * 16 + i], want.x, want.y, want.z,
                           "band " + std::to_string(y0) + ", row " + std::to_string(y));
            }
        g->freeNormals();
    }
}

// Every cell of a 2 x 2 ground is on the ring, so each keeps its own face. Cell 0 stays flat and
// cell 1 keeps the slope's (s, -s, 0).
TEST_F(AtlasTest, TwoByTwoGroundSmoothsNothing) {
    const Cell slope{{0, 10, 0, 10}, 0};
    const Cell flat{{0, 0, 0, 0}, 0};
    auto g = ground(json(2, 2, {}, {{-1}}, {flat, slope, slope, flat}));
    g->generateNormals();
    const float s = std::sqrt(0.5f);
    for (u32 c = 0; c < 4; ++c) {
        expectNear(g->normals[0 * 4 + c], 0, -1, 0, "cell 0");
        expectNear(g->normals[1 * 4 + c], s, -s, 0, "cell 1");
    }
}

}  // namespace
