// The scene manager (see scenemgr.h) on the shared load protocol of
// mgr_entry.h: a request builds the map's readers on a worker, asks for its
// textures and models, builds its geometry in steps, and completes with the
// scene or null.
//
// Invariants: each entry counts the resources it still awaits and the arrival
// that leaves none queues the next step once; the final waits for every queued
// task and awaited callback, and once it began a load goes no further than its
// current step. A scene nobody took stays loaded until a later caller's last
// release or the final; one that is active or has cameras is unloaded on the
// main thread.
#include "render/scenemgr.h"

#include <GL/glew.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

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

struct sceneMgr_entry : mgr_entry<Scene, sceneMgr_callback> {
    std::atomic<i32> modelsPending{0};
    std::atomic<i32> resourcesPending{0};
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

// What a texture request of a scene is for: its callback's user2 carries the
// kind in the low byte and the slot above it.
enum class SceneTexture : u8 { ground, water, grid };
struct SceneTextureTag {
    SceneTexture kind;
    u32 slot;
};
uintptr_t textureTag(SceneTexture kind, u32 slot) { return (uintptr_t(slot) << 8) | uintptr_t(kind); }
SceneTextureTag textureTagOf(uintptr_t user2) {
    return {static_cast<SceneTexture>(user2 & 0xFF), static_cast<u32>(user2 >> 8)};
}
// A map's paths ("data/<name>.rsw", "data/<file>") take at most as many
// characters as the world's short name fields, and a NUL.
constexpr u32 kWorldPathBytes = kShortNameField + 1;
// A world file larger than this is refused unread (real ones hold a few MB).
constexpr u32 kMaxWorldFileBytes = 64u << 20;

// Its pending work: queued scene tasks, and texture and model callbacks
// still awaited: the final waits for all of them, since each one reaches an
// entry.
mgr_state g_sceneMgr;
std::atomic<u8> g_sceneMgrFinalizing{0};

// Where the caller runs: an unload on a worker hands what the frame may draw to the main queue.
enum class Caller : u8 { mainThread, worker };
void releaseReference(sceneMgr_entry* e, Caller caller);

class sceneMgrTask : public mgr_task {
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

    sceneMgrTask(Job job_, sceneMgr_entry* entry_)
        : mgr_task(g_sceneMgr), job(job_), entry(entry_) {}
    sceneMgrTask(char* name, u32 nameLength, const sceneMgr_entry::Caller& caller)
        : mgr_task(g_sceneMgr),
          job(REQUEST),
          request(name, nameLength, caller),
          unanswered(true) {}
    // FREE, or UNLOAD of a scene whose entry is gone.
    sceneMgrTask(Job job_, Scene* scene_) : mgr_task(g_sceneMgr), job(job_), scene(scene_) {}
    ~sceneMgrTask() override {
        // A request dropped unrun gives back the entry it held, while the
        // manager still runs (after the final the entry is gone).
        if (pinned && g_sceneMgr.running.load() == 1) releaseReference(pinned, Caller::worker);
        // A request dropped unrun (or run after the final): its caller still
        // gets its one answer.
        const sceneMgr_entry::Caller& caller = request.caller;
        if (unanswered && caller.callback)
            caller.callback(request.name ? request.name : "", nullptr, caller.user1, caller.user2);
    }

    void step() override;
    void finish() override;

