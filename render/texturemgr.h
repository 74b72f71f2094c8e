#pragma once
#include <cstdint>
#include <functional>

#include "core/types.h"

// The texture manager: texture file names turned into shared GL textures.
// Requests load, decode and upload on a worker thread (on the worker's
// shared context) and call back there; every delivery holds one reference,
// textureMgr_free drops one and the last deletes the texture. A file that
// cannot be read or decoded is replaced by "data/texture/black.bmp".
namespace dnk {

// name is the normalised name of the record; width and height the stored
// (power-of-two padded) size; the scales map the image into it. Called on a
// worker thread.
typedef void (*textureMgr_callback)(const char* name, u32 glId, u32 width, u32 height, f32 uScale, f32 vScale,
                                    uintptr_t user1, uintptr_t user2);

// Start-up before the model and scene managers, on the main thread with its
// GL context current: also sets the decoders' size limit from the driver.
void textureMgr_init();
// Shutdown after the model and scene managers: waits for queued texture
// tasks, then unloads what is still referenced. Does nothing unless init ran.
void textureMgr_final();

// Any thread; return at once.
void textureMgr_get(const char* name, textureMgr_callback callback, uintptr_t user1, uintptr_t user2);
void textureMgr_free(u32 glId);

constexpr u32 kNoTexture = 0xFFFFFFFEu;

// Uploads an image on the calling thread's context, padded to powers of two
// (the image in the corner at texel (0, 0), the rest opaque black). The
// texture is complete for other contexts when this returns. Its mip levels,
// when the configuration asks for them, are built on this thread. The pixels
// are RGBA (pixelFormat GL_RGBA). kNoTexture when no texture could be made.
u32 textureMgr_create_gl_texture(u32 pixelFormat, const u8* pixels, u32 width, u32 height);
// The same from a picture handed over in bands, so that only the texture
// (with its mip levels) ever holds the whole of it: produce calls put with
// every row of the picture (width * 4 RGBA bytes each), top-down, in bands
// of any number of rows.
using TextureRowSink = std::function<void(const u8* rows, u32 count)>;
u32 textureMgr_create_gl_textureRows(u32 width, u32 height, const std::function<void(const TextureRowSink& put)>& produce);
enum class TextureDecoder { bmp, tga, jpeg, none };
// The decoder an image file goes to: by its content (at least 54 bytes
// starting "BM"), else by its normalised name's suffix ("tga", "jpg") when
// the name is longer than 4 characters. Any thread; no GL.
TextureDecoder textureMgr_decoderFor(const char* name, u32 nameLength, const u8* data, u32 size);
// The pixels (R, G, B, A rows, a vdalloc block) of an image file, decoded as
// textureMgr_decoderFor chooses; null with a line when the format is unknown
// or the decoder refused it. Any thread; no GL.
u8* textureMgr_decode(const char* name, u32 nameLength, const u8* data, u32 size, u32* width, u32* height);
// The smallest power of two not less than n (1 for 0).
u32 textureMgr_nextPow2(u32 n);

// The loaded textures together take at most this much once stored (see
// textureMgr_storedBytes). A texture that would pass it by the picture
// size its file declares gets the default texture with a line naming the
// budget; so does a file far larger than the picture it declares.
// Both are checked from the start of the file, before the rest is inflated.
// A JPEG of several scans also counts, while it decodes, the buffer of its
// whole picture's coefficients that its decoder keeps beside the texels: one
// that would pass the budget with it gets the default texture with a line.
constexpr u64 kTextureBudgetBytes = 1024ull << 20;
// What a width x height picture takes as a texture: padded to powers of
// two, four bytes a texel, a third more for its mip levels.
u64 textureMgr_storedBytes(u32 width, u32 height);
// The budget in use now, by every loaded texture.
u64 textureMgr_budgetInUse();
// Sets the budget (kTextureBudgetBytes unless set), for later loads; the
// one it replaces.
u64 textureMgr_setBudget(u64 bytes);

}  // namespace dnk
