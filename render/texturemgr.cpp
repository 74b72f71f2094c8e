// The texture manager (see texturemgr.h) on the shared load protocol of
// mgr_entry.h: a request reads, decodes and uploads its texture on a worker's
// context and calls back in the same step.
//
// Invariants: a file that cannot be read or decoded gets the default texture;
// an image is padded to powers of two and never allocated past one tracked
// block; a texture nobody took is unloaded at once; the final waits for every
// queued task.
#include "render/texturemgr.h"

#include <GL/glew.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/asyncworker.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/rbdb.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/texbmploader.h"
#include "data/texjpegloader.h"
#include "data/textgaloader.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "render/draw_texunit.h"
#include "render/mgr_entry.h"
#include "render/r_glerror.h"
#include "render/r_mipchain.h"
#include "render/r_texture.h"

namespace dnk {

namespace {

constexpr const char* kDefaultTexture = "data/texture/black.bmp";

struct TextureImage {
    u32 glId;
    u32 width;
    u32 height;
    f32 uScale;
    f32 vScale;
};

// The object of a loaded record is its own image.
struct TextureRecord : mgr_entry<TextureImage, textureMgr_callback> {
    TextureImage image{};
};

rbdb* g_db_texture_byID = nullptr;
rbdb* g_db_texture_byName = nullptr;
osal_mutex* g_textureMgrMutex = nullptr;
std::atomic<u8> g_textureMgrRunning{0};
// Queued texture tasks that have not finished yet.
std::atomic<i32> g_textureMgrPending{0};

class TmgrTask : public mgr_task {
public:
    enum Job : u32 { REQUEST = 0, RELEASE = 1 };

    TmgrTask(char* name, u32 nameLength, const TextureRecord::Caller& caller)
        : mgr_task(g_textureMgrPending, g_textureMgrRunning), job(REQUEST), request(name, nameLength, caller) {}
    explicit TmgrTask(u32 glId_) : mgr_task(g_textureMgrPending, g_textureMgrRunning), job(RELEASE), glId(glId_) {}
    void step() override;
    void finish() override {}

