// The JPEG decoder over libjpeg. A failed decode leaves by longjmp, so no
// object with a destructor lives between setjmp and the library's calls; a
// header claiming more pixels than its file can code is refused before any
// allocation, a file of several scans has its whole-image coefficient buffer
// weighed from the header and the library's memory capped to it, and a file
// cut short is an error, not a grey image.
#include "data/texjpegloader.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/log.h"
#include "data/teximage.h"

namespace {

constexpr u32 kMessageSize = 200;
constexpr u64 kMaxPixels = 0x20000000;
constexpr int kRgbComponents = 3;
// The most pixels a JPEG holds per byte of its file. Later progressive scans
// bound nothing (one end-of-band run covers thousands of blocks), but each
// component's blocks are first coded in a scan that spends a Huffman symbol,
// at least one bit, on every block: its DC first scan in a progressive file,
// its scan in a sequential one. A component sampled h x v within the largest
// factors H x V has a block for every 64 * H*V / (h*v) pixels; the components
// holding H and V have together a block for every 128 pixels or fewer (4x1
// beside 1x4), one at full size for every 64. So a file spends at least one
// bit on every 128 pixels: 1024 pixels a byte (a flat grey image comes to
// 512 before its headers). A header that claims more is a file cut short or
// one made to exhaust memory. Arithmetic coding can spend less than a bit a
// block; such flat pictures are refused with them.
constexpr u64 kMaxPixelsPerFileByte = 1024;

// The standard error manager with the landing point of a failed decode. No
// C++ object with a destructor may live between setjmp and the library calls:
// the error exit leaves by longjmp.
struct JpegErrorManager {
    jpeg_error_mgr standard;
    std::jmp_buf landing;
    void (*standardEmit)(jpeg_common_struct*, int);
    bool fileEnded;  // the source has supplied the end marker the file lacks
};

// The file in memory as the library's input. Past its end it supplies an
// end marker, as the library's own memory source does, and notes that it
// did (the warning follows only for an image that decoded). A scan that ends
// early meets that marker inside its data, which the decoder reports (and we
// take as an error). A file cut between scans looks whole to the library,
// so the decode checks the note: a file may lack its end marker only when
// its image data is whole.
const JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};

void sourceNothing(j_decompress_ptr) {}

boolean sourceEnd(j_decompress_ptr cinfo) {
    reinterpret_cast<JpegErrorManager*>(cinfo->err)->fileEnded = true;
    cinfo->src->next_input_byte = kEndMarker;
    cinfo->src->bytes_in_buffer = sizeof(kEndMarker);
    return TRUE;
}

