// A loaded map (see scene.h): its geometry built step by step on the workers
// (lightmap atlas, ground sizes, ground and water rows, grid, sections), its
// vertex arrays on the main thread, the picking rows and the placed models.
//
// Invariants: no block derived from the ground grows past a fixed cap (a ground
// too large is refused before anything is built); cell indices from positions
// are clamped into the grid; the ground's cells and surfaces are freed once
// both the atlas and the ground rows are built.
#include "render/scene.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "platform/osal.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/model.h"
#include "render/r_buffer.h"
#include "render/r_program.h"
#include "render/r_programattribs.h"
#include "render/texturemgr.h"

namespace dnk {

scenePrograms g_scenePrograms = {};

namespace {

// Cells per side beyond any real map (the picking code already stops at
// 1024 altitude cells, two per ground cell).
constexpr u64 kMaxGroundSide = 1u << 16;
// Any one block the scene derives from the ground stays below this.
constexpr u64 kMaxGroundBlock = 1ull << 30;
// Ground rows of a cell at the most (top, front and right surfaces), and
// the size of one (format 2: ten floats).
constexpr u64 kGroundRowsPerCell = 18;
constexpr u64 kGroundRowBytes = 10 * 4;

u64 sectionsFor(u32 cells) { return (u64(cells) + 8) >> 3; }

// The altitude file: a 14-byte header, then 20 bytes a cell. Bytes left over
// behind the cells are logged by the reader and passed over; more than this
// many are refused before the file is inflated.
constexpr u64 kAltitudeHeaderBytes = 14;
constexpr u64 kAltitudeCellBytes = 20;
constexpr u64 kAltitudeSlackBytes = 64 * 1024;

}  // namespace

bool Scene::groundSizeFits(const char* name, u32 width, u32 height, i32 textureCount) {
    const u64 w = width, h = height;
    const u64 sections = sectionsFor(width) * sectionsFor(height);
    const u64 textures = textureCount > 0 ? u64(textureCount) : 0;
    const u64 blocks[] = {
        sections * (sizeof(section) + textures * sizeof(section::range)),  // records and their ranges
        sections * textures * 3 * sizeof(void*),                            // ground buffer columns
        w * h * kGroundRowsPerCell * kGroundRowBytes,                       // ground rows
        w * 8 * h * 8 * 4,                                                  // lightmap atlas
        (w + 1) * (h + 1) * 4 * sizeof(vec3),                               // corner normals
    };
    bool fits = w <= kMaxGroundSide && h <= kMaxGroundSide;
    for (u64 bytes : blocks) fits = fits && bytes <= kMaxGroundBlock;
    if (!fits)
        log_printf('2', "Scene(%s): ground of %ux%u cells with %d textures is too big for a scene - load refused\n",
                   name, width, height, textureCount);
    return fits;
}

bool Scene::groundFits(const char* name, const vdGnd& ground) {
    return groundSizeFits(name, ground.width, ground.height, ground.textureCount);
}

bool Scene::altitudeFits(const char* name, const char* file, u32 width, u32 height, u32 fileSize, u32 groundWidth,
                         u32 groundHeight) {
    const u64 gridBytes = kAltitudeHeaderBytes + u64(width) * height * kAltitudeCellBytes;
    if (u64(width) > 2 * u64(groundWidth) || u64(height) > 2 * u64(groundHeight)) {
        log_printf('2',
                   "Scene(%s): altitude grid %s of %ux%u cells is larger than its ground of %ux%u cells draws - load "
                   "refused\n",
                   name, file, width, height, groundWidth, groundHeight);
        return false;
    }
    if (u64(fileSize) > gridBytes + kAltitudeSlackBytes) {
        log_printf('2', "Scene(%s): altitude file %s of %u bytes holds far more than its %ux%u cells - load refused\n",
                   name, file, fileSize, width, height);
        return false;
    }
    return true;
}

namespace {
u32 leU32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
}  // namespace

bool Scene::groundHeadFits(const char* name, const u8* head, u32 got) {
    if (got < 26 || std::memcmp(head, "GRGN", 4) != 0) return true;
    return groundSizeFits(name, leU32(head + 6), leU32(head + 10), i32(leU32(head + 18)));
}

bool Scene::altitudeHeadFits(const char* name, const char* file, const u8* head, u32 got, u32 fileSize,
                             u32 groundWidth, u32 groundHeight) {
    if (got < 14 || std::memcmp(head, "GRAT", 4) != 0) return true;
    return altitudeFits(name, file, leU32(head + 6), leU32(head + 10), fileSize, groundWidth, groundHeight);
}

Scene::Scene(const char* name_, u32 nameLength_, vdRsw* world_, vdGnd* ground_, vdGat* altitude_)
    : name(vdstrdup(name_)),
      nameLength(nameLength_),
      world(world_),
      ground(ground_),
      altitude(altitude_),
      sectionsAcross(u32(sectionsFor(ground_->width))),
      sectionsDown(u32(sectionsFor(ground_->height))),
      sectionCount(u32(u64(sectionsAcross) * sectionsDown)),
      hasWater(0),
      gridTexture(kNoTexture),
      groundTextures(nullptr),
      pickedCell{0, 0, 0} {
    for (u32& id : waterTextures) id = kNoTexture;
    const u32 textures = static_cast<u32>(ground->textureCount);
    if (textures != 0) {
        groundTextures = static_cast<groundTexture*>(vdalloc(u32(u64(textures) * sizeof(groundTexture))));
        for (u32 i = 0; i < textures; ++i) groundTextures[i] = {kNoTexture, 1.0f, 1.0f};
    }
    if (altitude) setAltitude(altitude);
}

void Scene::setAltitude(vdGat* altitude_) {
    altitude = altitude_;
    const bool empty = altitude->cellCount == 0;
    pickingWidth = empty ? 0 : u32(std::min<u64>(altitude->width, 2 * u64(ground->width)));
    pickingHeight = empty ? 0 : u32(std::min<u64>(altitude->height, 2 * u64(ground->height)));
    log_printf('1', "Scene(%s): %ux%u Sections (Total: %u) [Versions: RSW -> %u, GND -> %u, GAT -> %u]\n", name,
               sectionsAcross, sectionsDown, sectionCount, world->version, ground->version, altitude->version);
}

Scene::~Scene() {
    if (draw_getActiveScene() == this) {
        log_printf('2', "Scene(%s): destroy -> scene is currently active! Forcing unset to empty scene.\n", name);
        setSceneActive(nullptr, nullptr);
    }
    draw_forgetScene(this);  // a switch still queued must not activate it
    if (cameraList) log_printf('2', "Scene(%s): destroy -> scene has still camera(s) attached to it!\n", name);
    while (cameraList) {
        // The camera unlinks itself; a camera that failed to do so is stepped over.
        camera* first = cameraList;
        camera* rest = first->next;
        delete first;
        if (cameraList == first) cameraList = rest;
    }
    if (groundTextures) vdfree(groundTextures);
    groundTextures = nullptr;
    vdfree(name);
    name = nullptr;
    nameLength = 0;
}

namespace {

template <typename Step>
void timed(const char* line, Step step) {
    const double start = osal_getTime();
    step();
    log_printf('1', line, osal_getTime() - start);
}

// this = this * Rz, as mat4::rotateX and rotateY do for their axes.
void rotateZ(mat4& m, f32 radians) {
    const f32 c = fastCos(radians), s = fastSin(radians);
    for (u32 r = 0; r < 4; ++r) {
        const f32 c0 = m.m[r], c1 = m.m[4 + r];
        m.m[r] = c0 * c + c1 * s;
        m.m[4 + r] = c1 * c - c0 * s;
    }
}

f32 radiansOf(f32 degrees) { return degrees / 180.0f * 3.1415927f; }

// The integer part of v as an index below limit; anything not below it
// (negative values and non-numbers included) becomes limit - 1.
u32 clampedCell(f32 v, u32 limit) {
    if (!(v > -1.0f) || !(v < static_cast<f32>(limit))) return limit - 1;
    const u32 cell = static_cast<u32>(v < 0.0f ? 0.0f : v);
    return cell < limit ? cell : limit - 1;
}

}  // namespace

void Scene::process() {
    processLightmap();
    processGround();
    ground->freeCellsAndSurfaces();
    processObjects();
}

void Scene::processLightmap() {
    timed("compile lightmap: %0.5f sec\n", [this] { ground->compileLightmap(); });
    ground->freeLightmapUnits();
}

void Scene::processGroundSizes() {
    const double start = osal_getTime();
    const u64 bytes = u64(sectionCount) * sizeof(section);
    sections = static_cast<section*>(vdalloc(u32(bytes)));
    std::memset(sections, 0, bytes);
    sizeGround();
    groundSizeSeconds = osal_getTime() - start;
}

void Scene::processGround() {
    if (!sections) processGroundSizes();
    const double start = osal_getTime();
    computeGround();
    log_printf('1', "compute ground: %0.5f sec\n", groundSizeSeconds + (osal_getTime() - start));
}

void Scene::processObjects() {
    timed("compute grid: %0.5f sec\n", [this] { computeGrid(); });
    timed("compute objects: %0.5f sec\n", [this] { computeSections(); });
}

void Scene::unprocess() {
    unComputeSections();
    unComputeGrid();
    unComputeGround();
    ground->freeLightmap();
    if (sections) vdfree(sections);
    sections = nullptr;
}

void Scene::compileAttribs() {
    compileGroundAttribs();
    compileGridAttribs();
}

// ---------------------------------------------------------------- picking and grid cursor

void Scene::computeGrid() {
    // Rows come with the first picking pass (preparePicking).
    pickingBuffer = new r::Buffer(3, "Picking", 1, 0, 1);
    const u32 noRows = 0;
    pickingBuffer->compileSized(&noRows);
    pickingSections.clear();
    pickingRows = 0;

    gridCursorBuffer = new r::Buffer(4, "gridCursor", 1, 0, 1);
    for (u32 i = 0; i < 4; ++i) gridCursorBuffer->addRow(0, 0, 0, 0, 0, 0, 0, 0, 0);
    gridCursorBuffer->compile();
}

namespace {

// Six picking rows (position, colour) of one altitude cell, coloured with
// its code: x, y and the walkable bit.
f32* putPickingCell(f32* out, u32 x, u32 y, const vdGatCell& cell) {
    const u32 code = (x & 0x3FF) | ((y & 0x3FF) << 10) | ((cell.type == 0 || cell.type == 3) ? 1u << 20 : 0u);
    const f32 r = static_cast<f32>((code & 0xFF) / 255.0), g = static_cast<f32>(((code >> 8) & 0xFF) / 255.0),
              b = static_cast<f32>(((code >> 16) & 0xFF) / 255.0);
    const f32* h = cell.height;
    const f32 fx = static_cast<f32>(x), fy = static_cast<f32>(y);
    const f32 corners[6][3] = {{fx, h[0] / 5.0f - 0.1f, fy},         {fx + 1, h[1] / 5.0f - 0.1f, fy},
                               {fx + 1, h[3] / 5.0f - 0.1f, fy + 1}, {fx + 1, h[3] / 5.0f - 0.1f, fy + 1},
                               {fx, h[2] / 5.0f - 0.1f, fy + 1},     {fx, h[0] / 5.0f - 0.1f, fy}};
    for (const auto& c : corners) {
        *out++ = c[0];
        *out++ = c[1];
        *out++ = c[2];
        *out++ = r;
        *out++ = g;
        *out++ = b;
    }
    return out;
}

// The altitude cells of one section's span: two per ground cell each way,
// within the cells the picking grid covers.
void pickingSpan(u32 section, u32 cells, u32* first, u32* end) {
    *first = u32(std::min<u64>(u64(section) * 16, cells));
    *end = u32(std::min<u64>(u64(section) * 16 + 16, cells));
}

}  // namespace

u32 Scene::preparePicking(const u32* sectionIds, u32 count) {
    if (!pickingBuffer) return 0;
    if (std::equal(sectionIds, sectionIds + count, pickingSections.begin(), pickingSections.end()))
        return pickingRows;
    pickingSections.assign(sectionIds, sectionIds + count);
    std::vector<f32> rows;
    for (u32 id : pickingSections) {
        if (id >= sectionCount) continue;
        u32 x0, x1, y0, y1;
        pickingSpan(id % sectionsAcross, pickingWidth, &x0, &x1);
        pickingSpan(id / sectionsAcross, pickingHeight, &y0, &y1);
        if (x0 == x1 || y0 == y1) continue;
        size_t at = rows.size();
        rows.resize(at + size_t(x1 - x0) * (y1 - y0) * 6 * 6);
        f32* out = rows.data() + at;
        for (u32 y = y0; y < y1; ++y)
            for (u32 x = x0; x < x1; ++x) out = putPickingCell(out, x, y, *altitude->getCell(x, y));
    }
    pickingRows = u32(rows.size() / 6);
    pickingBuffer->rawSetBufferData(rows.data(), u32(rows.size() * sizeof(f32)));
    return pickingRows;
}

void Scene::compileGridAttribs() {
    pickingAttribs = r::ProgramAttribs::compiled(g_scenePrograms.picking, pickingBuffer,
                                                 {{"position", r::TYPE_VEC3}, {"color", r::TYPE_VEC3}});
    gridCursorAttribs =
        r::ProgramAttribs::compiled(g_scenePrograms.gridcursor, gridCursorBuffer,
                                    {{"position", r::TYPE_VEC3}, {"texCoord", r::TYPE_VEC2}, {"color", r::TYPE_VEC3}});
}

void Scene::unComputeGrid() {
    delete pickingBuffer;
    delete pickingAttribs;
    delete gridCursorBuffer;
    delete gridCursorAttribs;
    pickingBuffer = nullptr;
    pickingAttribs = nullptr;
    gridCursorBuffer = nullptr;
    gridCursorAttribs = nullptr;
}

void Scene::setPickedCell(const u8* pixel) {
    const u32 code = u32(pixel[0]) | (u32(pixel[1]) << 8) | (u32(pixel[2]) << 16) | (u32(pixel[3]) << 24);
    const u32 x = code & 0x3FF, y = (code >> 10) & 0x3FF;
    if (x > 0 && x < pickingWidth && y > 0 && y < pickingHeight) {
        pickedCell.x = x;
        pickedCell.y = y;
        pickedCell.walkable = ((code >> 20) & 0xF) == 1 ? 1 : 0;
    } else {
        pickedCell = {0, 0, 0};
    }
    if (!pickedCell.walkable || !gridCursorBuffer) return;
    const f32* h = altitude->getCell(x, y)->height;
    const f32 fx = static_cast<f32>(x), fy = static_cast<f32>(y);
    const f32 rows[4][8] = {
        {fx, h[0] / 5.0f - 0.15f, fy, 0, 0, 0.05f, 0.7f, 0.4f},
        {fx + 1, h[1] / 5.0f - 0.15f, fy, 1, 0, 0.05f, 0.7f, 0.4f},
        {fx, h[2] / 5.0f - 0.15f, fy + 1, 0, 1, 0.05f, 0.7f, 0.4f},
        {fx + 1, h[3] / 5.0f - 0.15f, fy + 1, 1, 1, 0.05f, 0.7f, 0.4f},
    };
    gridCursorBuffer->rawSetBufferData(rows, sizeof(rows));
}

// ---------------------------------------------------------------- placed models

void Scene::computeSections() {
    for (u32 i = 0; i < sectionCount; ++i) {
        sections[i].models = new simpleVector<section::Model*>(0, 64);
        sections[i].modelCount = 0;
    }
    const u32 w = ground->width, h = ground->height;
    for (u32 i = 0; i < world->modelCount; ++i) {
        const vdRswModel* rec = world->models[i];
        if (!rec->model) continue;
        const vec3 p(rec->position[0] / 5.0f + static_cast<f32>(w), rec->position[1] / 5.0f,
                     rec->position[2] / 5.0f + static_cast<f32>(h));
        section* sec = getSectionByTile(clampedCell(p.x / 2.0f + 0.5f, w), clampedCell(p.z / 2.0f + 0.5f, h));
        if (!sec) continue;  // a ground without cells has no section to hold it

        auto* instance = static_cast<section::Model*>(vdalloc(sizeof(section::Model)));
        new (instance) section::Model{};
        mat4& m = instance->placement;
        m.setIdentity();
        m *= mat4::translation(p.x, p.y, p.z);
        rotateZ(m, radiansOf(rec->rotation[2]));
        m.rotateX(radiansOf(rec->rotation[0]));
        m.rotateY(radiansOf(rec->rotation[1]));
        m *= mat4::scaling(rec->scale[0] / 5.0f, rec->scale[1] / 5.0f, rec->scale[2] / 5.0f);
        mat4 base;
        rec->model->getBaseMatrix(&base);
        m *= base;
        instance->model = rec->model;
        instance->meshIndex = rec->model->getMeshIdByName(rec->nodeName);
        sec->models->push(instance);
        ++sec->modelCount;
    }
}

void Scene::unComputeSections() {
    if (!sections) return;
    for (u32 i = 0; i < sectionCount; ++i) {
        simpleVector<section::Model*>* list = sections[i].models;
        if (!list) continue;
        for (u32 k = 0; k < list->count; ++k) vdfree(list->data[k]);
        delete list;
        sections[i].models = nullptr;
        sections[i].modelCount = 0;
    }
}

}  // namespace dnk

