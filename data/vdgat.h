#pragma once
// A map's altitude grid: its cells and the height at a point.
#include "core/types.h"

namespace dnk {

// One altitude cell: four corner heights (larger means lower ground; h0, h1
// on the lower y edge, h2, h3 on the upper) and the walkability type.
struct vdGatCell {
    f32 height[4];
    u32 type;
};

// A map's altitude grid ("GRAT"), parsed from a file buffer.
class vdGat {
public:
    u16 version = 0;
    u32 width = 0;
    u32 height = 0;
    u32 cellCount = 0;
    vdGatCell* cells = nullptr;  // row-major; null when there are no cells

    vdGat(const u8* data, u32 size);
    ~vdGat();
    vdGat(const vdGat&) = delete;
    vdGat& operator=(const vdGat&) = delete;

    // The cell at (x, y); the cell at (0, 0) when (x, y) is outside the grid,
    // null when the grid is empty.
    vdGatCell* getCell(u32 x, u32 y) const;
    // Scene height of the ground at a position in cell units (cell i spans
    // i - 0.5 to i + 0.5); positions off the grid take the nearest edge.
    f32 getHeight(f32 x, f32 y) const;
};

}  // namespace dnk
