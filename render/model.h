#pragma once
#include <vector>

#include "core/mat4.h"
#include "core/quat.h"
#include "core/simplevector.h"
#include "core/types.h"
#include "core/vec3.h"
#include "render/r_uniform.h"

namespace dnk {

class vdRsm;
struct vdRsmNode;
namespace r {
class Buffer;
class ProgramAttribs;
}  // namespace r

// One model file turned into a tree of meshes with cached transforms and one
// static vertex buffer holding every triangle, grouped by (mesh, texture).
// Life: constructed from a parsed file -> texture table filled by the model
// manager -> process() on a worker (meshes, bounds, buffer upload) ->
// compileAttribs() on the main thread -> draw() -> unprocess() -> delete.
class Model {
public:
    struct TextureSlot {
        u32 glId;
        f32 uScale;
        f32 vScale;
    };

    struct TexCoord {
        f32 u, v;
    };

    struct Face {
        u32 textureIndex;
        vec3 positions[3];
        TexCoord texCoords[3];
    };

    struct RotationKey {
        u32 frame;  // milliseconds
        quat rotation;
    };

    struct DrawRange {
        u32 firstRow;
        u32 rowCount;
    };

    struct Mesh {
        i32 parent = -1;
        char* name = nullptr;
        mat4 nodeMatrix;
        vec3 offset{0, 0, 0};
        vec3 position{0, 0, 0};
        f32 rotationAngle = 0.0f;  // radians
        vec3 rotationAxis{0, 0, 0};
        vec3 scale{1, 1, 1};
        vec3 boundsMin{0, 0, 0}, boundsMax{0, 0, 0}, boundsCentre{0, 0, 0};
        mat4 localMatrix;
        mat4 meshMatrix;
        mat4 staticMatrix;
        u8 localMatrixFinal = 0;
        u8 meshMatrixReady = 0;
        u8 staticMatrixReady = 0;
        u32 childCount = 0;
        u32 rotationKeyCount = 0;
        u32 faceCount = 0;
        simpleVector<u32>* children = nullptr;
        std::vector<RotationKey> rotationKeys;
        u32 nextUpdateTick = 0;
        u32 animationTime = 0;
        std::vector<Face> faces;
        std::vector<DrawRange> drawRanges;  // one per texture of the model
    };

    Model(const char* name, u32 nameLength, vdRsm* rsm);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Worker thread with its GL context current, after the texture table is
    // complete: builds the meshes and bounds, deletes the parsed file and
    // uploads the vertex buffer.
    void process();
    // Main thread: the vertex array over the buffer (needs g_modelProgram).
    void compileAttribs();
    // Releases what process() and compileAttribs() built.
    void unprocess();

    // Main thread, "model" program current: draws mesh m and its subtree
    // under the parent matrix.
    void draw(u32 meshIndex, const mat4* parent);

    const mat4* getNodeMeshMatrix(u32 mesh);
    const mat4* getNodeLocalMatrix(u32 mesh);
    // Falls back to the root mesh (with a log line) when the name is unknown,
    // or names a non-root mesh of an animated model.
    u32 getMeshIdByName(const char* meshName);
    // The base translation that placements append last.
    mat4* getBaseMatrix(mat4* out) const;

    // The steps of process().
    void loadFromVdRsm();
    void linkChildren(const vdRsmNode* nodes, u32 count, u32 parentIndex);
    void computeBoundingBox(u32 meshIndex);
    void computeTreeBounds(u32 meshIndex, const mat4* parent);
    void compile();

    u32 faceTotal = 0;
    u32 headerA = 0;
    u32 meshCount = 0;
    u32 rootIndex = 0;
    u8 isStatic = 1;
    u32 headerB = 0;
    u8 headerByte = 0;
    vec3 sourceMin{0, 0, 0}, sourceMax{0, 0, 0}, sourceCentre{0, 0, 0};
    vec3 placedMin{0, 0, 0}, placedMax{0, 0, 0}, placedCentre{0, 0, 0};
    r::Buffer* buffer = nullptr;
    r::ProgramAttribs* attribs = nullptr;
    u8 compiled = 0;
    Mesh* meshes = nullptr;
    char* name = nullptr;  // normalised file name
    u32 nameLength = 0;
    vdRsm* rsm = nullptr;  // owned until process() deletes it
    u32 textureCount = 0;
    TextureSlot* textures = nullptr;

private:
    void loadMesh(u32 index, const vdRsmNode& node);
    void refreshAnimation(Mesh& mesh, mat4& local);
};

}  // namespace dnk

// The "model" shader program and its uniforms; main thread.
extern dnk::r::Program* g_modelProgram;
extern dnk::r::ProgramUniform<dnk::mat4>* g_model_modelViewMat;
extern dnk::r::ProgramUniform<dnk::mat4>* g_model_projectionMat;
extern dnk::r::ProgramUniform<dnk::mat4>* g_model_combinedModelMatrix;
extern dnk::r::ProgramUniform<dnk::mat3>* g_model_normalMat;
extern dnk::r::ProgramUniform<dnk::r::sampler>* g_model_tex;
extern dnk::r::ProgramUniform<dnk::vec3>* g_model_lightAmbient;
extern dnk::r::ProgramUniform<dnk::vec3>* g_model_lightDiffuse;
extern dnk::r::ProgramUniform<dnk::vec3>* g_model_lightDirection;
extern dnk::r::ProgramUniform<f32>* g_model_lightOpacity;

// Start-up after the scene programs; throws Exception when the program does
// not build. model_final tolerates a model_init that never ran.
void model_init();
void model_final();
