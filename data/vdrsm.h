#pragma once
// A model file's meshes, faces and animation keys as the reader holds them.
#include "core/mat3.h"
#include "core/quat.h"
#include "core/types.h"
#include "core/vec3.h"
#include "data/readcursor.h"

namespace dnk {

struct vdRsmTexCoord {
    u8 bytes[4];  // kept; 0xFF each before version 1.2
    f32 u, v;
};

struct vdRsmFace {
    u16 vertexIndex[3];
    u16 texCoordIndex[3];
    u32 textureIndex;  // from the node's slot list; kNoTexture when the node has none
    u16 extra16;
    u32 extra1;
    u32 extra2;  // 0 before version 1.2
};

struct vdRsmVecKey {
    u32 frame;
    f32 x, y, z;
};

struct vdRsmRotKey {
    u32 frame;
    quat q;
};

struct vdRsmExtra {
    vec3 v[3];
    u32 value;  // 0 before version 1.3
};

struct vdRsmNode {
    char name[kShortNameField + 1] = {};
    char parentName[kShortNameField + 1] = {};
    mat3 matrix;
    vec3 offset{0, 0, 0};
    vec3 position{0, 0, 0};
    f32 rotAngle = 0.0f;  // radians
    vec3 rotAxis{0, 0, 0};
    vec3 scale{0, 0, 0};
    i32 vertexCount = 0;
    vec3* vertices = nullptr;
    i32 texCoordCount = 0;
    vdRsmTexCoord* texCoords = nullptr;
    i32 faceCount = 0;
    vdRsmFace* faces = nullptr;
    i32 vecKeyCount = 0;
    vdRsmVecKey* vecKeys = nullptr;
    i32 rotKeyCount = 0;
    vdRsmRotKey* rotKeys = nullptr;
};

// A model file ("GRSM"): texture names, the root mesh name and the mesh nodes
// with their transform parts, geometry and rotation keys. Counts below 1 in
// the file are kept as 0.
class vdRsm {
public:
    // Texture index of faces whose node lists no texture slot.
    static constexpr u32 kNoTexture = 0xFFFFFFFFu;

    u16 version = 0;
    u32 headerA = 0;
    u32 headerB = 0;
    u8 headerByte = 255;
    i32 textureCount = 0;
    char (*textureNames)[kShortNameField + 1] = nullptr;
    char rootName[kShortNameField + 1] = {};
    i32 meshCount = 0;
    vdRsmNode* nodes = nullptr;
    vdRsmNode* root = nullptr;
    u32 rootIndex = 0;
    i32 vecKeyCount = 0;
    vdRsmVecKey* vecKeys = nullptr;
    i32 extraCount = 0;
    vdRsmExtra* extras = nullptr;
    ReadCursor cursor;  // cleared once construction ends

    vdRsm(const u8* data, u32 size);
    ~vdRsm();
    vdRsm(const vdRsm&) = delete;
    vdRsm& operator=(const vdRsm&) = delete;

    // Texture name i, or "" when there is no such texture.
    const char* getTextureName(u32 i) const;

private:
    void parse();
    void readTextureNames();
    void readNodes();
    void readNode(vdRsmNode* node);
    void readFaces(vdRsmNode* node, const i32* slots, i32 slotCount);
    void release();
};

}  // namespace dnk
