#include "render/scenemgr.h"

#include <GL/glew.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "core/asyncworker.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/rbdb.h"
#include "core/vdalloc.h"
#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/mgr_entry.h"
#include "render/modelmgr.h"
#include "render/scene.h"
#include "render/texturemgr.h"

namespace dnk {

namespace {

struct sceneMgr_callbackNode {
    sceneMgr_callbackNode* next;
    sceneMgr_callback callback;
    uintptr_t user1;
    uintptr_t user2;
};

struct sceneMgr_entry {
    char* name;
    u32 nameLength;
    std::atomic<i32> references{0};
    Scene* scene = nullptr;
    std::atomic<i32> modelsPending{0};
    std::atomic<i32> resourcesPending{0};
    sceneMgr_callbackNode* waiting = nullptr;
    osal_mutex* mutex;
    std::atomic<u8> loaded{0};
    std::atomic<u8> processQueued{0};  // the one arrival that pushes the process step
    // Ground textures still awaited, and the ground's buffer stores: the
    // ground's rows need both.
    std::atomic<i32> groundPending{0};
    // The atlas and the ground's geometry, run side by side, both read the
    // ground's cells and surfaces: the last of the two to end frees them.
    std::atomic<i32> cellReaders{2};
    // The altitude file failed while textures and models were on their way:
    // once they are all in, they go back and the load fails.
    std::atomic<u8> altitudeFailed{0};
};

constexpr uintptr_t kWaterIndex = 500000;
constexpr uintptr_t kGridIndex = 600000;
constexpr u32 kWorldPathBytes = 41;

rbdb* g_db_scene_byName = nullptr;
osal_mutex* g_sceneMgrMutex = nullptr;
std::atomic<u8> g_sceneMgrRunning{0};
std::atomic<u8> g_sceneMgrFinalizing{0};
// Queued scene tasks, and texture and model callbacks still awaited: the
// final waits for all of them, since each one reaches an entry.
std::atomic<i32> g_sceneMgrPending{0};

class sceneMgrTask : public Task {
public:
    // UNLOAD: the last release of a scene that a frame may draw, or that still
    // has cameras, finished on the main thread between two frames.
    // LIGHTMAP, GROUND_SIZES and GROUND: the atlas, the ground's row counts
    // and buffer stores, and the ground and water rows once the ground
    // textures are in, made side by side while the other textures, the
    // models and the altitude file still load.
    // ABANDON: a load whose altitude file failed gives back what it
    // requested, then completes with no scene.
    enum Job : u32 {
        REQUEST = 0,
        PROCESS = 1,
        FREE = 2,
        COMPLETION = 3,
        UNLOAD = 4,
        LIGHTMAP = 5,
        GROUND = 6,
        ABANDON = 7,
        GROUND_SIZES = 8
    };

    sceneMgrTask(Job job_, sceneMgr_entry* entry_) : job(job_), entry(entry_) { g_sceneMgrPending.fetch_add(1); }
    sceneMgrTask(char* name_, u32 nameLength_, sceneMgr_callbackNode* node_)
        : job(REQUEST), name(name_), nameLength(nameLength_), node(node_) {
        g_sceneMgrPending.fetch_add(1);
    }
    explicit sceneMgrTask(Scene* scene_) : job(FREE), scene(scene_) { g_sceneMgrPending.fetch_add(1); }
    ~sceneMgrTask() override {
        // A task dropped unrun (or run after the final) still owns these; its
        // caller still gets its one answer.
        if (node && node->callback) node->callback(name ? name : "", nullptr, node->user1, node->user2);
        if (name) vdfree(name);
        if (node) vdfree(node);
        settle();
    }

    void settle() {
        if (settled) return;
        settled = true;
        g_sceneMgrPending.fetch_sub(1);
    }

    void run() override;
    void finish() override;

