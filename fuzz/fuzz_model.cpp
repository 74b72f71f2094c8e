// Any bytes as a model file, built as the model manager builds one: parsed,
// turned into meshes with their bounds and matrices, and every triangle put
// into the vertex buffer. The file is refused with an exception, or the
// model is built. Needs a display for the buffer's GL context; without one
// every input is passed over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/exception.h"
#include "data/vdrsm.h"
#include "fuzz/fuzz_gl.h"
#include "render/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz_startGL("fuzz_model") || size > 0xFFFFFFFFu) return 0;
    dnk::vdRsm* reader = nullptr;
    try {
        reader = new dnk::vdRsm(data, static_cast<u32>(size));
    } catch (Exception* e) {
        delete e;
        return 0;
    }
    static const char kName[] = "data/model/fuzz.rsm";
    auto* model = new dnk::Model(kName, sizeof(kName) - 1, reader);
    model->textureCount = reader->textureCount > 0 ? static_cast<u32>(reader->textureCount) : 0;
    model->process();  // deletes the reader
    u64 faces = 0;
    for (u32 m = 0; m < model->meshCount; ++m) faces += model->meshes[m].faceCount;
    if (faces != model->faceTotal) std::abort();
    delete model;
    return 0;
}
