// Texture manager: requests drained on the main thread (its context stands
// in for a worker's), sizes and padding read back from GL, sharing by name,
// fallbacks to the default texture, configuration, and real workers.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "core/asyncworker.h"
#include "core/globals.h"
#include "core/rconf.h"
#include "render/texturemgr.h"
#include "mip_reference.h"
#include "rtest_gl.h"
#include "texmgr_support.h"
#include "data/tex_testsupport.h"
#include "data/jpeg_encode.h"
#include "data/texsize.h"

using namespace texmgrtest;

namespace {

constexpr const char* kBlack = "data/texture/black.bmp";

std::vector<u8> texels(u32 id, int level = 0) {
    glBindTexture(GL_TEXTURE_2D, id);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
    std::vector<u8> out(static_cast<size_t>(w) * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (!out.empty()) glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

GLint texParam(u32 id, GLenum name) {
    glBindTexture(GL_TEXTURE_2D, id);
    GLint v = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, name, &v);
    return v;
}

GLint levelParam(u32 id, int level, GLenum name) {
    glBindTexture(GL_TEXTURE_2D, id);
    GLint v = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &v);
    return v;
}

class TexMgrTest : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        if (!scratch) return;
        scratch->put(kBlack, solidBmp(8, 8, {0, 0, 0}));
        dnk::aw_initQueues();
        dnk::textureMgr_init();
    }
    void TearDown() override {
        if (!scratch) return;
        dnk::textureMgr_final();
        dnk::aw_final();
        scratch.reset();
    }

    // Requests a texture and runs the queued task here.
    std::unique_ptr<Delivery> request(const std::string& name) {
        auto d = std::make_unique<Delivery>();
        dnk::textureMgr_get(name.c_str(), record, reinterpret_cast<uintptr_t>(d.get()), 77);
        dnk::aw_process(1);
        EXPECT_EQ(d->calls.load(), 1) << name;
        return d;
    }
    void release(u32 id) {
        dnk::textureMgr_free(id);
        dnk::aw_process(1);
    }
};

TEST_F(TexMgrTest, SizesScalesAndLogLines) {
    struct Case {
        const char* name;
        std::string file;
        u32 width, height;
        f32 uScale, vScale;
        const char* logLine;  // null: no size line
    } cases[] = {
        {"data/texture/wide.bmp", solidBmp(100, 60, {9, 9, 9}), 128, 64, 0.78125f, 0.9375f,
         "textureMgr: load(data/texture/wide.bmp) - fixed texture Size! (100 -> 128 [0.7812],  60 -> 64 [0.9375])\n"},
        {"data/texture/tall.bmp", solidBmp(64, 100, {9, 9, 9}), 64, 128, 1.0f, 0.78125f,
         "textureMgr: load(data/texture/tall.bmp) - fixed texture Size! (64 -> 64 [1.0000],  100 -> 128 [0.7812])\n"},
        {"data/texture/square.bmp", solidBmp(32, 16, {9, 9, 9}), 32, 16, 1.0f, 1.0f, nullptr},
        {"data/texture/odd.tga", tga24(3, 5, {1, 2, 3}), 4, 8, 0.75f, 0.625f,
         "textureMgr: load(data/texture/odd.tga) - fixed texture Size! (3 -> 4 [0.7500],  5 -> 8 [0.6250])\n"},
        {"data/texture/one.bmp", solidBmp(1, 1, {9, 9, 9}), 1, 1, 1.0f, 1.0f, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch->put(c.name, c.file);
        auto d = request(c.name);
        EXPECT_EQ(d->name, c.name);
        EXPECT_EQ(d->width, c.width);
        EXPECT_EQ(d->height, c.height);
        EXPECT_EQ(d->uScale, c.uScale);
        EXPECT_EQ(d->vScale, c.vScale);
        EXPECT_EQ(d->user2, 77u);
        EXPECT_EQ(levelParam(d->id, 0, GL_TEXTURE_WIDTH), static_cast<GLint>(c.width));
        EXPECT_EQ(levelParam(d->id, 0, GL_TEXTURE_HEIGHT), static_cast<GLint>(c.height));
        if (c.logLine) EXPECT_TRUE(scratch->logged(c.logLine)) << scratch->log();
        else EXPECT_FALSE(scratch->logged(std::string("textureMgr: load(") + c.name + ") - fixed"));
        EXPECT_FALSE(scratch->logged("using default texture"));
    }
}

TEST_F(TexMgrTest, PaddingIsOpaqueBlackBesideTheImageCorner) {
    // 3 x 2 with its own colour per pixel; (2, 1) is the colour key.
    auto colour = [](u32 x, u32 y) -> Rgb {
        if (x == 2 && y == 1) return {250, 5, 250};
        return {static_cast<u8>(10 + x * 40), static_cast<u8>(20 + y * 100), 7};
    };
    scratch->put("data/texture/corner.bmp", bmp24(3, 2, colour));
    auto d = request("data/texture/corner.bmp");
    ASSERT_EQ(d->width, 4u);
    ASSERT_EQ(d->height, 2u);
    std::vector<u8> t = texels(d->id);
    ASSERT_EQ(t.size(), 4u * 2 * 4);
    for (u32 y = 0; y < 2; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            SCOPED_TRACE("texel " + std::to_string(x) + "," + std::to_string(y));
            const u8* p = &t[(y * 4 + x) * 4];
            std::vector<u8> got(p, p + 4), want;
            if (x == 3) want = {0, 0, 0, 255};
            else if (x == 2 && y == 1) want = {0, 0, 0, 0};
            else want = {colour(x, y).r, colour(x, y).g, colour(x, y).b, 255};
            EXPECT_EQ(got, want);
        }
    }
}

