// The frame drawing on the main thread: the active scene's ground, models,
// water, picking pass and grid cursor through the active camera, then the 2-D
// overlay; and the queued switches of the active scene and camera.
//
// Invariants: the active scene and camera change only in a switch task on the
// main queue; a program holds the camera's current view before it draws (a bit
// per program says which hold an older one); a switch whose scene or camera
// was deleted before it ran does not make it active.
#include "render/draw.h"

#include <GL/glew.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/globals.h"
#include "core/log.h"
#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw_picktarget.h"
#include "render/draw_texunit.h"
#include "render/font.h"
#include "render/model.h"
#include "render/mouse.h"
#include "render/r_program.h"
#include "render/r_programattribs.h"
#include "render/scene.h"
#include "render/texturemgr.h"

namespace dnk {

namespace {

constexpr u32 kCameraUpdatePeriodMs = 15;
constexpr f32 kMinimisedSleep = 0.15f;
constexpr f32 kDefaultTickDivisor = 2.0f;
constexpr char kBoldFont[] = "dnkData/font/system_14pt_bold.fnt";
constexpr char kRegularFont[] = "dnkData/font/system_14pt.fnt";

std::atomic<Scene*> g_activeScene{nullptr};
std::atomic<camera*> g_activeCamera{nullptr};
mat4* g_projection = nullptr;
u32 g_2dList = 0;
mat4* g_2dMatrix = nullptr;
u32 g_nextCameraUpdate = 0;

// The programs that take the camera's view, one bit each in g_staleViews:
// a set bit means the program still holds an older view (or none).
enum ViewProgram : u32 { kPickingView, kGroundView, kModelView, kGridcursorView, kWaterView, kViewPrograms };
constexpr u32 kAllViewsStale = (1u << kViewPrograms) - 1;
u32 g_staleViews = kAllViewsStale;
font* g_fontBold = nullptr;
font* g_fontRegular = nullptr;

// Switches queued and not yet finished or dropped.
std::mutex g_pendingMutex;
std::vector<setSceneActiveTask*> g_pending;

u32 programId(const r::Program* p) { return p ? p->getId() : 0; }

template <typename T, typename V>
void upload(r::ProgramUniform<T>* uniform, const V& value) {
    if (uniform) *uniform = T(value);
}

void bindAttribs(r::ProgramAttribs* attribs) {
    if (attribs) attribs->bind();
}

// The view-taking program with this id, or kViewPrograms for any other.
ViewProgram viewProgramOf(u32 id) {
    const scenePrograms& sp = g_scenePrograms;
    if (id == 0) return kViewPrograms;
    if (id == programId(sp.picking)) return kPickingView;
    if (id == programId(sp.ground)) return kGroundView;
    if (id == programId(g_modelProgram)) return kModelView;
    if (id == programId(sp.gridcursor)) return kGridcursorView;
    if (id == programId(sp.water)) return kWaterView;
    return kViewPrograms;
}

void uploadCameraMatrices(ViewProgram program, const camera& cam) {
    const scenePrograms& sp = g_scenePrograms;
    const mat4& view = cam.view;
    switch (program) {
        case kPickingView: upload(sp.pickingModelViewMat, view); break;
        case kGroundView:
            upload(sp.groundModelViewMat, view);
            upload(sp.groundNormalMat, view.normalMatrix());
            break;
        case kModelView:
            upload(g_model_modelViewMat, view);
            upload(g_model_normalMat, view.normalMatrix());
            break;
        case kGridcursorView: upload(sp.gridcursorModelViewMat, view); break;
        case kWaterView:
            upload(sp.waterModelViewMat, view);
            upload(sp.waterNormalMat, view.normalMatrix());
            break;
        case kViewPrograms: break;
    }
}

// The section records the camera lists, skipping any index the scene lacks.
template <typename Fn>
void forVisibleSections(Scene& scene, const camera& cam, Fn fn) {
    if (!scene.sections) return;
    for (u32 i = 0; i < cam.sectionCount; ++i) {
        u32 id = cam.sectionStack[i];
        if (id < scene.sectionCount) fn(scene.sections[id]);
    }
}

// The altitude cells of the visible sections, each coloured with its code;
// the pixel under the mouse names the picked cell.
void drawPicking(Scene& scene, const camera& cam) {
    draw_useProgram(programId(g_scenePrograms.picking));
    bindAttribs(scene.pickingAttribs);
    const u32 rows = scene.preparePicking(cam.sectionStack, cam.sectionCount);
    u8 pixel[4] = {0, 0, 0, 0};
    // Drawn off screen, so the window's own buffers stay as the frame left them.
    if (pickTarget_begin(g_windowWidth, g_windowHeight)) {
        if (rows != 0) glDrawArrays(GL_TRIANGLES, 0, GLsizei(rows));
        pickTarget_read(g_mouseX, g_mouseY, pixel);
        pickTarget_end();
    }
    scene.setPickedCell(pixel);
}

void drawGround(Scene& scene, const camera& cam) {
    draw_useProgram(programId(g_scenePrograms.ground));
    bindAttribs(scene.groundAttribs);
    const bool lightmap = scene.ground && scene.ground->lightmapTexture != kNoTexture;
    draw_bindTextureOnUnit(GL_TEXTURE1, lightmap ? scene.ground->lightmapTexture : 0);
    const u32 textures = scene.ground && scene.groundTextures && scene.ground->textureCount > 0 ? u32(scene.ground->textureCount) : 0;
    forVisibleSections(scene, cam, [&](Scene::section& s) {
        if (!s.groundRanges) return;
        for (u32 t = 0; t < textures; ++t) {
            if (s.groundRanges[t].count == 0) continue;
            draw_bindTexture(scene.groundTextures[t].glId);
            glDrawArrays(GL_TRIANGLES, GLint(s.groundRanges[t].first), GLsizei(s.groundRanges[t].count));
        }
    });
}

void drawModels(Scene& scene, const camera& cam) {
    draw_useProgram(programId(g_modelProgram));
    forVisibleSections(scene, cam, [&](Scene::section& s) {
        if (!s.models) return;
        for (u32 i = 0; i < s.models->count; ++i) {
            Scene::section::Model* inst = s.models->data[i];
            if (inst && inst->model) inst->model->draw(inst->meshIndex, &inst->placement);
        }
    });
}

void drawGridCursor(Scene& scene) {
    if (scene.pickedCell.walkable != 1) return;
    draw_useProgram(programId(g_scenePrograms.gridcursor));
    bindAttribs(scene.gridCursorAttribs);
    draw_bindTexture(scene.gridTexture);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void drawWater(Scene& scene, const camera& cam) {
    if (cam.hasWater != 1 || !scene.world) return;
    const auto& w = scene.world->water;
    draw_useProgram(programId(g_scenePrograms.water));
    bindAttribs(scene.waterAttribs);
    draw_bindTexture(scene.waterTextures[draw_waterFrame(draw_getTick(), w.framePeriod)]);
    // A divisor of 0 (or no number at all) would make every wave inf or NaN.
    const f32 divisor = std::isfinite(w.tickDivisor) && w.tickDivisor != 0.0f ? w.tickDivisor : kDefaultTickDivisor;
    upload(g_scenePrograms.waterTick, draw_getTime() * static_cast<f32>(w.framePeriod) / divisor);
    forVisibleSections(scene, cam, [&](Scene::section& s) {
        if (s.waterCount != 0) glDrawArrays(GL_TRIANGLES, GLint(s.waterFirst), GLsizei(s.waterCount));
    });
}

void drawDebugText() {
    Scene* scene = g_activeScene.load();
    if (!scene) return;
    char line[256];
    draw_formatDebugLine(line, sizeof(line), scene->pickedCell.x, scene->pickedCell.y, scene->pickedCell.walkable,
                         g_frameDelta);
    glLoadIdentity();
    glTranslatef(static_cast<f32>(g_mouseX), static_cast<f32>(g_mouseY), 0.0f);
    glColor3ub(0, 0, 0);
    font_drawText(g_fontBold, line, 0);
    glLoadIdentity();
    glTranslatef(static_cast<f32>(g_mouseX - 1), static_cast<f32>(g_mouseY - 1), 0.0f);
    glColor3ub(238, 0, 0);
    font_drawText(g_fontBold, line, 0);
}

// The fixed state textures unit 1 too; while it holds the ground's lightmap
// it would tint the 2-D overlay.
void setLightmapUnitTexturing(bool on) {
    draw_setTextureUnit(GL_TEXTURE1);
    if (on) glEnable(GL_TEXTURE_2D);
    else glDisable(GL_TEXTURE_2D);
    draw_setTextureUnit(GL_TEXTURE0);
}

void delete2dList() {
    if (g_2dList) glDeleteLists(g_2dList, 1);
    g_2dList = 0;
    delete g_2dMatrix;
    g_2dMatrix = nullptr;
}

}  // namespace

namespace {

// Under g_pendingMutex: the switches queued up to and including last, in the
// order they were made, are over; the last one's pair is now active.
void applyThrough(std::vector<setSceneActiveTask*>::iterator last) {
    g_activeScene.exchange((*last)->scene);
    g_activeCamera.exchange((*last)->cam);
    g_pending.erase(g_pending.begin(), last + 1);
    // No storage may outlive the last switch: the leak report at exit would list it.
    if (g_pending.empty()) std::vector<setSceneActiveTask*>().swap(g_pending);
}

void afterSwitch() {
    // The new camera may be settled already: its view goes up all the same.
    draw_invalidateCameraUniforms();
    draw_updateUniforms();
}

}  // namespace

setSceneActiveTask::setSceneActiveTask(Scene* scene, camera* cam) : scene(scene), cam(cam) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.push_back(this);
}

setSceneActiveTask::~setSceneActiveTask() {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), this), g_pending.end());
    if (g_pending.empty()) std::vector<setSceneActiveTask*>().swap(g_pending);
}

