// Ground and water geometry of a scene: one ground column per (section,
// texture) and one water column per section, so that a visible section is
// drawn with one call per texture.
#include <GL/glew.h>

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/parallel.h"
#include "core/vdalloc.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "render/r_buffer.h"
#include "render/r_programattribs.h"
#include "render/scene.h"
#include "render/scene_bandrows.h"

namespace dnk {

namespace {

struct Corner {
    f32 x, y;  // cell coordinates
    f32 h;     // file height
    u32 uv;    // surface corner for u and v
};

vec3 scenePoint(const Corner& c) { return vec3(2.0f * c.x, c.h / 5.0f, 2.0f * c.y); }

f32* putRow(f32* out, const vec3& p, const vec3& n, f32 u, f32 v) {
    *out++ = p.x;
    *out++ = p.y;
    *out++ = p.z;
    *out++ = n.x;
    *out++ = n.y;
    *out++ = n.z;
    *out++ = u;
    *out++ = v;
    return out;
}

// A wall (front or right surface): six rows with one normal, the mean of
// the two triangles' raw normals, normalised.
void putWall(f32* out, const Corner (&rows)[6], const vdGndSurface* surface, const Scene::groundTexture& tex) {
    vec3 p[6];
    for (u32 i = 0; i < 6; ++i) p[i] = scenePoint(rows[i]);
    vec3 n = vec3_triangleNormal(p[0], p[1], p[2], 1) + vec3_triangleNormal(p[3], p[4], p[5], 1);
    n = vec3_normalize(n * 0.5f);
    for (u32 i = 0; i < 6; ++i) {
        out = putRow(out, p[i], n, surface->u[rows[i].uv] * tex.uScale, surface->v[rows[i].uv] * tex.vScale);
        *out++ = 0.0f;
        *out++ = 0.0f;
    }
}

enum class Part { top, water, front, right };

// Every surface and water quad that cells of rows y0 to y1 - 1 get, in row
// order: visit(part, x, y, section, texture, surface). A refusal sets
// *refused, and is logged when log is set: the walks run silently on many
// threads, and only the rows that refused something are walked once more,
// in order, for the log.
template <typename Visit>
void walkGround(const Scene& scene, u32 y0, u32 y1, bool log, bool* refused, Visit&& visit) {
    const vdGnd* ground = scene.ground;
    const u32 w = ground->width, h = ground->height;
    const f32 waterLimit = scene.world->water.level - scene.world->water.waveHeight;

    // The surface's texture, or null when the rest of the cell is skipped.
    auto surfaceTexture = [&](i32 number, i32* t) -> const vdGndSurface* {
        const vdGndSurface* surface = ground->getSurface(static_cast<u32>(number));
        if (!surface) {
            *refused = true;
            if (log) log_printf('2', "scene(%s): computeGround() -> invalid surface referenced! (%d)\n", scene.name, number);
            return nullptr;
        }
        *t = surface->textureIndex;
        if (*t < 0) return nullptr;
        if (*t >= ground->textureCount) {
            *refused = true;
            if (log) log_printf('2', "scene(%s): computeGround() -> invalid texture referenced! (%d)\n", scene.name, *t);
            return nullptr;
        }
        return surface;
    };

    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const vdGndCell* cell = ground->getCell(x, y);
            const u32 s = scene.getSectionIdByTile(x, y);
            if (!scene.getSectionByTile(x, y) || !cell) {
                *refused = true;
                if (log) log_printf('2', "Scene::computeGround() - '%s' - out of range? (%u, %u)\n", scene.world->gndFile, x, y);
                continue;
            }
            const f32* hc = cell->heights;
            i32 t = 0;
            if (cell->topSurface >= 0) {
                const vdGndSurface* surface = surfaceTexture(cell->topSurface, &t);
                if (!surface) continue;
                visit(Part::top, x, y, s, u32(t), surface);
                if (std::max(hc[0], hc[1]) > waterLimit || std::max(hc[2], hc[3]) > waterLimit)
                    visit(Part::water, x, y, s, u32(t), surface);
            }
            // A wall on the last row or column would join a cell outside the map.
            if (cell->frontSurface >= 0 && y + 1 < h) {
                const vdGndSurface* surface = surfaceTexture(cell->frontSurface, &t);
                if (!surface) continue;
                visit(Part::front, x, y, s, u32(t), surface);
            }
            if (cell->rightSurface >= 0 && x + 1 < w) {
                const vdGndSurface* surface = surfaceTexture(cell->rightSurface, &t);
                if (!surface) continue;
                visit(Part::right, x, y, s, u32(t), surface);
            }
        }
    }
}

// Ground cell rows of a band: one row of sections.
constexpr u32 kSectionRows = 8;
// Bands built at once: their scratch blocks are all in main memory.
constexpr u32 kBandsAtOnce = 2;