// Rows of one texel (3 bytes of padding source) must not be read with the
// default 4-byte row alignment: the last padded row would come from past
// the end of the zero block.
TEST_F(TexMgrTest, NarrowPaddingRowsAreReadTightly) {
    scratch->put("data/texture/narrow.bmp", solidBmp(1, 3, {90, 80, 70}));
    auto d = request("data/texture/narrow.bmp");
    ASSERT_EQ(d->width, 1u);
    ASSERT_EQ(d->height, 4u);
    std::vector<u8> t = texels(d->id);
    ASSERT_EQ(t.size(), 16u);
    for (u32 y = 0; y < 3; ++y) EXPECT_EQ(std::vector<u8>(t.begin() + y * 4, t.begin() + y * 4 + 4), (std::vector<u8>{90, 80, 70, 255}));
    EXPECT_EQ(std::vector<u8>(t.begin() + 12, t.end()), (std::vector<u8>{0, 0, 0, 255}));
}

TEST_F(TexMgrTest, TwoSpellingsShareOneTextureUntilTheLastRelease) {
    scratch->put("data/texture/a.bmp", solidBmp(4, 4, {200, 100, 50}));
    auto first = request("Data\\Texture\\A.BMP");
    auto second = request("data/texture/a.bmp");
    EXPECT_EQ(first->name, "data/texture/a.bmp");
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(scratch->logCount("vfs - readLocal"), 0u);

    release(first->id);
    EXPECT_TRUE(glIsTexture(first->id)) << "one reference is left";
    release(first->id);
    EXPECT_FALSE(glIsTexture(first->id));
    release(first->id);
    EXPECT_TRUE(scratch->logged("textureMgr_job_free(): Unknown Texture ID #" + std::to_string(first->id) +
                                " - ignoring call!\n"));

    // A new request after the last release loads the file again.
    auto again = request("data/texture/a.bmp");
    EXPECT_TRUE(glIsTexture(again->id));
    EXPECT_EQ(texels(again->id)[0], 200);
}

TEST_F(TexMgrTest, UnusableFilesGetTheirOwnCopyOfTheDefaultTexture) {
    scratch->put("data/texture/pic.png", solidBmp(4, 4, {1, 1, 1}).substr(2));
    scratch->put("data/texture/pic.jpeg", "not a picture at all");
    scratch->put("data/texture/broken.jpg", "\xFF\xD8\xFF garbage");
    scratch->put("data/texture/broken.bmp", "BM too short");
    scratch->put("data/texture/really.jpg", solidBmp(2, 2, {60, 70, 80}));
    scratch->put("data/texture/empty.tga", "");
    struct Case {
        const char* name;
        bool unsupportedLine;
        bool replaced;
    } cases[] = {
        {"data/texture/missing.bmp", false, true},  {"data/texture/pic.png", true, true},
        {"data/texture/pic.jpeg", true, true},      {"data/texture/broken.jpg", false, true},
        {"data/texture/broken.bmp", true, true},    {"data/texture/really.jpg", false, false},
        {"data/texture/empty.tga", false, true},
    };
    std::vector<u32> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = request(c.name);
        ids.push_back(d->id);
        EXPECT_EQ(d->name, c.name);
        const std::string unsupported = std::string("textureMgr: load(") + c.name + ") - unsupported texture format.\n";
        const std::string fallback = std::string("textureMgr: load(") + c.name +
                                     ") - due to previous error, using default texture!\n";
        EXPECT_EQ(scratch->logged(unsupported), c.unsupportedLine);
        EXPECT_EQ(scratch->logged(fallback), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(d->width, 8u);
            EXPECT_EQ(d->height, 8u);
            std::vector<u8> want(8 * 8 * 4, 0);
            for (size_t i = 3; i < want.size(); i += 4) want[i] = 255;
            EXPECT_EQ(texels(d->id), want) << "the default texture is opaque black";
        } else {
            EXPECT_EQ(texels(d->id)[0], 60) << "a bitmap is known by its content whatever its name";
        }
    }
    // Later requests of a replaced name share the replacement.
    auto again = request("data/texture/missing.bmp");
    EXPECT_EQ(again->id, ids[0]);

    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every name has its own texture";
    EXPECT_EQ(scratch->logCount("textureMgr: load(data/texture/missing.bmp) - due to previous error"), 1u);
    EXPECT_FALSE(scratch->logged("tex_LoadTGA")) << "an empty file goes to the default without a decoder";
}

