// A model (see model.h): the mesh tree with its cached local transforms and
// animation, the bounds, the one vertex buffer grouped by (mesh, texture), and
// the drawing; with the shared model program.
//
// Invariants: the mesh tree is built from the parents down and reaches every
// mesh at most once, whatever the file's names; the (mesh, texture) pairs of a
// model are capped before anything is allocated for them; animation time is
// reduced in one step, never by looping.
#include "render/model.h"

#include <GL/glew.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/globals.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vdrsm.h"
#include "render/draw_texunit.h"
#include "render/r_buffer.h"
#include "render/r_program.h"
#include "render/r_programattribs.h"

// The model program and its uniforms are created in model_init and deleted in model_final;
// compileAttribs binds attributes against g_modelProgram, and draw writes the combined matrix only
// while its uniform exists.
dnk::r::Program* g_modelProgram = nullptr;
dnk::r::ProgramUniform<dnk::mat4>* g_model_modelViewMat = nullptr;
dnk::r::ProgramUniform<dnk::mat4>* g_model_projectionMat = nullptr;
dnk::r::ProgramUniform<dnk::mat4>* g_model_combinedModelMatrix = nullptr;
dnk::r::ProgramUniform<dnk::mat3>* g_model_normalMat = nullptr;
dnk::r::ProgramUniform<dnk::r::sampler>* g_model_tex = nullptr;
dnk::r::ProgramUniform<dnk::vec3>* g_model_lightAmbient = nullptr;
dnk::r::ProgramUniform<dnk::vec3>* g_model_lightDiffuse = nullptr;
dnk::r::ProgramUniform<dnk::vec3>* g_model_lightDirection = nullptr;
dnk::r::ProgramUniform<f32>* g_model_lightOpacity = nullptr;

