// The reader of model files ("GRSM"): texture names, mesh nodes with their
// vertices, coordinates, faces and animation keys. A count is stored before its
// array is read, so a failure part-way frees exactly what was made.
#include "data/vdrsm.h"

#include <cstring>
#include <new>

#include "core/exception.h"
#include "core/simplevector.h"
#include "core/vdalloc.h"

namespace dnk {

namespace {

// The smallest mesh node in the file: two names, the slot, vertex,
// coordinate, face and rotation-key counts, the transform parts, and the
// vector-key count from 1.5 on.
u32 minNodeBytes(u16 version) {
    return 2 * kShortNameField + 5 * 4 + 9 * 4 + 4 * 12 + 4 + (version >= 150 ? 4 : 0);
}

i32 readCount(ReadCursor& cur) {
    i32 n = cur.readI32();
    return n < 0 ? 0 : n;
}

vec3 readVec3(ReadCursor& cur) {
    vec3 v;
    v.x = cur.readF32();
    v.y = cur.readF32();
    v.z = cur.readF32();
    return v;
}

void readTexCoord(ReadCursor& cur, u16 version, vdRsmTexCoord& t) {
    if (version >= 120) cur.read(t.bytes, 4);
    else std::memset(t.bytes, 0xFF, 4);
    t.u = cur.readF32();
    t.v = cur.readF32();
}

void readVecKey(ReadCursor& cur, vdRsmVecKey& k) {
    k.frame = cur.readU32();
    k.x = cur.readF32();
    k.y = cur.readF32();
    k.z = cur.readF32();
}

void readRotKey(ReadCursor& cur, vdRsmRotKey& k) {
    k.frame = cur.readU32();
    k.q.x = cur.readF32();
    k.q.y = cur.readF32();
    k.q.z = cur.readF32();
    k.q.w = cur.readF32();
}

void readExtra(ReadCursor& cur, u16 version, vdRsmExtra& e) {
    for (vec3& v : e.v) v = readVec3(cur);
    e.value = version >= 130 ? cur.readU32() : 0;
}

// Reads `count` records of at least fileBytes each into a new array; the
// count is stored before reading so that a failure frees what was made.
template <typename T, typename ReadOne>
void readArray(ReadCursor& cur, i32 count, u32 fileBytes, i32& countOut, T*& out, ReadOne readOne) {
    T scratch;
    cur.ensureRecords(u32(count), fileBytes, [&] { readOne(scratch); });
    if (count < 1) return;
    out = static_cast<T*>(vdalloc(cur.arrayBytes(u32(count), sizeof(T))));
    countOut = count;
    for (i32 i = 0; i < count; ++i) readOne(out[i]);
}

void freeNode(vdRsmNode& n) {
    readcursor_freeArray(n.rotKeyCount, n.rotKeys);
    readcursor_freeArray(n.vecKeyCount, n.vecKeys);
    readcursor_freeArray(n.faceCount, n.faces);
    readcursor_freeArray(n.texCoordCount, n.texCoords);
    readcursor_freeArray(n.vertexCount, n.vertices);
}

}  // namespace

vdRsm::vdRsm(const u8* data, u32 size) {
    // Tagged with the model format, not the world format, so that a log line
    // of a map load tells a broken model from a broken world file.
    cursor = ReadCursor(data, size, "RSM", DNK_FUNC);
    if (size < 6 || std::memcmp(data, "GRSM", 4) != 0) {
        cursor.clear();
        DNK_THROW("invalid RSM Header");
    }
    try {
        parse();
    } catch (...) {
        release();
        cursor.clear();
        throw;
    }
    cursor.clear();
}

void vdRsm::parse() {
    version = cursor.readMagicAndVersion();
    headerA = cursor.readU32();
    headerB = cursor.readU32();
    headerByte = version >= 140 ? cursor.readU8() : 255;
    cursor.skip(16);
    readTextureNames();
    cursor.readName(rootName, kShortNameField);
    readNodes();
    if (version >= 150)
        readArray(cursor, readCount(cursor), 16, vecKeyCount, vecKeys, [&](vdRsmVecKey& k) { readVecKey(cursor, k); });
    readArray(cursor, readCount(cursor), version >= 130 ? 40 : 36, extraCount, extras,
              [&](vdRsmExtra& e) { readExtra(cursor, version, e); });
}

void vdRsm::readTextureNames() {
    i32 count = readCount(cursor);
    cursor.ensureRecords(u32(count), kShortNameField, [&] { cursor.skip(kShortNameField); });
    if (count < 1) return;
    textureNames = static_cast<char(*)[kShortNameField + 1]>(vdalloc(cursor.arrayBytes(u32(count), sizeof(*textureNames))));
    textureCount = count;
    for (i32 i = 0; i < count; ++i) cursor.readName(textureNames[i], kShortNameField);
}

void vdRsm::readNodes() {
    i32 count = readCount(cursor);
    cursor.ensureRecords(u32(count), minNodeBytes(version), [&] {
        vdRsmNode scratch;
        try {
            readNode(&scratch);
        } catch (...) {
            freeNode(scratch);
            throw;
        }
        freeNode(scratch);
    });
    root = nullptr;
    if (count >= 1) {
        nodes = static_cast<vdRsmNode*>(vdalloc(cursor.arrayBytes(u32(count), sizeof(vdRsmNode))));
        for (i32 i = 0; i < count; ++i) new (&nodes[i]) vdRsmNode();
        meshCount = count;
    }
    for (i32 i = 0; i < meshCount; ++i) {
        readNode(&nodes[i]);
        if (std::strcmp(nodes[i].name, rootName) == 0) {  // a later match replaces an earlier one
            root = &nodes[i];
            rootIndex = u32(i);
        }
    }
    if (meshCount > 0 && std::strcmp(rootName, "borf") == 0) {
        root = &nodes[0];
        rootIndex = 0;
    }
    if (!root)
        throw new Exception(__FILE__, __LINE__, cursor.function,
                            "RSM: root Mesh defined as '%s' / not found in mesh array! (root mesh missing)", rootName);
}

void vdRsm::readNode(vdRsmNode* node) {
    const char* caller = cursor.function;
    cursor.function = DNK_FUNC;
    cursor.readName(node->name, kShortNameField);
    cursor.readName(node->parentName, kShortNameField);

    i32 slotCount = cursor.readI32();
    simpleVector<int> slots(0, 64);
    if (slotCount > 0) {
        cursor.ensureRecords(u32(slotCount), 4, [&] { cursor.skip(4); });
        // Sized once: growing 64 at a time would copy a long list over and over.
        slots.setSize(u32(slotCount));
        for (i32 i = 0; i < slotCount; ++i) slots.push(int(cursor.readU32()));
    }

    for (u32 i = 0; i < 9; ++i) node->matrix[i] = cursor.readF32();
    node->offset = readVec3(cursor);
    node->position = readVec3(cursor);
    node->rotAngle = cursor.readF32();
    node->rotAxis = readVec3(cursor);
    node->scale = readVec3(cursor);

    readArray(cursor, readCount(cursor), 12, node->vertexCount, node->vertices,
              [&](vec3& v) { v = readVec3(cursor); });
    readArray(cursor, readCount(cursor), version >= 120 ? 12 : 8, node->texCoordCount, node->texCoords,
              [&](vdRsmTexCoord& t) { readTexCoord(cursor, version, t); });
    readFaces(node, slots.data, slotCount);
    if (version >= 150)
        readArray(cursor, readCount(cursor), 16, node->vecKeyCount, node->vecKeys,
                  [&](vdRsmVecKey& k) { readVecKey(cursor, k); });
    readArray(cursor, readCount(cursor), 20, node->rotKeyCount, node->rotKeys,
              [&](vdRsmRotKey& k) { readRotKey(cursor, k); });
    cursor.function = caller;
}

void vdRsm::readFaces(vdRsmNode* node, const i32* slots, i32 slotCount) {
    auto readFace = [&](vdRsmFace& f) {
        for (u16& x : f.vertexIndex) x = cursor.readU16();
        for (u16& x : f.texCoordIndex) x = cursor.readU16();
        i32 slot = cursor.readU16();
        if (slot >= slotCount) slot = 0;
        f.textureIndex = slotCount > 0 ? u32(slots[slot]) : kNoTexture;
        f.extra16 = cursor.readU16();
        f.extra1 = cursor.readU32();
        f.extra2 = version >= 120 ? cursor.readU32() : 0;
    };
    readArray(cursor, readCount(cursor), version >= 120 ? 24 : 20, node->faceCount, node->faces, readFace);
}

const char* vdRsm::getTextureName(u32 i) const {
    if (i >= u32(textureCount)) return "";
    return textureNames[i];
}

vdRsm::~vdRsm() { release(); }

void vdRsm::release() {
    readcursor_freeArray(extraCount, extras);
    readcursor_freeArray(vecKeyCount, vecKeys);
    for (i32 i = 0; i < meshCount; ++i) freeNode(nodes[i]);
    if (meshCount > 0 && nodes) vdfree(nodes);
    meshCount = 0;
    nodes = nullptr;
    root = nullptr;
    readcursor_freeArray(textureCount, textureNames);
}

}  // namespace dnk
