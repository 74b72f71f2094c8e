// BMP, TGA and JPEG decoders against images written by our own byte-level
// writer, by Pillow, and (for JPEG) reference pixels from djpeg.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "core/exception.h"
#include "core/globals.h"
#include "core/vdalloc.h"
#include "data/texbmploader.h"
#include "data/texjpegloader.h"
#include "data/textgaloader.h"
#include "data/texsize.h"
#include "data/vdspr.h"
#include "data/tex_testsupport.h"
#include "data/jpeg_encode.h"

namespace {

using Decoder = u8* (*)(const u8*, u32, u32*, u32*);

struct Expected {
    u32 width = 0;
    u32 height = 0;
    std::string pixels;
};

class TexFixtures : public ::testing::Test {
protected:
    static std::string file(const std::string& name) { return textest::fixtureDir("imgfixtures.py").file(name); }
    static std::string input(const std::string& name) { return testutil::readFile(file(name + ".in")); }
    static Expected expected(const std::string& name) {
        std::string raw = testutil::readFile(file(name + ".rgba"));
        Expected e;
        std::memcpy(&e.width, raw.data(), 4);
        std::memcpy(&e.height, raw.data() + 4, 4);
        e.pixels = raw.substr(8);
        return e;
    }

    // Decodes NAME.in and compares with NAME.rgba byte for byte.
    void expectDecodes(Decoder decode, const std::string& name) {
        SCOPED_TRACE(name);
        std::string file = input(name);
        Expected want = expected(name);
        u32 w = 12345, h = 12345;
        u8* image = decode(reinterpret_cast<const u8*>(file.data()), static_cast<u32>(file.size()), &w, &h);
        ASSERT_NE(image, nullptr) << log_.text();
        EXPECT_EQ(w, want.width);
        EXPECT_EQ(h, want.height);
        if (w == want.width && h == want.height) {
            std::string got(reinterpret_cast<char*>(image), want.pixels.size());
            EXPECT_TRUE(got == want.pixels) << "pixels differ";
        }
        vdfree(image);
    }

    // Decodes NAME.in, which must be refused with the given log text.
    void expectRefused(Decoder decode, const std::string& name, const std::string& logLine, bool sizeZeroed = true) {
        SCOPED_TRACE(name);
        std::string file = input(name);
        const size_t logBefore = log_.text().size();
        u32 w = 12345, h = 12345;
        u8* image = decode(reinterpret_cast<const u8*>(file.data()), static_cast<u32>(file.size()), &w, &h);
        EXPECT_EQ(image, nullptr);
        if (image) vdfree(image);
        if (sizeZeroed) {
            EXPECT_EQ(w, 0u);
            EXPECT_EQ(h, 0u);
        }
        // Only this decode's lines count: earlier cases logged the same texts.
        const std::string lines = log_.text().substr(logBefore);
        EXPECT_NE(lines.find(logLine), std::string::npos) << "missing log text: " << logLine << "\nlog:\n" << lines;
    }

