// Decode time of 24-bit BMP and TGA (raw and run-length) next to stb_image
// on the same files, reported as megapixels per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#include <stb/stb_image.h>

#include "core/vdalloc.h"
#include "data/texbmploader.h"
#include "data/textgaloader.h"
#include "platform/osal.h"

namespace {

constexpr u32 kSide = 1024;

// Little-endian: the low byte comes first, so 0x0400 becomes 00 04.
void put16(std::string& s, u32 v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, u32 v) {
    // The low half is written first, so 1024 becomes 00 04 00 00.
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Example: x = 10, y = 20, k = 0 gives (30 + 140) / 8 = 21. Larger sums, up to 1278, keep only
// their low 8 bits through the cast.
u8 channel(u32 x, u32 y, u32 k) { return static_cast<u8>((x * (3 + k) + y * (7 + 2 * k)) / (8 + k)); }

std::string makeBmp24() {
    // Rows are padded to a multiple of 4 bytes. With kSide 1024 a row is 3072 bytes, already
    // aligned, so the padding appended after each row is empty.
    const u32 row = (kSide * 3 + 3) & ~3u;
    std::string s = "BM";
    // The file size is the 14-byte file header plus the 40-byte info header (54 bytes) plus every
    // row.
    put32(s, 54 + row * kSide);
    put32(s, 0);
    put32(s, 54);
    put32(s, 40);
    put32(s, kSide);
    // A positive height means rows are stored bottom-up.
    put32(s, kSide);
    put16(s, 1);
    put16(s, 24);
    // Six zero fields follow: no compression, then the rest of the 40-byte info header.
    for (int i = 0; i < 6; ++i) put32(s, 0);
    for (u32 y = 0; y < kSide; ++y) {
        for (u32 x = 0; x < kSide; ++x)
            for (u32 k = 0; k < 3; ++k) s += static_cast<char>(channel(x, y, k));
        s.append(row - kSide * 3, '\0');
    }
    return s;
}

// An 18-byte header: ID length 0, no colour map, the image type, 9 zero bytes of colour-map spec
// and origin, width, height, 24 bits per pixel and descriptor 0.
std::string tgaHeader(u8 type) {
    std::string s;
    s += '\0';
    s += '\0';
    s += static_cast<char>(type);
    s.append(9, '\0');
    put16(s, kSide);
    put16(s, kSide);
    s += static_cast<char>(24);
    s += '\0';
    return s;
}

std::string makeTga24() {
    std::string s = tgaHeader(2);
    for (u32 y = 0; y < kSide; ++y)
        for (u32 x = 0; x < kSide; ++x)
            for (u32 k = 0; k < 3; ++k) s += static_cast<char>(channel(x, y, k));
    return s;
}

// Runs of 8 equal pixels alternating with raw packets of 8.
std::string makeTga24Rle() {
    std::string s = tgaHeader(10);
    // Each pass writes 16 pixels: a run header 0x80 | 7 (8 repeats, stored as count minus one)
    // with one pixel, then a raw header 7 with 8 pixels. 1024 * 1024 divides by 16, so the packets
    // cover the image exactly.
    for (u32 p = 0; p < kSide * kSide; p += 16) {
        s += static_cast<char>(0x80 | 7);
        for (u32 k = 0; k < 3; ++k) s += static_cast<char>(channel(p % kSide, p / kSide, k));
        s += static_cast<char>(7);
        for (u32 i = 0; i < 8; ++i)
            for (u32 k = 0; k < 3; ++k) s += static_cast<char>(channel(p + i, p / kSide, k));
    }
    return s;
}

const std::string& file(int which) {
    // All three files are built on the first call, before the timed loop, and indexed as listed
    // above the registrations.
    static const std::vector<std::string> files = {makeBmp24(), makeTga24(), makeTga24Rle()};
    return files[which];
}

void reportRate(benchmark::State& state) {
    const double megapixels = double(kSide) * kSide / 1e6;
    // Each decode counts 1.048576 megapixels. kIsRate divides the total by elapsed time, so MP
    // reads as megapixels per second.
    state.counters["MP"] = benchmark::Counter(megapixels * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_dnk(benchmark::State& state) {
    const std::string& f = file(state.range(0));
    for (auto _ : state) {
        u32 w, h;
        u8* image = state.range(0) == 0
                        ? dnk::tex_LoadBMP(reinterpret_cast<const u8*>(f.data()), f.size(), &w, &h)
                        : dnk::tex_LoadTGA(reinterpret_cast<const u8*>(f.data()), f.size(), &w, &h);
        if (!image) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
        if (image) vdfree(image);
    }
    reportRate(state);
}

void BM_stb(benchmark::State& state) {
    const std::string& f = file(state.range(0));
    for (auto _ : state) {
        int w, h, n;
        // Requesting 4 components makes stb expand every pixel to four bytes.
        stbi_uc* image = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(f.data()), f.size(), &w, &h, &n, 4);
        if (!image) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
        stbi_image_free(image);
    }
    reportRate(state);
}

// 0: BMP 24-bit, 1: TGA 24-bit raw, 2: TGA 24-bit run-length.
BENCHMARK(BM_dnk)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stb)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    osal_initBase();
    vdalloc_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