namespace dnk {

namespace {

// An animated mesh recomputes its local matrix at most once per this many ticks; in between the
// cached matrix is reused.
constexpr u32 kAnimationRefreshMs = 31;
// Each (mesh, texture) pair costs a buffer column and a draw range; a file
// that asks for more than this many is refused rather than exhausting memory.
constexpr u64 kMaxDrawRanges = 1u << 20;

void growBounds(vec3& min, vec3& max, const vec3& q) {
    for (u32 axis = 0; axis < 3; ++axis) {
        if (q[axis] < min[axis]) min[axis] = q[axis];
        if (q[axis] > max[axis]) max[axis] = q[axis];
    }
}

vec3 negated(const vec3& v) { return vec3(-v.x, -v.y, -v.z); }

// The key pair and blend factor for animation time a: keys k and k + 1
// (wrapping to key 0) around a. Equal frames or a time outside the pair
// hold the nearer key rather than extrapolating.
void findKeyPair(const std::vector<Model::RotationKey>& keys, i32 a, u32* k, u32* n, f32* f) {
    // Example: keys at frames 0, 10 and 20 with a = 15 give first = 2, so k = 1, n = 2, span 10
    // and blend 0.5. With a = 25, first = count, so k = 2 and n wraps to 0; span is -20 and the
    // blend of -0.25 is clamped to 0, which holds key 2.
    const u32 count = static_cast<u32>(keys.size());
    u32 first = count;
    for (u32 i = 0; i < count; ++i)
        if (static_cast<i32>(keys[i].frame) > a) {
            first = i;
            break;
        }
    // No later key: the time sits on (or past) the last key.
    *k = first == count ? count - 1 : (first == 0 ? 0 : first - 1);
    *n = *k + 1 >= count ? 0 : *k + 1;
    // The frames are read as i32 and widened to i64, so their difference cannot overflow.
    const i64 frameK = static_cast<i32>(keys[*k].frame), frameN = static_cast<i32>(keys[*n].frame);
    const f32 span = static_cast<f32>(frameN - frameK);
    f32 blend = span != 0.0f ? static_cast<f32>(static_cast<i64>(a) - frameK) / span : 0.0f;
    if (!(blend >= 0.0f)) blend = 0.0f;  // also NaN
    if (blend > 1.0f) blend = 1.0f;
    *f = blend;
}

// The tick reduced into (0, last frame] as repeated subtraction of the last
// frame would, in one step (a small last frame would otherwise loop for
// billions of rounds). A last frame of 0 or below cannot reduce: time 0.
u32 reduceTime(u32 tick, const Model::RotationKey& last) {
    // Example with period 10: tick 25 gives (24 % 10) + 1 = 5, and tick 20 gives 10, not 0, just
    // as subtracting 10 until the value is at most 10 would.
    const i32 a = static_cast<i32>(tick), period = static_cast<i32>(last.frame);
    if (period <= 0) return 0;
    if (a <= period) return tick;
    return static_cast<u32>((a - 1) % period + 1);
}

}  // namespace

Model::Model(const char* name_, u32 nameLength_, vdRsm* rsm_) : nameLength(nameLength_), rsm(rsm_) {
    // Copies nameLength + 1 bytes, so name_ must carry its terminator at nameLength.
    name = static_cast<char*>(vdalloc(nameLength + 1));
    std::memcpy(name, name_, nameLength + 1);
    if (rsm && rsm->textureCount >= 1) {
        const u32 count = static_cast<u32>(rsm->textureCount);
        textures = static_cast<TextureSlot*>(vdalloc(count * static_cast<u32>(sizeof(TextureSlot))));
        // Each slot starts with GL name 0 and unit coordinate scales; compile multiplies texture
        // coordinates by these scales as they stand at that time.
        for (u32 i = 0; i < count; ++i) textures[i] = {0, 1.0f, 1.0f};
    }
}

Model::~Model() {
    // A model dropped before its release still frees what it built.
    if (meshes || buffer || attribs) unprocess();
    if (textures) vdfreeNoexcept(textures);
    vdfreeNoexcept(name);
}

// Runs once: the source data is consumed and freed, so a second call returns at once. Bounds come
// before compile, and the static matrices come last, because they need the source centre and
// bounds.
void Model::process() {
    if (!rsm) return;
    loadFromVdRsm();
    delete rsm;
    rsm = nullptr;
    // Sentinels set inverted so the first point widens both ends.
    placedMax = vec3(-999999, -999999, -999999);
    placedMin = vec3(999999, 999999, 999999);
    // The placed bounds are measured with the tree under a Y flip.
    const mat4 flipY = mat4::scaling(1, -1, 1);
    computeTreeBounds(rootIndex, &flipY);
    placedCentre = (placedMax + placedMin) / 2.0f;
    compile();
    if (!isStatic) return;
    // For a model without rotation keys each mesh's local times mesh matrix is fixed, so draw uses
    // this product instead of recomputing it.
    for (u32 i = 0; i < meshCount; ++i) {
        meshes[i].staticMatrix = getNodeLocalMatrix(i)->multiply(*getNodeMeshMatrix(i));
        meshes[i].staticMatrixReady = 1;
    }
}

void Model::loadFromVdRsm() {
    faceTotal = 0;
    headerA = rsm->headerA;
    meshCount = rsm->meshCount > 0 ? static_cast<u32>(rsm->meshCount) : 0;
    rootIndex = rsm->rootIndex;
    headerB = rsm->headerB;
    headerByte = rsm->headerByte;
    // Cleared by loadMesh as soon as any mesh has rotation keys.
    isStatic = 1;
    if (meshCount == 0) return;
    meshes = new Mesh[meshCount];
    for (u32 i = 0; i < meshCount; ++i) loadMesh(i, rsm->nodes[i]);
    // Linking must come before computeBoundingBox, which depends on each mesh's parent and child
    // count.
    linkChildren(rsm->nodes, meshCount, rootIndex);
    sourceMin = vec3(999999, 999999, 9999999);
    sourceMax = vec3(-999999, -999999, -9999999);
    // Only meshes reached from the root are walked; meshes left unlinked add nothing to the source
    // bounds.
    computeBoundingBox(rootIndex);
    sourceCentre = (sourceMin + sourceMax) / 2.0f;
}

void Model::loadMesh(u32 index, const vdRsmNode& node) {
    Mesh& mesh = meshes[index];
    // Owned by the mesh and freed in unprocess.
    mesh.name = vdstrdup(node.name);
    mesh.nodeMatrix = mat4::fromMat3(node.matrix);
    mesh.offset = node.offset;
    mesh.position = node.position;
    mesh.rotationAngle = node.rotAngle;
    mesh.rotationAxis = node.rotAxis;
    mesh.scale = node.scale;
    mesh.children = new simpleVector<u32>(0, 64);
    mesh.boundsMax = vec3(-9999999, -9999999, -9999999);
    mesh.boundsMin = vec3(9999999, 9999999, 9999999);

    // Negative counts in the file read as zero.
    const u32 vertexCount = node.vertexCount > 0 ? static_cast<u32>(node.vertexCount) : 0;
    const u32 coordCount = node.texCoordCount > 0 ? static_cast<u32>(node.texCoordCount) : 0;
    const u32 faceCount = node.faceCount > 0 ? static_cast<u32>(node.faceCount) : 0;
    u32 outOfRange = 0;
    mesh.faces.reserve(faceCount);
    for (u32 i = 0; i < faceCount; ++i) {
        const vdRsmFace& in = node.faces[i];
        bool inside = true;
        // A face is kept only when all three vertex and texture-coordinate indices are in range.
        // Its positions and coordinates are then copied, so later steps need nothing from the
        // node.
        for (u32 k = 0; k < 3; ++k)
            inside = inside && in.vertexIndex[k] < vertexCount && in.texCoordIndex[k] < coordCount;
        if (!inside) {
            ++outOfRange;
            continue;
        }
        Face face;
        face.textureIndex = in.textureIndex;
        for (u32 k = 0; k < 3; ++k) {
            face.positions[k] = node.vertices[in.vertexIndex[k]];
            const vdRsmTexCoord& t = node.texCoords[in.texCoordIndex[k]];
            face.texCoords[k] = {t.u, t.v};
        }
        mesh.faces.push_back(face);
    }
    if (outOfRange != 0)
        log_printf('2', "Model(%s): mesh '%s' has %u face(s) with vertex or texture coordinates out of range - "
                        "skipped.\n", name, mesh.name, outOfRange);
    // Counts kept faces only; faceTotal sizes the vertex buffer in compile.
    mesh.faceCount = static_cast<u32>(mesh.faces.size());
    faceTotal += mesh.faceCount;

    const u32 keyCount = node.rotKeyCount > 0 ? static_cast<u32>(node.rotKeyCount) : 0;
    mesh.rotationKeyCount = keyCount;
    mesh.rotationKeys.reserve(keyCount);
    for (u32 i = 0; i < keyCount; ++i) mesh.rotationKeys.push_back({node.rotKeys[i].frame, node.rotKeys[i].q});
    if (keyCount != 0) isStatic = 0;
}

// Walks from the parent down, children in file order. A mesh is linked to
// the first parent that reaches it, so a shared name or a cycle of parent
// names cannot make the walk revisit a mesh.
void Model::linkChildren(const vdRsmNode* nodes, u32 count, u32 parentIndex) {
    if (parentIndex >= count) return;
    std::unordered_map<std::string_view, std::vector<u32>> byParentName;
    // Meshes grouped by their parent's name; the string views point into nodes, which outlive this
    // function's use of them.
    for (u32 i = 0; i < count; ++i) byParentName[std::string_view(nodes[i].parentName)].push_back(i);

    // The root counts as linked from the start. Example: root A with B's parent A and A's parent B
    // links B under A, and A is skipped when B's children are looked up.
    std::vector<u8> linked(count, 0);
    linked[parentIndex] = 1;
    std::vector<u32> pending{parentIndex};
    while (!pending.empty()) {
        const u32 p = pending.back();
        pending.pop_back();
        auto found = byParentName.find(std::string_view(nodes[p].name));
        if (found == byParentName.end()) continue;
        Mesh& parent = meshes[p];
        for (u32 i : found->second) {
            if (linked[i]) continue;
            linked[i] = 1;
            meshes[i].parent = static_cast<i32>(p);
            parent.children->push(i);
            parent.childCount += 1;
        }
        // Children are pushed in reverse so the stack pops them in file order.
        for (u32 c = parent.childCount; c-- > 0;) pending.push_back(parent.children->data[c]);
    }
}

void Model::computeBoundingBox(u32 meshIndex) {
    if (meshIndex >= meshCount) return;
    std::vector<u32> pending{meshIndex};
    while (!pending.empty()) {
        Mesh& mesh = meshes[pending.back()];
        pending.pop_back();
        // A mesh without a parent starts from sentinels; a child's box starts at the origin and so
        // always contains (0, 0, 0).
        if (mesh.parent == -1) {
            mesh.boundsMax = vec3(-9999999, -9999999, -9999999);
            mesh.boundsMin = vec3(9999999, 9999999, 9999999);
        } else {
            mesh.boundsMin = mesh.boundsMax = vec3(0, 0, 0);
        }
        // Meshes in a hierarchy are measured at position plus offset; a lone mesh with neither
        // parent nor children uses its node matrix alone.
        const bool linked = mesh.parent != -1 || mesh.childCount > 0;
        for (const Face& face : mesh.faces)
            for (const vec3& p : face.positions) {
                vec3 q = mesh.nodeMatrix.transform(p);
                if (linked) q += mesh.position + mesh.offset;
                growBounds(mesh.boundsMin, mesh.boundsMax, q);
            }
        mesh.boundsCentre = (mesh.boundsMin + mesh.boundsMax) / 2.0f;
        for (u32 axis = 0; axis < 3; ++axis) {
            if (mesh.boundsMin[axis] < sourceMin[axis]) sourceMin[axis] = mesh.boundsMin[axis];
            if (mesh.boundsMax[axis] > sourceMax[axis]) sourceMax[axis] = mesh.boundsMax[axis];
        }
        for (u32 c = mesh.childCount; c-- > 0;) pending.push_back(mesh.children->data[c]);
    }
}

// a, the parent matrix times this mesh's local one, is handed to the children; the mesh matrix in
// b applies only to this mesh's vertices.
void Model::computeTreeBounds(u32 meshIndex, const mat4* parent) {
    if (meshIndex >= meshCount) return;
    std::vector<std::pair<u32, mat4>> pending{{meshIndex, *parent}};
    while (!pending.empty()) {
        auto [m, above] = pending.back();
        pending.pop_back();
        const mat4 a = above.multiply(*getNodeLocalMatrix(m));
        const mat4 b = a.multiply(*getNodeMeshMatrix(m));
        const Mesh& mesh = meshes[m];
        for (const Face& face : mesh.faces)
            for (const vec3& p : face.positions) growBounds(placedMin, placedMax, b.transform(p));
        for (u32 c = mesh.childCount; c-- > 0;) pending.push_back({mesh.children->data[c], a});
    }
}

// Cached for good once computed. A lone mesh is centred by subtracting sourceCentre, so this must
// not run before the source bounds exist.
const mat4* Model::getNodeMeshMatrix(u32 m) {
    Mesh& mesh = meshes[m];
    if (mesh.meshMatrixReady) return &mesh.meshMatrix;
    const bool linked = mesh.parent != -1 || mesh.childCount > 0;
    const vec3 t = linked ? mesh.offset : negated(sourceCentre);
    mesh.meshMatrix = mat4::translation(t.x, t.y, t.z).multiply(mesh.nodeMatrix);
    mesh.meshMatrixReady = 1;
    return &mesh.meshMatrix;
}

const mat4* Model::getNodeLocalMatrix(u32 m) {
    Mesh& mesh = meshes[m];
    // Only meshes without keys become final, so their matrix is built once.
    if (mesh.localMatrixFinal) return &mesh.localMatrix;
    if (!isStatic) {
        const u32 tick = g_tick.load();
        // The first request always computes: the cache holds nothing yet.
        const bool computed = mesh.nextUpdateTick != 0 || mesh.animationTime != 0;
        if (computed && tick <= mesh.nextUpdateTick) return &mesh.localMatrix;
        // Example: a computation at tick 100 sets the next one for 131, so ticks 101 to 131 return
        // the cached matrix.
        mesh.nextUpdateTick = tick + kAnimationRefreshMs;
    }
    mat4 local;
    // A root with children is centred on x and z with its top at y = 0; a lone root moves by
    // centre minus top on y; a child moves to its position.
    if (mesh.parent == -1 && mesh.childCount > 0)
        local *= mat4::translation(-sourceCentre.x, -sourceMax.y, -sourceCentre.z);
    else if (mesh.parent == -1)
        local *= mat4::translation(0, sourceCentre.y - sourceMax.y, 0);
    else
        local *= mat4::translation(mesh.position.x, mesh.position.y, mesh.position.z);

    if (mesh.rotationKeyCount == 0) {
        const vec3& axis = mesh.rotationAxis;
        // The angle is converted from radians to degrees before it goes to axisAngle.
        local *= mat4::axisAngle(mesh.rotationAngle * 180.0f / 3.14159f, axis.x, axis.y, axis.z);
    } else {
        refreshAnimation(mesh, local);
    }
    // Composed as translation, rotation, scale, so points are scaled first.
    local *= mat4::scaling(mesh.scale.x, mesh.scale.y, mesh.scale.z);
    mesh.localMatrix = local;
    if (mesh.rotationKeyCount == 0) mesh.localMatrixFinal = 1;
    return &mesh.localMatrix;
}

// Blends the key pair around the time stored by the previous refresh, then
// stores the time for the next one.
void Model::refreshAnimation(Mesh& mesh, mat4& local) {
    u32 k = 0, n = 0;
    f32 f = 0.0f;
    // The pose uses the time stored by the previous refresh, so it trails the current tick by one
    // refresh interval.
    findKeyPair(mesh.rotationKeys, static_cast<i32>(mesh.animationTime), &k, &n, &f);
    quat to = mesh.rotationKeys[n].rotation;
    quat q;
    q.slerp(mesh.rotationKeys[k].rotation, to, f);
    local *= q.normalize().toMat4();
    // The last key's frame serves as the animation period.
    mesh.animationTime = reduceTime(g_tick.load(), mesh.rotationKeys.back());
}

void Model::compile() {
    // The product is formed in 64 bits so it cannot wrap before the cap; e.g. 2000 meshes with
    // 1000 textures give 2,000,000 columns, above 1,048,576, and are refused.
    const u64 columns = static_cast<u64>(meshCount) * textureCount;
    if (columns > kMaxDrawRanges) {
        log_printf('2', "Model(%s)::compile() -> %u meshes with %u textures are too many - nothing to draw.\n", name,
                   meshCount, textureCount);
        // An empty buffer is still built so that compileAttribs and draw have one; the meshes get
        // no draw ranges, so draw issues no glDrawArrays.
        buffer = new r::Buffer(1, "Model", 0, 0, 0);
        buffer->compile();
        return;
    }
    // Three rows per kept face; faces with an invalid texture are skipped below, so this is an
    // upper bound.
    const u64 rows = static_cast<u64>(faceTotal) * 3;
    buffer = new r::Buffer(1, "Model", static_cast<u32>(columns), static_cast<u32>(rows), 0);
    for (u32 m = 0; m < meshCount; ++m) {
        Mesh& mesh = meshes[m];
        // One range per texture, even an unused one; draw skips those with no rows.
        mesh.drawRanges.assign(textureCount, DrawRange{0, 0});
        for (const Face& face : mesh.faces) {
            const u32 t = face.textureIndex;
            if (t >= textureCount) {
                log_printf('2', "Model::compile() -> Mesh has invalid Texture!\n");
                continue;
            }
            const vec3* p = face.positions;
            // One flat normal per face, shared by its three vertices.
            const vec3 n = vec3_triangleNormal(p[0], p[1], p[2], 0);
            for (u32 k = 0; k < 3; ++k)
                buffer->addRow(m * textureCount + t, p[k].x, p[k].y, p[k].z, n.x, n.y, n.z,
                               face.texCoords[k].u * textures[t].uScale, face.texCoords[k].v * textures[t].vScale);
        }
    }
    buffer->compile();
    // The offsets and counts are read only once the buffer is compiled.
    for (u32 m = 0; m < meshCount; ++m)
        for (u32 t = 0; t < textureCount; ++t) {
            const u32 column = m * textureCount + t;
            meshes[m].drawRanges[t] = {buffer->getColOffset(column), buffer->getRowCount(column)};
        }
}

void Model::compileAttribs() {
    attribs = r::ProgramAttribs::compiled(
        g_modelProgram, buffer, {{"position", r::TYPE_VEC3}, {"normal", r::TYPE_VEC3}, {"texCoord", r::TYPE_VEC2}});
    compiled = 1;
}

void Model::unprocess() {
    // The texture slots and the name stay for the destructor; meshCount 0 and compiled 0 make
    // later draws return at once.
    delete attribs;
    attribs = nullptr;
    delete buffer;
    buffer = nullptr;
    compiled = 0;
    for (u32 i = 0; i < meshCount; ++i) {
        Mesh& mesh = meshes[i];
        if (mesh.name) vdfree(mesh.name);
        delete mesh.children;
        mesh.childCount = 0;
    }
    delete[] meshes;
    meshes = nullptr;
    meshCount = 0;
}

void Model::draw(u32 meshIndex, const mat4* parent) {
    if (!compiled || meshIndex >= meshCount) return;
    // An explicit stack of (mesh, parent matrix) pairs replaces recursion.
    std::vector<std::pair<u32, mat4>> pending{{meshIndex, *parent}};
    while (!pending.empty()) {
        auto [m, above] = pending.back();
        pending.pop_back();
        Mesh& mesh = meshes[m];
        mat4 handedDown;
        if (isStatic) {
            if (g_model_combinedModelMatrix) *g_model_combinedModelMatrix = above.multiply(mesh.staticMatrix);
            // For a static model localMatrix was cached during process, and the product is formed
            // only when children need it.
            if (mesh.childCount > 0) handedDown = above.multiply(mesh.localMatrix);
        } else {
            // Animated: the local matrix comes from the throttled cache, and only the local part
            // is handed to children.
            handedDown = above.multiply(*getNodeLocalMatrix(m));
            if (g_model_combinedModelMatrix)
                *g_model_combinedModelMatrix = handedDown.multiply(*getNodeMeshMatrix(m));
        }
        attribs->bind();
        for (u32 t = 0; t < mesh.drawRanges.size(); ++t) {
            const DrawRange& range = mesh.drawRanges[t];
            if (range.rowCount == 0) continue;
            // Through the texture cache, so a texture the unit already holds makes no GL call.
            draw_bindTexture(textures[t].glId);
            glDrawArrays(GL_TRIANGLES, static_cast<GLint>(range.firstRow), static_cast<GLsizei>(range.rowCount));
        }
        for (u32 c = mesh.childCount; c-- > 0;) pending.push_back({mesh.children->data[c], handedDown});
    }
}

u32 Model::getMeshIdByName(const char* meshName) {
    for (u32 i = 0; i < meshCount; ++i) {
        if (std::strcmp(meshes[i].name, meshName) != 0) continue;
        // In an animated model only the root is returned, because draw places the other meshes
        // through their parents.
        if (isStatic || i == rootIndex) return i;
        log_printf('2', "Model(%s)->getMeshIdByName(%s) - model is animated, falling back to RootMesh!\n", name,
                   meshName);
        return rootIndex;
    }
    log_printf('2', "Model(%s)->getMeshIdByName(%s) not found! (Falling back to RootMesh %u)\n", name, meshName,
               rootIndex);
    return rootIndex;
}

mat4* Model::getBaseMatrix(mat4* out) const {
    *out = mat4::translation(-placedCentre.x, placedMin.y, -placedCentre.z);
    return out;
}

}  // namespace dnk

