// The model reader against files written by tools/mapfixtures.py: every case
// parses as written, the root node, refusals naming the reading function, the
// slot list's linear time and the readers' clean-up on success and refusal.
#include <chrono>
#include <cstring>

#include "data/readers_support.h"
#include "data/vdgnd.h"
#include "data/vdrsm.h"
#include "data/vdrsw.h"

using dnk::vdRsm;

TEST(RsmReader, EveryCaseParsesAsWritten) { readers::expectEveryCaseParsesAsWritten("rsm"); }

TEST(RsmReader, RootPointsAtItsNodeAndTheCursorIsCleared) {
    std::vector<u8> data =
        readers::fixture("rsm", R"({"rootName": "b", "nodes": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
    vdRsm m(data.data(), u32(data.size()));
    EXPECT_EQ(m.rootIndex, 1u);
    EXPECT_EQ(m.root, &m.nodes[1]);
    EXPECT_EQ(m.cursor.position, 0u);
    EXPECT_EQ(m.cursor.start, nullptr);
    EXPECT_EQ(m.cursor.size, 0u);
    EXPECT_EQ(m.cursor.ptr, nullptr);
    EXPECT_STREQ(m.getTextureName(1), "stone\\wall.bmp");
    EXPECT_STREQ(m.getTextureName(2), "");
    EXPECT_STREQ(m.getTextureName(0xFFFFFFFFu), "");
}

TEST(RsmReader, RefusalsNameTheFunctionThatRead) {
    struct Case {
        const char* spec;
        const char* function;
        const char* message;
    } cases[] = {
        {R"({"truncate": 430})", "dnk::vdRsm::readNode", "RSM: Input stream Error"},
        {R"({"truncate": 157})", "dnk::vdRsm::vdRsm", "RSM: Input stream Error"},
        {R"({"rootName": "none"})", "dnk::vdRsm::vdRsm", "RSM: root Mesh defined as 'none'"},
    };
    for (const Case& c : cases) {
        std::vector<u8> data = readers::fixture("rsm", c.spec);
        try {
            vdRsm m(data.data(), u32(data.size()));
            ADD_FAILURE() << c.spec << " parsed";
        } catch (Exception* e) {
            EXPECT_EQ(std::strncmp(e->getMessage(), c.message, std::strlen(c.message)), 0) << e->getMessage();
            EXPECT_STREQ(e->function, c.function) << c.spec;
            EXPECT_NE(std::string(e->file).find("vdrsm"), std::string::npos) << e->file;
            delete e;
        }
    }
}

// A node's slot list is as long as the file allows; a list of millions of
// slots must read in one pass, not be copied over again every 64 entries.
TEST(RsmReader, LongSlotListReadsInLinearTime) {
    std::vector<u8> data = readers::fixture("rsm", R"({"nodes": [{"slots": []}]})");
    const size_t slotCountAt = 31 + 4 + 2 * 40 + 40 + 4 + 2 * 40;  // version 1.5 header, textures, root, names
    const u32 slots = 2000000;
    ASSERT_EQ(data[slotCountAt], 0);
    for (int i = 0; i < 4; ++i) data[slotCountAt + i] = u8(slots >> (8 * i));
    data.insert(data.begin() + slotCountAt + 4, size_t(slots) * 4, 0);
    auto start = std::chrono::steady_clock::now();
    vdRsm m(data.data(), u32(data.size()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    ASSERT_EQ(m.meshCount, 1);
    ASSERT_GT(m.nodes[0].faceCount, 0);
    EXPECT_EQ(m.nodes[0].faces[0].textureIndex, 0u);
}

// The dump tool parses, prints and deletes under the tracked allocator, whose
// leak report at exit lists any block a reader kept, also when it threw
// halfway with arrays already made.
TEST(ReaderCleanup, ReadersFreeWhatTheyMadeBuiltOrRefused) {
    struct Case {
        const char* format;
        const char* spec;
        int exit;  // 0 parsed, 2 refused
    } cases[] = {
        {"rsm", R"({"version": [2, 0], "nodes": [{"name": "root"}, {"name": "leaf"}]})", 0},
        {"rsm", R"({"nodes": [{"name": "root"}, {"name": "leaf"}], "truncate": 700})", 2},
        {"rsm", R"({"rootName": "missing", "nodes": [{"name": "a"}, {"name": "b"}]})", 2},
        {"rsm", R"({"nodes": [{"name": "root"}], "truncate": -3})", 2},
        {"rsw", R"({"objects": [{"type": 1}, {"type": 2}, {"type": 3}, {"type": 4}]})", 0},
        {"rsw", R"({"objects": [{"type": 1}, {"type": 3}], "truncate": -20})", 2},
        {"rsw", R"({"objects": [{"type": 1}, {"type": 7}]})", 2},
        {"gnd", R"({"lightmapCount": 3})", 0},
        {"gnd", R"({"truncate": -5})", 2},
        {"gat", R"({"width": 3, "height": 3})", 0},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(readers::dumpLeavesNoLeak(c.format, readers::fixture(c.format, c.spec), c.exit))
            << c.format << " " << c.spec;
}
