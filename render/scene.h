#pragma once
#include <vector>

#include "core/mat3.h"
#include "core/mat4.h"
#include "core/simplevector.h"
#include "core/types.h"
#include "core/vec3.h"
#include "render/r_uniform.h"

namespace dnk {

class camera;
class vdRsw;
class vdGnd;
class vdGat;
class Model;

namespace r {
class Buffer;
class Program;
class ProgramAttribs;
}  // namespace r

// One loaded map ready to draw: its readers, the GPU buffers built from them
// and the ground divided into sections of 8 x 8 ground cells. Built,
// processed and deleted on worker threads by the scene manager; its vertex
// arrays are made and it is drawn on the main thread, which also deletes a
// scene that was active or still has cameras.
//
// Scene coordinates: ground cell (x, y) spans X 2x..2x+2 and Z 2y..2y+2,
// altitude cell (x, y) spans X x..x+1 and Z y..y+1; file heights / 5 give Y.
class Scene {
public:
    struct groundTexture {
        u32 glId;
        f32 uScale;
        f32 vScale;
    };

    struct section {
        // One placed model instance.
        struct Model {
            mat4 placement;
            dnk::Model* model;  // not owned: the scene manager holds the reference
            u32 meshIndex;
        };
        struct range {
            u32 first;
            u32 count;
        };

        u8 hasWater;           // first byte: the camera reads it
        range* groundRanges;   // one per ground texture (tracked block)
        u32 waterFirst;
        u32 waterCount;
        u32 modelCount;
        simpleVector<Model*>* models;
    };

    static constexpr u32 kWaterFrames = 32;

    // Before a scene is made of a ground: false, with a log line naming the
    // map, when the ground's dimensions give sections or blocks beyond what
    // a scene can hold (a hostile or broken file).
    static bool groundFits(const char* name, const vdGnd& ground);
    // The same from the ground file's header alone, before anything is
    // inflated or allocated for the rest of it.
    static bool groundSizeFits(const char* name, u32 width, u32 height, i32 textureCount);
    // Before an altitude grid is read for a ground of groundWidth x
    // groundHeight cells: false, with a log line, when the grid is larger
    // than the ground draws (two altitude cells per ground cell each way) or
    // its file holds much more than the grid.
    static bool altitudeFits(const char* name, const char* file, u32 width, u32 height, u32 fileSize,
                             u32 groundWidth, u32 groundHeight);
    // The bytes of a ground or altitude file's header that the two checks
    // below read (the ground's fixed header, the longer of the two).
    static constexpr u32 kMapHeadBytes = 26;
    // groundSizeFits from the first got bytes of a ground file, and
    // altitudeFits from those of an altitude file of fileSize bytes: a
    // header too short or of another magic passes, left to the reader,
    // which says so.
    static bool groundHeadFits(const char* name, const u8* head, u32 got);
    static bool altitudeHeadFits(const char* name, const char* file, const u8* head, u32 got, u32 fileSize,
                                 u32 groundWidth, u32 groundHeight);

    // Without the altitude reader yet (null), the scene waits for
    // setAltitude before it is processed; the creation line is logged once
    // it has all three readers.
    Scene(const char* name, u32 nameLength, vdRsw* world, vdGnd* ground, vdGat* altitude);
    ~Scene();
    void setAltitude(vdGat* altitude);
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Worker thread: lightmap atlas, ground and water, picking and cursor
    // geometry, model placement. unprocess undoes all of it.
    void process();
    // The steps of process: the lightmap atlas, and the section records with
    // the ground's and water's row counts and buffer stores, need only the
    // ground reader and may run as soon as it is parsed; the ground and water
    // rows need the ground textures' scales too, not the atlas, so the atlas
    // and the ground may run at once on two threads. Both read the ground's
    // cells and surfaces: they are freed (vdGnd::freeCellsAndSurfaces) once
    // both are done. The grid and objects need the models and the sections.
    void processLightmap();
    void processGroundSizes();
    void processGround();
    void processObjects();
    void unprocess();
    // Main thread: the vertex arrays over the buffers that process built.
    void compileAttribs();

    // Main thread: decodes the picking pixel (RGBA bytes) under the mouse and
    // moves the grid cursor onto a walkable cell.
    void setPickedCell(const u8* pixel);