// ---------------------------------------------------------------- programs

using dnk::g_scenePrograms;

void scene_initPrograms() {
    using namespace dnk;
    using namespace dnk::r;
    scenePrograms& p = g_scenePrograms;
    p.picking = new Program("picking");
    p.ground = new Program("ground");
    p.water = new Program("water");
    p.gridcursor = new Program("gridcursor");

    p.pickingProjectionMat = new ProgramUniform<mat4>(p.picking, "projectionMat");
    p.pickingModelViewMat = new ProgramUniform<mat4>(p.picking, "modelViewMat");
    p.groundProjectionMat = new ProgramUniform<mat4>(p.ground, "projectionMat");
    p.groundModelViewMat = new ProgramUniform<mat4>(p.ground, "modelViewMat");
    p.waterProjectionMat = new ProgramUniform<mat4>(p.water, "projectionMat");
    p.waterModelViewMat = new ProgramUniform<mat4>(p.water, "modelViewMat");
    p.gridcursorProjectionMat = new ProgramUniform<mat4>(p.gridcursor, "projectionMat");
    p.gridcursorModelViewMat = new ProgramUniform<mat4>(p.gridcursor, "modelViewMat");

    p.groundNormalMat = new ProgramUniform<mat3>(p.ground, "normalMat");
    p.waterNormalMat = new ProgramUniform<mat3>(p.water, "normalMat");

    p.groundLightAmbient = new ProgramUniform<vec3>(p.ground, "lightAmbient");
    p.groundLightDiffuse = new ProgramUniform<vec3>(p.ground, "lightDiffuse");
    p.groundLightDirection = new ProgramUniform<vec3>(p.ground, "lightDirection");
    p.waterLightDirection = new ProgramUniform<vec3>(p.water, "lightDirection");

    p.groundDiffuse = new ProgramUniform<sampler>(p.ground, "diffuse");
    p.groundLightmap = new ProgramUniform<sampler>(p.ground, "lightmap");
    p.waterDiffuse = new ProgramUniform<sampler>(p.water, "diffuse");
    p.gridcursorTex = new ProgramUniform<sampler>(p.gridcursor, "tex");

    p.groundLightOpacity = new ProgramUniform<f32>(p.ground, "lightOpacity");
    p.waterWaveHeight = new ProgramUniform<f32>(p.water, "waveHeight");
    p.waterTick = new ProgramUniform<f32>(p.water, "tick");
}

void scene_finalPrograms() {
    // Deleting a null handle is harmless, so a start-up that stopped half way
    // (or never ran) is undone as far as it got.
    dnk::scenePrograms& p = g_scenePrograms;
    delete p.pickingProjectionMat;
    delete p.pickingModelViewMat;
    delete p.groundProjectionMat;
    delete p.groundModelViewMat;
    delete p.waterProjectionMat;
    delete p.waterModelViewMat;
    delete p.gridcursorProjectionMat;
    delete p.gridcursorModelViewMat;
    delete p.groundNormalMat;
    delete p.waterNormalMat;
    delete p.groundLightAmbient;
    delete p.groundLightDiffuse;
    delete p.groundLightDirection;
    delete p.waterLightDirection;
    delete p.groundDiffuse;
    delete p.groundLightmap;
    delete p.waterDiffuse;
    delete p.gridcursorTex;
    delete p.groundLightOpacity;
    delete p.waterWaveHeight;
    delete p.waterTick;
    delete p.picking;
    delete p.ground;
    delete p.water;
    delete p.gridcursor;
    p = {};
}
