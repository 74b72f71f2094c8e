#pragma once
// Mip levels built on the uploading thread's CPU and uploaded level by level:
// a driver that makes them itself (glGenerateMipmap) may serialise every
// worker context behind one lock while it does.
#include <vector>

#include "core/types.h"

namespace dnk::r {

// The side of the level below one of this side: half, rounded down, at
// least 1.
u32 mip_nextSide(u32 side);

// Uploads RGBA rows, top to bottom in bands of any number of rows, to the
// texture bound on GL_TEXTURE_2D as its level 0 and, when mipmaps are asked
// for, every level below it down to 1 x 1, built from the rows as they come.
// Each texel of a level is the average of the texels of the level above that
// its footprint covers, weighted by the area covered: for even sides the
// 2 x 2 box filter; along an odd side a texel spans side / next texels, so
// a texel between two footprints counts for both in part.
// Only a few rows of each level are kept between bands, except for levels
// small enough to be uploaded whole at their end.
class MipChain {
public:
    MipChain(i32 internalFormat, u32 width, u32 height, bool mipmaps);
    MipChain(const MipChain&) = delete;
    MipChain& operator=(const MipChain&) = delete;

    // The next count rows of level 0 (width x 4 bytes each).
    void addRows(const u8* rows, u32 count);

private:
    // The texels of a level that one texel of the level below covers along
    // one axis, and their weights (summing to the axis's total).
    struct Tap {
        u32 first = 0, count = 0;
        u32 weight[3] = {0, 0, 0};
    };
    struct Axis {
        std::vector<Tap> taps;
        u32 total = 1;
    };
    struct Level {
        u32 width = 0, height = 0;
        Axis down[2];  // x, y footprints of the level below
        u32 received = 0;  // rows given so far
        u32 produced = 0;  // rows of the level below made so far
        u32 carryFirst = 0;
        std::vector<u8> carry;  // rows [carryFirst, received) the level below still needs
        std::vector<u8> whole;  // every row, for a level uploaded whole
        bool keptWhole = false;
        bool defined = false;  // storage given to GL
    };

    void addRows(u32 level, const u8* rows, u32 count);
    void upload(u32 level, const u8* rows, u32 first, u32 count);
    void produceBelow(u32 level, const u8* rows, u32 count);

    i32 internalFormat;
    std::vector<Level> levels;
};

// A whole RGBA image as level 0 and, when asked, its mip levels.
void mip_uploadImage(i32 internalFormat, const u8* pixels, u32 width, u32 height, bool mipmaps);

}  // namespace dnk::r
