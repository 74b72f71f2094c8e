// The band writer of a scene's rows (see scene_bandrows.h).
#include "render/scene_bandrows.h"

namespace dnk {

BandRows::BandRows(r::Buffer* buffer_) : buffer(buffer_), floatsPerRow(buffer_->getNumValuesPerRow()) {}

void BandRows::begin(u32 firstColumn_, u32 endColumn) {
    firstColumn = firstColumn_;
    const u32 columns = endColumn - firstColumn;
    firstRow = columns ? buffer->getColOffset(firstColumn) : 0;
    // An empty band gets zero rows. Otherwise the band's columns are packed side by side, so its
    // rows run from the first column's offset to the last column's end. For example, offsets 100
    // and 130 with 6 rows in the last column give 36 rows.
    const u32 end = columns ? buffer->getColOffset(endColumn - 1) + buffer->getRowCount(endColumn - 1) : 0;
    rows = end - firstRow;
    cursors.resize(columns);
    // Each cursor starts at its column's place within the scratch block.
    for (u32 c = 0; c < columns; ++c) cursors[c] = buffer->getColOffset(firstColumn + c) - firstRow;
    scratch.resize(u64(rows) * floatsPerRow);
}

f32* BandRows::next(u32 column, u32 count) {
    u32& cursor = cursors[column - firstColumn];
    f32* out = scratch.data() + u64(cursor) * floatsPerRow;
    // Each call moves the column's cursor past what it returned, so the column fills in call
    // order.
    cursor += count;
    return out;
}

// The whole band goes in one write at firstRow, so begin must come first.
void BandRows::send() { buffer->setRows(firstRow, scratch.data(), rows); }

}  // namespace dnk
