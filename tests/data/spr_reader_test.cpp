// Sprite reader against files written byte by byte by tools/sprfixtures.py.
// The textures made from a sprite are tested in render/spr_textures_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/vdalloc.h"
#include "data/spr_fixtures.h"
#include "data/vdspr.h"

namespace {

std::string hex(const u8* p, u64 n) {
    std::string s;
    char b[3];
    for (u64 i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string dumpSprite(const u8* data, u32 size, const u8* palette) {
    dnk::vdSpr spr(data, size, palette);
    std::string s = "version " + std::to_string(spr.version) + "\nframes " + std::to_string(spr.frameCount) + "\n";
    for (u32 i = 0; i < spr.frameCount; ++i) {
        const dnk::vdSprFrame& f = spr.frames[i];
        u64 bytes = u64{f.width} * f.height * (f.isRgba ? 4 : 1);
        char head[96];
        std::snprintf(head, sizeof(head), "frame %u rgba %u %ux%u ", i, f.isRgba, f.width, f.height);
        s += head + (f.pixels ? hex(f.pixels, bytes) : std::string("-")) + "\n";
    }
    EXPECT_EQ(spr.textures, nullptr);
    return s + "palette " + hex(spr.palette, sizeof(spr.palette)) + "\n";
}

using SprReader = sprtest::SprFixtures;

TEST_F(SprReader, ParsesEveryFixture) { runTable("spr", dumpSprite); }

TEST_F(SprReader, LogsVersionAndFrameCounts) {
    sprtest::Case c = one("spr", "spr_v200");
    dnk::vdSpr spr(reinterpret_cast<const u8*>(c.file.data()), c.file.size(), nullptr);
    EXPECT_TRUE(log_.contains("Ver: 200 - 3 Frames (2 pal, 1 rgb)\n")) << log_.text();
}

TEST_F(SprReader, LargeStoredFramesAreKeptWhole) {
    // Only run-length frames are capped (their size costs no file bytes); a
    // stored frame of more than 2048 x 2048 indices is read like any other.
    const u32 w = 4100, h = 1100;
    std::string f = "SP";
    f += '\0';
    f += '\1';  // version 1.0: one stored palette frame
    const u8 head[] = {1, 0, w & 0xFF, w >> 8, h & 0xFF, h >> 8};
    f.append(reinterpret_cast<const char*>(head), sizeof(head));
    std::string indices(u64{w} * h, '\0');
    indices.back() = 9;
    f += indices + std::string(1024, '\0');
    dnk::vdSpr spr(reinterpret_cast<const u8*>(f.data()), f.size(), nullptr);
    ASSERT_EQ(spr.frameCount, 1u);
    ASSERT_NE(spr.frames[0].pixels, nullptr);
    EXPECT_EQ(spr.frames[0].pixels[u64{w} * h - 1], 9);
}

}  // namespace
