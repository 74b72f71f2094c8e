// The altitude reader against grids written by tools/mapfixtures.py: every
// case parses as written, leftover bytes, cells and heights inside and outside
// the grid, and refusals that name where they were read.
#include <cmath>
#include <limits>

#include "data/vdgat.h"
#include "data/readers_support.h"

using dnk::vdGat;

namespace {

// Builds the bytes of a GAT file from a JSON spec with the shared fixture writer, and every test
// here parses those bytes with vdGat.
std::vector<u8> grid(const std::string& spec) { return readers::fixture("gat", spec); }

// A 3 x 2 grid whose cell (x, y) has all four heights 10 * (y * 3 + x + 1),
// except cell (1, 0), which slopes: 0, 10 along x, 20, 30 on the upper edge.
const char* kGrid3x2 = R"({"width": 3, "height": 2, "cells": [
    {"h": [10, 10, 10, 10], "type": 0}, {"h": [0, 10, 20, 30], "type": 1}, {"h": [30, 30, 30, 30], "type": 2},
    {"h": [40, 40, 40, 40], "type": 3}, {"h": [50, 50, 50, 50], "type": 4}, {"h": [60, 60, 60, 60], "type": 5}]})";

// Expected scene height for a file height: divided by -5, lifted by 0.3f, computed in double and
// rounded to f32 once; scene(10) is -2 + 0.3 = -1.7.
f32 scene(f32 fileHeight) { return f32(double(fileHeight) / -5.0 + double(0.3f)); }

}  // namespace

TEST(GatReader, EveryCaseParsesAsWritten) { readers::expectEveryCaseParsesAsWritten("gat"); }

TEST(GatReader, LeftoverBytesAreLoggedAndTheGridKept) {
    std::vector<u8> exact = grid("{}");
    // The same grid with bytes appended after it, which the reader must report and then ignore.
    std::vector<u8> longer = grid(R"({"trailing": "0102"})");
    std::string quiet = readers::loggedBy([&] { vdGat g(exact.data(), u32(exact.size())); });
    EXPECT_EQ(quiet.find("bug in parser"), std::string::npos) << quiet;

    u32 cells = 0;
    std::string noisy = readers::loggedBy([&] {
        vdGat g(longer.data(), u32(longer.size()));
        cells = g.cellCount;
    });
    EXPECT_NE(noisy.find("vdgat() - bug in parser??\n"), std::string::npos) << noisy;
    // Leftover bytes change nothing that was parsed: the default grid still has its 4 cells.
    EXPECT_EQ(cells, 4u);

    std::vector<u8> empty = grid(R"({"width": 0, "height": 0})");
    std::string none = readers::loggedBy([&] { vdGat g(empty.data(), u32(empty.size())); });
    EXPECT_EQ(none.find("bug in parser"), std::string::npos) << none;
}

TEST(GatReader, GetCellOutsideTheGridGivesTheFirstCell) {
    std::vector<u8> data = grid(kGrid3x2);
    vdGat g(data.data(), u32(data.size()));
    // Row-major index: (2, 1) is 1 * 3 + 2 = 5.
    EXPECT_EQ(g.getCell(2, 1), &g.cells[5]);
    EXPECT_EQ(g.getCell(1, 0)->type, 1u);
    // x = 3 equals the width and would be index 3, cell (0, 1), if unchecked; off the grid gives
    // cell 0 instead.
    EXPECT_EQ(g.getCell(3, 0), &g.cells[0]);
    EXPECT_EQ(g.getCell(0, 2), &g.cells[0]);
    EXPECT_EQ(g.getCell(0xFFFFFFFFu, 0xFFFFFFFFu), &g.cells[0]);
}

