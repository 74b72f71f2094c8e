#pragma once
#include <cstddef>
#include <cstdint>

// Pictures up to the decoder's limits (the largest texture, and 1024 pixels
// per byte of the file) are legitimate but cost up to a second each; the JPEG
// targets pass over inputs whose frame header asks for more than a few
// megapixels, so that the run explores the parser instead.
inline bool fuzz_asksForHugeFrame(const uint8_t* data, size_t size) {
    constexpr uint64_t kMaxFuzzPixels = 1u << 22;
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF) continue;
        uint8_t m = data[i + 1];
        bool startOfFrame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (!startOfFrame) continue;
        uint64_t height = (data[i + 5] << 8) | data[i + 6];
        uint64_t width = (data[i + 7] << 8) | data[i + 8];
        if (width * height > kMaxFuzzPixels) return true;
    }
    return false;
}
