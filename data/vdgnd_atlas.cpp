// The ground's lightmap atlas image and corner normals. The atlas texture
// (compileLightmap, freeLightmap) is made in render/.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "core/vec3.h"
#include "data/readcursor.h"
#include "data/vdgnd.h"

namespace dnk {

namespace {

constexpr u32 kBlock = vdGnd::kLightmapBlock;

// The outer ring of a block repeats the nearest inner unit.
u32 clampRing(u32 i) { return i == 0 ? 1 : (i == kBlock - 1 ? kBlock - 2 : i); }

// One row of a block in one colour.
void fillTexels(u8* row, u8 r, u8 g, u8 b, u8 a) {
    for (u32 i = 0; i < kBlock; ++i, row += 4) {
        row[0] = r;
        row[1] = g;
        row[2] = b;
        row[3] = a;
    }
}

// The unit of a lightmap at row b, column a of a block: the outer ring
// repeats the nearest inner unit; a lightmap of fewer units (files before
// 1.7 hold one) repeats its last.
const u8* blockUnit(const u8* units, u32 perCell, u32 a, u32 b) {
    u32 unit = clampRing(b) * kBlock + clampRing(a);
    if (unit >= perCell) unit = perCell - 1;
    return units + u64(unit) * vdGnd::kUnitBytes;
}

// The 8 x 8 texels of one cell's block, written row by row into the atlas
// (rows rowBytes apart). Files before 1.7 carry no brightness: their block
// is fully bright.
void fillBlock(u8* block, u64 rowBytes, const u8* units, u32 perCell, bool brightness) {
    u8 rows[kBlock][kBlock * 4];
    for (u32 b = 1; b + 1 < kBlock; ++b) {
        for (u32 a = 1; a + 1 < kBlock; ++a) {
            const u8* u = blockUnit(units, perCell, a, b);
            u8* texel = &rows[b][a * 4];
            texel[0] = u[1];
            texel[1] = u[2];
            texel[2] = u[3];
            texel[3] = brightness ? u[0] : 255;
        }
        std::memcpy(&rows[b][0], &rows[b][4], 4);
        std::memcpy(&rows[b][(kBlock - 1) * 4], &rows[b][(kBlock - 2) * 4], 4);
    }
    for (u32 b = 0; b < kBlock; ++b) std::memcpy(block + b * rowBytes, rows[clampRing(b)], kBlock * 4);
}

}  // namespace

void vdGnd::setLightmapTexel(u8* image, u32 x, u32 y, u8 r, u8 g, u8 b, u8 a) {
    u8* texel = image + (u64(x) + u64(y) * width * kBlock) * 4;
    texel[0] = r;
    texel[1] = g;
    texel[2] = b;
    texel[3] = a;
}

i32 vdGnd::cellLightmap(u32 x, u32 y) const {
    const vdGndCell* cell = getCell(x, y);
    // Indices the file gives but cannot back count as no lightmap.
    const vdGndSurface* top = cell && cell->topSurface >= 0 ? getSurface(u32(cell->topSurface)) : nullptr;
    const i16 index = top ? top->lightmapIndex : -1;
    if (index < 0 || u32(index) >= lightmapCount || perCell == 0) return -1;
    return index;
}

bool vdGnd::lightmapAtlasFits() const {
    const u64 atlasW = u64(width) * kBlock, atlasH = u64(height) * kBlock;
    const u64 bytes = atlasW * atlasH * 4;
    if (bytes == 0) return false;  // no cells: nothing to draw, no texture
    if (bytes > kMaxBlockSize) {
        log_printf('2', "GND: compileLightmap() - atlas of %llux%llu texels is too big\n",
                   static_cast<unsigned long long>(atlasW), static_cast<unsigned long long>(atlasH));
        return false;
    }
    return true;
}

bool vdGnd::lightmapAtlasHasColour() const {
    // Each lightmap once, however many cells share it.
    std::vector<bool> seen(lightmapCount, false);
    u8 colourBits = 0;
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const i32 index = cellLightmap(x, y);
            if (index < 0 || seen[u32(index)]) continue;
            seen[u32(index)] = true;
            for (u32 b = 1; b + 1 < kBlock; ++b)
                for (u32 a = 1; a + 1 < kBlock; ++a) {
                    const u8* u = blockUnit(lightmaps[index], perCell, a, b);
                    colourBits |= u[1] | u[2] | u[3];
                }
        }
    }
    return colourBits != 0;
}