void sourceSkip(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* src = cinfo->src;
    if (count <= 0) return;
    if (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
        sourceEnd(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

void attachSource(j_decompress_ptr cinfo, jpeg_source_mgr* src, const u8* data, u32 size) {
    src->next_input_byte = data;
    src->bytes_in_buffer = data ? size : 0;
    src->init_source = sourceNothing;
    src->fill_input_buffer = sourceEnd;
    src->skip_input_data = sourceSkip;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = sourceNothing;
    cinfo->src = src;
}

bool outputAcceptable(const jpeg_decompress_struct& cinfo) {
    u64 w = cinfo.output_width;
    u64 h = cinfo.output_height;
    return w != 0 && h != 0 && w * h * 4 <= 0xFFFFFFFFu && w * h < kMaxPixels &&
           cinfo.out_color_components == kRgbComponents;
}

void logInvalidFormat(const jpeg_decompress_struct& cinfo) {
    u32 w = cinfo.output_width;
    u32 h = cinfo.output_height;
    log_printf('2', "tex_loadJPEG: invalid image format: %dx%d*4=%d, components: %d\n", static_cast<int>(w),
               static_cast<int>(h), static_cast<int>(w * h * 4u), cinfo.out_color_components);
}

// The image must fit a texture, and the file must be big enough to describe
// that many pixels; checked before the library or we allocate for the size.
bool sizeBoundedBy(const jpeg_decompress_struct& cinfo, u32 fileSize) {
    const u32 w = cinfo.output_width;
    const u32 h = cinfo.output_height;
    if (!dnk::tex::fitsTexture(w, h)) {
        log_printf('2', "tex_loadJPEG: image too large for a texture: %ux%u (largest %u)\n", w, h,
                   dnk::tex::maxSide());
        return false;
    }
    if (u64{w} * h > u64{fileSize} * kMaxPixelsPerFileByte) {
        log_printf('2', "tex_loadJPEG: %ux%u pixels cannot come from %u bytes\n", w, h, fileSize);
        return false;
    }
    return true;
}

// What the whole-image coefficient buffer of a file of several scans takes:
// each component's blocks, rounded up to whole MCUs of its sampling, one
// JBLOCK (64 coefficients of two bytes) each. A single scan decodes through
// a few block rows and needs none. Valid once the header is read.
u64 wholeImageBytes(jpeg_decompress_struct& cinfo) {
    if (!jpeg_has_multiple_scans(&cinfo)) return 0;
    u64 bytes = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        const u64 h = std::max(1, comp.h_samp_factor), v = std::max(1, comp.v_samp_factor);
        const u64 across = (u64{comp.width_in_blocks} + h - 1) / h * h;
        const u64 down = (u64{comp.height_in_blocks} + v - 1) / v * v;
        bytes += across * down * sizeof(JBLOCK);
    }
    return bytes;
}

// What the library takes beside that buffer: its tables and a few block
// rows of samples per component, a few MiB at the widest picture a JPEG can
// be; the rest is room to spare.
constexpr u64 kLibraryWorkingBytes = 32ull << 20;

// Widens packed RGB at the front of the block to RGBA, from the end backwards
// so that no packed pixel is overwritten before it is read.
void expandRgbToRgba(u8* image, u64 pixels) {
    for (u64 k = pixels; k-- > 0;) {
        const u8* src = image + k * 3;
        u8* dst = image + k * 4;
        u8 r = src[0], g = src[1], b = src[2];
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
        dst[3] = 255;
    }
}

// Whether the scans read so far make the whole image: every coefficient of a
// progressive file at full precision (the last refinement of each band read).
// A sequential file of several scans (one per component or group) cannot
// tell which components a missing part would hold, so it must have its end.
bool imageDataWhole(jpeg_decompress_struct& cinfo) {
    if (!jpeg_has_multiple_scans(&cinfo)) return true;
    if (!cinfo.progressive_mode) return false;
    for (int c = 0; c < cinfo.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo.coef_bits[c][k] != 0) return false;
    return true;
}

// Image data that ends before the image does (at a marker, or at the end
// marker the source supplies past the file's end) is an error, not a
// warning: the library would fill the rest with grey.
void jpegEmitMessage(jpeg_common_struct* cinfo, int level) {
    auto* jerr = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    const int code = jerr->standard.msg_code;
    if (level < 0 && code == JWRN_HIT_MARKER) (*jerr->standard.error_exit)(cinfo);
    jerr->standardEmit(cinfo, level);
}

}  // namespace

void jpegErrorExit(jpeg_common_struct* cinfo) {
    char message[kMessageSize];
    (*cinfo->err->format_message)(cinfo, message);
    jpeg_destroy(cinfo);
    log_printf('2', "JPGError: %s\n", message);
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->landing, 1);
}

void jpegOutputMessage(jpeg_common_struct* cinfo) {
    char message[kMessageSize];
    (*cinfo->err->format_message)(cinfo, message);
    log_printf('1', "JPGMessage: %s\n", message);
}