void model_init() {
    using namespace dnk;
    using namespace dnk::r;
    // Must run before any model's compileAttribs.
    g_modelProgram = new Program("model");
    g_model_modelViewMat = new ProgramUniform<mat4>(g_modelProgram, "modelViewMat");
    g_model_projectionMat = new ProgramUniform<mat4>(g_modelProgram, "projectionMat");
    g_model_combinedModelMatrix = new ProgramUniform<mat4>(g_modelProgram, "combinedModelMatrix");
    g_model_normalMat = new ProgramUniform<mat3>(g_modelProgram, "normalMat");
    g_model_tex = new ProgramUniform<sampler>(g_modelProgram, "tex");
    g_model_lightAmbient = new ProgramUniform<vec3>(g_modelProgram, "lightAmbient");
    g_model_lightDiffuse = new ProgramUniform<vec3>(g_modelProgram, "lightDiffuse");
    g_model_lightDirection = new ProgramUniform<vec3>(g_modelProgram, "lightDirection");
    g_model_lightOpacity = new ProgramUniform<f32>(g_modelProgram, "lightOpacity");
}

namespace {
template <typename T>
void deleteAndClear(T*& p) {
    // Clearing the pointer makes draw skip the uniform after model_final.
    delete p;
    p = nullptr;
}
}  // namespace

void model_final() {
    deleteAndClear(g_model_modelViewMat);
    deleteAndClear(g_model_projectionMat);
    deleteAndClear(g_model_normalMat);
    deleteAndClear(g_model_combinedModelMatrix);
    deleteAndClear(g_model_tex);
    deleteAndClear(g_model_lightAmbient);
    deleteAndClear(g_model_lightDiffuse);
    deleteAndClear(g_model_lightDirection);
    deleteAndClear(g_model_lightOpacity);
    // The program goes last, after all its uniforms.
    deleteAndClear(g_modelProgram);
}
