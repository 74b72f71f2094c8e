#pragma once
// Rows of one band of a scene's sections (a row of sections, whose columns
// lie side by side in the packed buffer), written at their packed places in
// one scratch block and sent to the buffer in one piece. The block is reused
// band after band, so a scene's geometry never exists whole in main memory.
#include <vector>

#include "core/types.h"
#include "render/r_buffer.h"

namespace dnk {

class BandRows {
public:
    // buffer: compiled with compileSized, so that the column offsets are known.
    explicit BandRows(r::Buffer* buffer);
    // The band of columns firstColumn to endColumn - 1.
    void begin(u32 firstColumn, u32 endColumn);
    // Room for count rows at the end of a column of the band.
    f32* next(u32 column, u32 count);
    void send();

private:
    r::Buffer* buffer;
    u32 floatsPerRow;
    u32 firstColumn = 0;
    u32 firstRow = 0;
    u32 rows = 0;
    std::vector<u32> cursors;
    std::vector<f32> scratch;
};

}  // namespace dnk