// The loaded textures share one budget: a texture that would pass it, by
// the size its file declares, gets the default texture with a line naming
// the budget, and its file is not decoded (nor read whole); a release gives
// its share back. So does a file far larger than the picture it declares.
TEST_F(TexMgrTest, TexturesPastTheBudgetGetTheDefaultWithALine) {
    const u64 one = dnk::textureMgr_storedBytes(256, 256);
    ASSERT_EQ(one, 256u * 256 * 4 * 4 / 3);
    EXPECT_EQ(dnk::textureMgr_storedBytes(200, 130), one) << "padded to powers of two";
    struct Restore {
        u64 budget;
        ~Restore() { dnk::textureMgr_setBudget(budget); }
    } restore{dnk::textureMgr_setBudget(3 * one + 3 * dnk::textureMgr_storedBytes(8, 8))};
    const u64 before = dnk::textureMgr_budgetInUse();
    ASSERT_EQ(before, 0u);

    scratch->put("data/texture/a.bmp", solidBmp(256, 256, {10, 0, 0}));
    scratch->put("data/texture/b.tga", tga24(200, 130, {20, 0, 0}));
    scratch->put("data/texture/c.bmp", solidBmp(256, 256, {30, 0, 0}));
    scratch->put("data/texture/d.bmp", solidBmp(16, 16, {40, 0, 0}));
    scratch->put("data/texture/e.bmp", solidBmp(256, 256, {50, 0, 0}));
    // Declares 4096 x 4096 in its 18 bytes: never decoded.
    std::string huge = tga24(1, 1, {0, 0, 0}).substr(0, 18);
    huge[12] = huge[14] = 0;
    huge[13] = huge[15] = 16;
    scratch->put("data/texture/huge.tga", huge);
    scratch->put("data/texture/padded.bmp", solidBmp(2, 2, {60, 0, 0}) + std::string(2 << 20, '\0'));

    struct Case {
        const char* name;
        u32 width;  // delivered: 8 for the default texture
        const char* line;
    } cases[] = {
        {"data/texture/a.bmp", 256, nullptr},
        {"data/texture/b.tga", 256, nullptr},
        {"data/texture/c.bmp", 256, nullptr},
        {"data/texture/d.bmp", 8, "textureMgr: load(data/texture/d.bmp) - 16x16 texels would take the textures past their "
                                  "budget of 1024 KiB (1023 KiB in use) - using default texture!\n"},
        {"data/texture/huge.tga", 8, "textureMgr: load(data/texture/huge.tga) - 4096x4096 texels would take the "
                                     "textures past their budget of 1024 KiB"},
        {"data/texture/padded.bmp", 8, "textureMgr: load(data/texture/padded.bmp) - a file of 2097222 bytes for a 2x2 "
                                       "picture - not read, using default texture!\n"},
    };
    std::vector<u32> ids;
    for (const Case& c : cases) {
        auto d = request(c.name);
        EXPECT_EQ(d->width, c.width) << c.name;
        if (c.line) {
            EXPECT_TRUE(scratch->logged(c.line)) << c.line << "\n" << scratch->log();
        }
        ids.push_back(d->id);
    }
    EXPECT_FALSE(scratch->logged("tex_LoadTGA")) << "the huge file's decoder never ran";
    EXPECT_FALSE(scratch->logged("tex_loadTGA"));
    const u64 defaults = 3 * dnk::textureMgr_storedBytes(8, 8);
    EXPECT_EQ(dnk::textureMgr_budgetInUse(), 3 * one + defaults) << "the default texture is never refused";

    release(ids[0]);
    auto e = request("data/texture/e.bmp");
    EXPECT_EQ(e->width, 256u) << "a release makes room (the three default textures stay within the budget too)";
    release(e->id);
    for (size_t i = 1; i < ids.size(); ++i) release(ids[i]);
    EXPECT_EQ(dnk::textureMgr_budgetInUse(), 0u);
}

