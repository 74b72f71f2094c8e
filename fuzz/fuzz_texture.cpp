// An image file under a name, decoded as the texture manager decodes what it
// reads: the content (a bitmap) or the name's suffix picks the decoder. The
// input is the name, a NUL, then the file; without a NUL in its first 256
// bytes it is all file, named as a bitmap. The image comes back whole
// (width * height RGBA pixels) or null with a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/vdalloc.h"
#include "data/vfs.h"
#include "fuzz/fuzz_jpegframe.h"
#include "fuzz/fuzz_start.h"
#include "render/texturemgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    if (size > 0xFFFFFFFFu) return 0;
    const char* given = "data/texture/fuzz.bmp";
    const void* nul = std::memchr(data, 0, size < 256 ? size : 256);
    char name[257];
    if (nul) {
        size_t length = static_cast<const uint8_t*>(nul) - data;
        std::memcpy(name, data, length + 1);
        given = name;
        data += length + 1;
        size -= length + 1;
    }
    if (size == 0) return 0;  // an empty file never reaches a decoder
    // Requests are keyed by the normalised name, as the manager keys them.
    u32 nameLength = 0;
    char* fixed = dnk::vfs_fixName(given, &nameLength);
    // The manager hands this one to the JPEG decoder: see fuzz_jpeg.
    const bool jpeg =
        dnk::textureMgr_decoderFor(fixed, nameLength, data, static_cast<u32>(size)) == dnk::TextureDecoder::jpeg;
    if (jpeg && fuzz_asksForHugeFrame(data, size)) {
        vdfree(fixed);
        return 0;
    }
    u32 width = 0, height = 0;
    if (u8* image = dnk::textureMgr_decode(fixed, nameLength, data, static_cast<u32>(size), &width, &height)) {
        if (width == 0 || height == 0) std::abort();  // decoders make no empty image
        volatile u8 sink = image[static_cast<size_t>(width) * height * 4 - 1];
        (void)sink;
        vdfree(image);
    }
    vdfree(fixed);
    return 0;
}
