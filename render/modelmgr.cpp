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

struct mgr_callbackNode {
    mgr_callbackNode* next;
    modelMgr_callback callback;
    uintptr_t user1;
    uintptr_t user2;
};

struct modelMgr_entry {
    char* name;  // normalised, owned
    u32 nameLength;
    std::atomic<i32> references{0};
    Model* model = nullptr;  // null until built, and for good after a failed load
    std::atomic<i32> pendingTextures{0};
    mgr_callbackNode* waiting = nullptr;  // entry mutex
    osal_mutex* mutex;
    std::atomic<u8> loaded{0};
};

rbdb* g_db_model_ByName = nullptr;
osal_mutex* g_modelMgrMutex = nullptr;
std::atomic<u8> g_modelMgrRunning{0};
// Queued model tasks that have not finished, and texture arrivals still
// awaited: final must not tear the table down under either.
std::atomic<i32> g_modelMgrPending{0};

class modelMgrTask : public Task {
public:
    enum Job : u32 { REQUEST = 0, PROCESS = 1, FREE = 2, COMPLETION = 3 };

    modelMgrTask(u32 job_, void* payload_) : job(job_), payload(payload_) { g_modelMgrPending.fetch_add(1); }
    ~modelMgrTask() override {
        // A task dropped unrun, or run after final began, still gives back
        // what it carries.
        if (job == REQUEST && payload) vdfreeNoexcept(payload);
        if (node) vdfreeNoexcept(node);
        settle();
    }

    void run() override;
    void finish() override;

    u32 job;
    void* payload;
    u32 nameLength = 0;
    mgr_callbackNode* node = nullptr;

private:
    // Counts the task out of the pending tasks once: when its step ends, or
    // when a queue drops it unrun.
    void settle() {
        if (settled) return;
        settled = true;
        g_modelMgrPending.fetch_sub(1);
    }
    bool settled = false;
};

void modelMgr_onTextureLoaded(const char* name, u32 glId, u32 width, u32 height, f32 uScale, f32 vScale,
                              uintptr_t user1, uintptr_t user2);

void push(modelMgrTask* task, u8 returnToMain, u8 toFront) { aw_push(1, task, returnToMain, toFront); }

void freeNodes(mgr_callbackNode* node) {
    while (node) {
        mgr_callbackNode* next = node->next;
        vdfree(node);
        node = next;
    }
}

// Everything of an entry that is already out of the table.
void destroyEntry(modelMgr_entry* entry) {
    osal_destroyMutex(entry->mutex);
    vdfree(entry->name);
    freeNodes(entry->waiting);
    if (Model* model = entry->model) {
        vdRsm* reader = model->rsm;  // taken out first: the model is gone afterwards
        model->rsm = nullptr;
        model->unprocess();
        for (u32 i = 0; i < model->textureCount; ++i) textureMgr_free(model->textures[i].glId);
        delete model;
        delete reader;
    }
    delete entry;
}

void releaseReference(modelMgr_entry* entry) {
    if (mgr_dropReference(entry, &modelMgr_entry::model, g_modelMgrMutex, g_db_model_ByName)) destroyEntry(entry);
}

void modelMgr_job_completion(modelMgrTask* task) {
    auto* entry = static_cast<modelMgr_entry*>(task->payload);
    osal_lockMutex(entry->mutex);
    const bool firstCompletion = !entry->loaded.load();
    mgr_callbackNode* list = task->node;
    task->node = nullptr;
    if (firstCompletion) {
        list = entry->waiting;
        entry->references.fetch_add(1);  // held while delivering
    }
    for (mgr_callbackNode* n = list; n;) {
        mgr_callbackNode* next = n->next;
        if (n->callback) {
            entry->references.fetch_add(1);
            n->callback(entry->name, entry->model, n->user1, n->user2);
        }
        vdfree(n);
        n = next;
    }
    if (firstCompletion) {
        entry->loaded.store(1);
        entry->waiting = nullptr;
    }
    osal_unlockMutex(entry->mutex);
    if (firstCompletion) releaseReference(entry);
}

// Reads, parses and builds the entry's model, then asks for its textures;
// false when there is no model to build.
bool loadEntry(modelMgr_entry* entry) {
    // Once the client is asked to close, a model still queued is not loaded
    // (a failed load, without a log line): the shutdown does not wait for it.
    if (osal_closeRequests() != 0) return false;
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
    entry->model = model;
    if (textureCount == 0) {
        // Nothing to wait for: build at once.
        push(new modelMgrTask(modelMgrTask::PROCESS, entry), 1, 0);
        return true;
    }
    g_modelMgrPending.fetch_add(static_cast<i32>(textureCount));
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
    auto* taskName = static_cast<char*>(task->payload);
    osal_lockMutex(g_modelMgrMutex);
    auto* entry = static_cast<modelMgr_entry*>(strdb_fetch(g_db_model_ByName, taskName, task->nameLength));
    if (entry) {
        // Held so that a concurrent last release cannot unload the entry
        // between this lookup and the delivery.
        entry->references.fetch_add(1);
        osal_unlockMutex(g_modelMgrMutex);
        vdfree(taskName);
        task->payload = entry;
        task->job = modelMgrTask::COMPLETION;
        bool queued = false;
        if (!entry->loaded.load()) {
            osal_lockMutex(entry->mutex);
            if (!entry->loaded.load()) {
                task->node->next = entry->waiting;
                entry->waiting = task->node;
                task->node = nullptr;
                queued = true;
            }
            osal_unlockMutex(entry->mutex);
        }
        if (!queued) modelMgr_job_completion(task);
        releaseReference(entry);
        return;
    }

    entry = new modelMgr_entry;
    entry->name = taskName;
    entry->nameLength = task->nameLength;
    entry->waiting = task->node;
    entry->mutex = osal_createMutex();
    task->node = nullptr;
    task->payload = nullptr;
    strdb_insert(g_db_model_ByName, entry->name, entry->nameLength, entry);
    osal_unlockMutex(g_modelMgrMutex);

    if (loadEntry(entry)) return;
    task->job = modelMgrTask::COMPLETION;
    task->payload = entry;
    modelMgr_job_completion(task);
}