namespace dnk {

// The decompressor of one file, the error manager it reports to and its
// source, kept together so that each step can arm the landing point anew.
struct JpegRows::State {
    jpeg_decompress_struct cinfo{};
    JpegErrorManager jerr{};
    jpeg_source_mgr source{};
    bool alive = false;    // created, and not yet destroyed by an error exit
    bool started = false;  // open succeeded: rows may be read
    u32 width = 0, height = 0;
};

JpegRows::~JpegRows() {
    if (!state_) return;
    if (state_->alive) jpeg_destroy_decompress(&state_->cinfo);
    delete state_;
}

u32 JpegRows::width() const { return state_ ? state_->width : 0; }
u32 JpegRows::height() const { return state_ ? state_->height : 0; }

// Every step arms the landing point before it calls the library: a fatal
// error logs, destroys the decompressor and comes back here. No C++ object
// with a destructor lives in these frames between setjmp and the calls.
bool JpegRows::open(const u8* data, u32 size, const WorkAdmission& admitWork) {
    if (state_) return false;
    state_ = new State;
    State& s = *state_;
    s.cinfo.err = jpeg_std_error(&s.jerr.standard);
    s.jerr.standard.error_exit = jpegErrorExit;
    s.jerr.standard.output_message = jpegOutputMessage;
    s.jerr.standardEmit = s.jerr.standard.emit_message;
    s.jerr.standard.emit_message = jpegEmitMessage;
    s.jerr.fileEnded = false;
    if (setjmp(s.jerr.landing)) {
        s.alive = false;
        return false;
    }
    jpeg_create_decompress(&s.cinfo);
    s.alive = true;
    attachSource(&s.cinfo, &s.source, data, size);
    jpeg_read_header(&s.cinfo, TRUE);
    s.cinfo.out_color_space = JCS_RGB;
    // Check the size before the library allocates its own buffers for it.
    jpeg_calc_output_dimensions(&s.cinfo);
    if (!outputAcceptable(s.cinfo)) {
        logInvalidFormat(s.cinfo);
        return false;
    }
    if (!sizeBoundedBy(s.cinfo, size)) return false;
    // The coefficient buffer is allocated (and, for a file of several scans,
    // the whole file read into it) by the start: weighed before it, and the
    // library held to it. Past the cap its memory manager fails with an
    // error, which leaves through the landing point like any other.
    const u64 work = wholeImageBytes(s.cinfo);
    if (admitWork && !admitWork(s.cinfo.output_width, s.cinfo.output_height, work)) return false;
    s.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<u64>(work + kLibraryWorkingBytes, LONG_MAX));
    jpeg_start_decompress(&s.cinfo);
    // A file of several scans is read whole by now; without its end marker
    // it may have been cut between two scans, its image never finished.
    if (s.jerr.fileEnded && !imageDataWhole(s.cinfo)) ERREXIT(&s.cinfo, JWRN_JPEG_EOF);
    if (!outputAcceptable(s.cinfo)) {
        logInvalidFormat(s.cinfo);
        return false;
    }
    s.width = s.cinfo.output_width;
    s.height = s.cinfo.output_height;
    s.started = true;
    return true;
}

bool JpegRows::rows(u32 count, u8* out) {
    // A file that open refused was never started: the library would only
    // report the call as out of order.
    if (!state_ || !state_->alive || !state_->started) return false;
    State& s = *state_;
    if (setjmp(s.jerr.landing)) {
        s.alive = false;
        return false;
    }
    const u64 rowBytes = u64{s.width} * 4;
    for (u32 i = 0; i < count; ++i) {
        // Packed RGB into the front of the row, widened in place.
        JSAMPROW row = out + rowBytes * i;
        jpeg_read_scanlines(&s.cinfo, &row, 1);
        expandRgbToRgba(row, s.width);
    }
    return true;
}

bool JpegRows::finish() {
    if (!state_ || !state_->alive || !state_->started) return false;
    State& s = *state_;
    if (setjmp(s.jerr.landing)) {
        s.alive = false;
        return false;
    }
    jpeg_finish_decompress(&s.cinfo);
    // The whole image, only the end marker missing: the warning the library
    // gives for it, as its own memory source does.
    if (s.jerr.fileEnded) WARNMS(&s.cinfo, JWRN_JPEG_EOF);
    return true;
}

u8* tex_LoadJPEG(const u8* data, u32 size, u32* width, u32* height) {
    JpegRows jpeg;
    if (!jpeg.open(data, size)) return nullptr;
    const u32 w = jpeg.width(), h = jpeg.height();
    u8* image = static_cast<u8*>(vdalloc(w * h * 4));
    *width = w;
    *height = h;
    if (!jpeg.rows(h, image) || !jpeg.finish()) {
        vdfree(image);
        return nullptr;
    }
    return image;
}

}  // namespace dnk
