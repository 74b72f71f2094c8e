#pragma once
// A map's ground: the cell grid with corner heights and surfaces, the texture
// names and the lightmaps.
#include "core/types.h"

namespace dnk {

struct vec3;
struct ReadCursor;

struct vdGndSurface {
    f32 u[4];
    f32 v[4];
    i16 textureIndex;
    i16 lightmapIndex;  // negative: none
    f32 colour[4];      // the file's bytes / 255
};

struct vdGndCell {
    f32 heights[4];  // corners (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)
    i32 topSurface;  // surface indices; negative: none
    i32 frontSurface;
    i32 rightSurface;
};

// A map's ground file ("GRGN"): the cell grid with corner heights and
// surfaces, the texture names and the lightmaps.
class vdGnd {
public:
    // A lightmap unit: brightness, three colour bytes, and 255.
    static constexpr u32 kUnitBytes = 5;
    // Texels per cell side in the lightmap atlas.
    static constexpr u32 kLightmapBlock = 8;
    static constexpr u32 kNoLightmapTexture = u32(-2);

    u16 version = 0;
    u32 width = 0;
    u32 height = 0;
    u32 cellCount = 0;
    f32 zoom = 0.0f;
    i32 textureCount = 0;  // never negative
    i32 textureNameStride = 0;
    char* textureNames = nullptr;
    u32 lightmapCount = 0;
    u32 lightmapWidth = 0;
    u32 lightmapHeight = 0;
    u32 lightmapCells = 0;
    u32 perCell = 0;
    // lightmapCount pointers, then the units of every lightmap, in one block.
    u8** lightmaps = nullptr;
    u32 lightmapTexture = kNoLightmapTexture;
    u32 surfaceCount = 0;
    vdGndSurface* surfaces = nullptr;
    vdGndCell* cells = nullptr;  // cell (x, y) is y * width + x
    vec3* normals = nullptr;

    vdGnd(const u8* data, u32 size);
    ~vdGnd();
    vdGnd(const vdGnd&) = delete;
    vdGnd& operator=(const vdGnd&) = delete;

    vdGndCell* getCell(u32 x, u32 y) const;
    vdGndSurface* getSurface(u32 i) const;
    const char* getTextureName(i32 i) const;
    u8** getLightmap(u32 i) const;

    // The lightmap atlas: every cell's 8 x 8 lightmap side by side in one
    // texture (lightmapTexture), made on the calling thread's GL context.
    // True when the upload left no GL error. Defined with the GL code in render/.
    bool compileLightmap();
    // The atlas image is (width x 8) x (height x 8) RGBA texels, rows by cell
    // row. False (nothing to upload) for a ground without cells or one too
    // big, which is logged.
    bool lightmapAtlasFits() const;
    // Whether any lightmap that a cell uses has colour.
    bool lightmapAtlasHasColour() const;
    // The texel rows of cell rows firstRow to firstRow + rows - 1 into band
    // (rows x 8 texel rows of the atlas), so that the atlas is uploaded a
    // band at a time and never held whole in main memory.
    void buildLightmapAtlasRows(u8* band, u32 firstRow, u32 rows) const;
    // The lightmap index of cell (x, y), or -1 when it has none that the
    // file can back.
    i32 cellLightmap(u32 x, u32 y) const;
    void setLightmapTexel(u8* image, u32 x, u32 y, u8 r, u8 g, u8 b, u8 a);
    // Deletes the atlas texture; needs a context of the main share group.
    // Defined with the GL code in render/.
    void freeLightmap();
    // The scene frees the lightmaps once its atlas is made and the cells and
    // surfaces once its ground is built: nothing reads them afterwards, and
    // they are the bulk of a big map's reader. width and height stay (the
    // camera reads them); getCell and getSurface then find nothing.
    void freeLightmapUnits();
    void freeCellsAndSurfaces();
    // Four smoothed normals per cell (group y * width + x), corners in the
    // order of the cell's heights; kept until freeNormals.
    void generateNormals();
    // The same for rows firstRow to endRow - 1 only (group (y - firstRow) *
    // width + x), so that a big ground is built band by band.
    void generateNormals(u32 firstRow, u32 endRow);
    // The same into out (room for width * rows * 4), leaving normals alone:
    // bands may be built on several threads at once.
    void cornerNormals(u32 firstRow, u32 endRow, vec3* out) const;
    void freeNormals();

private:
    void readTextureNames(ReadCursor& cur);
    void readLightmaps(ReadCursor& cur);
    void readSurfaces(ReadCursor& cur);
    void readCells(ReadCursor& cur);
    void release();
};

}  // namespace dnk
