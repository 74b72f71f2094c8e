// The ground reader against files written by tools/mapfixtures.py: every case
// parses as written, its log lines, accessors, old lightmaps and a negative
// texture count.
#include "data/readers_support.h"
#include "data/vdgnd.h"

using dnk::vdGnd;

TEST(GndReader, EveryCaseParsesAsWritten) { readers::expectEveryCaseParsesAsWritten("gnd"); }

TEST(GndReader, LogLines) {
    struct Case {
        const char* spec;
        const char* line;  // expected in the log, or null: no warning at all
    } cases[] = {
        {R"({"version": [1, 6], "lightmapSize": [8, 8, 1]})",
         "vdGnd: Version < 1.7, lightmapinfo.per_cell is != 1 (64) - enforcing.\n"},
        {R"({"version": [1, 6], "lightmapSize": [1, 1, 1]})", nullptr},
        {R"({"lightmapSize": [8, 8, 1]})", nullptr},
        {R"({"trailing": "00"})", "vdgnd() - bug in parser??\n"},
        {R"({})", nullptr},
    };
    // Only a version below 1.7 with a lightmap size other than 1 x 1 x 1 warns; 8 * 8 * 1 = 64 is
    // the per_cell value named in the line.
    for (const Case& c : cases) {
        std::vector<u8> data = readers::fixture("gnd", c.spec);
        u32 cells = 0;
        std::string log = readers::loggedBy([&] {
            vdGnd g(data.data(), u32(data.size()));
            cells = g.cellCount;
        });
        // Every spec keeps the default grid of 4 cells, so a warning never costs a parsed cell.
        EXPECT_EQ(cells, 4u) << c.spec;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.spec << "\n" << log;
        } else {
            // A null line means neither the per_cell warning nor the leftover warning may appear.
            EXPECT_EQ(log.find("per_cell"), std::string::npos) << c.spec << "\n" << log;
            EXPECT_EQ(log.find("bug in parser"), std::string::npos) << c.spec << "\n" << log;
        }
    }
}

TEST(GndReader, Accessors) {
    std::vector<u8> data = readers::fixture("gnd", R"({"width": 3, "height": 2, "lightmapCount": 3})");
    vdGnd g(data.data(), u32(data.size()));
    ASSERT_EQ(g.cellCount, 6u);
    EXPECT_EQ(g.getCell(2, 1), &g.cells[5]);
    EXPECT_EQ(g.getCell(3, 0), &g.cells[3]);  // row overflow reaches the next row
    // Index 2 * 3 + 0 = 6 equals the count of 6, so getCell gives null; the linear index is
    // bounded, not x on its own.
    EXPECT_EQ(g.getCell(0, 2), nullptr);
    EXPECT_EQ(g.getCell(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);

    EXPECT_EQ(g.getSurface(1), &g.surfaces[1]);
    // Index 2 lies past the surfaces of this fixture and gives null.
    EXPECT_EQ(g.getSurface(2), nullptr);

    EXPECT_STREQ(g.getTextureName(1), "rock\\wall02.bmp");
    // Out-of-range and negative texture indices give an empty string, not null.
    EXPECT_STREQ(g.getTextureName(2), "");
    EXPECT_STREQ(g.getTextureName(-1), "");

    ASSERT_EQ(g.lightmapCount, 3u);
    EXPECT_EQ(g.getLightmap(3), nullptr);
    // One block: the units follow the pointers, lightmap after lightmap.
    u8* firstUnits = reinterpret_cast<u8*>(g.lightmaps + 3);
    // Lightmap i starts i * perCell * kUnitBytes bytes after the end of the 3-entry pointer array.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(*g.getLightmap(i), firstUnits + i * g.perCell * vdGnd::kUnitBytes);
    EXPECT_EQ(g.lightmapTexture, u32(-2));
    EXPECT_EQ(g.normals, nullptr);
}

TEST(GndReader, OldLightmapsAreOpaque) {
    std::vector<u8> data = readers::fixture("gnd", R"({"version": [1, 6], "lightmapCount": 2})");
    vdGnd g(data.data(), u32(data.size()));
    // For version 1.6 the reader sets perCell to 1.
    ASSERT_EQ(g.perCell, 1u);
    // The first byte of every lightmap of an old file reads 255.
    for (u32 i = 0; i < g.lightmapCount; ++i) EXPECT_EQ((*g.getLightmap(i))[0], 255) << i;
}

TEST(GndReader, NegativeTextureCountKeepsNoNames) {
    std::vector<u8> data = readers::fixture("gnd", R"({"textureCount": -1})");
    vdGnd g(data.data(), u32(data.size()));
    // A negative count is kept as 0 and textureNames stays null, so every lookup falls back to an
    // empty string.
    EXPECT_EQ(g.textureCount, 0);
    EXPECT_EQ(g.textureNames, nullptr);
    EXPECT_STREQ(g.getTextureName(0), "");
}
