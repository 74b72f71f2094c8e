// Ground and water geometry of a scene: one ground column per (section,
// texture) and one water column per section, so that a visible section is
// drawn with one call per texture.
#include <GL/glew.h>

#include <algorithm>

#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vdgnd.h"
#include "data/vdrsw.h"
#include "render/r_buffer.h"
#include "render/r_programattribs.h"
#include "render/scene.h"

namespace dnk {

namespace {

struct Corner {
    f32 x, y;  // cell coordinates
    f32 h;     // file height
    u32 uv;    // surface corner for u and v
};

vec3 scenePoint(const Corner& c) { return vec3(2.0f * c.x, c.h / 5.0f, 2.0f * c.y); }

// A wall (front or right surface): six rows with one normal, the mean of
// the two triangles' raw normals, normalised.
void addWall(r::Buffer* buffer, u32 column, const Corner (&rows)[6], const vdGndSurface* surface,
             const Scene::groundTexture& tex) {
    vec3 p[6];
    for (u32 i = 0; i < 6; ++i) p[i] = scenePoint(rows[i]);
    vec3 n = vec3_triangleNormal(p[0], p[1], p[2], 1) + vec3_triangleNormal(p[3], p[4], p[5], 1);
    n = vec3_normalize(n * 0.5f);
    for (u32 i = 0; i < 6; ++i)
        buffer->addRow(column, p[i].x, p[i].y, p[i].z, n.x, n.y, n.z, surface->u[rows[i].uv] * tex.uScale,
                       surface->v[rows[i].uv] * tex.vScale, 0.0f, 0.0f);
}

}  // namespace

bool Scene::computeGround() {
    ground->generateNormals();
    const u32 w = ground->width, h = ground->height;
    const u32 textures = static_cast<u32>(ground->textureCount);
    waterBuffer = new r::Buffer(1, "water", sectionCount, 0, 0);
    // Sizes stay in 32 bits: Scene::groundFits bounded them before the scene was made.
    groundBuffer = new r::Buffer(2, "ground", u32(u64(sectionCount) * textures), u32(u64(ground->cellCount) * 8), 0);
    u32 tiles = 0, waterTiles = 0;
    const f32 waterLimit = world->water.level - world->water.waveHeight;
    const f32 waterY = world->water.level / 5.0f;

    // The surface's texture, or null when the rest of the cell is skipped.
    auto surfaceTexture = [&](i32 number, i32* t) -> const vdGndSurface* {
        const vdGndSurface* surface = ground->getSurface(static_cast<u32>(number));
        if (!surface) {
            log_printf('2', "scene(%s): computeGround() -> invalid surface referenced! (%d)\n", name, number);
            return nullptr;
        }
        *t = surface->textureIndex;
        if (*t < 0) return nullptr;
        if (*t >= ground->textureCount) {
            log_printf('2', "scene(%s): computeGround() -> invalid texture referenced! (%d)\n", name, *t);
            return nullptr;
        }
        return surface;
    };

    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const vdGndCell* cell = ground->getCell(x, y);
            const section* sec = getSectionByTile(x, y);
            const u32 s = getSectionIdByTile(x, y);
            if (!sec || !cell) {
                log_printf('2', "Scene::computeGround() - '%s' - out of range? (%u, %u)\n", world->gndFile, x, y);
                continue;
            }
            const f32 fx = static_cast<f32>(x), fy = static_cast<f32>(y);
            const f32* hc = cell->heights;
            i32 t = 0;

            if (cell->topSurface >= 0) {
                const vdGndSurface* surface = surfaceTexture(cell->topSurface, &t);
                if (!surface) continue;
                const groundTexture& tex = groundTextures[t];
                const Corner rows[6] = {{fx, fy, hc[0], 0},         {fx + 1, fy, hc[1], 1},
                                        {fx + 1, fy + 1, hc[3], 3}, {fx + 1, fy + 1, hc[3], 3},
                                        {fx, fy + 1, hc[2], 2},     {fx, fy, hc[0], 0}};
                const vec3* normals = ground->normals + (u64(y) * w + x) * 4;
                for (const Corner& c : rows) {
                    const vec3 p = scenePoint(c);
                    const vec3& n = normals[c.uv];
                    groundBuffer->addRow(s * textures + t, p.x, p.y, p.z, n.x, n.y, n.z, surface->u[c.uv] * tex.uScale,
                                         surface->v[c.uv] * tex.vScale, c.x / static_cast<f32>(w),
                                         c.y / static_cast<f32>(h));
                }
                ++tiles;

                if (std::max(hc[0], hc[1]) > waterLimit || std::max(hc[2], hc[3]) > waterLimit) {
                    const vec3 q[6] = {vec3(2 * fx, waterY, 2 * fy),           vec3(2 * fx + 2, waterY, 2 * fy),
                                       vec3(2 * fx + 2, waterY, 2 * fy + 2), vec3(2 * fx + 2, waterY, 2 * fy + 2),
                                       vec3(2 * fx, waterY, 2 * fy + 2),       vec3(2 * fx, waterY, 2 * fy)};
                    const f32 uv[6][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0}};
                    const vec3 n1 = vec3_triangleNormal(q[0], q[1], q[2], 0);
                    const vec3 n2 = vec3_triangleNormal(q[3], q[4], q[5], 0);
                    for (u32 i = 0; i < 6; ++i) {
                        const vec3& n = i < 3 ? n1 : n2;
                        waterBuffer->addRow(s, q[i].x, q[i].y, q[i].z, n.x, n.y, n.z, uv[i][0], uv[i][1]);
                    }
                    ++waterTiles;
                }
            }

