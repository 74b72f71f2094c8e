// The model manager (see modelmgr.h) on the shared load protocol of
// mgr_entry.h: a request reads and parses the file on a worker, asks for the
// model's textures, builds its buffer once the last texture arrived, makes its
// vertex arrays on the main thread and completes on a worker.
//
// Invariants: a model nobody took is unloaded at once; the final waits for every
// queued task and texture arrival before it takes the table down.
#include "render/modelmgr.h"

#include <GL/glew.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "core/asyncworker.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/rbdb.h"
#include "core/vdalloc.h"
#include "data/vdrsm.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "render/mgr_entry.h"
#include "render/model.h"
#include "render/texturemgr.h"

namespace dnk {

namespace {

struct modelMgr_entry : mgr_entry<Model, modelMgr_callback> {
    std::atomic<i32> pendingTextures{0};
};

// Its pending work: queued model tasks that have not finished, and texture
// arrivals still awaited: final must not tear the table down under either.
mgr_state g_modelMgr;

class modelMgrTask : public mgr_task {
public:
    enum Job : u32 { REQUEST = 0, PROCESS = 1, FREE = 2, COMPLETION = 3 };

    modelMgrTask(char* name, u32 nameLength, const modelMgr_entry::Caller& caller)
        : mgr_task(g_modelMgr), job(REQUEST), request(name, nameLength, caller) {}
    modelMgrTask(Job job_, modelMgr_entry* entry_)
        : mgr_task(g_modelMgr), job(job_), entry(entry_) {}
    explicit modelMgrTask(Model* model_) : mgr_task(g_modelMgr), job(FREE), model(model_) {}
    void step() override;
    void finish() override;

