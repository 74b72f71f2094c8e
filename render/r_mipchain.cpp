// Mip levels built band by band as an image's rows arrive: each output texel
// is the exact area-weighted average of the texels its footprint covers, only
// the rows a level still needs are kept, and small levels are uploaded whole.
#include "render/r_mipchain.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstring>

#include "core/phaseclock.h"

namespace dnk::r {

namespace {

constexpr u32 kTexelBytes = 4;
// A level of at most this many bytes is collected and uploaded in one call
// instead of band by band.
constexpr u64 kWholeLevelBytes = 1u << 20;

u64 rowBytes(u32 width) { return u64(width) * kTexelBytes; }

}  // namespace

u32 mip_nextSide(u32 side) { return std::max<u32>(1, side / 2); }

namespace {

// Output texel j of n -> m covers [j n / m, (j + 1) n / m) of the input; in
// units of 1 / m that is [j n, (j + 1) n), and input texel i covers
// [i m, (i + 1) m): the overlaps are whole numbers that sum to n.
template <class Axis>
Axis footprints(u32 n) {
    const u32 m = mip_nextSide(n);
    Axis axis;
    axis.taps.resize(m);
    if (n % 2 == 0) {
        axis.total = 2;
        for (u32 j = 0; j < m; ++j) axis.taps[j] = {2 * j, 2, {1, 1, 0}};
        return axis;
    }
    axis.total = n;
    for (u32 j = 0; j < m; ++j) {
        const u64 lo = u64(j) * n, hi = u64(j + 1) * n;
        auto& tap = axis.taps[j];
        tap.first = u32(lo / m);
        const u32 last = u32((hi - 1) / m);
        tap.count = last - tap.first + 1;
        for (u32 i = tap.first; i <= last; ++i)
            tap.weight[i - tap.first] = u32(std::min<u64>(u64(i + 1) * m, hi) - std::max<u64>(u64(i) * m, lo));
    }
    return axis;
}

// One row of the level below from the rows that its footprint covers.
template <class Axis, class Tap>
void downsampleRow(const u8* const* rows, const Tap& ty, u32 totalY, const Axis& ax, u8* out) {
    const u32 outW = u32(ax.taps.size());
    if (ty.count == 2 && ty.weight[0] == ty.weight[1] && ax.total == 2) {
        const u8* a = rows[0];
        const u8* b = rows[1];
        for (u32 x = 0; x < outW; ++x, a += 8, b += 8, out += 4)
            for (u32 c = 0; c < 4; ++c) out[c] = u8((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
        return;
    }
    const u64 total = u64(ax.total) * totalY;
    for (u32 x = 0; x < outW; ++x, out += 4) {
        const Tap& tx = ax.taps[x];
        u64 sum[4] = {0, 0, 0, 0};
        for (u32 r = 0; r < ty.count; ++r) {
            const u8* texel = rows[r] + u64(tx.first) * kTexelBytes;
            for (u32 t = 0; t < tx.count; ++t, texel += 4) {
                const u64 w = u64(ty.weight[r]) * tx.weight[t];
                for (u32 c = 0; c < 4; ++c) sum[c] += w * texel[c];
            }
        }
        for (u32 c = 0; c < 4; ++c) out[c] = u8((sum[c] + total / 2) / total);
    }
}

}  // namespace

MipChain::MipChain(i32 internalFormat_, u32 width, u32 height, bool mipmaps) : internalFormat(internalFormat_) {
    for (;;) {
        Level& level = levels.emplace_back();
        level.width = width;
        level.height = height;
        level.keptWhole = levels.size() > 1 && rowBytes(width) * height <= kWholeLevelBytes;
        if (!mipmaps || (width == 1 && height == 1)) break;
        level.down[0] = footprints<Axis>(width);
        level.down[1] = footprints<Axis>(height);
        width = mip_nextSide(width);
        height = mip_nextSide(height);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
}

void MipChain::addRows(const u8* rows, u32 count) { addRows(0, rows, count); }

void MipChain::addRows(u32 index, const u8* rows, u32 count) {
    Level& level = levels[index];
    count = std::min(count, level.height - level.received);
    if (count == 0) return;
    const u64 bytes = rowBytes(level.width) * count;
    if (level.keptWhole && !(level.received == 0 && count == level.height))
        level.whole.insert(level.whole.end(), rows, rows + bytes);
    else
        upload(index, rows, level.received, count);
    produceBelow(index, rows, count);
    level.received += count;
    if (level.received == level.height && !level.whole.empty()) {
        upload(index, level.whole.data(), 0, level.height);
        std::vector<u8>().swap(level.whole);
    }
}

void MipChain::upload(u32 index, const u8* rows, u32 first, u32 count) {
    Level& level = levels[index];
    const auto w = static_cast<GLsizei>(level.width);
    if (!level.defined) {
        level.defined = true;
        const bool whole = first == 0 && count == level.height;
        glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(index), internalFormat, w, static_cast<GLsizei>(level.height),
                     0, GL_RGBA, GL_UNSIGNED_BYTE, whole ? rows : nullptr);
        if (whole) return;
    }
    glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(index), 0, static_cast<GLint>(first), w,
                    static_cast<GLsizei>(count), GL_RGBA, GL_UNSIGNED_BYTE, rows);
}

void MipChain::produceBelow(u32 index, const u8* rows, u32 count) {
    if (index + 1 >= levels.size()) return;
    Level& level = levels[index];
    const Level& below = levels[index + 1];
    const u64 stride = rowBytes(level.width);
    const u32 start = level.received, end = start + count;
    auto row = [&](u32 r) {
        return r >= start ? rows + (r - start) * stride : level.carry.data() + (r - level.carryFirst) * stride;
    };

    const Axis& ay = level.down[1];
    const u64 outStride = rowBytes(below.width);
    const u32 firstOut = level.produced;
    u32 lastOut = firstOut;
    while (lastOut < below.height && ay.taps[lastOut].first + ay.taps[lastOut].count <= end) ++lastOut;
    std::vector<u8> out(outStride * (lastOut - firstOut));
    {
        PhaseClock clock(LoadPhase::mipBuild);
        for (u32 j = firstOut; j < lastOut; ++j) {
            const Tap& ty = ay.taps[j];
            const u8* from[3] = {};
            for (u32 r = 0; r < ty.count; ++r) from[r] = row(ty.first + r);
            downsampleRow(from, ty, ay.total, level.down[0], out.data() + (j - firstOut) * outStride);
        }
        level.produced = lastOut;

        // Keep the rows that the next row below starts on.
        const u32 keepFrom = lastOut < below.height ? std::min(end, ay.taps[lastOut].first) : end;
        std::vector<u8> carry(stride * (end - keepFrom));
        for (u32 r = keepFrom; r < end; ++r) std::memcpy(carry.data() + (r - keepFrom) * stride, row(r), stride);
        level.carry.swap(carry);
        level.carryFirst = keepFrom;
    }

    if (lastOut > firstOut) addRows(index + 1, out.data(), lastOut - firstOut);
}

void mip_uploadImage(i32 internalFormat, const u8* pixels, u32 width, u32 height, bool mipmaps) {
    MipChain chain(internalFormat, width, height, mipmaps);
    chain.addRows(pixels, height);
}

}  // namespace dnk::r
