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

#include <algorithm>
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
#include "data/texsize.h"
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
    u64 budgetBytes = 0;  // its share of g_textureBytes
};

rbdb* g_db_texture_byID = nullptr;
// Its pending work: queued texture tasks that have not finished yet.
mgr_state g_textureMgr;
// What the loaded textures take once stored (padded, RGBA, with their mip
// levels), against the budget that keeps a map's textures together within
// a few hundred megabytes whatever sizes its files declare.
std::atomic<u64> g_textureBytes{0};
std::atomic<u64> g_textureBudget{kTextureBudgetBytes};
// The start of a file looked at for its declared size before the rest is
// inflated; most texture files are smaller and are read whole by it.
constexpr u32 kTextureHeadBytes = 64 * 1024;
// A file larger than this beyond its picture's RGBA bytes is refused unread.
constexpr u64 kTextureFileSlack = 1 << 20;

class TmgrTask : public mgr_task {
public:
    enum Job : u32 { REQUEST = 0, RELEASE = 1 };

    TmgrTask(char* name, u32 nameLength, const TextureRecord::Caller& caller)
        : mgr_task(g_textureMgr), job(REQUEST), request(name, nameLength, caller) {}
    explicit TmgrTask(u32 glId_) : mgr_task(g_textureMgr), job(RELEASE), glId(glId_) {}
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

u64 nextPow2Wide(u32 n) {
    u64 p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The declared picture size of a file's start, when its format says it there.
bool declaredSize(TextureDecoder kind, const u8* data, u32 size, u32* width, u32* height) {
    switch (kind) {
    case TextureDecoder::bmp: return tex_sizeBMP(data, size, width, height);
    case TextureDecoder::tga: return tex_sizeTGA(data, size, width, height);
    case TextureDecoder::jpeg: return tex_sizeJPEG(data, size, width, height);
    case TextureDecoder::none: break;
    }
    return false;
}

// Adds bytes to the budget in use, and to *reserved, when they fit in it;
// false (nothing added) when they would pass it. *inUse: what was in use.
bool tryReserve(u64 bytes, u64* reserved, u64* inUse) {
    const u64 before = g_textureBytes.fetch_add(bytes);
    *inUse = before;
    if (before + bytes <= g_textureBudget.load()) {
        *reserved += bytes;
        return true;
    }
    g_textureBytes.fetch_sub(bytes);
    return false;
}

// Reserves the stored size of a width x height texture from the budget;
// false with the line naming the budget when the reservation would pass it.
bool reserveBudget(const char* name, u32 width, u32 height, u64* reserved) {
    u64 inUse = 0;
    if (tryReserve(textureMgr_storedBytes(width, height), reserved, &inUse)) return true;
    log_printf('2', "textureMgr: load(%s) - %ux%u texels would take the textures past their budget of %llu KiB (%llu KiB in use) - using default texture!\n",
               name, width, height, static_cast<unsigned long long>(g_textureBudget.load() >> 10),
               static_cast<unsigned long long>(inUse >> 10));
    return false;
}

// Reserves what a JPEG's decoder takes beside its texels while it decodes
// (its whole-image coefficient buffer), on top of the texels' reservation;
// false with the line naming it when the two would pass the budget.
bool reserveDecodeWork(const char* name, u32 width, u32 height, u64 bytes, u64* reserved) {
    u64 inUse = 0;
    if (bytes == 0 || tryReserve(bytes, reserved, &inUse)) return true;
    log_printf('2', "textureMgr: load(%s) - %ux%u decodes through a whole-image buffer of %llu KiB, which beside its texels would take the textures past their budget of %llu KiB (%llu KiB in use) - using default texture!\n",
               name, width, height, static_cast<unsigned long long>(bytes >> 10),
               static_cast<unsigned long long>(g_textureBudget.load() >> 10), static_cast<unsigned long long>(inUse >> 10));
    return false;
}

void releaseBudget(u64* reserved) {
    g_textureBytes.fetch_sub(*reserved);
    *reserved = 0;
}

// Weighs a file by the size its start declares (when it does): the budget
// reserved for it, and a file far larger than its picture refused unread.
// False after the refusal's line.
bool admitDeclared(const char* name, const u8* head, u32 got, u32 fullSize, u64* reserved, bool* weighed) {
    u32 width = 0, height = 0;
    const TextureDecoder kind = textureMgr_decoderFor(name, static_cast<u32>(std::strlen(name)), head, got);
    if (!declaredSize(kind, head, got, &width, &height)) return true;
    *weighed = true;
    const u32 largest = g_maxTextureSize.load(std::memory_order_relaxed);
    if (width > largest || height > largest) {
        log_printf('2', "textureMgr: load(%s) - %ux%u is larger than a texture can be (largest %u) - not read, using default texture!\n",
                   name, width, height, largest);
        return false;
    }
    if (u64(fullSize) > u64(width) * height * 4 + kTextureFileSlack) {
        log_printf('2', "textureMgr: load(%s) - a file of %u bytes for a %ux%u picture - not read, using default texture!\n",
                   name, fullSize, width, height);
        return false;
    }
    return reserveBudget(name, width, height, reserved);
}

// The whole texture file, weighed first: its declared size from its start
// (before the rest is inflated) and against the budget, unless it is the
// default texture. Null when it is missing, empty or refused (the budget it
// took, if any, given back).
u8* readWeighed(const char* file, bool isDefault, u32* size, u64* reserved) {
    *size = 0;
    u8* head = static_cast<u8*>(vdalloc(kTextureHeadBytes + 1));
    u32 fullSize = 0;
    const u32 got = vfs_readFileHead(file, head, kTextureHeadBytes, &fullSize);
    bool weighed = isDefault;
    if (got > 0 && !weighed && !admitDeclared(file, head, got, fullSize, reserved, &weighed)) {
        vdfree(head);
        return nullptr;
    }
    u8* data = head;
    if (got > 0 && got == fullSize) {
        head[got] = 0;
        *size = got;
    } else {
        // Larger than its start, or not readable that way: read whole (the
        // read says why it fails).
        vdfree(head);
        data = vfs_readFile(file, size, 0);
    }
    if (data && *size == 0) {
        // An empty file is as good as a missing one: no decoder sees it.
        vdfree(data);
        data = nullptr;
    }
    if (data && !weighed && !admitDeclared(file, data, *size, *size, reserved, &weighed)) {
        vdfree(data);
        data = nullptr;
    }
    if (!data) releaseBudget(reserved);
    return data;
}

// Uploads a picture that its decoder gives band by band, each band at most
// 1 MiB, so that only the texture ever holds the whole picture.
// read(y, count, out) fills one band and says whether it came; finish()
// says whether the whole picture did. A picture that did not come whole
// leaves no texture (the default one stands in): false.
template <class Read, class Finish>
bool uploadBands(u32 width, u32 height, Read read, Finish finish, u32* id) {
    const u32 bandRows = std::max<u32>(1, (1u << 20) / (width * 4));
    std::vector<u8> band(size_t(width) * 4 * std::min(bandRows, height));
    bool whole = true;
    *id = textureMgr_create_gl_textureRows(width, height, [&](const TextureRowSink& put) {
        for (u32 y = 0; y < height && whole; y += bandRows) {
            const u32 count = std::min(bandRows, height - y);
            whole = read(y, count, band.data());
            if (whole) put(band.data(), count);
        }
        whole = whole && finish();
    });
    if (!whole && *id != kNoTexture) {
        glDeleteTextures(1, id);
        draw_textureReleased();
        *id = kNoTexture;
    }
    return whole;
}

// A picture whose reader gives any rows in any order (a bitmap, a TGA):
// opened (false when it does not decode), then uploaded band by band.
template <class Rows>
bool uploadRows(const u8* data, u32 size, u32* width, u32* height, u32* id) {
    Rows picture;
    {
        PhaseClock clock(LoadPhase::decode);
        if (!picture.open(data, size)) return false;
    }
    *width = picture.width();
    *height = picture.height();
    return uploadBands(
        picture.width(), picture.height(),
        [&](u32 y, u32 count, u8* out) {
            picture.rows(y, count, out);
            return true;
        },
        [] { return true; }, id);
}

// Decodes a texture file and uploads it; false when it does not decode (the
// decoder's line says why), else *id is the texture or kNoTexture when GL
// could not make it. Every picture goes to the texture band by band. What
// the decoder takes beside the picture is added to *reserved while it runs
// (the caller gives it back with the texels' reservation).
bool uploadFile(const char* file, u32 fileLength, const u8* data, u32 size, u32* width, u32* height, u32* id,
                u64* reserved) {
    const TextureDecoder decoder = textureMgr_decoderFor(file, fileLength, data, size);
    if (decoder == TextureDecoder::bmp) return uploadRows<BmpRows>(data, size, width, height, id);
    if (decoder == TextureDecoder::tga) return uploadRows<TgaRows>(data, size, width, height, id);
    if (decoder == TextureDecoder::jpeg) {
        JpegRows jpeg;
        {
            PhaseClock clock(LoadPhase::decode);
            const auto admit = [&](u32 w, u32 h, u64 work) { return reserveDecodeWork(file, w, h, work, reserved); };
            if (!jpeg.open(data, size, admit)) return false;
        }
        *width = jpeg.width();
        *height = jpeg.height();
        return uploadBands(
            jpeg.width(), jpeg.height(), [&](u32, u32 count, u8* out) { return jpeg.rows(count, out); },
            [&] { return jpeg.finish(); }, id);
    }
    u8* image = textureMgr_decode(file, fileLength, data, size, width, height);
    if (!image) return false;
    *id = textureMgr_create_gl_texture(GL_RGBA, image, *width, *height);
    vdfree(image);
    return true;
}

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
        u64 reserved = 0;
        u8* data = readWeighed(file, usingDefault, &size, &reserved);
        u32 width = 0, height = 0;
        u32 id = kNoTexture;
        const bool decoded = data && uploadFile(file, fileLength, data, size, &width, &height, &id, &reserved);
        if (data) vdfree(data);
        if (decoded) {
            if (id != kNoTexture) {
                // What it takes stored, whatever its header declared.
                const u64 stored = textureMgr_storedBytes(width, height);
                g_textureBytes.fetch_add(stored);
                releaseBudget(&reserved);
                rec->budgetBytes = stored;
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
        releaseBudget(&reserved);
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
        osal_lock lock(g_textureMgr.mutex);
        db_delete(g_db_texture_byID, rec->image.glId);
    }
    glDeleteTextures(1, &rec->image.glId);
    draw_textureReleased();
    g_textureBytes.fetch_sub(rec->budgetBytes);
    delete rec;
}

void releaseReference(TextureRecord* rec) {
    if (mgr_release(rec, g_textureMgr)) destroyRecord(rec);
}

// The record of the task's name, loaded here or by the request that created
// it. A texture no caller took is unloaded at once: nobody holds its id.
void textureMgr_job_request(TmgrTask* task) {
    auto* rec =
        mgr_join<TextureRecord>(g_textureMgr, task->request, deliver, releaseReference);
    if (!rec) return;
    loadInto(rec);
    {
        osal_lock lock(g_textureMgr.mutex);
        db_insert(g_db_texture_byID, rec->image.glId, rec, 0);
    }
    rec->object = &rec->image;
    if (mgr_complete(rec, g_textureMgr, mgr_Unclaimed::unload, deliver))
        destroyRecord(rec);
}

void textureMgr_job_free(u32 glId) {
    osal_lockMutex(g_textureMgr.mutex);
    auto* rec = static_cast<TextureRecord*>(db_fetch(g_db_texture_byID, glId));
    // Dropped under the lock that found the record: a second release of the
    // same id finds it gone.
    const bool last = rec && mgr_releaseLocked(rec, g_textureMgr.table);
    osal_unlockMutex(g_textureMgr.mutex);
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
void push(TmgrTask* task, aw_place toFront) { aw_push(AW_WORKER_QUEUE, task, AW_STAYS, toFront); }

// Uploads level 0 and the mip levels asked for from rows handed over in
// bands; a picture smaller than its texture lies in the corner at texel
// (0, 0), the rest opaque black. False on a GL error.
bool uploadRows(u32 width, u32 height, u32 paddedW, u32 paddedH, bool mipmaps,
                const std::function<void(const TextureRowSink&)>& produce) {
    const bool padded = paddedW != width || paddedH != height;
    // Padded textures stay uncompressed.
    const GLint internal = !padded && g_compressTextures == 1 ? GL_COMPRESSED_RGBA : GL_RGBA;
    r::MipChain chain(internal, paddedW, paddedH, mipmaps);
    if (!padded) {
        produce([&](const u8* rows, u32 count) { chain.addRows(rows, count); });
        return glGetError() == GL_NO_ERROR;
    }
    static constexpr u8 kBlack[4] = {0, 0, 0, 255};
    std::vector<u8> band;
    auto blackBand = [&](u32 count) {
        band.resize(size_t(paddedW) * 4 * count);
        for (size_t i = 0; i < band.size(); i += 4) std::memcpy(band.data() + i, kBlack, 4);
    };
    produce([&](const u8* rows, u32 count) {
        blackBand(count);
        for (u32 y = 0; y < count; ++y)
            std::memcpy(band.data() + size_t(y) * paddedW * 4, rows + size_t(y) * width * 4, size_t(width) * 4);
        chain.addRows(band.data(), count);
    });
    const u32 bandRows = std::max<u32>(1, (1u << 20) / (paddedW * 4));
    for (u32 y = height; y < paddedH; y += bandRows) {
        const u32 count = std::min(bandRows, paddedH - y);
        blackBand(count);
        chain.addRows(band.data(), count);
    }
    return glGetError() == GL_NO_ERROR;
}

}  // namespace

u64 textureMgr_storedBytes(u32 width, u32 height) {
    return nextPow2Wide(width) * nextPow2Wide(height) * 4 * 4 / 3;
}

u64 textureMgr_budgetInUse() { return g_textureBytes.load(); }

u64 textureMgr_setBudget(u64 bytes) { return g_textureBudget.exchange(bytes); }

u32 textureMgr_nextPow2(u32 n) {
    u32 p = 1;
    while (p < n && p != 0x80000000u) p <<= 1;
    return p < n ? 0 : p;
}

u32 textureMgr_create_gl_texture(u32 pixelFormat, const u8* pixels, u32 width, u32 height) {
    if (pixelFormat != GL_RGBA) return kNoTexture;
    return textureMgr_create_gl_textureRows(width, height, [&](const TextureRowSink& put) { put(pixels, height); });
}

u32 textureMgr_create_gl_textureRows(u32 width, u32 height, const std::function<void(const TextureRowSink& put)>& produce) {
    PhaseClock clock(LoadPhase::glUpload);
    const u32 paddedW = textureMgr_nextPow2(width), paddedH = textureMgr_nextPow2(height);
    if (paddedW == 0 || paddedH == 0) return kNoTexture;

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
    if (!uploadRows(width, height, paddedW, paddedH, mipmaps, produce)) {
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
    g_textureMgr.table = rbdb_init("texture_byName", 0, 1, 100, log_rbdbError, nullptr, nullptr);
    g_textureMgr.mutex = osal_createMutex();
    g_textureMgr.running.store(1);
}

void textureMgr_get(const char* name, textureMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    push(new TmgrTask(fixed, length, {callback, user1, user2}), AW_FRONT);
}

void textureMgr_free(u32 glId) { push(new TmgrTask(glId), AW_BACK); }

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
    g_textureBytes.fetch_sub(rec->budgetBytes);
    delete rec;
}

}  // namespace

void textureMgr_final() {
    if (g_textureMgr.running.load() != 1) return;
    while (g_textureMgr.pending.load() != 0) osal_sleep(0.001);
    g_textureMgr.running.store(0);

    rbdb_final(g_db_texture_byID);
    g_db_texture_byID = nullptr;
    mgr_final<TextureRecord>(g_textureMgr, forceUnload);
}

}  // namespace dnk