    textest::LogCapture log_;
};

TEST_F(TexFixtures, BmpDecodesEveryRowPaddingAndTheColourKey) {
    for (const char* name : {"bmp24_w1", "bmp24_w2", "bmp24_w3", "bmp24_w4", "bmp8_w1", "bmp8_w2", "bmp8_w3",
                             "bmp8_w4", "pil_bmp24_w1", "pil_bmp24_w2", "pil_bmp24_w3", "pil_bmp24_w4",
                             "pil_bmp8_w1", "pil_bmp8_w2", "pil_bmp8_w3", "pil_bmp8_w4", "bmp24_key", "bmp8_key"})
        expectDecodes(dnk::tex_LoadBMP, name);
}

TEST_F(TexFixtures, BmpColourKeyBoundary) {
    // (250,5,250) keyed, (239,5,250) opaque: checked here by value, not only against the writer.
    std::string file = input("bmp24_key");
    u32 w, h;
    u8* image = dnk::tex_LoadBMP(reinterpret_cast<const u8*>(file.data()), file.size(), &w, &h);
    ASSERT_NE(image, nullptr);
    const u8 keyed[4] = {0, 0, 0, 0};
    const u8 opaque[4] = {239, 5, 250, 255};
    EXPECT_EQ(std::memcmp(image, keyed, 4), 0);
    EXPECT_EQ(std::memcmp(image + 4, opaque, 4), 0);
    vdfree(image);
}

TEST_F(TexFixtures, BmpRefusesWhatItCannotDecode) {
    struct Case {
        const char* name;
        const char* log;
    } cases[] = {
        {"bmp16", "tex_LoadBMP: TEXTURE BPP not supported (16)\n"},
        {"bmp32", "tex_LoadBMP: TEXTURE BPP not supported (32)\n"},
        {"bmp_bits_negative", "tex_LoadBMP: TEXTURE BPP not supported (4294967280)\n"},
        {"bmp_rle8", "tex_LoadBMP: compressed bitmaps not supported (1)\n"},
        {"bmp_bitfields", "tex_LoadBMP: compressed bitmaps not supported (3)\n"},
        {"bmp_topdown", "tex_LoadBMP: invalid image size (2 x -2)\n"},
        {"bmp_width0", "tex_LoadBMP: invalid image size (0 x 2)\n"},
        {"bmp_huge", "tex_LoadBMP: invalid image size (65536 x 65536)\n"},
        {"bmp_truncated", "tex_LoadBMP: pixel data beyond the end of the file\n"},
        {"bmp_offset_past_end", "tex_LoadBMP: pixel data beyond the end of the file\n"},
        {"bmp_short", "tex_LoadBMP: header too short.\n"},
        {"bmp_magic", "tex_LoadBMP: Magic mismatch\n"},
        {"bmp_core_header", "tex_LoadBMP: unsupported info header size (12)\n"},
    };
    for (const Case& c : cases) expectRefused(dnk::tex_LoadBMP, c.name, c.log);
}

TEST_F(TexFixtures, TgaDecodesTypesDepthsOrientationsAndPackets) {
    for (const char* name :
         {"tga2_24_bottom", "tga2_24_top", "tga2_32_bottom", "tga2_32_top", "tga3_8_bottom", "tga3_8_top",
          "tga2_24_id", "tga10_24_cross_bottom", "tga10_24_cross_top", "tga10_32", "tga10_overrun",
          "tga10_raw_overrun", "pil_tga24_bottom", "pil_tga24_top", "pil_tga32_top", "pil_tga24_rle",
          "pil_tga32_rle", "pil_tga8_grey", "pil_tga24_rle_long"})
        expectDecodes(dnk::tex_LoadTGA, name);
}

// The band reader gives every row as the writer stored it, whichever order
// the rows are asked in: rows one at a time from the last up (a bottom-up
// run-length file is then read against its file order), and bands of two
// from the top. A cut of any of these files opens exactly when the whole
// decode takes it, and then gives the whole decode's rows.
TEST_F(TexFixtures, TgaRowsGiveTheWholeDecodeInAnyOrderAndCutFilesAlike) {
    for (const char* name :
         {"tga2_24_bottom", "tga2_24_top", "tga2_32_bottom", "tga2_32_top", "tga3_8_bottom", "tga3_8_top",
          "tga2_24_id", "tga10_24_cross_bottom", "tga10_24_cross_top", "tga10_32", "tga10_overrun",
          "tga10_raw_overrun", "pil_tga24_bottom", "pil_tga24_top", "pil_tga32_top", "pil_tga24_rle",
          "pil_tga32_rle", "pil_tga8_grey", "pil_tga24_rle_long"}) {
        SCOPED_TRACE(name);
        const std::string file = input(name);
        const Expected want = expected(name);
        const u8* data = reinterpret_cast<const u8*>(file.data());
        dnk::TgaRows reader;
        ASSERT_TRUE(reader.open(data, static_cast<u32>(file.size()))) << log_.text();
        ASSERT_EQ(reader.width(), want.width);
        ASSERT_EQ(reader.height(), want.height);
        const size_t rowBytes = size_t(want.width) * 4;
        std::string row(rowBytes, '\x55');
        for (u32 y = want.height; y-- > 0;) {
            reader.rows(y, 1, reinterpret_cast<u8*>(row.data()));
            EXPECT_TRUE(row == want.pixels.substr(y * rowBytes, rowBytes)) << "row " << y << " read last-first";
        }
        std::string band(rowBytes * 2, '\x55');
        for (u32 y = 0; y < want.height; y += 2) {
            const u32 count = std::min<u32>(2, want.height - y);
            reader.rows(y, count, reinterpret_cast<u8*>(band.data()));
            EXPECT_TRUE(band.substr(0, count * rowBytes) == want.pixels.substr(y * rowBytes, count * rowBytes))
                << "band at row " << y;
        }

        for (u32 cut = 0; cut < file.size(); ++cut) {
            SCOPED_TRACE(cut);
            u32 w = 0, h = 0;
            u8* whole = dnk::tex_LoadTGA(data, cut, &w, &h);
            dnk::TgaRows part;
            const bool opened = part.open(data, cut);
            EXPECT_EQ(opened, whole != nullptr);
            if (opened && whole) {
                std::string rows(size_t(w) * h * 4, '\x55');
                part.rows(0, h, reinterpret_cast<u8*>(rows.data()));
                EXPECT_EQ(std::memcmp(rows.data(), whole, rows.size()), 0);
            }
            vdfree(whole);
        }
    }
}

TEST_F(TexFixtures, TgaBothOrientationsGiveTheSameImage) {
    std::string bottom = input("tga2_32_bottom"), top = input("tga2_32_top");
    ASSERT_NE(bottom, top);
    u32 w1, h1, w2, h2;
    u8* a = dnk::tex_LoadTGA(reinterpret_cast<const u8*>(bottom.data()), bottom.size(), &w1, &h1);
    u8* b = dnk::tex_LoadTGA(reinterpret_cast<const u8*>(top.data()), top.size(), &w2, &h2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(w1 * h1, w2 * h2);
    EXPECT_EQ(std::memcmp(a, b, w1 * h1 * 4), 0);
    vdfree(a);
    vdfree(b);
}

TEST_F(TexFixtures, TgaRefusesWhatItCannotDecode) {
    const char* truncated = "tex_loadTGA: file truncated / defect\n";
    struct Case {
        const char* name;
        const char* log;
    } cases[] = {
        {"tga10_cut_in_packet", truncated},
        {"tga10_cut_before_packet", truncated},
        {"tga10_cut_in_run_pixel", truncated},
        {"tga2_truncated", truncated},
        {"tga10_big_tiny", truncated},
        {"tga2_16", "tex_LoadTGA: Only 32 or 24 bit images supported (no colormaps)\n"},
        {"tga10_8", "tex_LoadTGA: Only 32 or 24 bit images supported (no colormaps)\n"},
        {"tga3_16", "tex_loadTGA: illegal pixel_size '16'\n"},
        {"tga3_16_cut", truncated},
        {"tga3_16_id_past_end", "tex_LoadTGA: header too short @ id_lengh\n"},
        {"tga_type1", "tex_LoadTGA: Only type 2 (RGB), 3 (gray), and 10 (RGB) TGA images supported\n"},
        {"tga_cmap", "tex_LoadTGA: Color Maps are not supported\n"},
        {"tga_width0", "tex_LoadTGA: invalid image size!\n"},
        {"tga_huge", "tex_LoadTGA: invalid image size!\n"},
        {"tga_short", "tex_LoadTGA: header too short!\n"},
        {"tga_id_past_end", "tex_LoadTGA: header too short @ id_lengh\n"},
    };
    for (const Case& c : cases) expectRefused(dnk::tex_LoadTGA, c.name, c.log);
}

TEST_F(TexFixtures, JpegMatchesDjpegExactly) {
    // jpeg_flat_dense has about the most pixels per file byte a real JPEG has.
    // A file whose image data is whole, only its end marker missing, decodes
    // (baseline or progressive) with the library's warning, as djpeg gives it.
    const std::string warning = "JPGMessage: Premature end of JPEG file\n";
    struct Case {
        const char* name;
        bool warned;
    } cases[] = {{"jpeg_baseline", false},   {"jpeg_progressive", false},          {"jpeg_420", false},
                 {"jpeg_restart", false},    {"jpeg_grey", false},                 {"jpeg_flat_dense", false},
                 {"jpeg_no_end_marker", true}, {"jpeg_progressive_no_end_marker", true}};
    for (const Case& c : cases) {
        const size_t logBefore = log_.text().size();
        expectDecodes(dnk::tex_LoadJPEG, c.name);
        const std::string lines = log_.text().substr(logBefore);
        const bool logged = !lines.empty();
        EXPECT_EQ(logged, c.warned) << c.name << ": " << lines;
        if (logged) {
            EXPECT_EQ(lines.substr(lines.find("] ") + 2), warning) << c.name;
        }
    }
}

TEST_F(TexFixtures, JpegRefusesOversizeAndBrokenStreams) {
    // 30000 x 30000 x 4 wraps 32 bits: the line shows the wrapped product.
    expectRefused(dnk::tex_LoadJPEG, "jpeg_huge",
                  "tex_loadJPEG: invalid image format: 30000x30000*4=-694967296, components: 3\n", false);
    for (const char* name : {"jpeg_cut_header", "jpeg_garbage", "jpeg_empty", "jpeg_not_jpeg", "jpeg_cmyk"})
        expectRefused(dnk::tex_LoadJPEG, name, "JPGError: ", false);
    // Image data that ends early is an error, whether the file ends or a
    // marker follows: no grey filling.
    for (const char* name : {"jpeg_cut_scan", "jpeg_short_scan", "jpeg_progressive_cut_in_scan"})
        expectRefused(dnk::tex_LoadJPEG, name, "JPGError: Corrupt JPEG data: premature end of data segment\n", false);
    // A progressive file cut between two scans has no scan cut short, only
    // its end missing: an error too, not a blurred picture.
    for (const char* name : {"jpeg_progressive_cut_at_last_scan", "jpeg_progressive_cut_after_dc_scan"})
        expectRefused(dnk::tex_LoadJPEG, name, "JPGError: Premature end of JPEG file\n", false);
    EXPECT_FALSE(log_.contains("JPGMessage: Corrupt JPEG data: premature end")) << log_.text();
}

// A file of several scans decodes through a whole-image buffer of its
// coefficients: the row reader weighs it from the header (64 coefficients
// of two bytes a block, each component's blocks rounded up to whole MCUs)
// before the library allocates it, so a caller can count it or refuse the
// file; a single scan needs none. Refused, nothing is decoded; admitted,
// the picture is the one a plain decode gives.
TEST_F(TexFixtures, JpegRowsWeighTheWholeImageBufferBeforeItIsMade) {
    using textest::JpegCoding;
    struct Case {
        const char* label;
        u32 width, height;
        JpegCoding coding;
        int lumaH, lumaV;
        u64 wholeImageBytes;
    } cases[] = {
        {"baseline 4:2:0", 1000, 600, JpegCoding::baseline, 2, 2, 0},
        // 125 x 75 blocks in each of three components.
        {"progressive 4:4:4", 1000, 600, JpegCoding::progressive, 1, 1, 3 * 125 * 75 * 128},
        // Luma 125 x 75 blocks rounded up to 2 x 2 MCUs: 126 x 76; each
        // chroma component 500 x 300 pixels: 63 x 38 blocks.
        {"progressive 4:2:0", 1000, 600, JpegCoding::progressive, 2, 2, (126 * 76 + 2 * 63 * 38) * 128},
        // Sequential, but a scan a component: buffered whole as well.
        {"scan per component", 64, 64, JpegCoding::scanPerComponent, 1, 1, 3 * 8 * 8 * 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = textest::encodeJpeg(c.width, c.height, c.coding, c.lumaH, c.lumaV, textest::jpegGradient);
        const u8* data = reinterpret_cast<const u8*>(file.data());
        const u32 size = static_cast<u32>(file.size());
        u32 w = 0, h = 0;
        u8* plain = dnk::tex_LoadJPEG(data, size, &w, &h);
        ASSERT_NE(plain, nullptr) << log_.text();
        const std::string want(reinterpret_cast<const char*>(plain), size_t(w) * h * 4);
        vdfree(plain);

        for (bool admit : {false, true}) {
            u64 weighed = ~0ull;
            u32 seenW = 0, seenH = 0;
            int calls = 0;
            dnk::JpegRows rows;
            const bool opened = rows.open(data, size, [&](u32 width, u32 height, u64 bytes) {
                ++calls;
                seenW = width;
                seenH = height;
                weighed = bytes;
                return admit;
            });
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(weighed, c.wholeImageBytes);
            EXPECT_EQ(seenW, c.width);
            EXPECT_EQ(seenH, c.height);
            ASSERT_EQ(opened, admit);
            std::vector<u8> got(size_t(c.width) * c.height * 4);
            if (!admit) {
                EXPECT_FALSE(rows.rows(1, got.data())) << "a refused file gives no rows";
                continue;
            }
            ASSERT_TRUE(rows.rows(c.height, got.data()));
            EXPECT_TRUE(rows.finish());
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(got.data()), got.size()) == want);
        }
    }
    EXPECT_FALSE(log_.contains("JPGError")) << log_.text();
}

// The decoders' size limit stands for the largest texture of the GL driver.
class SizeLimit : public TexFixtures {
protected:
    SizeLimit() : saved_(g_maxTextureSize.load()) { g_maxTextureSize = 8192; }
    ~SizeLimit() override { g_maxTextureSize = saved_; }

private:
    u32 saved_;
};

TEST_F(SizeLimit, ImagesWiderOrTallerThanTheLargestTextureAreRefused) {
    struct Case {
        Decoder decode;
        const char* name;
        u32 refusedAt;  // the largest limit that refuses it; one more takes it
        const char* log;
    } cases[] = {
        {dnk::tex_LoadJPEG, "jpeg_baseline", 36, "tex_loadJPEG: image too large for a texture: 37x21 (largest 36)\n"},
        {dnk::tex_LoadBMP, "bmp24_w3", 2, "tex_LoadBMP: image too large for a texture (3 x 3, largest 2)\n"},
        {dnk::tex_LoadBMP, "bmp8_w4", 3, "tex_LoadBMP: image too large for a texture (4 x 3, largest 3)\n"},
        {dnk::tex_LoadTGA, "tga2_24_bottom", 3, "tex_LoadTGA: image too large for a texture (3x4, largest 3)\n"},
        {dnk::tex_LoadTGA, "tga10_32", 3, "tex_LoadTGA: image too large for a texture (3x4, largest 3)\n"},
    };
    for (const Case& c : cases) {
        g_maxTextureSize = c.refusedAt;
        expectRefused(c.decode, c.name, c.log, c.decode != dnk::tex_LoadJPEG);
        g_maxTextureSize = c.refusedAt + 1;
        expectDecodes(c.decode, c.name);
    }
}

// What a decode in a child process reports: whether it refused the file.
enum class Outcome { refused, decoded, died };

// Runs attempt in a child process whose address space may grow by at most
// headroom bytes past what it has now: an attempt that allocates for the
// size a header claims dies there instead of refusing.
Outcome attemptWithin(u64 headroom, const std::function<bool()>& refuses) {
    const u64 now = std::stoull(testutil::readFile("/proc/self/statm")) * sysconf(_SC_PAGESIZE);  // VmSize
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit{now + headroom, now + headroom};
        setrlimit(RLIMIT_AS, &limit);
        _exit(refuses() ? 0 : 1);
    }
    int status = 0;
    // A child stuck in a hang is a failure too; the bound is generous.
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return Outcome::died;
    }
    if (!WIFEXITED(status)) return Outcome::died;
    return WEXITSTATUS(status) == 0 ? Outcome::refused : WEXITSTATUS(status) == 1 ? Outcome::decoded : Outcome::died;
}

