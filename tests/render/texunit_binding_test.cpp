// The cached texture binding: a skipped call is detected by changing the GL
// state behind the cache's back and seeing that the cached operation leaves it.
#include <gtest/gtest.h>

#include "render/draw_texunit.h"
#include "render/texunit_glcontext.h"

namespace {

class TexUnit : public texunittest::GlWindow {
protected:
    void SetUp() override {
        GlWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dnk::draw_resetTextureCache();
        a_ = solidTexture(255, 0, 0);
        b_ = solidTexture(0, 255, 0);
    }
    void TearDown() override {
        if (a_) glDeleteTextures(1, &a_);
        if (b_) glDeleteTextures(1, &b_);
        if (a_ || b_) dnk::draw_textureReleased();
        GlWindow::TearDown();
    }
    GLuint a_ = 0, b_ = 0;
};

TEST_F(TexUnit, BindingWhatTheUnitHoldsMakesNoCall) {
    dnk::draw_bindTexture(a_);
    EXPECT_EQ(boundTexture(), a_);
    glBindTexture(GL_TEXTURE_2D, b_);  // behind the cache
    dnk::draw_bindTexture(a_);
    EXPECT_EQ(boundTexture(), b_) << "cached bind reached GL";
    dnk::draw_bindTexture(0);
    EXPECT_EQ(boundTexture(), 0u);
}

TEST_F(TexUnit, BindOnOtherUnitKeepsTheActiveUnit) {
    dnk::draw_bindTexture(a_);
    dnk::draw_bindTextureOnUnit(GL_TEXTURE1, b_);
    EXPECT_EQ(activeUnit(), static_cast<GLenum>(GL_TEXTURE0));
    EXPECT_EQ(boundTextureOn(GL_TEXTURE1), b_);
    EXPECT_EQ(boundTexture(), a_);

    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);  // behind the cache
    glActiveTexture(GL_TEXTURE0);
    dnk::draw_bindTextureOnUnit(GL_TEXTURE1, b_);
    EXPECT_EQ(boundTextureOn(GL_TEXTURE1), 0u) << "second bind of the same id reached GL";

    // With unit 1 current, the bind on unit 0 restores unit 1 afterwards.
    dnk::draw_setTextureUnit(GL_TEXTURE1);
    EXPECT_EQ(activeUnit(), static_cast<GLenum>(GL_TEXTURE1));
    dnk::draw_bindTextureOnUnit(GL_TEXTURE0, b_);
    EXPECT_EQ(activeUnit(), static_cast<GLenum>(GL_TEXTURE1));
    EXPECT_EQ(boundTextureOn(GL_TEXTURE0), b_);
}

TEST_F(TexUnit, SettingTheCurrentUnitMakesNoCall) {
    dnk::draw_setTextureUnit(GL_TEXTURE1);
    glActiveTexture(GL_TEXTURE2);  // behind the cache
    dnk::draw_setTextureUnit(GL_TEXTURE1);
    EXPECT_EQ(activeUnit(), static_cast<GLenum>(GL_TEXTURE2));
    dnk::draw_setTextureUnit(GL_TEXTURE0);
    EXPECT_EQ(activeUnit(), static_cast<GLenum>(GL_TEXTURE0));
    // Binds now land on the cache slot of unit 0, separate from unit 1's.
    dnk::draw_bindTexture(a_);
    dnk::draw_setTextureUnit(GL_TEXTURE1);
    dnk::draw_bindTexture(a_);
    EXPECT_EQ(boundTextureOn(GL_TEXTURE1), a_);
}

TEST_F(TexUnit, UncachedBindLeavesTheCache) {
    dnk::draw_bindTexture(a_);
    dnk::draw_bindTextureUncached(b_);
    EXPECT_EQ(boundTexture(), b_);
    dnk::draw_bindTexture(a_);
    EXPECT_EQ(boundTexture(), b_) << "the uncached bind changed the cache";

    // On a worker context: the main context's binding and cache stay as they were.
    dnk::draw_resetTextureCache();
    dnk::draw_bindTexture(a_);
    GLuint workerBound = 0;
    onWorkerContext([&] {
        dnk::draw_bindTextureUncached(b_);
        workerBound = boundTexture();
    });
    EXPECT_EQ(workerBound, b_);
    EXPECT_EQ(boundTexture(), a_);
    dnk::draw_bindTexture(b_);
    EXPECT_EQ(boundTexture(), b_);
}

TEST_F(TexUnit, ReusedNameAfterDeleteIsBoundAgain) {
    dnk::draw_bindTexture(a_);
    glDeleteTextures(1, &a_);
    dnk::draw_textureReleased();
    EXPECT_EQ(boundTexture(), 0u);
    GLuint again = solidTexture(0, 0, 255, a_);
    dnk::draw_bindTexture(again);
    EXPECT_EQ(boundTexture(), again);
}

TEST_F(TexUnit, WorkerDeleteAndReuseDoesNotLeaveTheOldTexture) {
    // Main binds red; a worker deletes it and makes a blue texture under the
    // same name. The main context still holds the orphaned red one.
    dnk::draw_bindTexture(a_);
    GLuint old = a_;
    GLuint blue = 0;
    onWorkerContext([&] {
        glDeleteTextures(1, &old);
        dnk::draw_textureReleased();
        blue = solidTexture(0, 0, 255, old);
    });
    ASSERT_EQ(blue, old);
    a_ = blue;
    dnk::draw_bindTexture(blue);
    u8 pixel[4];
    drawBoundAndRead(pixel);
    EXPECT_EQ(pixel[0], 0);
    EXPECT_EQ(pixel[2], 255) << "drew the deleted texture";
}

TEST_F(TexUnit, UnitsBeyondTheCacheAreBoundEveryTime) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    if (units <= static_cast<GLint>(dnk::kCachedTextureUnits)) GTEST_SKIP() << "too few units";
    const GLenum far = GL_TEXTURE0 + dnk::kCachedTextureUnits;
    dnk::draw_bindTextureOnUnit(far, a_);
    EXPECT_EQ(boundTextureOn(far), a_);
    glActiveTexture(far);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    dnk::draw_bindTextureOnUnit(far, a_);
    EXPECT_EQ(boundTextureOn(far), a_);
    EXPECT_EQ(activeUnit(), static_cast<GLenum>(GL_TEXTURE0));

    dnk::draw_setTextureUnit(far);
    dnk::draw_bindTexture(b_);
    glBindTexture(GL_TEXTURE_2D, 0);
    dnk::draw_bindTexture(b_);
    EXPECT_EQ(boundTexture(), b_);
    dnk::draw_setTextureUnit(GL_TEXTURE0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
