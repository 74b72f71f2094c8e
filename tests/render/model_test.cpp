// dnk::Model on the test window's context: transforms and bounds of the mesh
// tree, animation timing, the vertex buffer rows, mesh lookup, hostile mesh
// data, and drawing through the real "model" shader (pixels read back).
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cmath>
#include <memory>

#include "core/globals.h"
#include "data/vdrsm.h"
#include "model_support.h"
#include "render/draw_texunit.h"
#include "render/model.h"
#include "render/r_buffer.h"
#include "render/texturemgr.h"
#include "rtest_gl.h"

using namespace modeltest;
using dnk::mat4;
using dnk::Model;
using dnk::vec3;

namespace {

// Used only where a matrix holds a rotation built through the model's trigonometry; translations
// and the cached-matrix check compare with zero tolerance because no table lookup is involved.
constexpr float kTableTolerance = 2e-3f;  // fast sine tables

// Models made by build() stay owned by this fixture until TearDown, and GL textures made by
// prepareDrawing have their ids kept so they can be deleted there too.
class ModelTest : public rtest::GlTest {
protected:
    void SetUp() override {
        rtest::GlTest::SetUp();
        // Without a scratch area the base fixture prepared nothing, so the tick is left alone;
        // otherwise every test starts its animation timing from tick 0.
        if (!scratch) return;
        g_tick.store(0);
    }
    void TearDown() override {
        // Each model is unprocessed before its unique_ptr deletes it, and this happens before
        // model_final and before the textures the models point at are deleted.
        for (auto& m : models) {
            m->unprocess();
            m.reset();
        }
        // The model only records these ids in its texture slots, so the test deletes the textures
        // itself.
        for (u32 id : textureIds) glDeleteTextures(1, &id);
        dnk::draw_textureReleased();
        model_final();
    }

    // A processed model with one texture slot per name, each slot's scales
    // as given (1 when not given).
    Model* build(const std::vector<Node>& nodes, const std::vector<std::string>& textures,
                 const std::vector<std::pair<float, float>>& scales = {}) {
        std::vector<u8> bytes = rsmFile(nodes, textures);
        // The raw bytes are parsed into a vdRsm that is handed to the Model; after process() the
        // test expects the model's rsm pointer to be null.
        auto* rsm = new dnk::vdRsm(bytes.data(), u32(bytes.size()));
        const char* name = "data/model/test.rsm";
        auto model = std::make_unique<Model>(name, u32(std::strlen(name)), rsm);
        // The slot count comes from the parsed file and must be set before process(), which reads
        // each slot's scales while writing texture coordinates into the rows.
        model->textureCount = u32(rsm->textureCount);
        for (u32 i = 0; i < model->textureCount; ++i)
            if (i < scales.size()) model->textures[i] = {0, scales[i].first, scales[i].second};
        model->process();
        // The returned pointer stays valid until TearDown, since the vector owns the model.
        models.push_back(std::move(model));
        return models.back().get();
    }

