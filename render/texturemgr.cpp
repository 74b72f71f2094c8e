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
#include "render/r_glerror.h"
#include "render/r_mipchain.h"
#include "render/r_texture.h"

namespace dnk {

namespace {

constexpr const char* kDefaultTexture = "data/texture/black.bmp";

struct TextureRecord {
    u32 glId;
    char* name;  // normalised, owned
    u32 nameLength;
    std::atomic<i32> references;
    u32 width;
    u32 height;
    f32 uScale;
    f32 vScale;
    osal_mutex* mutex;  // held while the texture loads
};

rbdb* g_db_texture_byID = nullptr;
rbdb* g_db_texture_byName = nullptr;
osal_mutex* g_textureMgrMutex = nullptr;
std::atomic<u8> g_textureMgrReady{0};
// Queued texture tasks that have not finished yet.
std::atomic<i32> g_textureMgrPending{0};

class TmgrTask : public Task {
public:
    enum Job : u32 { REQUEST = 0, RELEASE = 1 };

    TmgrTask(char* name_, u32 nameLength_, textureMgr_callback callback_, uintptr_t user1_, uintptr_t user2_)
        : job(REQUEST), name(name_), nameLength(nameLength_), callback(callback_), user1(user1_), user2(user2_) {
        g_textureMgrPending.fetch_add(1);
    }
    explicit TmgrTask(u32 glId_) : job(RELEASE), glId(glId_) { g_textureMgrPending.fetch_add(1); }
    ~TmgrTask() override {
        if (name) vdfree(name);
        settle();
    }

    // Counts the task out of the pending tasks, once: when its step ends, or
    // when a queue drops it unrun.
    void settle() {
        if (settled) return;
        settled = true;
        g_textureMgrPending.fetch_sub(1);
    }

    void run() override;
    void finish() override {}

    u32 job;
    char* name = nullptr;  // a request's normalised name, until a record takes it
    u32 nameLength = 0;
    textureMgr_callback callback = nullptr;
    uintptr_t user1 = 0;
    uintptr_t user2 = 0;
    u32 glId = 0;
    bool settled = false;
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
                rec->glId = id;
                const u32 storedW = textureMgr_nextPow2(width), storedH = textureMgr_nextPow2(height);
                if (storedW == width && storedH == height) {
                    rec->width = width;
                    rec->height = height;
                    rec->uScale = rec->vScale = 1.0f;
                } else {
                    rec->width = storedW;
                    rec->height = storedH;
                    rec->uScale = static_cast<f32>(width) / static_cast<f32>(storedW);
                    rec->vScale = static_cast<f32>(height) / static_cast<f32>(storedH);
                    log_printf('1', "textureMgr: load(%s) - fixed texture Size! (%u -> %u [%0.4f],  %u -> %u [%0.4f])\n",
                               rec->name, width, storedW, rec->uScale, height, storedH, rec->vScale);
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

// A loaded (or loading) record for the task's name, holding one reference
// for the caller.
TextureRecord* textureMgr_job_request(TmgrTask* task) {
    // The new record's mutex is locked before the manager mutex, so that the
    // two are always taken in the order record, manager (as when the load
    // ends) and never the other way round.
    auto* fresh = new TextureRecord{};
    fresh->mutex = osal_createMutex();
    osal_lockMutex(fresh->mutex);

    osal_lockMutex(g_textureMgrMutex);
    auto* rec = static_cast<TextureRecord*>(strdb_fetch(g_db_texture_byName, task->name, task->nameLength));
    if (rec) {
        // The hold is taken under the manager mutex, so that a concurrent
        // last release cannot free the record before we wait on it.
        rec->references.fetch_add(1);
        osal_unlockMutex(g_textureMgrMutex);
        osal_unlockMutex(fresh->mutex);
        osal_destroyMutex(fresh->mutex);
        delete fresh;
        osal_lockMutex(rec->mutex);  // waits while another worker still loads it
        osal_unlockMutex(rec->mutex);
        return rec;
    }

    rec = fresh;
    rec->name = task->name;
    rec->nameLength = task->nameLength;
    task->name = nullptr;
    strdb_insert(g_db_texture_byName, rec->name, rec->nameLength, rec);
    osal_unlockMutex(g_textureMgrMutex);

    loadInto(rec);

    osal_lockMutex(g_textureMgrMutex);
    db_insert(g_db_texture_byID, rec->glId, rec, 0);
    rec->references.fetch_add(1);
    osal_unlockMutex(g_textureMgrMutex);
    osal_unlockMutex(rec->mutex);
    return rec;
}

// Drops the last reference's record; manager mutex held.
void destroyRecord(TextureRecord* rec) {
    strdb_delete(g_db_texture_byName, rec->name, rec->nameLength);
    db_delete(g_db_texture_byID, rec->glId);
    glDeleteTextures(1, &rec->glId);
    draw_textureReleased();
    osal_destroyMutex(rec->mutex);
    vdfree(rec->name);
    delete rec;
}

void textureMgr_job_free(u32 glId) {
    osal_lock lock(g_textureMgrMutex);
    auto* rec = static_cast<TextureRecord*>(db_fetch(g_db_texture_byID, glId));
    if (!rec) {
        log_printf('2', "textureMgr_job_free(): Unknown Texture ID #%u - ignoring call!\n", glId);
        return;
    }
    if (rec->references.fetch_sub(1) == 1) destroyRecord(rec);
}

void TmgrTask::run() {
    // The pending count drops only when the task is done, so that final
    // never tears the tables down under a running task.
    struct Done {
        TmgrTask* task;
        ~Done() { task->settle(); }
    } done{this};
    if (g_textureMgrReady.load() != 1) return;
    if (job == RELEASE) {
        textureMgr_job_free(glId);
        return;
    }
    TextureRecord* rec = textureMgr_job_request(this);
    if (callback) callback(rec->name, rec->glId, rec->width, rec->height, rec->uScale, rec->vScale, user1, user2);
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
    g_textureMgrReady.store(1);
}

void textureMgr_get(const char* name, textureMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    push(new TmgrTask(fixed, length, callback, user1, user2), 1);
}

void textureMgr_free(u32 glId) { push(new TmgrTask(glId), 0); }

void textureMgr_final() {
    if (g_textureMgrReady.load() != 1) return;
    while (g_textureMgrPending.load() != 0) osal_sleep(0.001);
    g_textureMgrReady.store(0);

    std::vector<TextureRecord*> left;
    db_foreach(
        g_db_texture_byID,
        [](u32, void* data, va_list args) {
            va_arg(args, std::vector<TextureRecord*>*)->push_back(static_cast<TextureRecord*>(data));
            return 0;
        },
        &left);
    for (TextureRecord* rec : left) {
        const i32 count = rec->references.load();
        if (count < 1) continue;
        log_printf('1', "textureMgr: '%s' (id: %u) is still referenced %u times, enforcing unload.\n", rec->name,
                   rec->glId, static_cast<u32>(count));
        rec->references.store(1);
        osal_lock lock(g_textureMgrMutex);
        if (rec->references.fetch_sub(1) == 1) destroyRecord(rec);
    }
    rbdb_final(g_db_texture_byID);
    rbdb_final(g_db_texture_byName);
    osal_destroyMutex(g_textureMgrMutex);
    g_db_texture_byID = g_db_texture_byName = nullptr;
    g_textureMgrMutex = nullptr;
}

}  // namespace dnk
