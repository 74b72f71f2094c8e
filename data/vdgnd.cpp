// The reader of ground files ("GRGN"): texture names, lightmaps (both layouts,
// before and from 1.7), surfaces and cells. Sizes are multiplied without
// wrapping and checked against the bytes left before anything is allocated.
#include "data/vdgnd.h"

#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "data/readcursor.h"

namespace dnk {

namespace {

// Each surface record is 40 bytes in the file: four u and four v floats (32), two i16 indices (4)
// and four colour bytes (4).
constexpr u32 kSurfaceFileBytes = 40;  // one surface record
// Each cell record is 28 bytes: four corner heights (16) and three i32 surface indices (12).
constexpr u32 kCellFileBytes = 28;

void readSurface(ReadCursor& cur, vdGndSurface& s) {
    for (f32& x : s.u) x = cur.readF32();
    for (f32& x : s.v) x = cur.readF32();
    s.textureIndex = cur.readI16();
    s.lightmapIndex = cur.readI16();
    u8 colour[4];
    cur.read(colour, 4);
    // Each colour byte is scaled into 0 to 1, so 255 gives 1.0 and 51 gives 0.2.
    for (int i = 0; i < 4; ++i) s.colour[i] = f32(colour[i] / 255.0);
}

void readCell(ReadCursor& cur, vdGndCell& c) {
    for (f32& h : c.heights) h = cur.readF32();
    c.topSurface = cur.readI32();
    c.frontSurface = cur.readI32();
    c.rightSurface = cur.readI32();
}

// One lightmap from 1.7 on: perCell brightness bytes, then perCell colour triplets.
void readLightmap(ReadCursor& cur, u8* units, u32 perCell) {
    // The file holds all brightness bytes before all colour triplets, so byte 0 of every unit is
    // filled first and bytes 1 to 3 in a second pass; units sit kUnitBytes apart.
    for (u32 k = 0; k < perCell; ++k) units[k * vdGnd::kUnitBytes] = cur.readU8();
    for (u32 k = 0; k < perCell; ++k) {
        u8* unit = units + u64(k) * vdGnd::kUnitBytes;
        cur.read(unit + 1, 3);
        unit[4] = 255;
    }
}

// One lightmap before 1.7: a single four-byte unit, then a skipped list. These
// files carry no brightness; the unit is opaque.
void readOldLightmap(ReadCursor& cur, u8* unit) {
    // Here the file's four bytes fill unit bytes 1 to 4, so the last byte comes from the file
    // rather than being set to 255; the following list of n 40-byte records is skipped.
    unit[0] = 255;
    cur.read(unit + 1, 4);
    u32 n = cur.readU32();
    cur.skip(u64(n) * 40);
}

// On overflow this returns the largest u64, so a later size check against the bytes left fails
// instead of passing a wrapped, small product.
u64 saturatingProduct(u64 a, u64 b) {
    if (b != 0 && a > ~u64(0) / b) return ~u64(0);
    return a * b;
}

}  // namespace

vdGnd::vdGnd(const u8* data, u32 size) {
    ReadCursor cur = ReadCursor::opening(data, size, "GRGN", "GND", DNK_FUNC, &version);
    width = cur.readU32();
    height = cur.readU32();
    zoom = cur.readF32();
    // A throwing constructor runs no destructor, so release frees whatever the readers had stored
    // before the failure, and the exception is rethrown.
    try {
        readTextureNames(cur);
        readLightmaps(cur);
        readSurfaces(cur);
        readCells(cur);
    } catch (...) {
        release();
        throw;
    }
    // Trailing bytes are only logged; the ground stays usable.
    if (!cur.atEnd()) log_printf('2', "vdgnd() - bug in parser??\n");
}

void vdGnd::readTextureNames(ReadCursor& cur) {
    i32 count = cur.readI32();
    i32 nameLength = cur.readI32();
    // The stride is set even when there are no names; a name length of 16 gives a stride of 17.
    textureNameStride = i32(u32(nameLength) + 1u);
    if (count < 1) return;
    // A negative length is a read of about 4 GB, which the block cannot hold.
    if (nameLength < 0) cur.fail(u64(cur.position) + u32(nameLength));
    u32 length = u32(nameLength);
    cur.ensureRecords(u32(count), length, [&] { cur.skip(length); });
    // Names of length 0 are all empty, which is what a missing name reads as.
    if (length == 0) return;
    // Each slot is length + 1 chars, matching textureNameStride.
    textureNames = static_cast<char*>(vdalloc(cur.arrayBytes(u32(count), u64(length) + 1)));
    textureCount = count;
    for (i32 i = 0; i < count; ++i) cur.readName(textureNames + u64(i) * (length + 1), length);
}

void vdGnd::readLightmaps(ReadCursor& cur) {
    u32 count = cur.readU32();
    lightmapWidth = cur.readU32();
    lightmapHeight = cur.readU32();
    lightmapCells = cur.readU32();
    // Units per lightmap are width × height × cells, e.g. 8 × 8 × 1 = 64.
    u64 units = saturatingProduct(saturatingProduct(lightmapWidth, lightmapHeight), lightmapCells);
    if (version < 170) {
        if (units != 1)
            log_printf('2', "vdGnd: Version < 1.7, lightmapinfo.per_cell is != 1 (%u) - enforcing.\n",
                       u32(units));
        units = 1;
    }
    u8 scratch[kUnitBytes];
    // From 1.7 each lightmap takes at least units × 4 bytes (one brightness byte and three colour
    // bytes per unit); older ones take at least 8 (the four-byte unit and the list count).
    if (version >= 170)
        cur.ensureRecords(count, saturatingProduct(units, 4), [&] {
            cur.skipReads(units, 1);
            cur.skipReads(units, 3);
        });
    else
        cur.ensureRecords(count, 8, [&] { readOldLightmap(cur, scratch); });
    // perCell is capped at the u32 range.
    perCell = units > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(units);
    // Lightmaps without units hold nothing to point at.
    if (count == 0 || units == 0) return;

    // Pointers and units share one allocation: with 2 lightmaps of 64 units and 8-byte pointers,
    // that is 16 + 2 × 64 × 5 = 656 bytes.
    u64 pointerBytes = u64(count) * sizeof(u8*);
    u32 bytes = cur.arrayBytes(1, pointerBytes + u64(count) * units * kUnitBytes);
    lightmaps = static_cast<u8**>(vdalloc(bytes));
    lightmapCount = count;
    u8* firstUnit = reinterpret_cast<u8*>(lightmaps) + pointerBytes;
    // Lightmap i starts i × perCell × 5 bytes after the pointers; files before 1.7 get one unit
    // each.
    for (u32 i = 0; i < count; ++i) lightmaps[i] = firstUnit + u64(i) * perCell * kUnitBytes;
    for (u32 i = 0; i < count; ++i) {
        if (version >= 170) readLightmap(cur, lightmaps[i], perCell);
        else readOldLightmap(cur, lightmaps[i]);
    }
}

void vdGnd::readSurfaces(ReadCursor& cur) {
    u32 count = cur.readU32();
    vdGndSurface scratch;
    cur.ensureRecords(count, kSurfaceFileBytes, [&] { readSurface(cur, scratch); });
    if (count == 0) return;
    surfaces = static_cast<vdGndSurface*>(vdalloc(cur.arrayBytes(count, sizeof(vdGndSurface))));
    surfaceCount = count;
    for (u32 i = 0; i < count; ++i) readSurface(cur, surfaces[i]);
}

void vdGnd::readCells(ReadCursor& cur) {
    // The product is taken in u64, so width × height cannot wrap.
    u64 count = u64(width) * height;
    vdGndCell scratch;
    cur.ensureRecords(count, kCellFileBytes, [&] { readCell(cur, scratch); });
    if (count == 0) return;
    cells = static_cast<vdGndCell*>(vdalloc(cur.arrayBytes(count, sizeof(vdGndCell))));
    cellCount = u32(count);
    for (u32 i = 0; i < cellCount; ++i) readCell(cur, cells[i]);
}

vdGnd::~vdGnd() { release(); }

void vdGnd::freeCellsAndSurfaces() {
    readcursor_freeArray(cellCount, cells);
    readcursor_freeArray(surfaceCount, surfaces);
}

void vdGnd::release() {
    freeCellsAndSurfaces();
    width = height = 0;
    freeNormals();
    freeLightmap();
    freeLightmapUnits();
    if (textureCount > 0 && textureNames) vdfree(textureNames);
    // The stride is cleared with the count, so getTextureName returns "" afterwards.
    textureCount = textureNameStride = 0;
    textureNames = nullptr;
}

vdGndCell* vdGnd::getCell(u32 x, u32 y) const {
    u64 index = u64(y) * width + x;
    // An index at or past cellCount gives null.
    return index < cellCount ? &cells[index] : nullptr;
}

vdGndSurface* vdGnd::getSurface(u32 i) const { return i < surfaceCount ? &surfaces[i] : nullptr; }

const char* vdGnd::getTextureName(i32 i) const {
    // Negative or too-large indices give an empty name rather than null.
    if (i < 0 || i >= textureCount) return "";
    return textureNames + u64(i) * u32(textureNameStride);
}

// This gives the address of the pointer slot; dereference it to reach the units.
u8** vdGnd::getLightmap(u32 i) const { return i < lightmapCount ? &lightmaps[i] : nullptr; }

}  // namespace dnk
