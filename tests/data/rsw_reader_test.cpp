// The world reader against files written by tools/mapfixtures.py: every case
// parses as written, the kind arrays, trailing bytes, unknown types, and the
// leak report's origin of every array.
#include <unistd.h>

#include <sstream>

#include "core/vdalloc.h"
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

// The leak report names where each block came from: the record array and the
// four per-kind arrays are all the constructor's. A forked child keeps a world
// object alive through the report.
TEST(RswReader, EveryArrayIsTheConstructorsInTheLeakReport) {
    testutil::TempDir dir;
    struct Child {
        std::vector<u8> data;
        std::string dir;
    } child{readers::fixture("rsw", R"({"objects": [{"type": 1}, {"type": 2}, {"type": 3}, {"type": 4}]})"),
            dir.path()};
    int code = testutil::runInChild(
        [](void* arg) -> int {
            Child* c = static_cast<Child*>(arg);
            if (chdir(c->dir.c_str()) != 0) return 3;
            new vdRsw(c->data.data(), u32(c->data.size()));  // kept for the report
            vdalloc_final();
            return 0;
        },
        &child);
    ASSERT_EQ(code, 0);
    std::istringstream report(testutil::readFile(dir.file("memleak.log")));
    int blocks = 0;
    for (std::string line; std::getline(report, line);) {
        if (line.find("-> vdrsw.cpp:") == std::string::npos) continue;
        ++blocks;
        EXPECT_NE(line.find("in Proc 'dnk::vdRsw::vdRsw'"), std::string::npos) << line;
    }
    EXPECT_EQ(blocks, 5);
}