    const Job job;
    sceneMgr_entry* entry = nullptr;  // PROCESS, COMPLETION, LIGHTMAP, GROUND, ABANDON
    Scene* scene = nullptr;           // FREE, UNLOAD
    mgr_request<sceneMgr_callback> request;  // REQUEST
    bool unanswered = false;          // REQUEST: the caller is neither served nor waiting
    // REQUEST: the entry of its name when the request was made, held until
    // the request joins it.
    sceneMgr_entry* pinned = nullptr;
};

void pushToWorkers(sceneMgrTask* task, aw_return returnToMain) {
    aw_push(AW_WORKER_QUEUE, task, returnToMain, AW_BACK);
}

// Once the final began, loads stop at their next step: the shutdown waits
// only for the step in progress, and the final unloads what is left.
bool stopping() { return g_sceneMgrFinalizing.load() != 0; }

// ---------------------------------------------------------------- release

void unload(sceneMgr_entry* e, Caller caller);

void releaseReference(sceneMgr_entry* e, Caller caller) {
    if (mgr_release(e, g_sceneMgr)) unload(e, caller);
}

// ---------------------------------------------------------------- completion

void deliver(sceneMgr_entry* e, const sceneMgr_entry::Caller& caller) {
    caller.callback(e->name, e->object, caller.user1, caller.user2);
}

// The end of a load, loaded or failed: the waiting callers are served. A
// scene that no caller took stays loaded, unreferenced, until a later
// caller's last release or the final: a map is asked for ahead of its use
// (and is costly to read again), unlike a model, which only a scene asks for.
void sceneMgr_job_completion(sceneMgr_entry* e) {
    if (mgr_complete(e, g_sceneMgr, mgr_Unclaimed::keep, deliver)) unload(e, Caller::worker);
}

// ---------------------------------------------------------------- arrivals

// The arrival that finds both counters at zero queues the process step (or
// the abandon of a failed load), once.
void maybeProcess(sceneMgr_entry* e) {
    if (e->modelsPending.load() != 0 || e->resourcesPending.load() != 0) return;
    if (e->processQueued.exchange(1) != 0) return;
    phaseclock_mark(LoadMark::lastArrival);
    if (e->altitudeFailed.load()) {
        pushToWorkers(new sceneMgrTask(sceneMgrTask::ABANDON, e), AW_STAYS);
        return;
    }
    pushToWorkers(new sceneMgrTask(sceneMgrTask::PROCESS, e), AW_RETURNS_TO_MAIN);
}

// The arrival (a ground texture, or the buffer stores) that leaves nothing
// else for the ground's rows queues them.
void groundArrived(sceneMgr_entry* e) {
    if (e->groundPending.fetch_sub(1) == 1)
        aw_push(AW_WORKER_QUEUE, new sceneMgrTask(sceneMgrTask::GROUND, e), AW_STAYS, AW_FRONT);
}

void sceneMgr_onTextureLoaded(const char*, u32 glId, u32, u32, f32 uScale, f32 vScale, uintptr_t user1,
                              uintptr_t user2) {
    auto* e = reinterpret_cast<sceneMgr_entry*>(user1);
    Scene* scene = e->object;
    const SceneTextureTag tag = textureTagOf(user2);
    switch (tag.kind) {
        case SceneTexture::grid: scene->gridTexture = glId; break;
        case SceneTexture::water: scene->waterTextures[tag.slot] = glId; break;
        case SceneTexture::ground:
            scene->groundTextures[tag.slot] = {glId, uScale, vScale};
            groundArrived(e);
            break;
    }
    if (e->resourcesPending.fetch_sub(1) == 1) maybeProcess(e);
    g_sceneMgr.pending.fetch_sub(1);
}

void sceneMgr_onModelLoaded(const char*, Model* model, uintptr_t user1, uintptr_t index) {
    auto* e = reinterpret_cast<sceneMgr_entry*>(user1);
    e->object->world->models[index]->model = model;
    if (e->modelsPending.fetch_sub(1) == 1) maybeProcess(e);
    g_sceneMgr.pending.fetch_sub(1);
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

// "data/<file>" read whole; null when the path does not fit the
// kWorldPathBytes buffer or the file is missing or empty.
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

// What a map file's header declares, looked at before the file is inflated:
// true when the rest may be read (a header too short or of another magic is
// left to the reader, which says so), false after the refusal's log line.
using HeaderCheck = bool (*)(const char* name, const char* file, const u8* head, u32 got, u32 fullSize,
                             const Scene* scene);

bool groundHeaderFits(const char* name, const char*, const u8* head, u32 got, u32, const Scene*) {
    return Scene::groundHeadFits(name, head, got);
}

bool altitudeHeaderFits(const char* name, const char* file, const u8* head, u32 got, u32 fullSize,
                        const Scene* scene) {
    return Scene::altitudeHeadFits(name, file, head, got, fullSize, scene->ground->width, scene->ground->height);
}

// The ground or altitude reader that the world names, or false after the
// failure's log line. check (when given) sees the file's header first.
template <typename Reader>
bool loadPart(const char* kind, const char* name, const char* file, Reader** out, HeaderCheck check = nullptr,
              const Scene* scene = nullptr) {
    if (check) {
        char path[kWorldPathBytes];
        const int n = std::snprintf(path, sizeof(path), "data/%s", file);
        u8 head[Scene::kMapHeadBytes];
        u32 fullSize = 0;
        const u32 got = n > 0 && n < static_cast<int>(sizeof(path)) ? vfs_readFileHead(path, head, sizeof(head), &fullSize) : 0;
        if (got > 0 && !check(name, file, head, got, fullSize, scene)) return false;
    }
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
    // The world names the rest: a file far beyond any map's is refused
    // before it is inflated.
    char worldPath[kWorldPathBytes];
    const int n = std::snprintf(worldPath, sizeof(worldPath), "data/%s.rsw", name);
    if (n > 0 && n < static_cast<int>(sizeof(worldPath)) && vfs_fileSize(worldPath) > kMaxWorldFileBytes) {
        log_printf('2', "sceneMgr: load(%s) -> RSW file of %u bytes is larger than a world can be (%u bytes) - load refused.\n",
                   name, vfs_fileSize(worldPath), kMaxWorldFileBytes);
        return false;
    }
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
    if (!loadPart("GND", name, (*world)->gndFile, ground, groundHeaderFits)) {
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
    Scene* scene = e->object;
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
    g_sceneMgr.pending.fetch_add(textures + static_cast<i32>(Scene::kWaterFrames) + 1 + static_cast<i32>(models));
    const auto user1 = reinterpret_cast<uintptr_t>(e);

    for (i32 i = 0; i < textures; ++i) {
        const std::string path = std::string("data/texture/") + ground->getTextureName(i);
        textureMgr_get(path.c_str(), sceneMgr_onTextureLoaded, user1, textureTag(SceneTexture::ground, u32(i)));
    }
    char path[256];
    for (u32 i = 0; i < Scene::kWaterFrames; ++i) {
        // The folder is "water" in code page 949, as the archives store it.
        std::snprintf(path, sizeof(path), "data/texture/\xBF\xF6\xC5\xCD/water%u%02u.jpg", world->water.type, i);
        textureMgr_get(path, sceneMgr_onTextureLoaded, user1, textureTag(SceneTexture::water, i));
    }
    textureMgr_get("data/texture/grid.tga", sceneMgr_onTextureLoaded, user1, textureTag(SceneTexture::grid, 0));
    for (u32 i = 0; i < models; ++i) {
        std::snprintf(path, sizeof(path), "data/model/%s", world->models[i]->file);
        modelMgr_get(path, sceneMgr_onModelLoaded, user1, i);
    }
}

void sceneMgr_job_request(sceneMgrTask* task) {
    // From here the entry answers the caller: served now, or waiting.
    task->unanswered = false;
    auto* e = mgr_join<sceneMgr_entry>(g_sceneMgr, task->request, deliver,
                                       [](sceneMgr_entry* joined) { releaseReference(joined, Caller::worker); });
    if (sceneMgr_entry* pinned = std::exchange(task->pinned, nullptr)) releaseReference(pinned, Caller::worker);
    if (!e) return;
    // A shutdown that began meanwhile starts no new load: the caller hears of
    // the failure, whenever the worker came to the request.
    if (stopping()) {
        sceneMgr_job_completion(e);
        return;
    }

    phaseclock_mark(LoadMark::requestStart);
    vdRsw* world = nullptr;
    vdGnd* ground = nullptr;
    if (!loadWorldAndGround(e->name, &world, &ground)) {
        sceneMgr_job_completion(e);
        return;
    }
    if (stopping()) {
        // The shutdown began meanwhile: no textures and models for it.
        delete ground;
        delete world;
        sceneMgr_job_completion(e);
        return;
    }
    phaseclock_mark(LoadMark::groundRead);
    e->object = new Scene(e->name, e->nameLength, world, ground, nullptr);
    // Textures, models and the ground's geometry are made on the other
    // workers while this one reads the altitude file.
    requestDependencies(e);
    // The ground's stores go first: making them is the longest part of the
    // ground. The atlas queues behind the texture requests: its uploads hold
    // the driver's texture lock for a megabyte at a time, and the ground's
    // rows wait for the ground textures, not for the atlas.
    aw_push(AW_WORKER_QUEUE, new sceneMgrTask(sceneMgrTask::GROUND_SIZES, e), AW_STAYS, AW_FRONT);
    aw_push(AW_WORKER_QUEUE, new sceneMgrTask(sceneMgrTask::LIGHTMAP, e), AW_STAYS, AW_BACK);
    phaseclock_mark(LoadMark::dependenciesSent);
    vdGat* altitude = nullptr;
    if (loadPart("GAT", e->name, world->gatFile, &altitude, altitudeHeaderFits, e->object))
        e->object->setAltitude(altitude);
    else e->altitudeFailed.store(1);
    phaseclock_mark(LoadMark::altitudeRead);
    if (e->resourcesPending.fetch_sub(1) == 1) maybeProcess(e);
}

// ---------------------------------------------------------------- process

// The atlas or the ground's geometry is done: the last of the two frees the
// ground's cells and surfaces, then each counts as one resource in.
void groundStepDone(sceneMgr_entry* e) {
    if (e->cellReaders.fetch_sub(1) == 1) e->object->ground->freeCellsAndSurfaces();
    if (e->resourcesPending.fetch_sub(1) == 1) maybeProcess(e);
}

// One geometry step of a load on this worker, between its two marks. It is
// complete before any other context uses what it uploaded.
void geometryStep(Scene* scene, void (Scene::*step)(), LoadMark begin, LoadMark end) {
    phaseclock_mark(begin);
    {
        PhaseClock clock(LoadPhase::cellGeometry);
        (scene->*step)();
        glFinish();
        glFlush();
    }
    phaseclock_mark(end);
}

void sceneMgr_job_lightmap(sceneMgrTask* task) {
    geometryStep(task->entry->object, &Scene::processLightmap, LoadMark::groundStart, LoadMark::atlasDone);
    groundStepDone(task->entry);
}

void sceneMgr_job_groundSizes(sceneMgrTask* task) {
    geometryStep(task->entry->object, &Scene::processGroundSizes, LoadMark::groundSizeStart, LoadMark::groundSized);
    groundArrived(task->entry);
}

void sceneMgr_job_ground(sceneMgrTask* task) {
    geometryStep(task->entry->object, &Scene::processGround, LoadMark::groundGeometry, LoadMark::groundEnd);
    groundStepDone(task->entry);
}

void sceneMgr_job_process(sceneMgrTask* task) {
    geometryStep(task->entry->object, &Scene::processObjects, LoadMark::processStart, LoadMark::processEnd);
}

void destroyScene(Scene* scene);
void releaseDependencies(Scene* scene);

// Everything requested for a load that failed on its altitude file has
// arrived: it goes back, and the callers hear of the failure.
void sceneMgr_job_abandon(sceneMgrTask* task) {
    sceneMgr_entry* e = task->entry;
    Scene* scene = e->object;
    e->object = nullptr;
    scene->unprocess();
    releaseDependencies(scene);
    delete scene->ground;
    delete scene->world;
    delete scene;
    sceneMgr_job_completion(e);
}

void sceneMgrTask::finish() {
    if (job == UNLOAD) {
        destroyScene(scene);
        return;
    }
    // Once the final began, a load that only now finished is not handed out:
    // the final unloads it with the rest.
    if (job != PROCESS || g_sceneMgr.running.load() != 1 || g_sceneMgrFinalizing.load() != 0) return;
    phaseclock_mark(LoadMark::attribsStart);
    {
        PhaseClock clock(LoadPhase::glUpload);
        entry->object->compileAttribs();
        glFinish();
        glFlush();
    }
    phaseclock_mark(LoadMark::attribsEnd);
    pushToWorkers(new sceneMgrTask(COMPLETION, entry), AW_STAYS);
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

void unload(sceneMgr_entry* e, Caller caller) {
    // Callers still waiting (a load cut short by the shutdown) hear of the
    // failure, so that they can let go of what they keep for the answer.
    for (const sceneMgr_entry::Caller& caller : e->waiting)
        if (caller.callback) caller.callback(e->name, nullptr, caller.user1, caller.user2);
    Scene* scene = e->object;
    delete e;
    if (!scene) return;
    // Queued switches naming the scene are dropped. A scene that was active
    // may be in the middle of a frame, and cameras are deleted only where
    // they are drawn: both go on the main thread, between two frames.
    const bool wasActive = draw_forgetScene(scene);
    if (wasActive)
        log_printf('2', "Scene(%s): destroy -> scene is currently active! Forcing unset to empty scene.\n",
                   scene->name);
    if (caller == Caller::worker && (wasActive || scene->cameraList)) {
        aw_push(AW_MAIN_QUEUE, new sceneMgrTask(sceneMgrTask::UNLOAD, scene), AW_STAYS, AW_BACK);
        return;
    }
    destroyScene(scene);
}

void sceneMgr_job_free(Scene* scene) {
    osal_lockMutex(g_sceneMgr.mutex);
    auto* e = static_cast<sceneMgr_entry*>(strdb_fetch(g_sceneMgr.table, scene->name, scene->nameLength));
    const bool known = e && e->object == scene;
    osal_unlockMutex(g_sceneMgr.mutex);
    if (!known) {
        log_printf('2', "sceneMgr: free(%s) -> scene not loaded! - ignoring request.\n", scene->name);
        return;
    }
    // The caller's own reference keeps the entry until this release.
    releaseReference(e, Caller::worker);
}

// The step ends before the task counts out: the final must not tear the
// tables down, or miss the model and texture releases of an unload, while a
// step still runs.
void sceneMgrTask::step() {
    // Once the final began a load takes no further step: the final unloads
    // what it has. A request still joins: a loaded map is served at once and
    // a loading one answers it when cut short, so a request made just before
    // the shutdown gets the same answer however late a worker reads it.
    const bool loadStep = job == PROCESS || job == LIGHTMAP || job == GROUND_SIZES || job == GROUND;
    if (loadStep && stopping()) return;
    switch (job) {
        case REQUEST: sceneMgr_job_request(this); break;
        case PROCESS: sceneMgr_job_process(this); break;
        case FREE: sceneMgr_job_free(scene); break;
        case COMPLETION: sceneMgr_job_completion(entry); break;
        case LIGHTMAP: sceneMgr_job_lightmap(this); break;
        case GROUND_SIZES: sceneMgr_job_groundSizes(this); break;
        case GROUND: sceneMgr_job_ground(this); break;
        case ABANDON: sceneMgr_job_abandon(this); break;
        case UNLOAD: break;
    }
}

void sceneMgr_forceUnload(sceneMgr_entry* e) {
    // Said only of references that never came back: a failed load has
    // nothing but its record to release, and a load that the shutdown cut
    // short was never handed out.
    if (const i32 count = mgr_callerReferences(e); count > 0)
        log_printf('1', "sceneMgr: '%s' is still referenced '%u' times - enforcing unload.\n", e->name,
                   static_cast<u32>(count));
    unload(e, Caller::mainThread);
}

// The entry of the name, if any, with one more reference: the caller's
// later releases cannot unload it before a request made now joins it, though
// several workers may read the release before the request.
sceneMgr_entry* pinEntry(const char* name, u32 length) {
    if (g_sceneMgr.running.load() != 1) return nullptr;
    osal_lock lock(g_sceneMgr.mutex);
    auto* e = static_cast<sceneMgr_entry*>(strdb_fetch(g_sceneMgr.table, name, length));
    if (e) e->references.fetch_add(1);
    return e;
}

}  // namespace

void sceneMgr_init() {
    g_sceneMgr.table = rbdb_init("g_sceneMgr.table", 0, 1, 16, log_rbdbError, nullptr, nullptr);
    g_sceneMgr.mutex = osal_createMutex();
    g_sceneMgrFinalizing.store(0);
    g_sceneMgr.running.store(1);
}

void sceneMgr_drain() {
    if (g_sceneMgr.running.load() != 1) return;
    g_sceneMgrFinalizing.store(1);
    // A load still under way may wait for a model whose vertex arrays are made
    // by the main queue: keep running it, or the last arrivals never come.
    // And a delivery handed to the main queue may still give its scene back:
    // done only when the queue ran with nothing pending before it.
    for (;;) {
        const bool idle = g_sceneMgr.pending.load() == 0;
        aw_process(0);
        if (idle && g_sceneMgr.pending.load() == 0) break;
        osal_sleep(0.001);
    }
}

void sceneMgr_final() {
    if (g_sceneMgr.running.load() != 1) return;
    sceneMgr_drain();
    g_sceneMgr.running.store(0);
    mgr_final<sceneMgr_entry>(g_sceneMgr, sceneMgr_forceUnload);
}

void sceneMgr_get(const char* name, sceneMgr_callback callback, uintptr_t user1, uintptr_t user2) {
    u32 length = 0;
    char* fixed = vfs_fixName(name, &length);
    auto* task = new sceneMgrTask(fixed, length, {callback, user1, user2});
    task->pinned = pinEntry(fixed, length);
    pushToWorkers(task, AW_STAYS);
}

bool sceneMgr_hold(Scene* scene) {
    if (!scene || g_sceneMgr.running.load() != 1) return false;
    osal_lock lock(g_sceneMgr.mutex);
    auto* e = static_cast<sceneMgr_entry*>(strdb_fetch(g_sceneMgr.table, scene->name, scene->nameLength));
    if (!e || e->object != scene || e->references.load() <= 0) return false;
    e->references.fetch_add(1);
    return true;
}

void sceneMgr_free(Scene* scene) {
    if (scene) pushToWorkers(new sceneMgrTask(sceneMgrTask::FREE, scene), AW_STAYS);
}

}  // namespace dnk
