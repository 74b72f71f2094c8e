// RFNT fonts written by tools/fontgen.py: refusal of bad files with their
// log lines, the pen advance of drawn text, and the glyph pixels on screen.
#include <gtest/gtest.h>

#include <cstring>

#include "render/draw_texunit.h"
#include "core/rconf.h"
#include "data/vfs.h"
#include "render/font.h"
#include "rtest_gl.h"

namespace {

// Runs the font generator script with the interpreter from the test utilities and the given
// arguments appended, in dir, with a limit of 120. A nonzero exit is recorded as a failure without
// stopping the test, and the script's error output is returned either way.
std::string generate(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {testutil::pythonPath(), testutil::sourceDir() + "/tools/fontgen.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ProcessResult r = testutil::runProcess(argv, dir, 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.err;
}

// Writes v little-endian into the four bytes at at, so 0x10000 becomes 00 00 01 00. s must already
// reach at + 4, since nothing here grows it.
void putU32(std::string& s, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

class Font : public rtest::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        if (IsSkipped()) return;
        // Each fixture builds solid.fnt afresh in its scratch folder and keeps the bytes, so each
        // test can write altered copies. A skipped GL test returns before this.
        generate({"--solid", "solid.fnt"}, scratch->dir().path());
        solid = testutil::readFile(scratch->dir().file("solid.fnt"));
        // The file is 8463 bytes before the texels, plus the 9 texels of the solid atlas. The
        // offsets patched in the tests below rely on this layout.
        ASSERT_EQ(solid.size(), 8463u + 9u);
        draw_resetTextureCache();
    }
    static void draw_resetTextureCache() { dnk::draw_resetTextureCache(); }
    // The x translation of the modelview matrix after drawing.
    static f32 penAfter(const dnk::font* f, const char* text, u32 length) {
        // The modelview is reset first, so m[12] after drawing holds only the pen advance that
        // font_drawText leaves behind.
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        dnk::font_drawText(f, text, length);
        f32 m[16];
        glGetFloatv(GL_MODELVIEW_MATRIX, m);
        return m[12];
    }
    std::string solid;
};

TEST_F(Font, BadFilesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // small is one byte below the 8463 that even an empty atlas needs. magic and version alter the
    // bytes at 0 and 4. longer carries one byte beyond the 8472 the header implies.
    std::string small = solid.substr(0, 8462);
    std::string magic = solid;
    magic[0] = 'X';
    std::string version = solid;
    version[4] = 2;
    std::string longer = solid + "x";
    std::string huge = solid;
    // The two u32 fields at 8455 and 8459 set the atlas size. Making each 0x10000 gives 2^32
    // texels, so the expected size 8463 + 4294967296 = 4294975759 shows the product is taken
    // without 32-bit wrap.
    putU32(huge, 8455, 0x10000);
    putU32(huge, 8459, 0x10000);  // 2^32 texels: must not wrap to 0
    Case cases[] = {
        {"small.fnt", small, "font_load(small.fnt): file too small\n"},
        {"magic.fnt", magic, "font_load(magic.fnt): invalid magic\n"},
        {"version.fnt", version, "font_load(version.fnt): unsupported version 2\n"},
        {"longer.fnt", longer, "font_load(longer.fnt): invalid filesize - 8473 != 8472\n"},
        {"huge.fnt", huge, "font_load(huge.fnt): invalid filesize - 8472 != 4294975759\n"},
        {"empty.fnt", "", "font_load(empty.fnt): vfs error.\n"},
        {"missing.fnt", "-", "font_load(missing.fnt): vfs error.\n"},
    };
    for (const Case& c : cases) {
        // The "-" marker writes no file, so missing.fnt fails in the VFS the same way as the
        // zero-byte empty.fnt.
        if (c.bytes != "-") scratch->put(c.name, c.bytes);
        EXPECT_EQ(dnk::font_load(c.name), nullptr) << c.name;
        EXPECT_TRUE(scratch->logged(c.line)) << c.line << scratch->log();
    }
    // Refusing a file must leave no GL error behind.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(Font, AnEmptyAtlasLoads) {
    // Cutting the file to 8463 bytes and zeroing one atlas dimension makes the expected size 8463
    // + 0, which matches, so a zero-texel atlas is accepted.
    std::string empty = solid.substr(0, 8463);
    putU32(empty, 8455, 0);
    scratch->put("empty.fnt", empty);
    dnk::font* f = dnk::font_load("empty.fnt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->height, 8);
    EXPECT_TRUE(scratch->logged("font_load(empty.fnt): done - height: 8\n"));
    dnk::font_destroy(f);
}

// Fonts are data like any other: a loose file counts only while the
// configuration lets loose files win (only scripts prefer them always).
TEST_F(Font, LooseFontsFollowTheReadFolderSwitch) {
    scratch->put("loose.fnt", solid);
    struct Case {
        u8 readFolder;
        bool loads;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        // The VFS is restarted so the changed switch takes effect. With 0 the loose file is not
        // found and with 1 it loads, hence exactly one vfs error line in all.
        dnk::vfs_final();
        g_rconf->bSetVar(dnk::RCONF_VFSReadFolder, c.readFolder);
        dnk::vfs_init();
        dnk::font* f = dnk::font_load("loose.fnt");
        EXPECT_EQ(f != nullptr, c.loads) << int(c.readFolder);
        dnk::font_destroy(f);
    }
    EXPECT_EQ(scratch->logCount("font_load(loose.fnt): vfs error.\n"), 1u);
}

TEST_F(Font, TextAdvancesThePenByItsGlyphWidths) {
    scratch->put("solid.fnt", solid);
    dnk::font* f = dnk::font_load("solid.fnt");
    ASSERT_NE(f, nullptr);
    // Glyph c is (c % 10) + 1 wide: A 6, B 7, NUL 1, 200 1.
    EXPECT_FLOAT_EQ(penAfter(f, "AB", 0), 13.0f);
    // With length 0 the text runs to the first NUL. With length 3 the NUL glyph counts, 6 + 1 + 7
    // = 14. Byte 0xC8 is 200, whose width is 200 % 10 + 1 = 1.
    EXPECT_FLOAT_EQ(penAfter(f, "A\0B", 0), 6.0f) << "length 0 stops at the NUL";
    EXPECT_FLOAT_EQ(penAfter(f, "A\0B", 3), 14.0f) << "an explicit length draws the NUL glyph";
    EXPECT_FLOAT_EQ(penAfter(f, "\xc8", 1), 1.0f) << "bytes above 127 are glyphs";
    dnk::font_destroy(f);
}

// Draws in the 2-D state of the frame drawing: y down, a unit per pixel.
class FontPixels : public Font {
protected:
    void SetUp() override {
        Font::SetUp();
        if (IsSkipped()) return;
        glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
        glUseProgram(0);
        glDisable(GL_DEPTH_TEST);
        glEnable(GL_TEXTURE_2D);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // Bottom and top are swapped so y grows downward, with one unit per window pixel.
        glOrtho(0, rtest::kWindowSize, rtest::kWindowSize, 0, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void TearDown() override {
        glDisable(GL_BLEND);
        glDisable(GL_TEXTURE_2D);
        glEnable(GL_DEPTH_TEST);
        Font::TearDown();
    }
    // Pixel at (x, y) counted from the top.
    static rtest::Rgba at(int x, int y) { return rtest::readPixel(x, rtest::kWindowSize - 1 - y); }
};

TEST_F(FontPixels, GlyphQuadCoversItsWidthAndHeight) {
    scratch->put("solid.fnt", solid);
    dnk::font* f = dnk::font_load("solid.fnt");
    ASSERT_NE(f, nullptr);
    glLoadIdentity();
    glTranslatef(10, 20, 0);
    glColor3ub(238, 0, 0);
    dnk::font_drawText(f, "A", 0);  // 6 x 8
    const rtest::Rgba red{238, 0, 0, 255}, none{0, 0, 0, 0};
    // A 6 x 8 glyph drawn at (10, 20) fills x 10..15 and y 20..27. The checks one pixel past each
    // edge show the quad does not bleed.
    EXPECT_EQ(at(10, 20), red);
    EXPECT_EQ(at(15, 27), red);
    EXPECT_EQ(at(16, 27), none);
    EXPECT_EQ(at(15, 28), none);
    EXPECT_EQ(at(9, 20), none);
    EXPECT_EQ(at(10, 19), none);
    dnk::font_destroy(f);
}

TEST_F(FontPixels, GeneratedSystemFontsDrawTheirGlyphs) {
    generate({"dnkData/font"}, scratch->dir().path());
    dnk::font* regular = dnk::font_load("dnkData/font/system_14pt.fnt");
    dnk::font* bold = dnk::font_load("dnkData/font/system_14pt_bold.fnt");
    ASSERT_NE(regular, nullptr);
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(regular->height, 16);
    EXPECT_EQ(regular->widths[u8('H')], 12);
    EXPECT_EQ(bold->widths[u8('H')], 13);

    auto lit = [](int x0, int y0, int x1, int y1) {
        int n = 0;
        // Counts the pixels with any red inside the half-open box from (x0, y0) up to, but not
        // including, (x1, y1).
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y).r > 0;
        return n;
    };
    glColor3ub(255, 255, 255);
    glLoadIdentity();
    glTranslatef(2, 2, 0);
    // Each glyph of "H H" takes a 12 x 16 box from x 2, so the boxes start at 2, 14 and 26. Each
    // lit cell of the 5 x 7 grid becomes 2 x 2 = 4 pixels.
    dnk::font_drawText(regular, "H H", 0);
    // H of a 5 x 7 grid at double size: two full columns and the bar.
    EXPECT_EQ(lit(2, 2, 14, 18), (7 + 7 + 3) * 4) << "first H";
    EXPECT_EQ(lit(14, 2, 26, 18), 0) << "the blank";
    EXPECT_EQ(lit(26, 2, 38, 18), (7 + 7 + 3) * 4) << "second H";
    EXPECT_EQ(at(3, 3).r, 255);
    EXPECT_EQ(at(2, 2).r, 0) << "one texel of margin above and left";

    glClear(GL_COLOR_BUFFER_BIT);
    glLoadIdentity();
    glTranslatef(2, 30, 0);
    dnk::font_drawText(bold, "H", 0);
    // The bold H is 13 wide, so its box is one pixel wider than the regular one and must hold more
    // than the regular H's 68 lit pixels.
    EXPECT_GT(lit(2, 30, 15, 46), (7 + 7 + 3) * 4) << "bold is wider";
    dnk::font_destroy(regular);
    dnk::font_destroy(bold);
}

}  // namespace
