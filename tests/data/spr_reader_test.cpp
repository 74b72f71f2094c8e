// Sprite reader against files written byte by byte by tools/sprfixtures.py.
// The textures made from a sprite are tested in render/spr_textures_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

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
    // A stored frame pays for its indices with file bytes: more than 2048 x
    // 2048 of them are read like any other.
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

// A version 2.1 sprite of run-length frames (width, height, encoded bytes)
// and a zero palette.
std::string rleSprite(const std::vector<std::tuple<u16, u16, std::string>>& frames) {
    std::string f = "SP";
    f += '\1';
    f += '\2';
    auto u16le = [&](u32 v) {
        f += static_cast<char>(v & 0xFF);
        f += static_cast<char>(v >> 8);
    };
    u16le(static_cast<u32>(frames.size()));
    u16le(0);
    for (const auto& [w, h, encoded] : frames) {
        u16le(w);
        u16le(h);
        u16le(static_cast<u32>(encoded.size()));
        f += encoded;
    }
    return f + std::string(1024, '\0');
}

// Run-length data for w x h pixels, all transparent but the last one (index 9).
std::string transparentButLast(u64 pixels) {
    std::string out;
    for (u64 left = pixels - 1; left > 0;) {
        u64 run = std::min<u64>(left, 255);
        out += '\0';
        out += static_cast<char>(run);
        left -= run;
    }
    return out + '\x09';
}

TEST_F(SprReader, FrameMemoryIsBoundedByWhatTheFileHolds) {
    struct Case {
        const char* name;
        std::vector<std::tuple<u16, u16, std::string>> frames;
        std::string error;  // "" : parses
    };
    std::vector<std::tuple<u16, u16, std::string>> manySmall(100, {100, 100, ""}), manyLarge(600, {2048, 2048, ""});
    const Case cases[] = {
        // A whole frame beyond 2048 x 2048, encoded as the encoding allows.
        {"valid 2100x2100", {{2100, 2100, transparentButLast(2100ull * 2100)}}, ""},
        // 600 frames that leave all 4 Mi pixels transparent in 4.6 KB.
        {"large frames of nothing", manyLarge, "SPR: frame 0 too large (2048x2048)"},
        // Each frame is small; together they make far more than the file could encode.
        {"small frames of nothing", manySmall, "SPR: frame 20 too large (100x100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = rleSprite(c.frames);
        try {
            dnk::vdSpr spr(reinterpret_cast<const u8*>(file.data()), static_cast<u32>(file.size()), nullptr);
            EXPECT_EQ(c.error, "");
            const dnk::vdSprFrame& f = spr.frames[0];
            const u64 last = u64{f.width} * f.height - 1;
            EXPECT_EQ(f.pixels[last], 9);
            EXPECT_EQ(f.pixels[last - 1], 0);
        } catch (Exception* e) {
            EXPECT_EQ(std::string(e->getMessage()), c.error);
            delete e;
        }
    }
}

}  // namespace