// A bitmap reaches its texture band by band (never decoded whole): a
// picture of several bands, padded below and beside, holds every row in
// place, the padding opaque black (the decoder's own tests cover each pixel
// format: tex_LoadBMP reads through the same rows).
TEST_F(TexMgrTest, BitmapsUploadedBandByBandHoldEveryRowInPlace) {
    const u32 w = 1000, h = 600;  // bands of 262 rows; padded to 1024 x 1024
    auto colour = [](u32 x, u32 y) { return Rgb{static_cast<u8>(x * 7 + y), static_cast<u8>(y * 3), static_cast<u8>(x ^ y)}; };
    scratch->put("data/texture/bands.bmp", bmp24(w, h, colour));
    auto d = request("data/texture/bands.bmp");
    ASSERT_EQ(d->width, 1024u);
    ASSERT_EQ(d->height, 1024u);
    const std::vector<u8> got = texels(d->id);
    ASSERT_EQ(got.size(), 1024u * 1024 * 4);
    for (u32 y : {0u, 1u, 261u, 262u, 263u, 524u, 599u, 600u, 1023u})
        for (u32 x : {0u, 999u, 1000u, 1023u}) {
            const u8* t = &got[(size_t(y) * 1024 + x) * 4];
            if (x < w && y < h) {
                const Rgb c = colour(x, y);
                const bool keyed = c.r >= 240 && c.g < 11 && c.b >= 240;
                EXPECT_EQ(t[0], keyed ? 0 : c.r) << x << ", " << y;
                EXPECT_EQ(t[1], keyed ? 0 : c.g) << x << ", " << y;
                EXPECT_EQ(t[2], keyed ? 0 : c.b) << x << ", " << y;
                EXPECT_EQ(t[3], keyed ? 0 : 255) << x << ", " << y;
            } else {
                EXPECT_EQ(std::vector<u8>(t, t + 4), (std::vector<u8>{0, 0, 0, 255})) << x << ", " << y;
            }
        }
    release(d->id);
}

// A JPEG reaches its texture row by row: its texels are those djpeg gives
// (the fixture's expected pixels); one whose data end inside the scan, so
// that the decode fails after rows were uploaded, gets the default texture.
TEST_F(TexMgrTest, JpegsUploadedRowByRowHoldDjpegsPixelsOrFallBackWhole) {
    const testutil::TempDir& fixtures = textest::fixtureDir("imgfixtures.py");
    const std::string jpeg = testutil::readFile(fixtures.file("jpeg_baseline.in"));
    // Width and height (u32 each), then the pixels.
    const std::string expected = testutil::readFile(fixtures.file("jpeg_baseline.rgba")).substr(8);
    u32 w = 0, h = 0;
    ASSERT_TRUE(dnk::tex_sizeJPEG(reinterpret_cast<const u8*>(jpeg.data()), static_cast<u32>(jpeg.size()), &w, &h));
    ASSERT_EQ(expected.size(), size_t(w) * h * 4);
    scratch->put("data/texture/whole.jpg", jpeg);
    scratch->put("data/texture/cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3));

    auto whole = request("data/texture/whole.jpg");
    const u32 paddedW = dnk::textureMgr_nextPow2(w);
    ASSERT_EQ(whole->width, paddedW);
    const std::vector<u8> got = texels(whole->id);
    for (u32 y = 0; y < h; ++y)
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&got[size_t(y) * paddedW * 4]), size_t(w) * 4),
                  expected.substr(size_t(y) * w * 4, size_t(w) * 4))
            << "row " << y;

    auto cut = request("data/texture/cut.jpg");
    EXPECT_EQ(cut->width, 8u) << "the default texture";
    EXPECT_TRUE(scratch->logged("JPGError: ")) << scratch->log();
    EXPECT_TRUE(scratch->logged("textureMgr: load(data/texture/cut.jpg) - due to previous error, using default texture!\n"));
    release(whole->id);
    release(cut->id);
}

