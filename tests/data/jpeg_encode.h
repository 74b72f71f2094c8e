#pragma once
// JPEGs made at test time by libjpeg's own encoder, in the codings whose
// decode costs differ: one interleaved scan (baseline), progressive
// (the library's simple progression), and sequential with one scan per
// component. The luma sampling is given; chroma is 1 x 1.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace textest {

enum class JpegCoding { baseline, progressive, scanPerComponent };

struct JpegPixel {
    unsigned char r, g, b;
};

inline std::string encodeJpeg(unsigned width, unsigned height, JpegCoding coding, int lumaH, int lumaV,
                              const std::function<JpegPixel(unsigned x, unsigned y)>& pixel) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.comp_info[0].h_samp_factor = lumaH;
    cinfo.comp_info[0].v_samp_factor = lumaV;
    jpeg_scan_info scans[3];
    if (coding == JpegCoding::progressive) jpeg_simple_progression(&cinfo);
    if (coding == JpegCoding::scanPerComponent) {
        for (int c = 0; c < 3; ++c) scans[c] = {1, {c, 0, 0, 0}, 0, 63, 0, 0};
        cinfo.scan_info = scans;
        cinfo.num_scans = 3;
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(size_t(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        for (unsigned x = 0; x < width; ++x) {
            const JpegPixel p = pixel(x, cinfo.next_scanline);
            row[size_t(x) * 3] = p.r;
            row[size_t(x) * 3 + 1] = p.g;
            row[size_t(x) * 3 + 2] = p.b;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string file(reinterpret_cast<const char*>(out), outSize);
    std::free(out);
    return file;
}

// A picture that is neither flat nor noise: gradients crossing.
inline JpegPixel jpegGradient(unsigned x, unsigned y) {
    return {static_cast<unsigned char>(x * 3 + y), static_cast<unsigned char>(y * 5), static_cast<unsigned char>((x ^ y) & 0xFF)};
}

}  // namespace textest
