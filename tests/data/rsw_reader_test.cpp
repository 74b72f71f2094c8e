#include "data/readers_support.h"
#include "data/vdrsw.h"

using dnk::vdRsw;

TEST(RswReader, EveryCaseParsesAsWritten) { readers::expectEveryCaseParsesAsWritten("rsw"); }

TEST(RswReader, KindArraysPointIntoTheRecordsInFileOrder) {
    std::vector<u8> data = readers::fixture(
        "rsw", R"({"objects": [{"type": 3}, {"type": 1, "file": "a.rsm"}, {"type": 2}, {"type": 1, "file": "b.rsm"},
                               {"type": 4}, {"type": 3, "file": "z.wav"}]})");
    vdRsw w(data.data(), u32(data.size()));
    ASSERT_EQ(w.objectCount, 6u);
    ASSERT_EQ(w.modelCount, 2u);
    EXPECT_EQ(w.models[0], &w.objects[1].model);
    EXPECT_EQ(w.models[1], &w.objects[3].model);
    EXPECT_STREQ(w.models[1]->file, "b.rsm");
    EXPECT_EQ(w.models[0]->model, nullptr);
    EXPECT_EQ(w.models[1]->model, nullptr);
    ASSERT_EQ(w.soundCount, 2u);
    EXPECT_STREQ(w.sounds[1]->file, "z.wav");
    EXPECT_EQ(w.type2Count, 1u);
    EXPECT_EQ(w.type4Count, 1u);
}

TEST(RswReader, NoObjectsMeansNoArrays) {
    std::vector<u8> data = readers::fixture("rsw", R"({"objects": []})");
    vdRsw w(data.data(), u32(data.size()));
    EXPECT_EQ(w.objects, nullptr);
    EXPECT_EQ(w.models, nullptr);
    EXPECT_EQ(w.type2, nullptr);
    EXPECT_EQ(w.sounds, nullptr);
    EXPECT_EQ(w.type4, nullptr);
}

TEST(RswReader, TrailingBytesAreIgnoredSilently) {
    std::vector<u8> data = readers::fixture("rsw", R"({"trailing": "0102030405"})");
    std::string log = readers::loggedBy([&] { vdRsw w(data.data(), u32(data.size())); });
    EXPECT_EQ(log.find("bug in parser"), std::string::npos) << log;
}

TEST(RswReader, UnknownTypeNamesTheReader) {
    std::vector<u8> data = readers::fixture("rsw", R"({"objects": [{"type": 2}, {"type": 0}]})");
    try {
        vdRsw w(data.data(), u32(data.size()));
        FAIL() << "type 0 accepted";
    } catch (Exception* e) {
        EXPECT_STREQ(e->getMessage(), "Unknown Object type");
        EXPECT_STREQ(e->function, "dnk::vdRsw::vdRsw");
        EXPECT_NE(std::string(e->file).find("vdrsw"), std::string::npos) << e->file;
        delete e;
    }
}