// Each switch goes to the front of the main queue, so switches made in one
// step run last-first: the first to run applies every switch made up to it,
// in the order they were made, and the earlier ones then find nothing to do.
void setSceneActiveTask::finish() {
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        auto self = std::find(g_pending.begin(), g_pending.end(), this);
        if (self == g_pending.end()) return;
        applyThrough(self);
    }
    afterSwitch();
}

void draw_applyQueuedSwitches() {
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        if (g_pending.empty()) return;
        applyThrough(g_pending.end() - 1);
    }
    afterSwitch();
}

bool draw_forgetScene(Scene* scene) {
    if (!scene) return false;
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    for (setSceneActiveTask* t : g_pending)
        if (t->scene == scene) t->scene = nullptr;
    Scene* expected = scene;
    return g_activeScene.compare_exchange_strong(expected, nullptr);
}

void draw_forgetCamera(camera* cam) {
    if (!cam) return;
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    for (setSceneActiveTask* t : g_pending)
        if (t->cam == cam) t->cam = nullptr;
}

void draw_init() { draw_initModes(); }

void draw_initModes() {
    log_printf('1', "draw_initModes: Window Size -> %ux%u\n", g_windowWidth, g_windowHeight);
    delete g_projection;
    g_projection = new mat4();
    // A zero-height window has no aspect; it draws nothing anyway.
    f32 aspect = g_windowHeightF != 0.0f ? g_windowWidthF / g_windowHeightF : 1.0f;
    g_projection->perspective(20.0f, aspect, 0.1f, 480.0f);

    delete2dList();
    g_2dMatrix = new mat4();
    g_2dMatrix->ortho(0.0f, g_windowWidthF, g_windowHeightF, 0.0f, -1.0f, 1.0f);
    g_2dList = glGenLists(1);
    glNewList(g_2dList, GL_COMPILE);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(g_2dMatrix->m);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    if (g_enableMultiSample == 1) glDisable(GL_MULTISAMPLE);
    glEndList();
}

