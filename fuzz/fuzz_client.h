#pragma once
// The client's lasting parts for the targets that load through its managers:
// the task queues, two workers with shared GL contexts and the scene and
// model shader programs are made with the first input and kept for the
// run, as the client keeps them for a session. They cost some hundred
// milliseconds to make (contexts, shader compiles) against a few for most
// loads, so making them anew for every input left the targets at a few
// inputs a second. What an input loads (the managers' tables and every
// texture, model and scene in them) is still made and unloaded per input.
#include "core/asyncworker.h"
#include "render/model.h"
#include "render/renderer.h"
#include "render/scene.h"

// Needs the GL context (fuzz_startGL) and the shaders as loose files
// (fuzz_inClientFolder, then a mount with loose files on): the programs read
// them through the file system.
inline void fuzz_startClient() {
    static const bool started = [] {
        dnk::aw_initQueues();
        dnk::aw_startWorkers(2, true);
        scene_initPrograms();
        model_init();
        return true;
    }();
    (void)started;
}

// The start of one input's load: empty managers.
inline void fuzz_beginLoad() {
    fuzz_startClient();
    dnk::render_initManagers();
}

// The end of one input's load: every queued load finished (the main queue
// run meanwhile), then the managers unload what is left, as at shutdown.
inline void fuzz_endLoad() {
    dnk::render_finalManagers();
    dnk::aw_process(0);
}
