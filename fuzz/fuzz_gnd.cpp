// Fuzz target of the ground reader: any input parses or throws Exception
// (fuzz_reader), and the last element of every array a parsed ground has is
// read, so a count that does not match its array shows under the sanitizer.
#include <cstring>

#include "data/vdgnd.h"
#include "fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_reader<dnk::vdGnd>(data, size, [](dnk::vdGnd& g) {
        volatile size_t sink = 0;
        for (i32 i = -1; i <= g.textureCount; ++i) sink = sink + std::strlen(g.getTextureName(i));
        for (u32 i = 0; i < g.lightmapCount; ++i) {
            u8* units = *g.getLightmap(i);
            sink = sink + units[u64(g.perCell) * dnk::vdGnd::kUnitBytes - 1];
        }
        for (u32 i = 0; i < g.cellCount; ++i) sink = sink + u32(g.cells[i].topSurface);
        if (dnk::vdGndSurface* s = g.getSurface(g.surfaceCount ? g.surfaceCount - 1 : 0)) sink = sink + s->textureIndex;
        if (g.getCell(g.width, g.height)) sink = sink + 1;
    });
}