// Peak resident memory of this process (VmHWM, KiB) from a fresh start.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
u64 statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// A progressive JPEG (or one coded a scan per component) is decoded through
// a buffer of the whole image's coefficients beside its texels, about two
// bytes a sample: counted against the textures' budget while it decodes.
// One that would pass the budget with it gets the default texture with a
// line naming that buffer, though its texels alone would fit (as the same
// picture coded in one scan does); the budget is whole again afterwards.
TEST_F(TexMgrTest, JpegsOfSeveralScansCountTheirDecodeBufferAgainstTheBudget) {
    using textest::JpegCoding;
    const u32 side = 512;
    const u64 stored = dnk::textureMgr_storedBytes(side, side);
    const u64 work = 3ull * 64 * 64 * 128;  // 64 x 64 blocks in each of three components
    struct Restore {
        u64 budget;
        ~Restore() { dnk::textureMgr_setBudget(budget); }
    } restore{dnk::textureMgr_setBudget(stored + work - 1)};
    scratch->put("data/texture/prog.jpg", textest::encodeJpeg(side, side, JpegCoding::progressive, 1, 1, textest::jpegGradient));
    scratch->put("data/texture/scans.jpg", textest::encodeJpeg(side, side, JpegCoding::scanPerComponent, 1, 1, textest::jpegGradient));
    scratch->put("data/texture/one.jpg", textest::encodeJpeg(side, side, JpegCoding::baseline, 1, 1, textest::jpegGradient));

    const std::string budgetKiB = std::to_string((stored + work - 1) >> 10);
    for (const char* name : {"data/texture/prog.jpg", "data/texture/scans.jpg"}) {
        auto refused = request(name);
        EXPECT_EQ(refused->width, 8u) << name << ": the default texture";
        const std::string line = std::string("textureMgr: load(") + name + ") - 512x512 decodes through a whole-image buffer of 1536 KiB, which beside its texels would take the textures past their budget of " + budgetKiB + " KiB";
        EXPECT_TRUE(scratch->logged(line)) << line << "\n" << scratch->log();
        EXPECT_TRUE(scratch->logged(std::string("textureMgr: load(") + name + ") - due to previous error, using default texture!\n"));
        EXPECT_EQ(dnk::textureMgr_budgetInUse(), dnk::textureMgr_storedBytes(8, 8)) << name << ": only the default texture is held";
        release(refused->id);
    }
    EXPECT_FALSE(scratch->logged("JPGError")) << "refused before the decoder allocated: " << scratch->log();

    auto single = request("data/texture/one.jpg");
    EXPECT_EQ(single->width, side) << "one scan needs no such buffer";
    EXPECT_EQ(dnk::textureMgr_budgetInUse(), stored);
    // With room for its buffer beside the texels already held, it loads; the
    // buffer's share is given back once it has decoded.
    dnk::textureMgr_setBudget(2 * stored + work);
    auto progressive = request("data/texture/prog.jpg");
    EXPECT_EQ(progressive->width, side);
    EXPECT_EQ(dnk::textureMgr_budgetInUse(), 2 * stored);
    EXPECT_EQ(texels(progressive->id), texels(single->id)) << "the same coefficients, scans or not";
    release(single->id);
    release(progressive->id);
    EXPECT_EQ(dnk::textureMgr_budgetInUse(), 0u);
}

// What a progressive JPEG costs in memory is what the budget counts: refused
// for its decode buffer it costs little more than its file; admitted, its
// texture and that buffer (before this was counted, the refused one took
// both: some 180 MiB here).
TEST_F(TexMgrTest, AProgressiveJpegCostsWhatTheBudgetCounts) {
    const u32 side = 4096;
    const u64 stored = dnk::textureMgr_storedBytes(side, side);  // 85 MiB
    const u64 work = 3ull * 512 * 512 * 128;                     // 96 MiB
    const u64 defaults = 3 * dnk::textureMgr_storedBytes(8, 8);
    struct Restore {
        u64 budget;
        ~Restore() { dnk::textureMgr_setBudget(budget); }
    } restore{dnk::textureMgr_setBudget(stored + work / 2 + defaults)};
    scratch->put("data/texture/big.jpg",
                 textest::encodeJpeg(side, side, textest::JpegCoding::progressive, 1, 1, textest::jpegGradient));

    u64 before = statusKiB("VmRSS");
    resetPeakMemory();
    if (statusKiB("VmHWM") > before + 4096) GTEST_SKIP() << "the kernel cannot reset the peak";
    auto refused = request("data/texture/big.jpg");
    u64 peak = statusKiB("VmHWM");
    EXPECT_EQ(refused->width, 8u);
    EXPECT_TRUE(scratch->logged("textureMgr: load(data/texture/big.jpg) - 4096x4096 decodes through a whole-image buffer of 98304 KiB"))
        << scratch->log();
    EXPECT_LT(peak, before + 32 * 1024) << "refused: peak " << peak << " KiB, before " << before << " KiB";
    release(refused->id);

    dnk::textureMgr_setBudget(stored + work + defaults);
    before = statusKiB("VmRSS");
    resetPeakMemory();
    auto admitted = request("data/texture/big.jpg");
    peak = statusKiB("VmHWM");
    EXPECT_EQ(admitted->width, side);
    RecordProperty("admittedPeakKiB", std::to_string(peak - before));
    // Measured 189 MiB (220 MiB sanitised) against the 181 MiB counted; a
    // whole RGBA copy of the picture would add 64 MiB more.
    EXPECT_LT(peak, before + (stored + work) / 1024 + 60 * 1024)
        << "admitted: peak " << peak << " KiB, before " << before << " KiB";
    release(admitted->id);
}