// Sanitised builds reserve terabytes of address space up front: there only
// the results and log lines are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitWorks = false;
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

std::string spriteOutcome(const std::string& file) {
    try {
        dnk::vdSpr spr(reinterpret_cast<const u8*>(file.data()), static_cast<u32>(file.size()), nullptr);
        return spr.frameCount && !spr.frames[0].pixels ? "left empty" : "parsed";
    } catch (Exception* e) {
        std::string message = e->getMessage();
        delete e;
        return message;
    }
}

// Headers that claim far more than their file can hold, or than a texture
// takes: each is refused before anything is allocated for the claim.
TEST_F(SizeLimit, ClaimsBeyondTheFileOrATextureAreRefusedBeforeAllocating) {
    const char* truncated = "tex_loadTGA: file truncated / defect\n";
    const char* bmpBeyond = "tex_LoadBMP: pixel data beyond the end of the file\n";
    struct Case {
        Decoder decode;
        const char* name;
        const char* log;
    } images[] = {
        // The water frame met in the field: 631 bytes that claim 23000 x 23000.
        {dnk::tex_LoadJPEG, "jpeg_claims_23000_cut", "tex_loadJPEG: image too large for a texture: 23000x23000 (largest 8192)\n"},
        {dnk::tex_LoadJPEG, "jpeg_claims_8000_cut", "tex_loadJPEG: 8000x8000 pixels cannot come from "},
        {dnk::tex_LoadJPEG, "jpeg_claims_8000", "tex_loadJPEG: 8000x8000 pixels cannot come from "},
        {dnk::tex_LoadJPEG, "jpeg_claims_1000_cut", "tex_loadJPEG: 1000x1000 pixels cannot come from "},
        {dnk::tex_LoadJPEG, "jpeg_wider_than_texture", "tex_loadJPEG: image too large for a texture: 9000x16 (largest 8192)\n"},
        {dnk::tex_LoadBMP, "bmp_claims_8000", bmpBeyond},
        {dnk::tex_LoadBMP, "bmp8_claims_8000", bmpBeyond},
        {dnk::tex_LoadBMP, "bmp_wider_than_texture", "tex_LoadBMP: image too large for a texture (9000 x 1, largest 8192)\n"},
        {dnk::tex_LoadTGA, "tga10_big_tiny", truncated},
        {dnk::tex_LoadTGA, "tga2_claims_8000", truncated},
        {dnk::tex_LoadTGA, "tga3_claims_8000", truncated},
        {dnk::tex_LoadTGA, "tga_wider_than_texture", "tex_LoadTGA: image too large for a texture (9000x1, largest 8192)\n"},
        {dnk::tex_LoadTGA, "tga10_taller_than_texture", "tex_LoadTGA: image too large for a texture (1x9000, largest 8192)\n"},
    };
    constexpr u64 kHeadroom = 48ull << 20;  // each claim would take 64 MiB or more
    for (const Case& c : images) {
        expectRefused(c.decode, c.name, c.log, c.decode != dnk::tex_LoadJPEG);
        if (!kAddressSpaceLimitWorks) continue;
        const std::string file = input(c.name);
        EXPECT_EQ(attemptWithin(kHeadroom,
                                [&] {
                                    u32 w, h;
                                    return c.decode(reinterpret_cast<const u8*>(file.data()),
                                                    static_cast<u32>(file.size()), &w, &h) == nullptr;
                                }),
                  Outcome::refused)
            << c.name;
    }

    struct Sprite {
        const char* name;
        std::string outcome;
    } sprites[] = {
        {"spr_huge_rle_frame", "left empty"},
        {"spr_rle_frame_beyond_file", "SPR: frame 0 too large (8192x8192)"},
        {"spr_stored_frame_beyond_file",
         "SPR: Input stream Error - tried to seek to offset 67108874 which is out of range (size: 1098)"},
    };
    for (const Sprite& s : sprites) {
        SCOPED_TRACE(s.name);
        const std::string file = testutil::readFile(textest::fixtureDir("sprfixtures.py").file(std::string(s.name) + ".spr"));
        EXPECT_EQ(spriteOutcome(file), s.outcome);
        if (!kAddressSpaceLimitWorks) continue;
        EXPECT_EQ(attemptWithin(kHeadroom, [&] { return spriteOutcome(file) == s.outcome; }), Outcome::refused);
    }
}