void draw_resize() {
    glViewport(0, 0, g_windowWidth, g_windowHeight);
    draw_initModes();
    draw_updateUniforms();
}

void draw_final() {
    delete2dList();
    pickTarget_release();
    delete g_projection;
    g_projection = nullptr;
    // Released while the context still exists, so that the leak report at
    // exit lists only real leaks.
    font_destroy(g_fontBold);
    font_destroy(g_fontRegular);
    g_fontBold = g_fontRegular = nullptr;
}

void draw_frame() {
    if (g_windowIconified || (g_windowWidth == 0 && g_windowHeight == 0)) {
        osal_sleep(kMinimisedSleep);
        return;
    }
    if (g_enableMultiSample == 1) glEnable(GL_MULTISAMPLE);
    setLightmapUnitTexturing(true);
    draw_scene();
    glUseProgram(0);
    if (g_2dList) glCallList(g_2dList);
    setLightmapUnitTexturing(false);
    if (!g_fontBold) {
        g_fontBold = font_load(kBoldFont);
        if (!g_fontRegular) g_fontRegular = font_load(kRegularFont);
        return;
    }
    drawDebugText();
}

void draw_scene() {
    Scene* scene = g_activeScene.load();
    camera* cam = g_activeCamera.load();
    if (!scene || !cam) return;
    if (draw_getTick() >= g_nextCameraUpdate) {
        if (cam->update()) draw_invalidateCameraUniforms();
        g_nextCameraUpdate = draw_getTick() + kCameraUpdatePeriodMs;
    }
    drawPicking(*scene, *cam);
    drawGround(*scene, *cam);
    drawModels(*scene, *cam);
    drawGridCursor(*scene);
    drawWater(*scene, *cam);
    glBindVertexArray(0);
}