// A run-length 24-bit TGA (type 10), stored rows bottom-up unless topDown:
// equal neighbours in file order go into run packets, the rest into raw ones,
// each up to 128 pixels and free to run on across row ends.
std::string tgaRle24(u32 width, u32 height, bool topDown, const std::function<Rgb(u32 x, u32 y)>& pixel) {
    std::string s(18, '\0');
    s[2] = 10;
    s[12] = static_cast<char>(width & 0xFF);
    s[13] = static_cast<char>(width >> 8);
    s[14] = static_cast<char>(height & 0xFF);
    s[15] = static_cast<char>(height >> 8);
    s[16] = 24;
    s[17] = topDown ? 0x20 : 0;
    std::vector<Rgb> stream;
    for (u32 r = 0; r < height; ++r)
        for (u32 x = 0; x < width; ++x) stream.push_back(pixel(x, topDown ? r : height - 1 - r));
    auto same = [&](size_t a, size_t b) {
        return stream[a].r == stream[b].r && stream[a].g == stream[b].g && stream[a].b == stream[b].b;
    };
    auto put = [&](const Rgb& p) { s += {static_cast<char>(p.b), static_cast<char>(p.g), static_cast<char>(p.r)}; };
    for (size_t i = 0; i < stream.size();) {
        size_t run = 1;
        while (i + run < stream.size() && run < 128 && same(i, i + run)) ++run;
        if (run >= 2) {
            s.push_back(static_cast<char>(0x80 | (run - 1)));
            put(stream[i]);
            i += run;
            continue;
        }
        size_t raw = 1;
        while (i + raw < stream.size() && raw < 128 && !(i + raw + 1 < stream.size() && same(i + raw, i + raw + 1)))
            ++raw;
        s.push_back(static_cast<char>(raw - 1));
        for (size_t k = 0; k < raw; ++k) put(stream[i + k]);
        i += raw;
    }
    return s;
}