TEST(GatReader, HeightInterpolatesTheCellUnderThePosition) {
    std::vector<u8> data = grid(kGrid3x2);
    vdGat g(data.data(), u32(data.size()));
    struct Case {
        f32 x, y, expected;
        const char* why;
    } cases[] = {
        {0.0f, 0.0f, scene(10), "cell centre"},
        {2.0f, 1.0f, scene(60), "last cell centre"},
        {0.5f, 1.0f, scene(50), "x = 0.5 is the start of cell 1, fraction 0"},
        {1.0f, 0.0f, scene(15), "middle of the sloping cell"},
        {0.75f, -0.25f, scene(7.5f), "quarter into the sloping cell in x and y"},
        {2.6f, 1.0f, scene(60), "past the far edge in x: the last cell, not (0, 0)"},
        {2.0f, 1.9f, scene(60), "past the far edge in y"},
        {50.0f, 50.0f, scene(60), "far off the grid"},
        {-0.5f, 0.0f, scene(10), "near edge"},
        {-7.0f, -7.0f, scene(10), "before the grid"},
    };
    // Integer coordinates are cell centres: the cases expect cell floor(x + 0.5), clamped to the
    // grid, with the rest as the fraction. For (0.75, -0.25) both fractions are 0.25 in cell (1,
    // 0): lower edge 2.5, upper edge 22.5, giving 2.5 + 0.25 * 20 = 7.5.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(g.getHeight(c.x, c.y), c.expected) << c.why;
    // A NaN x is expected to land on cell (0, 0), like a position before the grid.
    EXPECT_FLOAT_EQ(g.getHeight(std::numeric_limits<f32>::quiet_NaN(), 0.0f), scene(10));
}

TEST(GatReader, HeightOfAFlatCellIsItsFileHeightOverMinusFivePlusLift) {
    // 4 x 4 grid with cell (2, 3) at height 10: (2.0, 3.0) is its centre, and
    // x = 1.5 still lands on cell 2 with fraction 0.
    std::string cells;
    // Row-major, so i = 3 * 4 + 2 = 14 is cell (2, 3); every other cell is flat at 0.
    for (int i = 0; i < 16; ++i) {
        int h = i == 3 * 4 + 2 ? 10 : 0;
        cells += std::string(i ? "," : "") + "{\"h\": [" + std::to_string(h) + "," + std::to_string(h) + "," +
                 std::to_string(h) + "," + std::to_string(h) + "], \"type\": 0}";
    }
    std::vector<u8> data = grid(R"({"width": 4, "height": 4, "cells": [)" + cells + "]}");
    vdGat g(data.data(), u32(data.size()));
    EXPECT_FLOAT_EQ(g.getHeight(2.0f, 3.0f), -1.7f);
    EXPECT_FLOAT_EQ(g.getHeight(1.5f, 3.0f), -1.7f);
    // 2.4 + 0.5 and 3.4 + 0.5 stay below 3 and 4, so this is still cell (2, 3).
    EXPECT_FLOAT_EQ(g.getHeight(2.4f, 3.4f), -1.7f);
    // 1.4 + 0.5 = 1.9 falls in cell 1 of that row, whose height is 0.
    EXPECT_FLOAT_EQ(g.getHeight(1.4f, 3.0f), scene(0));
}

TEST(GatReader, EmptyGridHasNoCellAndFlatGround) {
    std::vector<u8> data = grid(R"({"width": 0, "height": 5, "cells": []})");
    vdGat g(data.data(), u32(data.size()));
    EXPECT_EQ(g.cellCount, 0u);
    EXPECT_EQ(g.cells, nullptr);
    // Without cells getCell gives null, unlike the fallback to cell 0 on a filled grid.
    EXPECT_EQ(g.getCell(0, 0), nullptr);
    EXPECT_FLOAT_EQ(g.getHeight(0.0f, 0.0f), 0.3f);
    EXPECT_FLOAT_EQ(g.getHeight(-3.0f, 9.0f), 0.3f);
}

TEST(GatReader, RefusalsCarryTheSourcePosition) {
    std::vector<u8> data = grid(R"({"truncate": 20})");
    try {
        vdGat g(data.data(), u32(data.size()));
        FAIL() << "parsed a cut file";
    } catch (Exception* e) {
        EXPECT_STREQ(e->getMessage(), "GAT: Input stream Error - tried to seek to offset 22 which is out of range (size: 20)");
        EXPECT_STREQ(e->function, "dnk::vdGat::vdGat");
        EXPECT_NE(std::string(e->file).find("vdgat"), std::string::npos) << e->file;
        // The reader throws the Exception by pointer, so the catcher owns it and must delete it.
        delete e;
    }
}