    // Gives the model solid textures and its vertex array, and sets up the
    // program with identity camera matrices and plain texture colour.
    void prepareDrawing(Model* model, const std::vector<rtest::Rgba>& colours) {
        // The program is created once per test; model_final in TearDown clears it again, so the
        // shader files must be copied before model_init loads them.
        if (!g_modelProgram) {
            copyModelShaders(*scratch);
            model_init();
        }
        for (u32 t = 0; t < model->textureCount && t < colours.size(); ++t) {
            const rtest::Rgba c = colours[t];
            // All four texels of the 2 x 2 texture are the same opaque colour, so any texture
            // coordinate samples exactly that colour.
            const u8 pixels[16] = {c.r, c.g, c.b, 255, c.r, c.g, c.b, 255, c.r, c.g, c.b, 255, c.r, c.g, c.b, 255};
            model->textures[t].glId = dnk::textureMgr_create_gl_texture(GL_RGBA, pixels, 2, 2);
            textureIds.push_back(model->textures[t].glId);
        }
        // The vertex array is built only after model_init, because it binds the model's buffer to
        // the program's attributes.
        model->compileAttribs();
        glUseProgram(g_modelProgram->getId());
        *g_model_projectionMat = mat4();
        *g_model_modelViewMat = mat4();
        *g_model_normalMat = dnk::mat3();
        *g_model_tex = dnk::r::sampler{0};
        *g_model_lightAmbient = vec3(1, 1, 1);
        *g_model_lightDiffuse = vec3(0, 0, 0);
        *g_model_lightDirection = vec3(0, 1, 0);
        *g_model_lightOpacity = 1.0f;
        dnk::draw_resetTextureCache();
        glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
        // With no depth test, later draws simply overwrite earlier ones, and clearing to opaque
        // black makes kBlack mean nothing was drawn at that pixel.
        glDisable(GL_DEPTH_TEST);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    std::vector<std::unique_ptr<Model>> models;
    std::vector<u32> textureIds;
};

// kBlack equals the clear colour set in prepareDrawing.
const rtest::Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kBlack{0, 0, 0, 255};

TEST_F(ModelTest, LoneMeshIsCentredOnItsSourceBoundsAndHangsFromItsTop) {
    Node n;
    // The quad spans x 1..3, y 2..6 and z -1..1, so its source centre is (2, 4, 0) and its source
    // top is y 6.
    n.vertices = {{1, 2, -1}, {3, 2, 1}, {3, 6, 1}, {1, 6, -1}};
    n.texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    n.faces = {{0, 1, 2, 0, 1, 2, 0}, {0, 2, 3, 0, 2, 3, 0}};
    // Slot 0 gets u scale 0.5 and v scale 0.25, which the checks on row 2 below rely on.
    Model* m = build({n}, {"a.bmp"}, {{0.5f, 0.25f}});

    ASSERT_EQ(m->meshCount, 1u);
    // The node has no keys, so the model counts as static and its mesh gets a precomputed matrix.
    EXPECT_EQ(m->isStatic, 1);
    EXPECT_EQ(m->rsm, nullptr) << "the parsed file is dropped once built";
    EXPECT_EQ(m->faceTotal, 2u);
    EXPECT_NEAR(m->sourceCentre.x, 2, 1e-6);
    EXPECT_NEAR(m->sourceCentre.y, 4, 1e-6);
    EXPECT_NEAR(m->sourceMax.y, 6, 1e-6);
    // Drawn at (v.x - centre.x, v.y - max.y, v.z - centre.z).
    const mat4& placed = m->meshes[0].staticMatrix;
    EXPECT_EQ(m->meshes[0].staticMatrixReady, 1);
    for (const V3& v : n.vertices) {
        // With centre.z 0, the expected offsets are (-2, -6, 0); for example, (3, 6, 1) lands at
        // (1, 0, 1).
        vec3 q = placed.transform(vec3(v.x, v.y, v.z));
        EXPECT_NEAR(q.x, v.x - 2, 1e-5);
        EXPECT_NEAR(q.y, v.y - 6, 1e-5);
        EXPECT_NEAR(q.z, v.z, 1e-5);
    }
    // Placed bounds are taken with y flipped: y in [0, 4].
    EXPECT_NEAR(m->placedMin.y, 0, 1e-5);
    EXPECT_NEAR(m->placedMax.y, 4, 1e-5);
    mat4 base;
    m->getBaseMatrix(&base);
    // The base matrix moves the model so it is centred in x and z, and it lifts the model by
    // placedMin.y.
    expectMatNear(base, mat4::translation(-m->placedCentre.x, m->placedMin.y, -m->placedCentre.z), 0, "base");

    // Rows: position, face normal, texture coordinates times the slot's scales.
    std::vector<float> rows = rtest::readBuffer(m->buffer->getBufferId());
    // There are two triangles of three rows each, and each row is 8 floats: 3 for position, 3 for
    // normal and 2 for texture coordinates.
    ASSERT_EQ(rows.size(), 6u * 8u);
    const float s = std::sqrt(0.5f);
    // Face 0 uses (1,2,-1), (3,2,1) and (3,6,1); its edges (2,0,2) and (2,4,2) cross to (-8,0,8),
    // which normalises to (-s, 0, s). Vertex 0 has texture coordinates (0, 0), so scaling leaves
    // them at 0.
    const float first[8] = {1, 2, -1, -s, 0, s, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(rows[i], first[i], 1e-5) << "value " << i;
    EXPECT_NEAR(rows[2 * 8 + 6], 0.5f, 1e-6);   // u 1 x 0.5
    EXPECT_NEAR(rows[2 * 8 + 7], 0.25f, 1e-6);  // v 1 x 0.25
    // With one texture, the mesh's single draw range covers all six rows from row 0.
    EXPECT_EQ(m->meshes[0].drawRanges[0].firstRow, 0u);
    EXPECT_EQ(m->meshes[0].drawRanges[0].rowCount, 6u);
}

TEST_F(ModelTest, KeyedMeshBlendsThePreviousRefreshTimeAtMostOncePer32Ms) {
    const float h = std::sqrt(0.5f);
    Node n = quad("root", "", 0, 0, 1, 1);
    // The last key is at frame 1000, which sets the loop length the tick wraps at.
    n.rotKeys = {{0, 0, 0, 0, 1}, {500, 0, h, 0, h}, {1000, 0, 1, 0, 0}};  // 0, 90, 180 degrees about Y
    Model* m = build({n}, {"a.bmp"});
    ASSERT_EQ(m->isStatic, 0);
    // A keyed mesh's local matrix is this lift followed by the interpolated rotation.
    const mat4 lift = mat4::translation(0, m->sourceCentre.y - m->sourceMax.y, 0);

    // Tick 2600 is 600 into the 1000-frame loop. The first call still uses the stored time of 0,
    // so it shows key 0 alone, and it then stores 600 for the next refresh.
    g_tick.store(2600);
    const mat4 atKey0 = *m->getNodeLocalMatrix(0);
    expectMatNear(atKey0, lift, kTableTolerance, "time 0 shows key 0");
    EXPECT_EQ(m->meshes[0].animationTime, 600u) << "2600 - 1000 - 1000";

    // This is 31 ticks after the last refresh, so the same matrix comes back unchanged, and the
    // comparison uses exact equality.
    g_tick.store(2631);  // not past the next refresh tick
    expectMatNear(*m->getNodeLocalMatrix(0), atKey0, 0, "cached");

    // Now 32 ticks have passed, so the matrix is rebuilt from the stored time 600: (600 - 500) /
    // (1000 - 500) = 0.2 between keys 1 and 2, which gives 90 + 0.2 x 90 = 108 degrees.
    g_tick.store(2632);
    const float half = 108.0f / 2.0f * 3.14159265f / 180.0f;  // keys 1 and 2 at f = 0.2
    mat4 expected = lift;
    expected *= dnk::quat(0, std::sin(half), 0, std::cos(half)).toMat4();
    expectMatNear(*m->getNodeLocalMatrix(0), expected, kTableTolerance, "f = 0.2");
}

TEST_F(ModelTest, MeshLookupFallsBackToTheRoot) {
    Node arm = quad("arm", "root", 1, 0, 2, 1);
    Node keyedArm = arm;
    keyedArm.rotKeys = {{0, 0, 0, 0, 1}, {100, 0, 0, 0, 1}};
    // The two models differ only in whether the arm has keys, which decides whether lookup by name
    // is allowed.
    Model* still = build({quad("root", "", 0, 0, 1, 1), arm}, {"a.bmp"});
    Model* moving = build({quad("root", "", 0, 0, 1, 1), keyedArm}, {"a.bmp"});
    struct Case {
        Model* model;
        const char* mesh;
        u32 expected;
        const char* logLine;
    } cases[] = {
        {still, "arm", 1, nullptr},
        {moving, "root", 0, nullptr},
        {moving, "arm", 0,
         "Model(data/model/test.rsm)->getMeshIdByName(arm) - model is animated, falling back to RootMesh!\n"},
        {still, "leg", 0, "Model(data/model/test.rsm)->getMeshIdByName(leg) not found! (Falling back to RootMesh 0)\n"},
    };
    for (const Case& c : cases) {
        // Only the log text written during this one lookup is checked, because it is taken after
        // the size recorded before the call.
        const size_t before = scratch->log().size();
        EXPECT_EQ(c.model->getMeshIdByName(c.mesh), c.expected) << c.mesh;
        const std::string logged = scratch->log().substr(before);
        // When no line is expected, the lookup must log nothing at all.
        if (c.logLine) EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
        else EXPECT_EQ(logged, "") << c.mesh;
    }
}

TEST_F(ModelTest, TreeDrawsRootAndChildrenButNotUnreachableMeshes) {
    // The stray mesh names a parent that does not exist, so it is never linked into the tree.
    Model* m = build({quad("root", "", 0, 0, 1, 2, 0), quad("arm", "root", 1, 0, 2, 2, 1),
                      quad("stray", "nowhere", 0, 0, 2, 2, 2)},
                     {"r.bmp", "g.bmp", "b.bmp"});
    EXPECT_EQ(m->meshes[2].parent, -1);
    EXPECT_EQ(m->meshes[2].drawRanges[2].rowCount, 6u) << "unreachable meshes stay in the buffer";
    prepareDrawing(m, {kRed, kGreen, kBlue});

    // The root is drawn with its children through the instance matrix. A drawn stray mesh would
    // show blue, and neither checked pixel shows blue.
    const mat4 up = mat4::translation(0, 1, 0);
    m->draw(m->rootIndex, &up);
    EXPECT_EQ(rtest::readPixel(16, 32), kRed);
    EXPECT_EQ(rtest::readPixel(48, 32), kGreen);

    // From the arm: that mesh alone, under the instance matrix only.
    glClear(GL_COLOR_BUFFER_BIT);
    // Starting from mesh 1 draws neither the root nor anything above it, so the left pixel stays
    // at the clear colour.
    const mat4 down = mat4::translation(-1, -1, 0);
    m->draw(1, &down);
    EXPECT_EQ(rtest::readPixel(16, 32), kBlack);
    EXPECT_EQ(rtest::readPixel(48, 32), kGreen);
}

TEST_F(ModelTest, MeshWithoutDrawableFacesStillDrawsItsChildren) {
    // Slot 2 names texture 2 of a model with two: both root faces are refused.
    Model* m = build({quad("root", "", 0, 0, 1, 2, 2), quad("arm", "root", 1, 0, 2, 2, 1)}, {"r.bmp", "g.bmp"});
    // One line is logged for each refused face, so two lines come from the root's two faces.
    EXPECT_EQ(scratch->logCount("Model::compile() -> Mesh has invalid Texture!\n"), 2u);
    // The root has no rows in either texture's range, while the arm keeps its six rows in texture
    // 1's range.
    EXPECT_EQ(m->meshes[0].drawRanges[0].rowCount + m->meshes[0].drawRanges[1].rowCount, 0u);
    EXPECT_EQ(m->meshes[1].drawRanges[1].rowCount, 6u);
    prepareDrawing(m, {kRed, kGreen});

    const mat4 up = mat4::translation(0, 1, 0);
    // Drawing still walks from the empty root into its child, which is why the arm's pixel is
    // green.
    m->draw(m->rootIndex, &up);
    EXPECT_EQ(rtest::readPixel(16, 32), kBlack);
    EXPECT_EQ(rtest::readPixel(48, 32), kGreen);
}

TEST_F(ModelTest, HostileMeshDataLoadsWithoutReadingOutsideOrLooping) {
    // Parent names that form a cycle and a shared name; a face that names
    // vertices and coordinates the node does not have; keys that share a
    // frame and a last key at frame 0.
    Node a = quad("a", "root", 0, 0, 1, 1);
    // b's parent is a, and a2, also named "a", names b as its parent, so following names could
    // loop a, b, a forever.
    Node b = quad("b", "a", 0, 0, 1, 1);
    Node a2 = quad("a", "b", 0, 0, 1, 1);
    // The quad has four vertices, so vertex index 9 is out of range; in the next face, texture
    // coordinate index 7 is out of range.
    a2.faces.push_back({0, 1, 9, 0, 1, 2, 0});
    a2.faces.push_back({0, 1, 2, 0, 1, 7, 0});
    // Both keys sit at frame 0, so the last key's frame, and with it the loop length, is 0.
    a2.rotKeys = {{0, 0, 0, 0, 1}, {0, 0, 1, 0, 0}};
    Model* m = build({quad("root", "", 0, 0, 1, 1), a, b, a2}, {"t.bmp"});

    u32 links = 0;
    for (u32 i = 0; i < m->meshCount; ++i) links += m->meshes[i].childCount;
    // Four meshes with one root give three child links, so no mesh was linked twice despite the
    // cycle and the shared name.
    EXPECT_EQ(links, 3u) << "every mesh linked once";
    for (u32 i = 1; i < m->meshCount; ++i) EXPECT_NE(m->meshes[i].parent, -1) << i;
    // Only the quad's own two faces survive out of the four a2 carries.
    EXPECT_EQ(m->meshes[3].faceCount, 2u) << "faces with indices out of range are left out";
    EXPECT_TRUE(scratch->logged("has 2 face(s) with vertex or texture coordinates out of range"));

    // The tick is near the top of the u32 range; with a zero-length loop the stored time must stay
    // 0.
    g_tick.store(0xFFFFFF00u);
    const mat4* local = m->getNodeLocalMatrix(3);
    // Every element must be finite, with no NaN or infinity from interpolating keys that share a
    // frame.
    for (float v : local->m) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(m->meshes[3].animationTime, 0u);
}

}  // namespace

namespace {

TEST_F(ModelTest, TooManyMeshTexturePairsAreRefusedNotAllocated) {
    // Node 0 keeps Node's default name, and the other 1024 nodes get distinct names m1 to m1024.
    std::vector<Node> nodes(1025);
    for (size_t i = 1; i < nodes.size(); ++i) nodes[i].name = "m" + std::to_string(i);
    std::vector<std::string> textures(1024, "t.bmp");
    // 1025 meshes times 1024 textures would mean 1,049,600 draw ranges.
    Model* m = build(nodes, textures);
    EXPECT_TRUE(scratch->logged("Model(data/model/test.rsm)::compile() -> 1025 meshes with 1024 textures are too many"));
    EXPECT_TRUE(m->meshes[0].drawRanges.empty());
    // With no colours given, no textures are created, but the vertex array and program are still
    // set up so draw can be called.
    prepareDrawing(m, {});
    const mat4 identity;
    // Drawing a model whose meshes have no ranges must leave the window at the clear colour.
    m->draw(m->rootIndex, &identity);
    EXPECT_EQ(rtest::readPixel(32, 32), kBlack);
}

}  // namespace