void vdGnd::buildLightmapAtlasRows(u8* band, u32 firstRow, u32 rows) const {
    const u64 rowBytes = u64(width) * kBlock * 4;
    for (u32 y = firstRow; y < firstRow + rows; ++y) {
        for (u32 x = 0; x < width; ++x) {
            u8* block = band + u64(y - firstRow) * kBlock * rowBytes + u64(x) * kBlock * 4;
            const i32 index = cellLightmap(x, y);
            if (index < 0) {
                // Full brightness and no coloured light: the ground shader
                // leaves such a cell's lit texture as it is.
                for (u32 b = 0; b < kBlock; ++b) fillTexels(block + b * rowBytes, 0, 0, 0, 255);
                continue;
            }
            fillBlock(block, rowBytes, lightmaps[index], perCell, version >= 170);
        }
    }
}

void vdGnd::freeLightmapUnits() {
    readcursor_freeArray(lightmapCount, lightmaps);
}

void vdGnd::generateNormals() { generateNormals(0, height); }

void vdGnd::generateNormals(u32 firstRow, u32 endRow) {
    endRow = std::min(endRow, height);
    firstRow = std::min(firstRow, endRow);
    const u64 bytes = (u64(width) + 1) * (u64(endRow - firstRow) + 1) * 4 * sizeof(vec3);
    if (bytes > kMaxBlockSize) DNK_THROW_FATAL("vdGnd::generateNormals() - %ux%u cells are too many\n", width, height);
    normals = static_cast<vec3*>(vdalloc(static_cast<u32>(bytes)));
    cornerNormals(firstRow, endRow, normals);
}

void vdGnd::cornerNormals(u32 firstRow, u32 endRow, vec3* out) const {
    endRow = std::min(endRow, height);
    firstRow = std::min(firstRow, endRow);
    // Face normals of the rows and of their neighbours above and below, row
    // by row; cells without a top contribute nothing.
    const u32 faceRow0 = firstRow > 0 ? firstRow - 1 : 0, faceRow1 = std::min(endRow + 1, height);
    std::vector<vec3> faces(u64(faceRow1 - faceRow0) * width, vec3(0.0f, 0.0f, 0.0f));
    for (u32 y = faceRow0; y < faceRow1; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const vdGndCell* cell = getCell(x, y);
            if (!cell || cell->topSurface < 0) continue;
            auto corner = [&](u32 i, u32 j, u32 h) {
                return vec3(f32(2 * (x + i)), cell->heights[h] / 5.0f, f32(2 * (y + j)));
            };
            const vec3 p00 = corner(0, 0, 0), p10 = corner(1, 0, 1), p01 = corner(0, 1, 2), p11 = corner(1, 1, 3);
            faces[u64(y - faceRow0) * width + x] =
                vec3_normalize(vec3_triangleNormal(p00, p10, p11, 0) + vec3_triangleNormal(p11, p01, p00, 0));
        }
    }
    auto face = [&](u32 x, u32 y) { return faces[u64(y - faceRow0) * width + x]; };

    for (u32 y = firstRow; y < endRow; ++y) {
        for (u32 x = 0; x < width; ++x) {
            vec3* n = out + (u64(y - firstRow) * width + x) * 4;
            const bool interior = x >= 1 && y >= 1 && x + 2 <= width && y + 2 <= height;
            if (!interior) {
                // The outer ring has no neighbours on every side: its corners
                // take the cell's own face normal.
                for (u32 c = 0; c < 4; ++c) n[c] = face(x, y);
                continue;
            }
            const vec3 f = face(x, y) * 3.0f;
            n[0] = f + face(x - 1, y) + face(x, y - 1);
            n[1] = f + face(x + 1, y) + face(x, y - 1);
            n[2] = f + face(x - 1, y) + face(x, y + 1);
            n[3] = f + face(x + 1, y) + face(x, y + 1);
            for (u32 c = 0; c < 4; ++c) n[c].normalize();
        }
    }
}

void vdGnd::freeNormals() {
    if (!normals) return;
    vdfree(normals);
    normals = nullptr;
}

}  // namespace dnk
