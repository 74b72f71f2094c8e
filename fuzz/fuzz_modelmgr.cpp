// The model manager's own load: the input is the files of an archive (see
// fuzz_splitFiles), mounted as the client mounts its archives; the model
// "data/model/fuzz.rsm" is requested through modelMgr_get on GL workers
// (size check, reader, the model's textures through the texture manager,
// buffers, vertex arrays on this thread), answered with a model or null,
// and released. Needs a display; without one every input is passed over.
#include <GL/glew.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/asyncworker.h"
#include "data/vfs.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_client.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_gl.h"
#include "fuzz/fuzz_vfs.h"
#include "render/model.h"
#include "render/modelmgr.h"
#include "render/renderer.h"

namespace {

struct Answer {
    std::mutex mutex;
    bool arrived = false;
    dnk::Model* model = nullptr;
    static void onReady(const char*, dnk::Model* model, uintptr_t user1, uintptr_t) {
        auto* a = reinterpret_cast<Answer*>(user1);
        std::lock_guard<std::mutex> lock(a->mutex);
        a->model = model;
        a->arrived = true;
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }
};

// The default texture (an 8 x 8 bitmap), which the client's data always holds.
std::string defaultTexture() {
    std::string s = "BM";
    const u32 fields[] = {54 + 8 * 8 * 3, 0, 54, 40, 8, 8};
    for (u32 v : fields)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    s += std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0') + std::string(8 * 8 * 3, '\x20');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz_startGL("fuzz_modelmgr") || !fuzz_inClientFolder()) return 0;
    static const std::string path = std::string(fuzz_scratchDir()) + "/modelmgr.qvf";
    fuzz_files files = fuzz_splitFiles(data, size);
    files.emplace_back("data/texture/black.bmp", defaultTexture());
    const std::string archive = fuzz_buildArchive(files);
    fuzz_writeFile(path, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    fuzz_mount(path, true);
    fuzz_beginLoad();

    Answer answer;
    dnk::modelMgr_get("data/model/fuzz.rsm", Answer::onReady, reinterpret_cast<uintptr_t>(&answer), 0);
    while (!answer.done()) {
        dnk::aw_process(0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (answer.model) dnk::modelMgr_free(answer.model);
    fuzz_endLoad();
    dnk::vfs_final();
    return 0;
}
