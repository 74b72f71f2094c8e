// Loading and drawing of bitmap fonts ("RFNT"). The file is checked whole
// before any GL object exists; a failure leaves no texture or display list
// behind.
#include "render/font.h"

#include <GL/glew.h>

#include <cstring>

#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vfs.h"
#include "render/draw_texunit.h"
#include "render/r_glerror.h"

namespace dnk {

namespace {

// Header layout as the reads below use it: magic at 0, a 16-bit version at 4, the height byte at 6
// and 256 width bytes from 7. The glyph rectangles therefore start at 7 + 256 = 263, and 256
// rectangles of 32 bytes end at 263 + 8192 = 8455. The atlas height is there, the width four bytes
// later, and the pixels start at kFontHeaderSize (8459 + 4 = 8463).
constexpr u32 kOffHeight = 6;
constexpr u32 kOffWidths = 7;
constexpr u32 kOffRects = 263;
constexpr u32 kOffAtlasHeight = 8455;
constexpr u32 kOffAtlasWidth = 8459;

// Little-endian, one byte at a time, so the result does not depend on the host's byte order or on
// alignment.
u32 readU32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// The eight bytes are assembled little-endian into a bit pattern and copied into the double;
// memcpy avoids the aliasing a pointer cast would need.
f64 readF64(const u8* p) {
    u64 bits = 0;
    for (u32 i = 0; i < 8; ++i) bits |= u64(p[i]) << (8 * i);
    f64 v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// The file is checked whole before any GL object exists.
bool checkHeader(const char* name, const u8* data, u32 size) {
    // Checking the size first keeps every fixed-offset read below inside the buffer.
    if (size < kFontHeaderSize) {
        log_printf('2', "font_load(%s): file too small\n", name);
        return false;
    }
    if (std::memcmp(data, "RFNT", 4) != 0) {
        log_printf('2', "font_load(%s): invalid magic\n", name);
        return false;
    }
    u32 version = u32(data[4]) | u32(data[5]) << 8;
    if (version != 1) {
        log_printf('2', "font_load(%s): unsupported version %u\n", name, version);
        return false;
    }
    // One byte per atlas pixel, computed in 64 bits so that a huge width times height cannot wrap
    // and match the size by accident; e.g. a 128 by 64 atlas needs 8463 + 8192 = 16655 bytes.
    u64 expected = u64(kFontHeaderSize) + u64(readU32(data + kOffAtlasWidth)) * readU32(data + kOffAtlasHeight);
    if (expected != size) {
        log_printf('2', "font_load(%s): invalid filesize - %u != %llu\n", name, size,
                   static_cast<unsigned long long>(expected));
        return false;
    }
    return true;
}

// The rectangle is four doubles: left, right, top, bottom. The list draws a width by height quad
// from the pen origin with those texture coordinates.
void compileGlyph(u32 list, u8 width, u8 height, const u8* rect) {
    f64 left = readF64(rect), right = readF64(rect + 8), top = readF64(rect + 16), bottom = readF64(rect + 24);
    glNewList(list, GL_COMPILE);
    glBegin(GL_QUADS);
    glTexCoord2d(left, top);
    glVertex2f(0.0f, 0.0f);
    glTexCoord2d(right, top);
    glVertex2f(width, 0.0f);
    glTexCoord2d(right, bottom);
    glVertex2f(width, height);
    glTexCoord2d(left, bottom);
    glVertex2f(0.0f, height);
    glEnd();
    // The translation is compiled into the list, so each glyph called by glCallLists moves the
    // modelview pen by its width for the next one.
    glTranslatef(width, 0.0f, 0.0f);
    glEndList();
}

// Uploads the atlas on the current unit; returns the GL error (0 = none).
u32 uploadAtlas(u32 texture, const u8* data) {
    // Binds through the cache on whichever unit is active, so the texture parameters below apply
    // to this texture.
    u32 height = readU32(data + kOffAtlasHeight), width = readU32(data + kOffAtlasWidth);
    draw_bindTexture(texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Earlier errors are cleared so that the glGetError after the upload reports only this upload.
    r::glClearErrors();
    // Rows are packed byte after byte: the default alignment of 4 would read
    // past the end of the file data for widths that are not a multiple of 4.
    GLint alignment = 4;
    // The caller's alignment is saved and restored after the upload.
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, GLsizei(width), GLsizei(height), 0, GL_ALPHA, GL_UNSIGNED_BYTE,
                 data + kFontHeaderSize);
    u32 error = glGetError();
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    return error;
}

}  // namespace

font* font_load(const char* fileName) {
    u32 size = 0;
    u8* data = vfs_readFile(fileName, &size, 0);
    if (!data || size == 0) {
        if (data) vdfree(data);
        log_printf('2', "font_load(%s): vfs error.\n", fileName);
        return nullptr;
    }
    if (!checkHeader(fileName, data, size)) {
        vdfree(data);
        return nullptr;
    }

    // Every field of the raw allocation is written below before the font is returned.
    font* f = static_cast<font*>(vdalloc(sizeof(font)));
    f->height = data[kOffHeight];
    // 256 consecutive list names: glyph c is list listBase + c, which glListBase plus a byte value
    // selects in font_drawText.
    f->listBase = glGenLists(kFontGlyphs);
    for (u32 c = 0; c < kFontGlyphs; ++c) {
        f->widths[c] = data[kOffWidths + c];
        compileGlyph(f->listBase + c, f->widths[c], f->height, data + kOffRects + 32 * c);
    }

    GLuint texture = 0;
    glGenTextures(1, &texture);
    f->texture = texture;
    u32 error = uploadAtlas(texture, data);
    // Only the widths, height and GL names outlive the file buffer.
    vdfree(data);

    if (error == GL_NO_ERROR) {
        // Modulate combines the alpha atlas with the current colour, so text takes the colour set
        // before drawing.
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        draw_bindTexture(0);
        log_printf('1', "font_load(%s): done - height: %u\n", fileName, f->height);
        return f;
    }
    log_printf('2', "font_load(%s): texture creation failed  (errno: %u / %s)\n", fileName, error,
               r::glErrorText(error));
    draw_bindTexture(0);
    // font_destroy deletes the texture and the lists and tells the texture cache.
    font_destroy(f);
    return nullptr;
}

void font_drawText(const font* f, const char* text, u32 length) {
    if (!f || !text) return;
    if (length == 0) length = static_cast<u32>(std::strlen(text));
    draw_bindTexture(f->texture);
    // glListBase is list state; pushing GL_LIST_BIT restores the caller's base afterwards.
    glPushAttrib(GL_LIST_BIT);
    glListBase(f->listBase);
    // Each byte 0..255 selects one of the 256 compiled lists.
    glCallLists(GLsizei(length), GL_UNSIGNED_BYTE, text);
    glPopAttrib();
}

void font_destroy(font* f) {
    if (!f) return;
    GLuint texture = f->texture;
    glDeleteTextures(1, &texture);
    draw_textureReleased();
    glDeleteLists(f->listBase, kFontGlyphs);
    vdfree(f);
}

}  // namespace dnk