void draw_useProgram(u32 id) {
    glUseProgram(id);
    const ViewProgram program = viewProgramOf(id);
    if (program == kViewPrograms || !(g_staleViews & (1u << program))) return;
    camera* cam = g_activeCamera.load();
    if (!cam) return;
    uploadCameraMatrices(program, *cam);
    g_staleViews &= ~(1u << program);
}

void draw_invalidateCameraUniforms() { g_staleViews = kAllViewsStale; }

vec3 draw_lightDirection(u32 angleX, u32 angleY) {
    mat4 m;
    m.rotateX(static_cast<f32>(angleX * 3.1415927410125732 / 180.0));
    m.rotateY(static_cast<f32>(angleY * 3.1415927410125732 / 180.0));
    return vec3(m[4] + m[12], m[5] + m[13], m[6] + m[14]);
}

void draw_updateUniforms() {
    Scene* scene = g_activeScene.load();
    if (!scene || !g_activeCamera.load() || !scene->world || !g_projection) return;
    const auto& light = scene->world->light;
    const vec3 direction = draw_lightDirection(light.angleX, light.angleY);
    const vec3 ambient(light.ambient[0], light.ambient[1], light.ambient[2]);
    const vec3 diffuse(light.diffuse[0], light.diffuse[1], light.diffuse[2]);
    const mat4& projection = *g_projection;
    scenePrograms& sp = g_scenePrograms;

    draw_useProgram(programId(sp.picking));
    upload(sp.pickingProjectionMat, projection);

    draw_useProgram(programId(sp.ground));
    upload(sp.groundProjectionMat, projection);
    upload(sp.groundLightDirection, direction);
    upload(sp.groundLightOpacity, light.opacity);
    upload(sp.groundLightAmbient, ambient);
    upload(sp.groundLightDiffuse, diffuse);
    upload(sp.groundLightmap, r::sampler{1});
    upload(sp.groundDiffuse, r::sampler{0});

    draw_useProgram(programId(g_modelProgram));
    upload(g_model_projectionMat, projection);
    upload(g_model_lightDirection, direction);
    upload(g_model_lightAmbient, ambient);
    upload(g_model_lightDiffuse, diffuse);
    upload(g_model_lightOpacity, light.opacity);
    upload(g_model_tex, r::sampler{0});

    draw_useProgram(programId(sp.gridcursor));
    upload(sp.gridcursorProjectionMat, projection);
    upload(sp.gridcursorTex, r::sampler{0});

    draw_useProgram(programId(sp.water));
    upload(sp.waterProjectionMat, projection);
    upload(sp.waterLightDirection, direction);
    upload(sp.waterWaveHeight, scene->world->water.waveHeight / 2.0f);
    upload(sp.waterDiffuse, r::sampler{0});
}

void setSceneActive(Scene* scene, camera* cam) {
    aw_push(AW_MAIN_QUEUE, new setSceneActiveTask(scene, cam), AW_STAYS, AW_FRONT);
}

void draw_setActiveCamera(camera* cam) { g_activeCamera.exchange(cam); }
Scene* draw_getActiveScene() { return g_activeScene.load(); }
camera* draw_getActiveCamera() { return g_activeCamera.load(); }

bool draw_mouseMove(i32 x, i32 y) {
    camera* cam = g_activeCamera.load();
    return cam ? cam->mouseMove(x, y) : false;
}

bool draw_mouseWheel(i32 delta) {
    camera* cam = g_activeCamera.load();
    return cam ? cam->zoom(delta) : false;
}

u32 draw_getTick() { return g_tick.load(); }
f32 draw_getTime() { return g_frameTime; }
const mat4* draw_getProjection() { return g_projection; }

u32 draw_waterFrame(u32 tick, u32 framePeriod) {
    u32 step = framePeriod * 31;
    return step ? (tick / step) % Scene::kWaterFrames : 0;
}

void draw_formatDebugLine(char* out, u32 size, u32 x, u32 y, u8 walkable, f32 frameDelta) {
    std::snprintf(out, size, "*Mouse @ %u %u (%s) | FPS: %0.2f", x, y, walkable == 1 ? "Walkable" : "NonWalkable",
                  static_cast<f64>(1.0f / frameDelta));
}

}  // namespace dnk
