// A sprite's frame textures, uploaded on the window's and on a worker's
// context and read back under X.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/tex_testsupport.h"
#include "data/vdspr.h"
#include "render/texunit_glcontext.h"

namespace {

// Runs a sprite through generateTextures on the window's context.
class SprTextures : public texunittest::GlWindow {
protected:
    // Reads level 0 back as RGBA bytes; w and h must be the texture's own size, since
    // glGetTexImage writes the whole level. The texture stays bound afterwards, which later
    // parameter queries rely on.
    static std::vector<u8> readBack(u32 texture, u32 w, u32 h) {
        std::vector<u8> pixels(u64{w} * h * 4);
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
};

std::string twoFrameSprite() {
    // Version 2.0: one 3x1 palette frame (indices 0, 1, 2) and one 1x1 RGBA frame.
    std::string f = "SP";
    f += '\0';
    f += '\2';
    const u8 counts[] = {1, 0, 1, 0, 3, 0, 1, 0, 0, 1, 2, 1, 0, 1, 0, 10, 20, 30, 40};
    f.append(reinterpret_cast<const char*>(counts), sizeof(counts));
    // 256 entries of 4 bytes follow the frames: entry i is (i, 100 + i, 200, 7).
    std::string pal(1024, '\0');
    for (int i = 0; i < 256; ++i) {
        pal[i * 4] = static_cast<char>(i);
        pal[i * 4 + 1] = static_cast<char>(100 + i);
        pal[i * 4 + 2] = static_cast<char>(200);
        pal[i * 4 + 3] = 7;  // not alpha: palette frames come out opaque
    }
    return f + pal;
}

TEST_F(SprTextures, UploadsPaletteAndRgbaFramesIndexZeroTransparent) {
    std::string file = twoFrameSprite();
    dnk::vdSpr spr(reinterpret_cast<const u8*>(file.data()), file.size(), nullptr);
    ASSERT_EQ(spr.frameCount, 2);
    ASSERT_TRUE(spr.generateTextures());
    ASSERT_NE(spr.textures, nullptr);
    std::vector<u8> pal = readBack(spr.textures[0], 3, 1);
    // Index 0 comes out all zero (transparent); indices 1 and 2 keep their palette colour, with
    // alpha forced to 255 instead of the stored 7.
    const std::vector<u8> wantPal = {0, 0, 0, 0, 1, 101, 200, 255, 2, 102, 200, 255};
    EXPECT_EQ(pal, wantPal);
    std::vector<u8> rgba = readBack(spr.textures[1], 1, 1);
    EXPECT_EQ(rgba, (std::vector<u8>{10, 20, 30, 40}));
    GLint filter = 0;
    // The bound texture is the RGBA frame, left bound by the readBack just above.
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    EXPECT_EQ(filter, GL_LINEAR);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SprTextures, GeneratingTwiceReplacesTheNamesAndFreeDeletesThem) {
    std::string file = twoFrameSprite();
    dnk::vdSpr spr(reinterpret_cast<const u8*>(file.data()), file.size(), nullptr);
    spr.generateTextures();
    u32 first[2] = {spr.textures[0], spr.textures[1]};
    spr.generateTextures();
    // A second generateTextures deletes the names of the first before making new ones.
    EXPECT_FALSE(glIsTexture(first[0]) || glIsTexture(first[1])) << "first names leaked";
    u32 second = spr.textures[0];
    EXPECT_TRUE(glIsTexture(second));
    spr.freeTextures();
    EXPECT_EQ(spr.textures, nullptr);
    EXPECT_FALSE(glIsTexture(second));
    // freeTextures drops only the GL names; the decoded frame pixels remain, so textures can be
    // generated again.
    EXPECT_NE(spr.frames[0].pixels, nullptr) << "frames must stay";
}

TEST_F(SprTextures, FrameTooLargeForATextureIsLeftEmpty) {
    textest::LogCapture log;
    std::string file = twoFrameSprite();
    dnk::vdSpr spr(reinterpret_cast<const u8*>(file.data()), file.size(), nullptr);
    // Width x height x 4 is 4 GiB + 128 KiB: in 32 bits, a 128 KiB block.
    spr.frames[0].width = 32768;
    spr.frames[0].height = 32769;
    // An oversized frame does not fail the whole sprite: its texture stays empty, and the next
    // frame still uploads correctly.
    ASSERT_TRUE(spr.generateTextures());
    EXPECT_TRUE(log.contains("SPR: frame 0 (32768x32769) is too large for a texture - left empty\n")) << log.text();
    EXPECT_EQ(readBack(spr.textures[1], 1, 1), (std::vector<u8>{10, 20, 30, 40}));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SprTextures, WorkerContextUploadSharesWithMain) {
    std::string file = twoFrameSprite();
    dnk::vdSpr spr(reinterpret_cast<const u8*>(file.data()), file.size(), nullptr);
    // The names made on the worker's context must be readable on the window's context, so the two
    // contexts share texture objects.
    onWorkerContext([&] { spr.generateTextures(); });
    ASSERT_NE(spr.textures, nullptr);
    EXPECT_EQ(readBack(spr.textures[1], 1, 1), (std::vector<u8>{10, 20, 30, 40}));
}

}  // namespace
