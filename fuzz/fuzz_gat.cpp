// Fuzz target of the altitude reader: any input parses or throws Exception
// (fuzz_reader), and the height and cell queries of a parsed grid, inside and
// outside it, stay within its cells.
#include "data/vdgat.h"
#include "fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_reader<dnk::vdGat>(data, size, [](dnk::vdGat& g) {
        volatile f32 sink = 0;
        const f32 probes[] = {-3.0f, -0.5f, 0.0f, 0.49f, 1.5f, f32(g.width) - 0.25f, f32(g.width) + 7.0f, 1e30f};
        for (f32 x : probes)
            for (f32 y : probes) sink = sink + g.getHeight(x, y);
        if (dnk::vdGatCell* c = g.getCell(g.width, g.height - 1)) sink = sink + c->height[3];
    });
}
