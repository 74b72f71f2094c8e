// The reader of altitude files ("GRAT"): the cell grid with four corner
// heights and a type each. Positions outside the grid are clamped, so a
// height query never reads outside the cells.
#include "data/vdgat.h"

#include <cstring>

#include "core/log.h"
#include "core/vdalloc.h"
#include "data/readcursor.h"

namespace dnk {

namespace {

constexpr u32 kCellFileBytes = 20;

void readCell(ReadCursor& cur, vdGatCell& cell) {
    for (f32& h : cell.height) h = cur.readF32();
    cell.type = cur.readU32();
}

// Clamps a position in cell units to [0, cells], NaN included.
f32 clampToGrid(f32 p, u32 cells) {
    if (!(p >= 0.0f)) return 0.0f;
    if (p > f32(cells)) return f32(cells);
    return p;
}

}  // namespace

vdGat::vdGat(const u8* data, u32 size) {
    ReadCursor cur = ReadCursor::opening(data, size, "GRAT", "GAT", DNK_FUNC, &version);
    width = cur.readU32();
    height = cur.readU32();

    u64 count = u64(width) * height;
    vdGatCell scratch;
    cur.ensureRecords(count, kCellFileBytes, [&] { readCell(cur, scratch); });
    if (count > 0) {
        cells = static_cast<vdGatCell*>(vdalloc(cur.arrayBytes(count, sizeof(vdGatCell))));
        cellCount = u32(count);
        for (u32 i = 0; i < cellCount; ++i) readCell(cur, cells[i]);
    }
    if (!cur.atEnd()) log_printf('2', "vdgat() - bug in parser??\n");
}

vdGat::~vdGat() {
    if (cellCount != 0 && cells) vdfree(cells);
    cells = nullptr;
    cellCount = 0;
}

vdGatCell* vdGat::getCell(u32 x, u32 y) const {
    if (!cells) return nullptr;
    if (x >= width || y >= height) return &cells[0];
    return &cells[u64(y) * width + x];
}

f32 vdGat::getHeight(f32 x, f32 y) const {
    if (!cells) return f32(0.0 / -5.0 + double(0.3f));
    f32 px = clampToGrid(x + 0.5f, width);
    f32 py = clampToGrid(y + 0.5f, height);
    u32 cx = u32(px);
    u32 cy = u32(py);
    if (cx >= width) cx = width - 1;  // the far edge belongs to the last cell
    if (cy >= height) cy = height - 1;
    const vdGatCell* cell = getCell(cx, cy);
    f32 fx = px - f32(cx);
    f32 fy = py - f32(cy);
    const f32* h = cell->height;
    f32 a = h[0] + (h[1] - h[0]) * fx;
    f32 b = h[2] + (h[3] - h[2]) * fx;
    f32 v = a + (b - a) * fy;
    return f32(double(v) / -5.0 + double(0.3f));
}

}  // namespace dnk