            // A wall on the last row or column would join a cell outside the map.
            if (cell->frontSurface >= 0 && y + 1 < h) {
                const vdGndSurface* surface = surfaceTexture(cell->frontSurface, &t);
                if (!surface) continue;
                const f32* hf = ground->getCell(x, y + 1)->heights;
                const Corner rows[6] = {{fx, fy + 1, hf[0], 2},     {fx + 1, fy + 1, hc[3], 1},
                                        {fx + 1, fy + 1, hf[1], 3}, {fx, fy + 1, hf[0], 2},
                                        {fx + 1, fy + 1, hc[3], 1}, {fx, fy + 1, hc[2], 0}};
                addWall(groundBuffer, s * textures + t, rows, surface, groundTextures[t]);
                ++tiles;
            }
            if (cell->rightSurface >= 0 && x + 1 < w) {
                const vdGndSurface* surface = surfaceTexture(cell->rightSurface, &t);
                if (!surface) continue;
                const f32* hr = ground->getCell(x + 1, y)->heights;
                const Corner rows[6] = {{fx + 1, fy, hc[1], 1}, {fx + 1, fy + 1, hc[3], 0},
                                        {fx + 1, fy, hr[0], 3}, {fx + 1, fy, hr[0], 3},
                                        {fx + 1, fy + 1, hr[2], 2}, {fx + 1, fy + 1, hc[3], 0}};
                addWall(groundBuffer, s * textures + t, rows, surface, groundTextures[t]);
                ++tiles;
            }
        }
    }
    ground->freeNormals();
    log_printf('1', "scene(%s): computeGround -> total Tiles Used (UP, FRONT, RIGHT): %u,  Water: %u\n", name, tiles,
               waterTiles);

    groundBuffer->compile();
    waterBuffer->compile();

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
    return true;
}

void Scene::compileGroundAttribs() {
    groundAttribs = new r::ProgramAttribs(g_scenePrograms.ground, groundBuffer);
    groundAttribs->addAttrib("position", r::TYPE_VEC3);
    groundAttribs->addAttrib("normal", r::TYPE_VEC3);
    groundAttribs->addAttrib("texCoord", r::TYPE_VEC2);
    groundAttribs->addAttrib("texCoord2", r::TYPE_VEC2);
    groundAttribs->compile();
    if (!hasWater) return;
    waterAttribs = new r::ProgramAttribs(g_scenePrograms.water, waterBuffer);
    waterAttribs->addAttrib("position", r::TYPE_VEC3);
    waterAttribs->addAttrib("normal", r::TYPE_VEC3);
    waterAttribs->addAttrib("texCoord", r::TYPE_VEC2);
    waterAttribs->compile();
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