    u32 getSectionIdByTile(u32 x, u32 y) const { return (y >> 3) * sectionsAcross + (x >> 3); }
    section* getSectionByTile(u32 x, u32 y) const {
        u32 id = getSectionIdByTile(x, y);
        return id < sectionCount && sections ? &sections[id] : nullptr;
    }
    u32 getSectionId(u32 sx, u32 sy) const { return sy * sectionsAcross + sx; }

    // The row counts and the buffers' stores (made by computeGround when not
    // made yet), then the rows.
    void sizeGround();
    bool computeGround();
    void compileGroundAttribs();
    void unComputeGround();
    void computeGrid();
    // Main thread, before each picking pass: the picking buffer gets the
    // altitude cells of the listed sections, in list order, unless it holds
    // that list already. The rows to draw.
    u32 preparePicking(const u32* sectionIds, u32 count);
    void compileGridAttribs();
    void unComputeGrid();
    void computeSections();
    void unComputeSections();

    char* name;
    u32 nameLength;
    vdRsw* world;
    vdGnd* ground;
    vdGat* altitude;
    u32 sectionsAcross;
    u32 sectionsDown;
    u32 sectionCount;
    u8 hasWater;
    u32 waterTextures[kWaterFrames];
    // Streamed: it holds the picking rows of one list of sections (the
    // visible ones), so that a scene never keeps those of the whole map.
    r::Buffer* pickingBuffer = nullptr;
    std::vector<u32> pickingSections;
    u32 pickingRows = 0;
    // The altitude cells the picking grid covers: those under the ground
    // (two per ground cell each way) that the altitude grid holds; 0 x 0
    // for a grid without cells. Set with the altitude reader.
    u32 pickingWidth = 0, pickingHeight = 0;
    r::ProgramAttribs* pickingAttribs = nullptr;
    f64 groundSizeSeconds = 0;  // of processGroundSizes, for the "compute ground" line
    u32 groundTiles = 0, waterTiles = 0;  // counted by sizeGround, logged by computeGround
    r::Buffer* groundBuffer = nullptr;
    r::ProgramAttribs* groundAttribs = nullptr;
    r::Buffer* waterBuffer = nullptr;
    r::ProgramAttribs* waterAttribs = nullptr;
    r::Buffer* gridCursorBuffer = nullptr;
    r::ProgramAttribs* gridCursorAttribs = nullptr;
    u32 gridTexture;
    groundTexture* groundTextures;  // one per ground texture, filled by the scene manager
    struct {
        u8 walkable;
        u32 x;
        u32 y;
    } pickedCell;
    section* sections = nullptr;
    camera* cameraList = nullptr;
};

// The four programs that draw scenes and their uniforms; made once at
// start-up, read by the frame drawing.
struct scenePrograms {
    r::Program* picking;
    r::Program* ground;
    r::Program* water;
    r::Program* gridcursor;

    r::ProgramUniform<mat4>* pickingProjectionMat;
    r::ProgramUniform<mat4>* pickingModelViewMat;
    r::ProgramUniform<mat4>* groundProjectionMat;
    r::ProgramUniform<mat4>* groundModelViewMat;
    r::ProgramUniform<mat4>* waterProjectionMat;
    r::ProgramUniform<mat4>* waterModelViewMat;
    r::ProgramUniform<mat4>* gridcursorProjectionMat;
    r::ProgramUniform<mat4>* gridcursorModelViewMat;

    r::ProgramUniform<mat3>* groundNormalMat;
    r::ProgramUniform<mat3>* waterNormalMat;

    r::ProgramUniform<vec3>* groundLightAmbient;
    r::ProgramUniform<vec3>* groundLightDiffuse;
    r::ProgramUniform<vec3>* groundLightDirection;
    r::ProgramUniform<vec3>* waterLightDirection;

    r::ProgramUniform<r::sampler>* groundDiffuse;
    r::ProgramUniform<r::sampler>* groundLightmap;
    r::ProgramUniform<r::sampler>* waterDiffuse;
    r::ProgramUniform<r::sampler>* gridcursorTex;

    r::ProgramUniform<f32>* groundLightOpacity;
    r::ProgramUniform<f32>* waterWaveHeight;
    r::ProgramUniform<f32>* waterTick;
};
extern scenePrograms g_scenePrograms;

}  // namespace dnk

// Main thread: start-up after the scene manager's init; a program that does
// not build throws its Exception. scene_finalPrograms is safe without init.
void scene_initPrograms();
void scene_finalPrograms();
