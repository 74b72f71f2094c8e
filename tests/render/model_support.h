#pragma once
// Shared by the model and model manager tests: model files written by the
// independent fixture writer (tools/mapfixtures.py) from small JSON specs,
// and the real "model" shader sources copied into a scratch folder.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/mat4.h"
#include "core/types.h"
#include "data/readers_support.h"
#include "support/testutil.h"

namespace modeltest {

struct V3 {
    float x, y, z;
};
struct UV {
    float u, v;
};
struct Tri {
    int v0, v1, v2;  // vertex indices
    int t0, t1, t2;  // texture-coordinate indices
    int slot;        // index into the node's slot list
};
struct Key {
    u32 frame;
    float x, y, z, w;
};

// One node with a neutral transform unless a test changes it: identity
// matrix, no offset or position, angle 0 about Y, unit scale, no keys.
struct Node {
    std::string name = "root";
    std::string parent;
    std::vector<int> slots{0};
    std::vector<float> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
    V3 offset{0, 0, 0};
    V3 position{0, 0, 0};
    float rotAngle = 0;
    V3 rotAxis{0, 1, 0};
    V3 scale{1, 1, 1};
    std::vector<V3> vertices;
    std::vector<UV> texCoords{{0, 0}};
    std::vector<Tri> faces;
    std::vector<Key> rotKeys;
};

inline std::string vec(const V3& v) {
    std::ostringstream s;
    s << "[" << v.x << "," << v.y << "," << v.z << "]";
    return s.str();
}

inline std::string nodeJson(const Node& n) {
    std::ostringstream s;
    s << "{\"name\":\"" << n.name << "\",\"parent\":\"" << n.parent << "\",\"slots\":[";
    for (size_t i = 0; i < n.slots.size(); ++i) s << (i ? "," : "") << n.slots[i];
    s << "],\"matrix\":[";
    for (size_t i = 0; i < n.matrix.size(); ++i) s << (i ? "," : "") << n.matrix[i];
    s << "],\"offset\":" << vec(n.offset) << ",\"position\":" << vec(n.position) << ",\"rotAngle\":" << n.rotAngle
      << ",\"rotAxis\":" << vec(n.rotAxis) << ",\"scale\":" << vec(n.scale) << ",\"vertices\":[";
    for (size_t i = 0; i < n.vertices.size(); ++i) s << (i ? "," : "") << vec(n.vertices[i]);
    s << "],\"texCoords\":[";
    for (size_t i = 0; i < n.texCoords.size(); ++i)
        s << (i ? "," : "") << "{\"bytes\":[0,0,0,0],\"u\":" << n.texCoords[i].u << ",\"v\":" << n.texCoords[i].v
          << "}";
    s << "],\"faces\":[";
    for (size_t i = 0; i < n.faces.size(); ++i) {
        const Tri& f = n.faces[i];
        s << (i ? "," : "") << "{\"v\":[" << f.v0 << "," << f.v1 << "," << f.v2 << "],\"t\":[" << f.t0 << ","
          << f.t1 << "," << f.t2 << "],\"slot\":" << f.slot << ",\"extra16\":0,\"extra1\":0,\"extra2\":0}";
    }
    s << "],\"vecKeys\":[],\"rotKeys\":[";
    for (size_t i = 0; i < n.rotKeys.size(); ++i) {
        const Key& k = n.rotKeys[i];
        s << (i ? "," : "") << "[" << k.frame << "," << k.x << "," << k.y << "," << k.z << "," << k.w << "]";
    }
    s << "]}";
    return s.str();
}

// A whole model file: textures by name, root named by rootName.
inline std::vector<u8> rsmFile(const std::vector<Node>& nodes, const std::vector<std::string>& textures,
                               const std::string& rootName = "root") {
    std::ostringstream s;
    s << "{\"textures\":[";
    for (size_t i = 0; i < textures.size(); ++i) s << (i ? "," : "") << "\"" << textures[i] << "\"";
    s << "],\"rootName\":\"" << rootName << "\",\"nodes\":[";
    for (size_t i = 0; i < nodes.size(); ++i) s << (i ? "," : "") << nodeJson(nodes[i]);
    s << "],\"vecKeys\":[],\"extras\":[]}";
    // Through a file: a large spec does not fit on a command line.
    testutil::TempDir dir;
    testutil::writeFile(dir.file("spec.json"), s.str());
    return readers::fixture("rsm", "@" + dir.file("spec.json"));
}

// A quad of two faces over [x0, x1] x [y0, y1] at z, texture slot `slot`,
// texture coordinates 0..1.
inline Node quad(const std::string& name, const std::string& parent, float x0, float y0, float x1, float y1,
                 int slot = 0, float z = 0) {
    Node n;
    n.name = name;
    n.parent = parent;
    n.slots = {0, 1, 2};
    n.vertices = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
    n.texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    n.faces = {{0, 1, 2, 0, 1, 2, slot}, {0, 2, 3, 0, 2, 3, slot}};
    return n;
}

inline void expectMatNear(const dnk::mat4& actual, const dnk::mat4& expected, float tolerance,
                          const std::string& what) {
    for (u32 i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << what << " element " << i;
}

// The real shader sources of the "model" program, into a scratch folder.
template <typename Scratch>
void copyModelShaders(const Scratch& scratch) {
    for (const char* kind : {"vertex", "fragment"}) {
        const std::string rel = std::string("dnkData/shader/model.") + kind + ".glsl";
        scratch.put(rel, testutil::readFile(testutil::sourceDir() + "/" + rel));
    }
}

}  // namespace modeltest