    const Job job;
    mgr_request<modelMgr_callback> request;  // REQUEST
    modelMgr_entry* entry = nullptr;      // PROCESS, COMPLETION
    Model* model = nullptr;               // FREE
};

void modelMgr_onTextureLoaded(const char* name, u32 glId, u32 width, u32 height, f32 uScale, f32 vScale,
                              uintptr_t user1, uintptr_t user2);

void push(modelMgrTask* task, aw_return returnToMain, aw_place toFront) {
    aw_push(AW_WORKER_QUEUE, task, returnToMain, toFront);
}

// Everything of an entry that is already out of the table.
void destroyEntry(modelMgr_entry* entry) {
    if (Model* model = entry->object) {
        vdRsm* reader = model->rsm;  // taken out first: the model is gone afterwards
        model->rsm = nullptr;
        model->unprocess();
        for (u32 i = 0; i < model->textureCount; ++i) textureMgr_free(model->textures[i].glId);
        delete model;
        delete reader;
    }
    delete entry;
}

void deliver(modelMgr_entry* entry, const modelMgr_entry::Caller& caller) {
    caller.callback(entry->name, entry->object, caller.user1, caller.user2);
}

void releaseReference(modelMgr_entry* entry) {
    if (mgr_release(entry, g_modelMgr)) destroyEntry(entry);
}

// A model that no caller took is unloaded at once: models are asked for only
// by the scenes that draw them, so nobody would come back for it.
void modelMgr_job_completion(modelMgr_entry* entry) {
    if (mgr_complete(entry, g_modelMgr, mgr_Unclaimed::unload, deliver))
        destroyEntry(entry);
}

// A model file larger than this is refused unread (real ones hold a few MB).
constexpr u32 kMaxModelFileBytes = 64u << 20;

// Reads, parses and builds the entry's model, then asks for its textures;
// false when there is no model to build.
bool loadEntry(modelMgr_entry* entry) {
    // Once the client is asked to close, a model still queued is not loaded
    // (a failed load, without a log line): the shutdown does not wait for it.
    if (osal_closeRequests() != 0) return false;
    // A file far beyond any model's is refused before it is inflated.
    if (const u32 declared = vfs_fileSize(entry->name); declared > kMaxModelFileBytes) {
        log_printf('2', "modelMgr: load(%s) -> RSM file of %u bytes is larger than a model can be (%u bytes) - load refused.\n",
                   entry->name, declared, kMaxModelFileBytes);
        return false;
    }
    u32 size = 0;
    u8* data = vfs_readFile(entry->name, &size, 0);
    if (!data || size == 0) {
        if (data) vdfree(data);
        log_printf('2', "modelMgr: load(%s) -> VFS returns file not found.\n", entry->name);
        return false;
    }
    PhaseClock clock(LoadPhase::decode);
    vdRsm* reader = nullptr;
    try {
        reader = new vdRsm(data, size);
    } catch (Exception* e) {
        log_printf('2', "modelMgr: load(%s) -> RSM Processing failed!\n", entry->name);
        vdfree(data);
        delete e;
        return false;
    }
    vdfree(data);

    Model* model = new Model(entry->name, entry->nameLength, reader);
    const u32 textureCount = reader->textureCount > 0 ? static_cast<u32>(reader->textureCount) : 0;
    model->textureCount = textureCount;
    entry->pendingTextures.store(static_cast<i32>(textureCount));
    entry->object = model;
    if (textureCount == 0) {
        // Nothing to wait for: build at once.
        push(new modelMgrTask(modelMgrTask::PROCESS, entry), AW_RETURNS_TO_MAIN, AW_BACK);
        return true;
    }
    g_modelMgr.pending.fetch_add(static_cast<i32>(textureCount));
    // The last arrival may start processing (which deletes the reader) before
    // this loop ends, so the loop reads the reader only before each request.
    for (u32 i = 0; i < textureCount; ++i) {
        char path[1024];
        std::snprintf(path, sizeof(path), "data/texture/%s", reader->getTextureName(i));
        textureMgr_get(path, modelMgr_onTextureLoaded, reinterpret_cast<uintptr_t>(entry), i);
    }
    return true;
}

void modelMgr_job_request(modelMgrTask* task) {
    auto* entry =
        mgr_join<modelMgr_entry>(g_modelMgr, task->request, deliver, releaseReference);
    if (!entry) return;
    if (!loadEntry(entry)) modelMgr_job_completion(entry);
}

void modelMgr_job_process(modelMgr_entry* entry) {
    PhaseClock clock(LoadPhase::decode);  // the model's own geometry
    entry->object->process();
    glFinish();
    glFlush();
}

void modelMgr_job_free(Model* model) {
    osal_lockMutex(g_modelMgr.mutex);
    auto* entry = static_cast<modelMgr_entry*>(strdb_fetch(g_modelMgr.table, model->name, model->nameLength));
    osal_unlockMutex(g_modelMgr.mutex);
    if (!entry || entry->object != model) {
        log_printf('2', "modelMgr: free(%s) - model not loaded! - ignoring request.\n", model->name);
        return;
    }
    releaseReference(entry);
}

void modelMgrTask::step() {
    switch (job) {
        case REQUEST: modelMgr_job_request(this); break;
        case PROCESS: modelMgr_job_process(entry); break;
        case FREE: modelMgr_job_free(model); break;
        case COMPLETION: modelMgr_job_completion(entry); break;
    }
}

void modelMgrTask::finish() {
    if (g_modelMgr.running.load() != 1 || job != PROCESS) return;
    if (g_modelProgram) {
        PhaseClock clock(LoadPhase::glUpload);
        entry->object->compileAttribs();
    } else {
        log_printf('2', "modelMgr: '%s' has no vertex array - the model program is not loaded.\n", entry->name);
    }
    glFinish();
    glFlush();
    push(new modelMgrTask(COMPLETION, entry), AW_STAYS, AW_BACK);
}

void modelMgr_forceUnload(modelMgr_entry* entry) {
    // Said only of models handed out and never given back: the callers of a
    // failed load got no model, so they have nothing to give back.
    if (const i32 count = mgr_callerReferences(entry); count > 0)
        log_printf('1', "modelMgr: '%s' is still referenced %u times - enforcing unload.\n", entry->name,
                   static_cast<u32>(count));
    destroyEntry(entry);
}

// Stores the texture in its slot; the last one to arrive starts the build.
void modelMgr_onTextureLoaded(const char*, u32 glId, u32, u32, f32 uScale, f32 vScale, uintptr_t user1,
                              uintptr_t user2) {
    auto* entry = reinterpret_cast<modelMgr_entry*>(user1);
    Model* model = entry->object;
    if (user2 < model->textureCount) model->textures[user2] = {glId, uScale, vScale};
    if (entry->pendingTextures.fetch_sub(1) == 1)
        push(new modelMgrTask(modelMgrTask::PROCESS, entry), AW_RETURNS_TO_MAIN, AW_BACK);
    g_modelMgr.pending.fetch_sub(1);
}

}  // namespace

void modelMgr_init() {
    g_modelMgr.table = rbdb_init("g_modelMgr.table", 0, 1, 250, log_rbdbError, nullptr, nullptr);
    g_modelMgr.mutex = osal_createMutex();
    g_modelMgr.running.store(1);
}

void modelMgr_final() {
    if (g_modelMgr.running.load() != 1) return;
    while (g_modelMgr.pending.load() != 0) osal_sleep(0.001);
    g_modelMgr.running.store(0);
    mgr_final<modelMgr_entry>(g_modelMgr, modelMgr_forceUnload);
}

void modelMgr_get(const char* name, modelMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    push(new modelMgrTask(fixed, length, {callback, user1, user2}), AW_STAYS, AW_FRONT);
}

void modelMgr_free(Model* model) {
    if (!model) return;
    push(new modelMgrTask(model), AW_STAYS, AW_BACK);
}

}  // namespace dnk
