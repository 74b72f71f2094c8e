// Fuzz target of the model reader: any input parses or throws Exception
// (fuzz_reader), and the last element of every array a parsed model has is
// read, so a count that does not match its array shows under the sanitizer.
#include <cstring>

#include "data/vdrsm.h"
#include "fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_reader<dnk::vdRsm>(data, size, [](dnk::vdRsm& m) {
        volatile size_t sink = 0;
        for (i32 i = 0; i <= m.textureCount; ++i) sink = sink + std::strlen(m.getTextureName(u32(i)));
        sink = sink + std::strlen(m.root->name);
        for (i32 i = 0; i < m.meshCount; ++i) {
            const dnk::vdRsmNode& n = m.nodes[i];
            for (i32 f = 0; f < n.faceCount; ++f) sink = sink + n.faces[f].textureIndex;
            if (n.rotKeyCount) sink = sink + n.rotKeys[n.rotKeyCount - 1].frame;
            if (n.vertexCount) sink = sink + (n.vertices[n.vertexCount - 1].z > 0.0f);
        }
    });
}