// A TGA reaches its texture band by band too, run-length ones included: a
// picture of several bands whose run and raw packets run on across row
// ends holds every row in place, stored bottom-up as top-down; a cut one is
// refused before anything is uploaded and gets the default texture.
TEST_F(TexMgrTest, TgasUploadedBandByBandHoldEveryRowInPlace) {
    const u32 w = 1000, h = 600;  // bands of 262 rows; padded to 1024 x 1024
    // Every fifth row distinct pixels (raw packets); the others flat spans
    // of 90 pixels in file order (runs crossing rows).
    auto picture = [&](bool topDown) {
        return [=](u32 x, u32 y) {
            if (y % 5 == 0) return Rgb{static_cast<u8>(x * 7 + y), static_cast<u8>(y * 3), static_cast<u8>(x ^ y)};
            const u32 span = ((topDown ? y : h - 1 - y) * w + x) / 90;
            return Rgb{static_cast<u8>(span * 13), static_cast<u8>(span * 7), static_cast<u8>(span * 3 + 1)};
        };
    };
    struct Case {
        const char* name;
        bool topDown;
        bool runLength;
    } cases[] = {
        {"data/texture/rle_bottom.tga", false, true},
        {"data/texture/rle_top.tga", true, true},
        {"data/texture/raw_bottom.tga", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto colour = picture(c.topDown);
        std::string file = tgaRle24(w, h, c.topDown, colour);
        if (!c.runLength) {
            // The same picture uncompressed: header type 2, pixels in stored order.
            file = file.substr(0, 18);
            file[2] = 2;
            for (u32 r = 0; r < h; ++r)
                for (u32 x = 0; x < w; ++x) {
                    const Rgb p = colour(x, c.topDown ? r : h - 1 - r);
                    file += {static_cast<char>(p.b), static_cast<char>(p.g), static_cast<char>(p.r)};
                }
        } else {
            ASSERT_LT(file.size(), size_t(w) * h * 3 / 2) << "the picture must compress";
        }
        scratch->put(c.name, file);
        auto d = request(c.name);
        ASSERT_EQ(d->width, 1024u);
        ASSERT_EQ(d->height, 1024u);
        const std::vector<u8> got = texels(d->id);
        ASSERT_EQ(got.size(), 1024u * 1024 * 4);
        for (u32 y : {0u, 1u, 5u, 261u, 262u, 263u, 524u, 525u, 598u, 599u, 600u, 1023u})
            for (u32 x : {0u, 1u, 89u, 90u, 998u, 999u, 1000u, 1023u}) {
                const u8* t = &got[(size_t(y) * 1024 + x) * 4];
                std::vector<u8> want{0, 0, 0, 255};
                if (x < w && y < h) {
                    const Rgb p = colour(x, y);
                    want = {p.r, p.g, p.b, 255};
                }
                EXPECT_EQ(std::vector<u8>(t, t + 4), want) << x << ", " << y;
            }
        release(d->id);
    }

    scratch->put("data/texture/cut.tga", tgaRle24(w, h, false, picture(false)).substr(0, 40000));
    auto cut = request("data/texture/cut.tga");
    EXPECT_EQ(cut->width, 8u) << "the default texture";
    EXPECT_TRUE(scratch->logged("tex_loadTGA: file truncated / defect\n")) << scratch->log();
    EXPECT_TRUE(scratch->logged("textureMgr: load(data/texture/cut.tga) - due to previous error, using default texture!\n"));
    release(cut->id);
}

TEST_F(TexMgrTest, MissingDefaultTextureIsFatal) {
    std::remove(kBlack);
    scratch->put("data/texture/x.png", "whatever");
    dnk::textureMgr_get("data/texture/x.png", record, 0, 0);
    EXPECT_EQ(rtest::fatalMessage([] { dnk::aw_process(1); }),
              "textureMgr: default texture missing / creation failed! - Aborting");
}

TEST_F(TexMgrTest, FiltersMipmapsAndAnisotropyFollowTheConfiguration) {
    scratch->put("data/texture/m.bmp", bmp24(4, 4, [](u32 x, u32) { return Rgb{static_cast<u8>(x < 2 ? 0 : 200), 0, 0}; }));
    struct Case {
        const char* label;
        bool highRes, mipmaps;
        f32 anisotropy;
        GLint mag, min;
    } cases[] = {
        {"defaults", true, true, 1.0f, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR},
        {"no mipmaps, low res", false, false, 1.0f, GL_NEAREST, GL_LINEAR},
        {"anisotropy 4", true, true, 4.0f, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_rconf->bSetVar(dnk::RCONF_TextureHighRes, c.highRes);
        g_rconf->bSetVar(dnk::RCONF_TextureBuildMipMaps, c.mipmaps);
        g_AnisotropicSamples = c.anisotropy;
        auto d = request("data/texture/m.bmp");
        EXPECT_EQ(texParam(d->id, GL_TEXTURE_MAG_FILTER), c.mag);
        EXPECT_EQ(texParam(d->id, GL_TEXTURE_MIN_FILTER), c.min);
        if (c.mipmaps) {
            ASSERT_EQ(levelParam(d->id, 2, GL_TEXTURE_WIDTH), 1);
            std::vector<u8> top = texels(d->id, 2);
            EXPECT_NEAR(top[0], 100, 2) << "the last level averages the image";
        } else {
            EXPECT_EQ(levelParam(d->id, 1, GL_TEXTURE_WIDTH), 0);
        }
        if (GLEW_EXT_texture_filter_anisotropic) {
            glBindTexture(GL_TEXTURE_2D, d->id);
            GLfloat a = 0;
            glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &a);
            EXPECT_EQ(a, c.anisotropy);
        }
        release(d->id);
        ASSERT_FALSE(glIsTexture(d->id));
    }
}

// Every mip level, read back, is the box filter of the level above, for a
// square, a wide and a tall power of two, images one texel across, and an
// image padded to powers of two (its black border filtered in).
TEST_F(TexMgrTest, MipLevelsAreBoxFiltersOfTheLevelAbove) {
    g_rconf->bSetVar(dnk::RCONF_TextureBuildMipMaps, 1);
    struct Case {
        u32 width, height;
        u32 levels;
    } cases[] = {{16, 16, 5}, {16, 4, 5}, {4, 32, 6}, {1, 8, 4}, {8, 1, 4}, {5, 3, 4}, {1, 1, 1}};
    for (const Case& c : cases) {
        const std::string name = "data/texture/p" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".bmp";
        SCOPED_TRACE(name);
        scratch->put(name, bmp24(c.width, c.height, [](u32 x, u32 y) {
            return Rgb{u8((x * 37 + y * 11) % 256), u8((x * x * 5 + y * 3) % 256), u8(255 - (y * 29 + x) % 256)};
        }));
        auto d = request(name);
        const std::vector<miptest::Level> levels = miptest::readLevels(d->id);
        EXPECT_EQ(levels.size(), size_t(c.levels));
        miptest::expectBoxFilteredChain(levels);
        release(d->id);
    }
}

TEST_F(TexMgrTest, CompressionOnlyForUnpaddedImages) {
    if (!GLEW_ARB_texture_compression) GTEST_SKIP() << "no texture compression";
    g_compressTextures = 1;
    scratch->put("data/texture/pow2.bmp", solidBmp(256, 256, {10, 20, 30}));
    scratch->put("data/texture/npot.bmp", solidBmp(100, 60, {10, 20, 30}));
    auto pow2 = request("data/texture/pow2.bmp");
    auto npot = request("data/texture/npot.bmp");
    EXPECT_EQ(levelParam(pow2->id, 0, GL_TEXTURE_COMPRESSED), GL_TRUE);
    EXPECT_EQ(levelParam(npot->id, 0, GL_TEXTURE_COMPRESSED), GL_FALSE);
    EXPECT_EQ(levelParam(npot->id, 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA);
}

TEST_F(TexMgrTest, FinalUnloadsWhatIsStillReferenced) {
    scratch->put("data/texture/kept.bmp", solidBmp(2, 2, {5, 5, 5}));
    auto a = request("data/texture/kept.bmp");
    auto b = request("data/texture/kept.bmp");
    dnk::textureMgr_final();
    EXPECT_TRUE(scratch->logged("textureMgr: 'data/texture/kept.bmp' (id: " + std::to_string(a->id) +
                                ") is still referenced 2 times, enforcing unload.\n"));
    EXPECT_FALSE(glIsTexture(a->id));
    // A task that starts after final does nothing and calls nobody back.
    Delivery late;
    dnk::textureMgr_get("data/texture/kept.bmp", record, reinterpret_cast<uintptr_t>(&late), 0);
    dnk::aw_process(1);
    EXPECT_EQ(late.calls.load(), 0);
    dnk::textureMgr_init();  // for TearDown
}

TEST(TexMgrNextPow2, Values) {
    const std::pair<u32, u32> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {60, 64}, {64, 64}, {100, 128},
                                         {0x40000001u, 0x80000000u}, {0x80000000u, 0x80000000u}};
    for (auto [n, want] : cases) EXPECT_EQ(dnk::textureMgr_nextPow2(n), want) << n;
}

// A bitmap is known by its content, the other formats by the normalised
// name's suffix, and only on names longer than 4 characters.
TEST(TexMgrDecoderFor, ContentThenSuffix) {
    using dnk::TextureDecoder;
    const std::string bitmap = solidBmp(1, 1, {1, 2, 3});  // 58 bytes
    const std::string other = "\xFF\xD8\xFF\xE0";
    struct Case {
        const char* name;
        std::string file;
        TextureDecoder want;
    } cases[] = {
        {"data/a.bmp", bitmap, TextureDecoder::bmp},
        {"data/a.jpg", bitmap, TextureDecoder::bmp},
        {"noext", bitmap, TextureDecoder::bmp},
        {"data/a.bmp", bitmap.substr(0, 53), TextureDecoder::none},  // too short for a bitmap
        {"data/a.tga", bitmap.substr(0, 53), TextureDecoder::tga},
        {"data/a.tga", other, TextureDecoder::tga},
        {"data/a.jpg", other, TextureDecoder::jpeg},
        {"a.jpg", other, TextureDecoder::jpeg},
        {"xjpg1", other, TextureDecoder::none},
        {"abjpg", other, TextureDecoder::jpeg},  // the suffix, not an extension
        {".jpg", other, TextureDecoder::none},   // 4 characters
        {"jpg", other, TextureDecoder::none},
        {"", other, TextureDecoder::none},
        {"data/a.jpeg", other, TextureDecoder::none},
        {"data/a.tgaa", other, TextureDecoder::none},
        {"data/a.png", other, TextureDecoder::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dnk::textureMgr_decoderFor(c.name, static_cast<u32>(std::strlen(c.name)),
                                             reinterpret_cast<const u8*>(c.file.data()), static_cast<u32>(c.file.size())),
                  c.want)
            << c.name << " (" << c.file.size() << " bytes)";
    }
}

}  // namespace