TEST_F(TexFixtures, DecodersRunOnManyThreadsAtOnce) {
    struct Job {
        Decoder decode;
        const char* name;
    } jobs[] = {{dnk::tex_LoadJPEG, "jpeg_progressive"}, {dnk::tex_LoadJPEG, "jpeg_garbage"},
                {dnk::tex_LoadBMP, "bmp24_w3"},          {dnk::tex_LoadTGA, "pil_tga24_rle_long"}};
    std::vector<std::string> files, wants;
    for (const Job& j : jobs) {
        files.push_back(input(j.name));
        wants.push_back(std::strcmp(j.name, "jpeg_garbage") == 0 ? std::string() : expected(j.name).pixels);
    }
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Job& job = jobs[t % 4];
            const std::string& file = files[t % 4];
            const std::string& want = wants[t % 4];
            bool shouldFail = want.empty();
            for (int i = 0; i < 20; ++i) {
                u32 w, h;
                u8* image = job.decode(reinterpret_cast<const u8*>(file.data()), file.size(), &w, &h);
                bool ok = shouldFail ? image == nullptr
                                     : image && std::memcmp(image, want.data(), want.size()) == 0;
                if (!ok) ++mismatches;
                if (image) vdfree(image);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

// The size a file's header declares, read without decoding, is the size its
// decoder gives, for every fixture that decodes (files written by other
// tools: Pillow's JPEGs, the fixture script's bitmaps and TGAs); the JPEG
// walk stops at the bytes given.
TEST(TexDeclaredSize, AgreesWithTheDecoderOnEveryFixtureThatDecodes) {
    struct Format {
        const char* prefix;
        Decoder decode;
        bool (*size)(const u8*, u32, u32*, u32*);
    } formats[] = {{"jpeg", dnk::tex_LoadJPEG, dnk::tex_sizeJPEG},
                   {"bmp", dnk::tex_LoadBMP, dnk::tex_sizeBMP},
                   {"tga", dnk::tex_LoadTGA, dnk::tex_sizeTGA}};
    u32 checked = 0;
    for (const Format& f : formats) {
        for (const auto& entry : std::filesystem::directory_iterator(textest::fixtureDir("imgfixtures.py").path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(f.prefix, 0) != 0 || entry.path().extension() != ".in") continue;
            const std::string bytes = testutil::readFile(entry.path().string());
            const auto* data = reinterpret_cast<const u8*>(bytes.data());
            const u32 size = static_cast<u32>(bytes.size());
            u32 w = 0, h = 0, dw = 0, dh = 0;
            u8* image = f.decode(data, size, &dw, &dh);
            if (!image) continue;
            vdfree(image);
            ASSERT_TRUE(f.size(data, size, &w, &h)) << name;
            EXPECT_EQ(w, dw) << name;
            EXPECT_EQ(h, dh) << name;
            ++checked;
        }
    }
    EXPECT_GE(checked, 3u);

    // SOI, an APP0 segment, fill bytes, a progressive frame of 300 x 200; cut
    // anywhere before the frame's size, nothing is declared.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x06" "ABCD" "\xFF\xFF\xC2\x00\x11\x08\x00\xC8\x01\x2C", 20);
    u32 w = 0, h = 0;
    ASSERT_TRUE(dnk::tex_sizeJPEG(reinterpret_cast<const u8*>(jpeg.data()), 20, &w, &h));
    EXPECT_EQ(w, 300u);
    EXPECT_EQ(h, 200u);
    for (u32 cut = 0; cut < 20; ++cut)
        EXPECT_FALSE(dnk::tex_sizeJPEG(reinterpret_cast<const u8*>(jpeg.data()), cut, &w, &h)) << cut;
}