    const Job job;
    mgr_request<textureMgr_callback> request;  // REQUEST
    u32 glId = 0;                              // RELEASE
};

// Suffixes count only on names longer than 4 characters.
bool endsWith(const char* name, u32 length, const char* suffix) {
    const size_t suffixLength = std::strlen(suffix);
    return length > 4 && length >= suffixLength &&
           std::memcmp(name + length - suffixLength, suffix, suffixLength) == 0;
}

}  // namespace

TextureDecoder textureMgr_decoderFor(const char* name, u32 nameLength, const u8* data, u32 size) {
    if (size >= 54 && data[0] == 'B' && data[1] == 'M') return TextureDecoder::bmp;
    if (endsWith(name, nameLength, "tga")) return TextureDecoder::tga;
    if (endsWith(name, nameLength, "jpg")) return TextureDecoder::jpeg;
    return TextureDecoder::none;
}

u8* textureMgr_decode(const char* name, u32 nameLength, const u8* data, u32 size, u32* width, u32* height) {
    PhaseClock clock(LoadPhase::decode);
    switch (textureMgr_decoderFor(name, nameLength, data, size)) {
    case TextureDecoder::bmp: return tex_LoadBMP(data, size, width, height);
    case TextureDecoder::tga: return tex_LoadTGA(data, size, width, height);
    case TextureDecoder::jpeg: return tex_LoadJPEG(data, size, width, height);
    case TextureDecoder::none: break;
    }
    log_printf('2', "textureMgr: load(%s) - unsupported texture format.\n", name);
    return nullptr;
}

namespace {

// Loads the record's texture, falling back to the default texture; fills
// the record's GL id, size and scales.
void loadInto(TextureRecord* rec) {
    // Once the client is asked to close, what is still queued gets the small
    // default texture: the shutdown does not wait for decoding.
    const bool closing = osal_closeRequests() != 0;
    const char* file = closing ? kDefaultTexture : rec->name;
    u32 fileLength = closing ? static_cast<u32>(std::strlen(kDefaultTexture)) : rec->nameLength;
    for (bool usingDefault = closing;; usingDefault = true) {
        u32 size = 0;
        u8* data = vfs_readFile(file, &size, 0);
        u8* image = nullptr;
        u32 width = 0, height = 0;
        if (data && size == 0) {
            // An empty file is as good as a missing one: no decoder sees it.
            vdfree(data);
            data = nullptr;
        }
        if (data) {
            image = textureMgr_decode(file, fileLength, data, size, &width, &height);
            vdfree(data);
        }
        if (image) {
            u32 id = textureMgr_create_gl_texture(GL_RGBA, image, width, height);
            vdfree(image);
            if (id != kNoTexture) {
                rec->image.glId = id;
                const u32 storedW = textureMgr_nextPow2(width), storedH = textureMgr_nextPow2(height);
                if (storedW == width && storedH == height) {
                    rec->image.width = width;
                    rec->image.height = height;
                    rec->image.uScale = rec->image.vScale = 1.0f;
                } else {
                    rec->image.width = storedW;
                    rec->image.height = storedH;
                    rec->image.uScale = static_cast<f32>(width) / static_cast<f32>(storedW);
                    rec->image.vScale = static_cast<f32>(height) / static_cast<f32>(storedH);
                    log_printf('1', "textureMgr: load(%s) - fixed texture Size! (%u -> %u [%0.4f],  %u -> %u [%0.4f])\n",
                               rec->name, width, storedW, rec->image.uScale, height, storedH, rec->image.vScale);
                }
                return;
            }
            log_printf('2', "textureMgr: load(%s) - texture creation @ GFX Adapter failed.\n", file);
        }
        if (usingDefault) DNK_THROW_FATAL("textureMgr: default texture missing / creation failed! - Aborting");
        log_printf('1', "textureMgr: load(%s) - due to previous error, using default texture!\n", rec->name);
        file = kDefaultTexture;
        fileLength = static_cast<u32>(std::strlen(kDefaultTexture));
    }
}

void deliver(TextureRecord* rec, const TextureRecord::Caller& caller) {
    const TextureImage& image = rec->image;
    caller.callback(rec->name, image.glId, image.width, image.height, image.uScale, image.vScale, caller.user1,
                    caller.user2);
}

// Everything of a record that is already out of the name table.
void destroyRecord(TextureRecord* rec) {
    {
        osal_lock lock(g_textureMgrMutex);
        db_delete(g_db_texture_byID, rec->image.glId);
    }
    glDeleteTextures(1, &rec->image.glId);
    draw_textureReleased();
    delete rec;
}

void releaseReference(TextureRecord* rec) {
    if (mgr_release(rec, g_db_texture_byName, g_textureMgrMutex)) destroyRecord(rec);
}

// The record of the task's name, loaded here or by the request that created
// it. A texture no caller took is unloaded at once: nobody holds its id.
void textureMgr_job_request(TmgrTask* task) {
    auto* rec =
        mgr_join<TextureRecord>(g_db_texture_byName, g_textureMgrMutex, task->request, deliver, releaseReference);
    if (!rec) return;
    loadInto(rec);
    {
        osal_lock lock(g_textureMgrMutex);
        db_insert(g_db_texture_byID, rec->image.glId, rec, 0);
    }
    rec->object = &rec->image;
    if (mgr_complete(rec, g_db_texture_byName, g_textureMgrMutex, mgr_Unclaimed::unload, deliver))
        destroyRecord(rec);
}

void textureMgr_job_free(u32 glId) {
    osal_lockMutex(g_textureMgrMutex);
    auto* rec = static_cast<TextureRecord*>(db_fetch(g_db_texture_byID, glId));
    // Dropped under the lock that found the record: a second release of the
    // same id finds it gone.
    const bool last = rec && mgr_releaseLocked(rec, g_db_texture_byName);
    osal_unlockMutex(g_textureMgrMutex);
    if (!rec) {
        log_printf('2', "textureMgr_job_free(): Unknown Texture ID #%u - ignoring call!\n", glId);
        return;
    }
    if (last) destroyRecord(rec);
}

void TmgrTask::step() {
    if (job == RELEASE) {
        textureMgr_job_free(glId);
        return;
    }
    textureMgr_job_request(this);
}

// A refused push deletes the task, which settles it.
void push(TmgrTask* task, u8 toFront) { aw_push(1, task, 0, toFront); }

// The image padded to paddedW x paddedH: the image in the corner at texel
// (0, 0), the rest opaque black. Null when it would be too big a block.
u8* padImage(const u8* pixels, u32 width, u32 height, u32 paddedW, u32 paddedH) {
    const u64 bytes = u64(paddedW) * paddedH * 4;
    if (bytes > kMaxBlockSize) return nullptr;
    u8* padded = static_cast<u8*>(vdalloc(static_cast<u32>(bytes)));
    static constexpr u8 kBlack[4] = {0, 0, 0, 255};
    for (u64 i = 0; i < bytes; i += 4) std::memcpy(padded + i, kBlack, 4);
    for (u32 y = 0; y < height; ++y)
        std::memcpy(padded + u64(y) * paddedW * 4, pixels + u64(y) * width * 4, u64(width) * 4);
    return padded;
}

// Uploads level 0 and the mip levels asked for; false on a GL error.
bool uploadImage(const u8* pixels, u32 width, u32 height, u32 paddedW, u32 paddedH, bool mipmaps) {
    if (paddedW == width && paddedH == height) {
        const GLint internal = g_compressTextures == 1 ? GL_COMPRESSED_RGBA : GL_RGBA;
        r::mip_uploadImage(internal, pixels, width, height, mipmaps);
        return glGetError() == GL_NO_ERROR;
    }
    u8* padded = padImage(pixels, width, height, paddedW, paddedH);
    if (!padded) return false;
    // Padded textures stay uncompressed.
    r::mip_uploadImage(GL_RGBA, padded, paddedW, paddedH, mipmaps);
    vdfree(padded);
    return glGetError() == GL_NO_ERROR;
}

}  // namespace

u32 textureMgr_nextPow2(u32 n) {
    u32 p = 1;
    while (p < n && p != 0x80000000u) p <<= 1;
    return p < n ? 0 : p;
}

u32 textureMgr_create_gl_texture(u32 pixelFormat, const u8* pixels, u32 width, u32 height) {
    PhaseClock clock(LoadPhase::glUpload);
    const u32 paddedW = textureMgr_nextPow2(width), paddedH = textureMgr_nextPow2(height);
    if (paddedW == 0 || paddedH == 0 || pixelFormat != GL_RGBA) return kNoTexture;

    r::glClearErrors();
    GLuint id = 0;
    glGenTextures(1, &id);
    if (GLenum err = glGetError(); err != GL_NO_ERROR) {
        log_printf('2', "textureMgr_create_gl_texture(): glGenTextures failed (errno: %u / %s)\n", err,
                   r::glErrorText(err));
        return kNoTexture;
    }
    draw_bindTextureUncached(id);

    const bool mipmaps = r::texture_wantMipmaps();
    const bool highRes = g_rconf ? g_rconf->bGetvar(RCONF_TextureHighRes) != 0 : true;
    r::texture_setFilters(highRes ? GL_LINEAR : GL_NEAREST, mipmaps);
    if (!uploadImage(pixels, width, height, paddedW, paddedH, mipmaps)) {
        // A texture without its image would draw garbage: the caller takes
        // the default texture instead.
        log_printf('2', "Texture Cration failed (transfer image data)\n");
        glDeleteTextures(1, &id);
        draw_textureReleased();
        return kNoTexture;
    }
    // Other contexts may use the name once the upload is complete, not
    // merely submitted.
    glFinish();
    return id;
}

void textureMgr_init() {
    // The decoders on the workers refuse images larger than the driver takes.
    GLint maxSide = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    if (maxSide > 0) g_maxTextureSize.store(static_cast<u32>(maxSide));
    g_db_texture_byID = rbdb_init("texture_byID", 0, 1, 100, log_rbdbError, nullptr, nullptr);
    g_db_texture_byName = rbdb_init("texture_byName", 0, 1, 100, log_rbdbError, nullptr, nullptr);
    g_textureMgrMutex = osal_createMutex();
    g_textureMgrRunning.store(1);
}

void textureMgr_get(const char* name, textureMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    push(new TmgrTask(fixed, length, {callback, user1, user2}), 1);
}

void textureMgr_free(u32 glId) { push(new TmgrTask(glId), 0); }

namespace {

void forceUnload(TextureRecord* rec) {
    // A record left unloaded (its load ended in a fatal error) has no texture.
    if (rec->object) {
        if (const i32 count = mgr_callerReferences(rec); count > 0)
            log_printf('1', "textureMgr: '%s' (id: %u) is still referenced %u times, enforcing unload.\n", rec->name,
                       rec->image.glId, static_cast<u32>(count));
        glDeleteTextures(1, &rec->image.glId);
        draw_textureReleased();
    }
    delete rec;
}

}  // namespace

void textureMgr_final() {
    if (g_textureMgrRunning.load() != 1) return;
    while (g_textureMgrPending.load() != 0) osal_sleep(0.001);
    g_textureMgrRunning.store(0);

    rbdb_final(g_db_texture_byID);
    g_db_texture_byID = nullptr;
    mgr_final<TextureRecord>(g_db_texture_byName, g_textureMgrMutex, forceUnload);
}

}  // namespace dnk