void modelMgr_job_process(modelMgrTask* task) {
    auto* entry = static_cast<modelMgr_entry*>(task->payload);
    PhaseClock clock(LoadPhase::decode);  // the model's own geometry
    entry->model->process();
    glFinish();
    glFlush();
}

void modelMgr_job_free(Model* model) {
    osal_lockMutex(g_modelMgrMutex);
    auto* entry = static_cast<modelMgr_entry*>(strdb_fetch(g_db_model_ByName, model->name, model->nameLength));
    osal_unlockMutex(g_modelMgrMutex);
    if (!entry || entry->model != model) {
        log_printf('2', "modelMgr: free(%s) - model not loaded! - ignoring request.\n", model->name);
        return;
    }
    releaseReference(entry);
}

void modelMgrTask::run() {
    struct Done {
        modelMgrTask* task;
        ~Done() { task->settle(); }
    } done{this};
    if (g_modelMgrRunning.load() != 1) return;
    switch (job) {
        case REQUEST: modelMgr_job_request(this); break;
        case PROCESS: modelMgr_job_process(this); break;
        case FREE: modelMgr_job_free(static_cast<Model*>(payload)); break;
        case COMPLETION: modelMgr_job_completion(this); break;
        default: break;
    }
}

void modelMgrTask::finish() {
    if (g_modelMgrRunning.load() != 1 || job != PROCESS) return;
    auto* entry = static_cast<modelMgr_entry*>(payload);
    if (g_modelProgram) {
        PhaseClock clock(LoadPhase::glUpload);
        entry->model->compileAttribs();
    } else {
        log_printf('2', "modelMgr: '%s' has no vertex array - the model program is not loaded.\n", entry->name);
    }
    glFinish();
    glFlush();
    push(new modelMgrTask(COMPLETION, entry), 0, 0);
}

int modelMgr_forceUnload(const char*, u32, void* data, va_list) {
    auto* entry = static_cast<modelMgr_entry*>(data);
    // Said only of models handed out and never given back: the callers of a
    // failed load got no model, so they have nothing to give back.
    if (entry->model && entry->references.load() > 0)
        log_printf('1', "modelMgr: '%s' is still referenced %u times - enforcing unload.\n", entry->name,
                   static_cast<u32>(entry->references.load()));
    strdb_delete(g_db_model_ByName, entry->name, entry->nameLength);
    destroyEntry(entry);
    return 0;
}

// Stores the texture in its slot; the last one to arrive starts the build.
void modelMgr_onTextureLoaded(const char*, u32 glId, u32, u32, f32 uScale, f32 vScale, uintptr_t user1,
                              uintptr_t user2) {
    auto* entry = reinterpret_cast<modelMgr_entry*>(user1);
    Model* model = entry->model;
    if (user2 < model->textureCount) model->textures[user2] = {glId, uScale, vScale};
    if (entry->pendingTextures.fetch_sub(1) == 1) push(new modelMgrTask(modelMgrTask::PROCESS, entry), 1, 0);
    g_modelMgrPending.fetch_sub(1);
}

}  // namespace

void modelMgr_init() {
    g_db_model_ByName = rbdb_init("g_db_model_ByName", 0, 1, 250, log_rbdbError, nullptr, nullptr);
    g_modelMgrMutex = osal_createMutex();
    g_modelMgrRunning.store(1);
}

void modelMgr_final() {
    if (g_modelMgrRunning.load() != 1) return;
    while (g_modelMgrPending.load() != 0) osal_sleep(0.001);
    g_modelMgrRunning.store(0);
    strdb_foreach(g_db_model_ByName, modelMgr_forceUnload);
    rbdb_final(g_db_model_ByName);
    osal_destroyMutex(g_modelMgrMutex);
    g_db_model_ByName = nullptr;
    g_modelMgrMutex = nullptr;
}

void modelMgr_get(const char* name, modelMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    auto* task = new modelMgrTask(modelMgrTask::REQUEST, fixed);
    task->nameLength = length;
    task->node = static_cast<mgr_callbackNode*>(vdalloc(sizeof(mgr_callbackNode)));
    *task->node = {nullptr, callback, user1, user2};
    push(task, 0, 1);
}

void modelMgr_free(Model* model) {
    if (!model) return;
    push(new modelMgrTask(modelMgrTask::FREE, model), 0, 0);
}

}  // namespace dnk