    u32 job;
    sceneMgr_entry* entry = nullptr;
    Scene* scene = nullptr;
    char* name = nullptr;
    u32 nameLength = 0;
    sceneMgr_callbackNode* node = nullptr;
    bool settled = false;
};

void pushToWorkers(sceneMgrTask* task, u8 returnToMain) { aw_push(1, task, returnToMain, 0); }

// Once the final began, loads stop at their next step: the shutdown waits
// only for the step in progress, and the final unloads what is left.
bool stopping() { return g_sceneMgrFinalizing.load() != 0; }

// ---------------------------------------------------------------- release

void unload(sceneMgr_entry* e, bool onWorker);

void releaseReference(sceneMgr_entry* e, bool onWorker) {
    if (mgr_dropReference(e, &sceneMgr_entry::scene, g_sceneMgrMutex, g_db_scene_byName)) unload(e, onWorker);
}

// ---------------------------------------------------------------- completion

// Serves the callers under the entry's mutex. The hold that keeps the entry
// while they are served (taken here on the first completion, by the request
// step for a later one) is dropped by the caller after the entry's mutex is
// released: a callback's own release may be the last one.
void scenelMgr_job_completion(sceneMgrTask* task) {
    sceneMgr_entry* e = task->entry;
    osal_lockMutex(e->mutex);
    const bool first = !e->loaded.load();
    sceneMgr_callbackNode* list = first ? e->waiting : task->node;
    task->node = nullptr;
    if (first) e->references.fetch_add(1);
    u32 served = 0;
    while (list) {
        sceneMgr_callbackNode* next = list->next;
        if (list->callback) {
            e->references.fetch_add(1);
            list->callback(e->name, e->scene, list->user1, list->user2);
            ++served;
        }
        vdfree(list);
        list = next;
    }
    if (first) {
        e->waiting = nullptr;
        e->loaded.store(1);
    }
    osal_unlockMutex(e->mutex);
    if (!first) return;
    if (served == 0 && e->scene) {
        // Nobody took the scene: it stays loaded, unreferenced, until the final.
        osal_lockMutex(g_sceneMgrMutex);
        if (e->references.fetch_sub(1) == 1) log_printf('2', "sceneMgr: job completion -> ugly case! - REPORT ME!\n");
        osal_unlockMutex(g_sceneMgrMutex);
        return;
    }
    releaseReference(e, true);
}

// ---------------------------------------------------------------- arrivals

// The arrival that finds both counters at zero queues the process step (or
// the abandon of a failed load), once.
void maybeProcess(sceneMgr_entry* e) {
    if (e->modelsPending.load() != 0 || e->resourcesPending.load() != 0) return;
    if (e->processQueued.exchange(1) != 0) return;
    phaseclock_mark(LoadMark::lastArrival);
    if (e->altitudeFailed.load()) {
        pushToWorkers(new sceneMgrTask(sceneMgrTask::ABANDON, e), 0);
        return;
    }
    pushToWorkers(new sceneMgrTask(sceneMgrTask::PROCESS, e), 1);
}

// The arrival (a ground texture, or the buffer stores) that leaves nothing
// else for the ground's rows queues them.
void groundArrived(sceneMgr_entry* e) {
    if (e->groundPending.fetch_sub(1) == 1) aw_push(1, new sceneMgrTask(sceneMgrTask::GROUND, e), 0, 1);
}

void sceneMgr_onTextureLoaded(const char*, u32 glId, u32, u32, f32 uScale, f32 vScale, uintptr_t user1,
                              uintptr_t index) {
    auto* e = reinterpret_cast<sceneMgr_entry*>(user1);
    Scene* scene = e->scene;
    if (index == kGridIndex) {
        scene->gridTexture = glId;
    } else if (static_cast<intptr_t>(index) < static_cast<intptr_t>(kWaterIndex)) {
        scene->groundTextures[index] = {glId, uScale, vScale};
        groundArrived(e);
    } else {
        scene->waterTextures[index - kWaterIndex] = glId;
    }
    if (e->resourcesPending.fetch_sub(1) == 1) maybeProcess(e);
    g_sceneMgrPending.fetch_sub(1);
}

void sceneMgr_onModelLoaded(const char*, Model* model, uintptr_t user1, uintptr_t index) {
    auto* e = reinterpret_cast<sceneMgr_entry*>(user1);
    e->scene->world->models[index]->model = model;
    if (e->modelsPending.fetch_sub(1) == 1) maybeProcess(e);
    g_sceneMgrPending.fetch_sub(1);
}

// ---------------------------------------------------------------- request

template <typename Reader>
Reader* buildReader(u8* data, u32 size, std::string* error) {
    PhaseClock clock(LoadPhase::decode);
    try {
        Reader* reader = new Reader(data, size);
        vdfree(data);
        return reader;
    } catch (Exception* ex) {
        *error = ex->getMessage();
        vdfree(data);
        delete ex;
        return nullptr;
    }
}

// "data/<file>" read whole; null when the path does not fit the 41-byte
// name buffer or the file is missing or empty.
u8* readMapFile(const char* format, const char* file, u32* size) {
    char path[kWorldPathBytes];
    const int n = std::snprintf(path, sizeof(path), format, file);
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return nullptr;
    u8* data = vfs_readFile(path, size, 0);
    if (data && *size == 0) {
        vdfree(data);
        data = nullptr;
    }
    return data;
}

// The ground or altitude reader that the world names, or false after the
// failure's log line.
template <typename Reader>
bool loadPart(const char* kind, const char* name, const char* file, Reader** out) {
    u32 size = 0;
    u8* data = readMapFile("data/%s", file, &size);
    if (!data) {
        log_printf('2', "sceneMgr: load(%s) -> cannot load %s file (%s).\n", name, kind, file);
        return false;
    }
    std::string error;
    *out = buildReader<Reader>(data, size, &error);
    if (!*out) log_printf('2', "sceneMgr: load(%s) -> %s (%s) loading failed (%s).\n", name, kind, file, error.c_str());
    return *out != nullptr;
}

// The world and ground readers of a map, or false after the failure's log
// line.
bool loadWorldAndGround(const char* name, vdRsw** world, vdGnd** ground) {
    u32 size = 0;
    std::string error;
    u8* data = readMapFile("data/%s.rsw", name, &size);
    if (!data) {
        log_printf('2', "sceneMgr: load(%s) -> cannot load RSW file.\n", name);
        return false;
    }
    *world = buildReader<vdRsw>(data, size, &error);
    if (!*world) {
        log_printf('2', "sceneMgr: load(%s) -> RSW loading failed (%s).\n", name, error.c_str());
        return false;
    }
    // The ground file is the longest read: a shutdown that began meanwhile
    // does not wait for it.
    if (stopping()) {
        delete *world;
        return false;
    }
    if (!loadPart("GND", name, (*world)->gndFile, ground)) {
        delete *world;
        return false;
    }
    if (!Scene::groundFits(name, **ground)) {
        delete *ground;
        delete *world;
        return false;
    }
    return true;
}

void requestDependencies(sceneMgr_entry* e) {
    Scene* scene = e->scene;
    const vdGnd* ground = scene->ground;
    const vdRsw* world = scene->world;
    const i32 textures = ground->textureCount;
    const u32 models = world->modelCount;
    e->modelsPending.store(static_cast<i32>(models));
    // The altitude reader, the atlas and the ground's geometry count as three
    // more resources, given up when each is done.
    e->resourcesPending.store(textures + static_cast<i32>(Scene::kWaterFrames) + 1 + 3);
    e->groundPending.store(textures + 1);
    // Every callback reaches the entry: the final waits for them.
    g_sceneMgrPending.fetch_add(textures + static_cast<i32>(Scene::kWaterFrames) + 1 + static_cast<i32>(models));
    const auto user1 = reinterpret_cast<uintptr_t>(e);

    for (i32 i = 0; i < textures; ++i) {
        const std::string path = std::string("data/texture/") + ground->getTextureName(i);
        textureMgr_get(path.c_str(), sceneMgr_onTextureLoaded, user1, static_cast<uintptr_t>(i));
    }
    char path[256];
    for (u32 i = 0; i < Scene::kWaterFrames; ++i) {
        // The folder is "water" in code page 949, as the archives store it.
        std::snprintf(path, sizeof(path), "data/texture/\xBF\xF6\xC5\xCD/water%u%02u.jpg", world->water.type, i);
        textureMgr_get(path, sceneMgr_onTextureLoaded, user1, kWaterIndex + i);
    }
    textureMgr_get("data/texture/grid.tga", sceneMgr_onTextureLoaded, user1, kGridIndex);
    for (u32 i = 0; i < models; ++i) {
        std::snprintf(path, sizeof(path), "data/model/%s", world->models[i]->file);
        modelMgr_get(path, sceneMgr_onModelLoaded, user1, i);
    }
}

void sceneMgr_job_request(sceneMgrTask* task) {
    osal_lockMutex(g_sceneMgrMutex);
    auto* e = static_cast<sceneMgr_entry*>(strdb_fetch(g_db_scene_byName, task->name, task->nameLength));
    if (e) {
        // Held before the manager mutex is released, so that a concurrent
        // last release cannot unload the entry before this request is served.
        e->references.fetch_add(1);
        osal_unlockMutex(g_sceneMgrMutex);
        bool queued = false;
        if (!e->loaded.load()) {
            osal_lockMutex(e->mutex);
            if (!e->loaded.load()) {
                task->node->next = e->waiting;
                e->waiting = task->node;
                task->node = nullptr;
                queued = true;  // the destructor frees the name copy
            }
            osal_unlockMutex(e->mutex);
        }
        if (!queued) {
            task->job = sceneMgrTask::COMPLETION;
            task->entry = e;
            scenelMgr_job_completion(task);
        }
        releaseReference(e, true);
        return;
    }

    e = new sceneMgr_entry;
    e->name = task->name;
    e->nameLength = task->nameLength;
    task->name = nullptr;
    e->waiting = task->node;
    task->node = nullptr;
    e->mutex = osal_createMutex();
    strdb_insert(g_db_scene_byName, e->name, e->nameLength, e);
    osal_unlockMutex(g_sceneMgrMutex);

    phaseclock_mark(LoadMark::requestStart);
    vdRsw* world = nullptr;
    vdGnd* ground = nullptr;
    if (!loadWorldAndGround(e->name, &world, &ground)) {
        task->job = sceneMgrTask::COMPLETION;
        task->entry = e;
        scenelMgr_job_completion(task);
        return;
    }
    if (stopping()) {
        // The shutdown began meanwhile: no textures and models for it.
        delete ground;
        delete world;
        task->job = sceneMgrTask::COMPLETION;
        task->entry = e;
        scenelMgr_job_completion(task);
        return;
    }
    phaseclock_mark(LoadMark::groundRead);
    e->scene = new Scene(e->name, e->nameLength, world, ground, nullptr);
    // Textures, models and the ground's geometry are made on the other
    // workers while this one reads the altitude file.
    requestDependencies(e);
    // The ground's stores go first: making them is the longest part of the
    // ground. The atlas queues behind the texture requests: its uploads hold
    // the driver's texture lock for a megabyte at a time, and the ground's
    // rows wait for the ground textures, not for the atlas.
    aw_push(1, new sceneMgrTask(sceneMgrTask::GROUND_SIZES, e), 0, 1);
    aw_push(1, new sceneMgrTask(sceneMgrTask::LIGHTMAP, e), 0, 0);
    phaseclock_mark(LoadMark::dependenciesSent);
    vdGat* altitude = nullptr;
    if (loadPart("GAT", e->name, world->gatFile, &altitude)) e->scene->setAltitude(altitude);
    else e->altitudeFailed.store(1);
    phaseclock_mark(LoadMark::altitudeRead);
    if (e->resourcesPending.fetch_sub(1) == 1) maybeProcess(e);
}

// ---------------------------------------------------------------- process

// The atlas or the ground's geometry is done: the last of the two frees the
// ground's cells and surfaces, then each counts as one resource in.
void groundStepDone(sceneMgr_entry* e) {
    if (e->cellReaders.fetch_sub(1) == 1) e->scene->ground->freeCellsAndSurfaces();
    if (e->resourcesPending.fetch_sub(1) == 1) maybeProcess(e);
}

void sceneMgr_job_lightmap(sceneMgrTask* task) {
    sceneMgr_entry* e = task->entry;
    phaseclock_mark(LoadMark::groundStart);
    {
        PhaseClock clock(LoadPhase::cellGeometry);
        e->scene->processLightmap();
        // Complete before any other context uses the texture.
        glFinish();
        glFlush();
    }
    phaseclock_mark(LoadMark::atlasDone);
    groundStepDone(e);
}

void sceneMgr_job_groundSizes(sceneMgrTask* task) {
    sceneMgr_entry* e = task->entry;
    phaseclock_mark(LoadMark::groundSizeStart);
    {
        PhaseClock clock(LoadPhase::cellGeometry);
        e->scene->processGroundSizes();
        // The stores are filled from another worker's context.
        glFinish();
        glFlush();
    }
    phaseclock_mark(LoadMark::groundSized);
    groundArrived(e);
}

void sceneMgr_job_ground(sceneMgrTask* task) {
    sceneMgr_entry* e = task->entry;
    phaseclock_mark(LoadMark::groundGeometry);
    {
        PhaseClock clock(LoadPhase::cellGeometry);
        e->scene->processGround();
        glFinish();
        glFlush();
    }
    phaseclock_mark(LoadMark::groundEnd);
    groundStepDone(e);
}

void sceneMgr_job_process(sceneMgrTask* task) {
    phaseclock_mark(LoadMark::processStart);
    {
        PhaseClock clock(LoadPhase::cellGeometry);
        task->entry->scene->processObjects();
        glFinish();
        glFlush();
    }
    phaseclock_mark(LoadMark::processEnd);
}

void destroyScene(Scene* scene);
void releaseDependencies(Scene* scene);

// Everything requested for a load that failed on its altitude file has
// arrived: it goes back, and the callers hear of the failure.
void sceneMgr_job_abandon(sceneMgrTask* task) {
    sceneMgr_entry* e = task->entry;
    Scene* scene = e->scene;
    e->scene = nullptr;
    scene->unprocess();
    releaseDependencies(scene);
    delete scene->ground;
    delete scene->world;
    delete scene;
    task->job = sceneMgrTask::COMPLETION;
    scenelMgr_job_completion(task);
}

void sceneMgrTask::finish() {
    if (job == UNLOAD) {
        destroyScene(scene);
        return;
    }
    // Once the final began, a load that only now finished is not handed out:
    // the final unloads it with the rest.
    if (job != PROCESS || g_sceneMgrRunning.load() != 1 || g_sceneMgrFinalizing.load() != 0) return;
    phaseclock_mark(LoadMark::attribsStart);
    {
        PhaseClock clock(LoadPhase::glUpload);
        entry->scene->compileAttribs();
        glFinish();
        glFlush();
    }
    phaseclock_mark(LoadMark::attribsEnd);
    pushToWorkers(new sceneMgrTask(COMPLETION, entry), 0);
}

// ---------------------------------------------------------------- free

// A scene's textures and models back to their managers.
void releaseDependencies(Scene* scene) {
    textureMgr_free(scene->gridTexture);
    for (u32 id : scene->waterTextures) textureMgr_free(id);
    for (i32 i = 0; i < scene->ground->textureCount; ++i) textureMgr_free(scene->groundTextures[i].glId);
    for (u32 i = 0; i < scene->world->modelCount; ++i)
        if (scene->world->models[i]->model) modelMgr_free(scene->world->models[i]->model);
}

// Everything of a scene whose entry is gone: its geometry, its textures and
// models back to their managers, its readers, its cameras.
void destroyScene(Scene* scene) {
    scene->unprocess();
    releaseDependencies(scene);
    delete scene->altitude;
    delete scene->ground;
    delete scene->world;
    delete scene;
}

void unload(sceneMgr_entry* e, bool onWorker) {
    // Callers still waiting (a load cut short by the shutdown) hear of the
    // failure, so that they can let go of what they keep for the answer.
    for (sceneMgr_callbackNode* node = e->waiting; node;) {
        sceneMgr_callbackNode* next = node->next;
        if (node->callback) node->callback(e->name, nullptr, node->user1, node->user2);
        vdfree(node);
        node = next;
    }
    e->waiting = nullptr;
    osal_destroyMutex(e->mutex);
    vdfree(e->name);
    Scene* scene = e->scene;
    delete e;
    if (!scene) return;
    // Queued switches naming the scene are dropped. A scene that was active
    // may be in the middle of a frame, and cameras are deleted only where
    // they are drawn: both go on the main thread, between two frames.
    const bool wasActive = draw_forgetScene(scene);
    if (wasActive)
        log_printf('2', "Scene(%s): destroy -> scene is currently active! Forcing unset to empty scene.\n",
                   scene->name);
    if (onWorker && (wasActive || scene->cameraList)) {
        auto* task = new sceneMgrTask(sceneMgrTask::UNLOAD, nullptr);
        task->scene = scene;
        aw_push(0, task, 0, 0);
        return;
    }
    destroyScene(scene);
}

void sceneMgr_job_free(Scene* scene) {
    osal_lockMutex(g_sceneMgrMutex);
    auto* e = static_cast<sceneMgr_entry*>(strdb_fetch(g_db_scene_byName, scene->name, scene->nameLength));
    const bool known = e && e->scene == scene;
    osal_unlockMutex(g_sceneMgrMutex);
    if (!known) {
        log_printf('2', "sceneMgr: free(%s) -> scene not loaded! - ignoring request.\n", scene->name);
        return;
    }
    // The caller's own reference keeps the entry until this release.
    releaseReference(e, true);
}

void sceneMgrTask::run() {
    // Counted out only when the step is over: the final must not tear the
    // tables down, or miss the model and texture releases of an unload,
    // while a step still runs.
    if (g_sceneMgrRunning.load() == 1) {
        switch (job) {
            case REQUEST:
                if (!stopping()) sceneMgr_job_request(this);
                break;
            case PROCESS:
                if (!stopping()) sceneMgr_job_process(this);
                break;
            case FREE: sceneMgr_job_free(scene); break;
            case COMPLETION: scenelMgr_job_completion(this); break;
            // Once the final began a load takes no further step: the final
            // unloads what it has.
            case LIGHTMAP:
                if (!stopping()) sceneMgr_job_lightmap(this);
                break;
            case GROUND_SIZES:
                if (!stopping()) sceneMgr_job_groundSizes(this);
                break;
            case GROUND:
                if (!stopping()) sceneMgr_job_ground(this);
                break;
            case ABANDON: sceneMgr_job_abandon(this); break;
            default: break;
        }
    }
    settle();
}

int sceneMgr_forceUnload(const char*, u32, void* data, va_list) {
    auto* e = static_cast<sceneMgr_entry*>(data);
    // Said only of references that never came back: a failed load has
    // nothing but its record to release, and a load that the shutdown cut
    // short was never handed out.
    if (e->scene && e->references.load() > 0)
        log_printf('1', "sceneMgr: '%s' is still referenced '%u' times - enforcing unload.\n", e->name,
                   static_cast<u32>(e->references.load()));
    strdb_delete(g_db_scene_byName, e->name, e->nameLength);
    unload(e, false);
    return 0;
}

}  // namespace

void sceneMgr_init() {
    g_db_scene_byName = rbdb_init("g_db_scene_byName", 0, 1, 16, log_rbdbError, nullptr, nullptr);
    g_sceneMgrMutex = osal_createMutex();
    g_sceneMgrFinalizing.store(0);
    g_sceneMgrRunning.store(1);
}

void sceneMgr_drain() {
    if (g_sceneMgrRunning.load() != 1) return;
    g_sceneMgrFinalizing.store(1);
    // A load still under way may wait for a model whose vertex arrays are made
    // by the main queue: keep running it, or the last arrivals never come.
    // And a delivery handed to the main queue may still give its scene back:
    // done only when the queue ran with nothing pending before it.
    for (;;) {
        const bool idle = g_sceneMgrPending.load() == 0;
        aw_process(0);
        if (idle && g_sceneMgrPending.load() == 0) break;
        osal_sleep(0.001);
    }
}

void sceneMgr_final() {
    if (g_sceneMgrRunning.load() != 1) return;
    sceneMgr_drain();
    g_sceneMgrRunning.store(0);
    strdb_foreach(g_db_scene_byName, sceneMgr_forceUnload);
    rbdb_final(g_db_scene_byName);
    osal_destroyMutex(g_sceneMgrMutex);
    g_db_scene_byName = nullptr;
    g_sceneMgrMutex = nullptr;
}

void sceneMgr_get(const char* name, sceneMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    auto* node = static_cast<sceneMgr_callbackNode*>(vdalloc(sizeof(sceneMgr_callbackNode)));
    *node = {nullptr, callback, user1, user2};
    pushToWorkers(new sceneMgrTask(fixed, length, node), 0);
}

bool sceneMgr_hold(Scene* scene) {
    if (!scene || g_sceneMgrRunning.load() != 1) return false;
    osal_lock lock(g_sceneMgrMutex);
    auto* e = static_cast<sceneMgr_entry*>(strdb_fetch(g_db_scene_byName, scene->name, scene->nameLength));
    if (!e || e->scene != scene || e->references.load() <= 0) return false;
    e->references.fetch_add(1);
    return true;
}

void sceneMgr_free(Scene* scene) {
    if (scene) pushToWorkers(new sceneMgrTask(scene), 0);
}

}  // namespace dnk