// The rows of band sy (one row of sections) into its scratch blocks; any
// thread, with the buffers compiled to their sizes.
void buildBand(const Scene& scene, u32 sy, BandRows& groundBand, BandRows& waterBand, std::vector<vec3>& normals) {
    const vdGnd* ground = scene.ground;
    const u32 w = ground->width, h = ground->height;
    const u32 textures = static_cast<u32>(ground->textureCount);
    const u32 across = scene.sectionsAcross;
    groundBand.begin(sy * across * textures, (sy + 1) * across * textures);
    waterBand.begin(sy * across, (sy + 1) * across);
    const u32 y0 = std::min(sy * kSectionRows, h), y1 = std::min(sy * kSectionRows + kSectionRows, h);
    normals.resize(u64(w) * (y1 - y0) * 4);
    ground->cornerNormals(y0, y1, normals.data());
    const f32 waterY = scene.world->water.level / 5.0f;
    const f32 fw = static_cast<f32>(w), fh = static_cast<f32>(h);
    bool refused = false;
    walkGround(scene, y0, y1, false, &refused, [&](Part part, u32 x, u32 y, u32 s, u32 t, const vdGndSurface* surface) {
        const f32 fx = static_cast<f32>(x), fy = static_cast<f32>(y);
        const f32* hc = ground->getCell(x, y)->heights;
        const Scene::groundTexture& tex = scene.groundTextures[t];
        if (part == Part::top) {
            const Corner rows[6] = {{fx, fy, hc[0], 0},         {fx + 1, fy, hc[1], 1},
                                    {fx + 1, fy + 1, hc[3], 3}, {fx + 1, fy + 1, hc[3], 3},
                                    {fx, fy + 1, hc[2], 2},     {fx, fy, hc[0], 0}};
            const vec3* corners = normals.data() + (u64(y - y0) * w + x) * 4;
            f32* out = groundBand.next(s * textures + t, 6);
            for (const Corner& c : rows) {
                out = putRow(out, scenePoint(c), corners[c.uv], surface->u[c.uv] * tex.uScale,
                             surface->v[c.uv] * tex.vScale);
                *out++ = c.x / fw;
                *out++ = c.y / fh;
            }
        } else if (part == Part::water) {
            const vec3 q[6] = {vec3(2 * fx, waterY, 2 * fy),         vec3(2 * fx + 2, waterY, 2 * fy),
                               vec3(2 * fx + 2, waterY, 2 * fy + 2), vec3(2 * fx + 2, waterY, 2 * fy + 2),
                               vec3(2 * fx, waterY, 2 * fy + 2),     vec3(2 * fx, waterY, 2 * fy)};
            const f32 uv[6][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0}};
            const vec3 n1 = vec3_triangleNormal(q[0], q[1], q[2], 0);
            const vec3 n2 = vec3_triangleNormal(q[3], q[4], q[5], 0);
            f32* out = waterBand.next(s, 6);
            for (u32 i = 0; i < 6; ++i) out = putRow(out, q[i], i < 3 ? n1 : n2, uv[i][0], uv[i][1]);
        } else if (part == Part::front) {
            const f32* hf = ground->getCell(x, y + 1)->heights;
            const Corner rows[6] = {{fx, fy + 1, hf[0], 2},     {fx + 1, fy + 1, hc[3], 1},
                                    {fx + 1, fy + 1, hf[1], 3}, {fx, fy + 1, hf[0], 2},
                                    {fx + 1, fy + 1, hc[3], 1}, {fx, fy + 1, hc[2], 0}};
            putWall(groundBand.next(s * textures + t, 6), rows, surface, tex);
        } else {
            const f32* hr = ground->getCell(x + 1, y)->heights;
            const Corner rows[6] = {{fx + 1, fy, hc[1], 1},     {fx + 1, fy + 1, hc[3], 0},
                                    {fx + 1, fy, hr[0], 3},     {fx + 1, fy, hr[0], 3},
                                    {fx + 1, fy + 1, hr[2], 2}, {fx + 1, fy + 1, hc[3], 0}};
            putWall(groundBand.next(s * textures + t, 6), rows, surface, tex);
        }
    });
}

}  // namespace

namespace {
// A band is one row of sections: its columns lie side by side in the
// packed buffers, and no other band writes them.
void bandRows(u32 sy, u32 h, u32* y0, u32* y1) {
    *y0 = std::min(sy * kSectionRows, h);
    *y1 = std::min(sy * kSectionRows + kSectionRows, h);
}
}  // namespace

void Scene::sizeGround() {
    const u32 h = ground->height;
    const u32 textures = static_cast<u32>(ground->textureCount);
    waterBuffer = new r::Buffer(1, "water", sectionCount, 0, 0);
    // Sizes stay in 32 bits: Scene::groundFits bounded them before the scene was made.
    const u32 columns = u32(u64(sectionCount) * textures);
    groundBuffer = new r::Buffer(2, "ground", columns, 0, 0);

    // First walk, band by band on many threads: the row count of every
    // column; the bands that refused something are walked again in order
    // for the log lines.
    std::vector<u32> groundRows(columns, 0), waterRows(sectionCount, 0);
    struct BandCount {
        u32 tiles = 0, waterTiles = 0;
        bool refused = false;
    };
    std::vector<BandCount> counts(sectionsDown);
    parallel_for(sectionsDown, [&](u32 sy) {
        u32 y0, y1;
        bandRows(sy, h, &y0, &y1);
        BandCount& band = counts[sy];
        walkGround(*this, y0, y1, false, &band.refused, [&](Part part, u32, u32, u32 s, u32 t, const vdGndSurface*) {
            if (part == Part::water) {
                waterRows[s] += 6;
                ++band.waterTiles;
            } else {
                groundRows[s * textures + t] += 6;
                ++band.tiles;
            }
        });
    });
    groundTiles = waterTiles = 0;
    for (u32 sy = 0; sy < sectionsDown; ++sy) {
        groundTiles += counts[sy].tiles;
        waterTiles += counts[sy].waterTiles;
        if (!counts[sy].refused) continue;
        u32 y0, y1;
        bandRows(sy, h, &y0, &y1);
        bool refused = false;
        walkGround(*this, y0, y1, true, &refused, [](Part, u32, u32, u32, u32, const vdGndSurface*) {});
    }
    groundBuffer->compileSized(groundRows.data());
    waterBuffer->compileSized(waterRows.data());

    // Each section's ranges in the packed buffers.
    for (u32 s = 0; s < sectionCount; ++s) {
        section& sec = sections[s];
        if (textures != 0) {
            sec.groundRanges = static_cast<section::range*>(vdalloc(u32(u64(textures) * sizeof(section::range))));
            for (u32 t = 0; t < textures; ++t)
                sec.groundRanges[t] = {groundBuffer->getColOffset(s * textures + t),
                                       groundBuffer->getRowCount(s * textures + t)};
        }
        const u32 rows = waterBuffer->getRowCount(s);
        if (rows == 0) {
            sec.hasWater = 0;
            sec.waterFirst = sec.waterCount = 0;
        } else {
            sec.hasWater = 1;
            hasWater = 1;
            sec.waterCount = rows;
            sec.waterFirst = waterBuffer->getColOffset(s);
        }
    }
}

bool Scene::computeGround() {
    if (!groundBuffer) sizeGround();

    // Second walk: a few bands at a time built on many threads, each in its
    // own scratch block, then sent in order from this thread (the one whose
    // context owns the buffers). Only those few bands exist in main memory.
    struct Band {
        BandRows ground, water;
        std::vector<vec3> normals;  // the band's only: they are 48 bytes a cell
    };
    std::vector<Band> window;
    for (u32 i = 0; i < std::min(kBandsAtOnce, sectionsDown); ++i)
        window.push_back({BandRows(groundBuffer), BandRows(waterBuffer), {}});
    for (u32 firstBand = 0; firstBand < sectionsDown; firstBand += kBandsAtOnce) {
        const u32 bands = std::min(kBandsAtOnce, sectionsDown - firstBand);
        parallel_for(bands, [&](u32 i) {
            buildBand(*this, firstBand + i, window[i].ground, window[i].water, window[i].normals);
        });
        for (u32 i = 0; i < bands; ++i) {
            window[i].ground.send();
            window[i].water.send();
        }
    }
    log_printf('1', "scene(%s): computeGround -> total Tiles Used (UP, FRONT, RIGHT): %u,  Water: %u\n", name,
               groundTiles, waterTiles);

    return true;
}

void Scene::compileGroundAttribs() {
    groundAttribs = r::ProgramAttribs::compiled(g_scenePrograms.ground, groundBuffer,
                                                {{"position", r::TYPE_VEC3},
                                                 {"normal", r::TYPE_VEC3},
                                                 {"texCoord", r::TYPE_VEC2},
                                                 {"texCoord2", r::TYPE_VEC2}});
    if (!hasWater) return;
    waterAttribs = r::ProgramAttribs::compiled(
        g_scenePrograms.water, waterBuffer,
        {{"position", r::TYPE_VEC3}, {"normal", r::TYPE_VEC3}, {"texCoord", r::TYPE_VEC2}});
}

void Scene::unComputeGround() {
    if (sections) {
        for (u32 s = 0; s < sectionCount; ++s) {
            if (sections[s].groundRanges) vdfree(sections[s].groundRanges);
            sections[s].groundRanges = nullptr;
        }
    }
    delete groundAttribs;
    delete groundBuffer;
    delete waterBuffer;
    delete waterAttribs;
    groundAttribs = nullptr;
    groundBuffer = nullptr;
    waterBuffer = nullptr;
    waterAttribs = nullptr;
}

}  // namespace dnk
