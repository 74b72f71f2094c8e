// dnkdump FORMAT FILE: parses one altitude, world, ground or model file with
// the client's readers and prints what they built as JSON on standard output.
// Exit 0: parsed; 2: the reader refused the file ({"error": message}); 1: usage
// or I/O. A leak of the readers shows up as "memleak.log" in the working folder.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/vdalloc.h"
#include "data/vdgat.h"
#include "data/vdgnd.h"
#include "data/vdrsm.h"
#include "data/vdrsw.h"
#include "platform/osal.h"

namespace {

using dnk::vdGat;
using dnk::vdGnd;
using dnk::vdRsm;
using dnk::vdRsw;

// Names are bytes; each byte becomes the code point of the same value.
std::string str(const char* s) {
    // Surrounds the name with quotes and escapes it byte by byte. A quote or backslash gets a
    // backslash in front, so a"b becomes "a\"b". The output stays pure ASCII, so a JSON reader
    // turns each byte back into the code point of the same value.
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20 || *p >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", *p);
            out += esc;
        } else {
            out += char(*p);
        }
    }
    return out + "\"";
}

// Every integer field is widened to long long, so one helper prints signed and unsigned values of
// any width. That includes u8 bytes, which print as numbers rather than characters.
std::string num(long long v) { return std::to_string(v); }

// JSON has no NaN or infinity, so these are written as the strings "nan", "inf" and "-inf" instead
// of bare numbers.
std::string flt(f32 v) {
    if (std::isnan(v)) return "\"nan\"";
    if (std::isinf(v)) return v > 0 ? "\"inf\"" : "\"-inf\"";
    char text[32];
    // Nine significant digits are enough to bring any f32 back exactly, which is why 0.1f prints
    // as 0.100000001 rather than 0.1.
    std::snprintf(text, sizeof(text), "%.9g", double(v));
    return text;
}

std::string arr(const std::vector<std::string>& items) {
    std::string out = "[";
    // A comma goes before every item but the first, and an empty list gives "[]".
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

std::string obj(const std::vector<std::pair<const char*, std::string>>& fields) {
    std::string out = "{";
    // Keys are copied without escaping because each one is a fixed name written in this file.
    // Values are expected to be JSON already, built by the helpers above.
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? ",\"" : "\"") + std::string(fields[i].first) + "\":" + fields[i].second;
    return out + "}";
}

std::string floats(const f32* v, size_t n) {
    std::vector<std::string> items;
    for (size_t i = 0; i < n; ++i) items.push_back(flt(v[i]));
    return arr(items);
}

// Works for an array of any integer element type, each element passed through num.
template <typename T>
std::string ints(const T* v, size_t n) {
    std::vector<std::string> items;
    for (size_t i = 0; i < n; ++i) items.push_back(num(v[i]));
    return arr(items);
}

// Each altitude cell prints as a five-element array: its four heights, then its type.
std::string dumpGat(const vdGat& g) {
    std::vector<std::string> cells;
    for (u32 i = 0; i < g.cellCount; ++i) {
        const dnk::vdGatCell& c = g.cells[i];
        cells.push_back(arr({flt(c.height[0]), flt(c.height[1]), flt(c.height[2]), flt(c.height[3]), num(c.type)}));
    }
    return obj({{"version", num(g.version)}, {"width", num(g.width)}, {"height", num(g.height)},
                {"cellCount", num(g.cellCount)}, {"cells", arr(cells)}});
}

std::string dumpRswObject(const dnk::vdRswObject& o) {
    // The record's type field chooses which member of the record is read. Types 1, 2 and 3 each
    // have their own layout.
    switch (o.type) {
        case 1: {
            const dnk::vdRswModel& m = o.model;
            return obj({{"type", num(1)}, {"name", str(m.name)}, {"value1", num(m.value1)}, {"value2", flt(m.value2)},
                        {"value3", num(m.value3)}, {"file", str(m.file)}, {"nodeName", str(m.nodeName)},
                        {"position", floats(m.position, 3)}, {"rotation", floats(m.rotation, 3)},
                        {"scale", floats(m.scale, 3)}});
        }
        case 2: {
            const dnk::vdRswType2& t = o.type2;
            return obj({{"type", num(2)}, {"name", str(t.name)}, {"vec", floats(t.vec, 3)}, {"bytes", ints(t.bytes, 3)},
                        {"value", flt(t.value)}});
        }
        case 3: {
            const dnk::vdRswSound& s = o.sound;
            return obj({{"type", num(3)}, {"name", str(s.name)}, {"file", str(s.file)}, {"vec", floats(s.vec, 3)},
                        {"value1", flt(s.value1)}, {"value2", num(s.value2)}, {"value3", num(s.value3)},
                        {"value4", flt(s.value4)}, {"value5", flt(s.value5)}});
        }
        // Any type other than 1, 2 or 3 is read through type4. Its own type field is printed, so
        // unexpected values stay visible in the output.
        default: {
            const dnk::vdRswType4& t = o.type4;
            return obj({{"type", num(t.type)}, {"name", str(t.name)}, {"vec", floats(t.vec, 3)},
                        {"value1", num(t.value1)}, {"values", floats(t.values, 5)}});
        }
    }
}

// A per-kind array as indices into the record array.
template <typename T>
std::string indices(const vdRsw& w, T* const* list, u32 count) {
    // Each per-kind list holds pointers into w.objects. Subtracting the array's start gives the
    // record's index: a pointer to the third record prints as 2.
    std::vector<std::string> items;
    for (u32 i = 0; i < count; ++i)
        items.push_back(num(reinterpret_cast<const dnk::vdRswObject*>(list[i]) - w.objects));
    return arr(items);
}

// Every record is printed once in order. The four per-kind lists then appear only as indices into
// "objects", so a record is never repeated.
std::string dumpRsw(const vdRsw& w) {
    std::vector<std::string> objects;
    for (u32 i = 0; i < w.objectCount; ++i) objects.push_back(dumpRswObject(w.objects[i]));
    return obj({{"version", num(w.version)}, {"name1", str(w.name1)}, {"gndFile", str(w.gndFile)},
                {"gatFile", str(w.gatFile)}, {"name4", str(w.name4)},
                {"water", obj({{"level", flt(w.water.level)}, {"type", num(w.water.type)},
                               {"waveHeight", flt(w.water.waveHeight)}, {"tickDivisor", flt(w.water.tickDivisor)},
                               {"waveExtra", flt(w.water.waveExtra)}, {"framePeriod", num(w.water.framePeriod)}})},
                {"light", obj({{"angleY", num(w.light.angleY)}, {"angleX", num(w.light.angleX)},
                               {"diffuse", floats(w.light.diffuse, 3)}, {"ambient", floats(w.light.ambient, 3)},
                               {"opacity", flt(w.light.opacity)}})},
                {"extra", ints(w.extra, 4)}, {"objectCount", num(w.objectCount)}, {"objects", arr(objects)},
                {"models", indices(w, w.models, w.modelCount)}, {"type2", indices(w, w.type2, w.type2Count)},
                {"sounds", indices(w, w.sounds, w.soundCount)}, {"type4", indices(w, w.type4, w.type4Count)}});
}

std::string dumpGnd(const vdGnd& g) {
    std::vector<std::string> textures, lightmaps, surfaces, cells;
    // Texture names are fetched by index through getTextureName, not read from a field directly.
    for (i32 i = 0; i < g.textureCount; ++i) textures.push_back(str(g.getTextureName(i)));
    for (u32 i = 0; i < g.lightmapCount; ++i) {
        std::vector<std::string> units;
        // Each lightmap holds perCell units spaced kUnitBytes apart. Only the first five bytes of
        // each unit are printed.
        for (u32 k = 0; k < g.perCell; ++k) units.push_back(ints(*g.getLightmap(i) + k * vdGnd::kUnitBytes, 5));
        lightmaps.push_back(arr(units));
    }
    for (u32 i = 0; i < g.surfaceCount; ++i) {
        const dnk::vdGndSurface& s = *g.getSurface(i);
        surfaces.push_back(obj({{"u", floats(s.u, 4)}, {"v", floats(s.v, 4)}, {"textureIndex", num(s.textureIndex)},
                                {"lightmapIndex", num(s.lightmapIndex)}, {"colour", floats(s.colour, 4)}}));
    }
    for (u32 i = 0; i < g.cellCount; ++i) {
        const dnk::vdGndCell& c = g.cells[i];
        cells.push_back(obj({{"heights", floats(c.heights, 4)}, {"topSurface", num(c.topSurface)},
                             {"frontSurface", num(c.frontSurface)}, {"rightSurface", num(c.rightSurface)}}));
    }
    return obj({{"version", num(g.version)}, {"width", num(g.width)}, {"height", num(g.height)},
                {"cellCount", num(g.cellCount)}, {"zoom", flt(g.zoom)}, {"textureCount", num(g.textureCount)},
                {"textureNameStride", num(g.textureNameStride)}, {"textures", arr(textures)},
                {"lightmapCount", num(g.lightmapCount)}, {"lightmapWidth", num(g.lightmapWidth)},
                {"lightmapHeight", num(g.lightmapHeight)}, {"lightmapCells", num(g.lightmapCells)},
                {"perCell", num(g.perCell)}, {"lightmaps", arr(lightmaps)},
                {"lightmapTexture", num(i32(g.lightmapTexture))}, {"surfaces", arr(surfaces)},
                {"cells", arr(cells)}});
}

std::string vec(const dnk::vec3& v) { return arr({flt(v.x), flt(v.y), flt(v.z)}); }

std::string dumpRsmNode(const dnk::vdRsmNode& n) {
    std::vector<std::string> matrix, vertices, texCoords, faces, vecKeys, rotKeys;
    // The node matrix is printed as a flat list of nine floats in stored order.
    for (u32 i = 0; i < 9; ++i) matrix.push_back(flt(n.matrix.m[i]));
    for (i32 i = 0; i < n.vertexCount; ++i) vertices.push_back(vec(n.vertices[i]));
    for (i32 i = 0; i < n.texCoordCount; ++i) {
        const dnk::vdRsmTexCoord& t = n.texCoords[i];
        texCoords.push_back(obj({{"bytes", ints(t.bytes, 4)}, {"u", flt(t.u)}, {"v", flt(t.v)}}));
    }
    for (i32 i = 0; i < n.faceCount; ++i) {
        const dnk::vdRsmFace& f = n.faces[i];
        faces.push_back(obj({{"vertexIndex", ints(f.vertexIndex, 3)}, {"texCoordIndex", ints(f.texCoordIndex, 3)},
                             {"textureIndex", num(f.textureIndex)}, {"extra16", num(f.extra16)},
                             {"extra1", num(f.extra1)}, {"extra2", num(f.extra2)}}));
    }
    for (i32 i = 0; i < n.vecKeyCount; ++i) {
        const dnk::vdRsmVecKey& k = n.vecKeys[i];
        vecKeys.push_back(arr({num(k.frame), flt(k.x), flt(k.y), flt(k.z)}));
    }
    for (i32 i = 0; i < n.rotKeyCount; ++i) {
        const dnk::vdRsmRotKey& k = n.rotKeys[i];
        rotKeys.push_back(arr({num(k.frame), flt(k.q.x), flt(k.q.y), flt(k.q.z), flt(k.q.w)}));
    }
    // The parent is written as its name, not an index. A reader of the JSON matches it against the
    // other nodes' "name".
    return obj({{"name", str(n.name)}, {"parent", str(n.parentName)}, {"matrix", arr(matrix)},
                {"offset", vec(n.offset)}, {"position", vec(n.position)}, {"rotAngle", flt(n.rotAngle)},
                {"rotAxis", vec(n.rotAxis)}, {"scale", vec(n.scale)}, {"vertices", arr(vertices)},
                {"texCoords", arr(texCoords)}, {"faces", arr(faces)}, {"vecKeys", arr(vecKeys)},
                {"rotKeys", arr(rotKeys)}});
}

std::string dumpRsm(const vdRsm& m) {
    std::vector<std::string> textures, nodes, vecKeys, extras;
    // The loop counter is an i32 here, while getTextureName takes a u32, so it is converted.
    for (i32 i = 0; i < m.textureCount; ++i) textures.push_back(str(m.getTextureName(u32(i))));
    for (i32 i = 0; i < m.meshCount; ++i) nodes.push_back(dumpRsmNode(m.nodes[i]));
    for (i32 i = 0; i < m.vecKeyCount; ++i) {
        const dnk::vdRsmVecKey& k = m.vecKeys[i];
        vecKeys.push_back(arr({num(k.frame), flt(k.x), flt(k.y), flt(k.z)}));
    }
    for (i32 i = 0; i < m.extraCount; ++i) {
        const dnk::vdRsmExtra& e = m.extras[i];
        std::vector<std::string> values;
        // Each extra's vectors are flattened into one list of x, y, z values in turn.
        for (const dnk::vec3& v : e.v)
            for (f32 x : {v.x, v.y, v.z}) values.push_back(flt(x));
        extras.push_back(obj({{"values", arr(values)}, {"value", num(e.value)}}));
    }
    return obj({{"version", num(m.version)}, {"headerA", num(m.headerA)}, {"headerB", num(m.headerB)},
                {"headerByte", num(m.headerByte)}, {"textureCount", num(m.textureCount)},
                {"textures", arr(textures)}, {"rootName", str(m.rootName)}, {"meshCount", num(m.meshCount)},
                {"rootIndex", num(m.rootIndex)}, {"nodes", arr(nodes)}, {"vecKeys", arr(vecKeys)},
                {"extras", arr(extras)}});
}

// The reader's constructor does all the parsing. If it throws, nothing is dumped and the exception
// reaches run's catch. On success the reader is deleted here, so its blocks are freed before
// vdalloc_final runs in main.
template <typename Reader>
std::string parseAndDump(const std::vector<u8>& data, std::string (*dump)(const Reader&)) {
    // The size is narrowed to u32. readAll returns false for anything larger, so the narrowing
    // cannot cut off data.
    Reader* reader = new Reader(data.data(), u32(data.size()));
    std::string out = dump(*reader);
    delete reader;
    return out;
}

std::string dumpFile(const std::string& format, const std::vector<u8>& data) {
    if (format == "gat") return parseAndDump<vdGat>(data, dumpGat);
    if (format == "rsw") return parseAndDump<vdRsw>(data, dumpRsw);
    if (format == "gnd") return parseAndDump<vdGnd>(data, dumpGnd);
    // main has already checked the format, so anything that is not gat, rsw or gnd can only be rsm
    // here.
    return parseAndDump<vdRsm>(data, dumpRsm);
}

bool readAll(const char* path, std::vector<u8>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    // The file is read in 64 KiB chunks appended to out. A read error ends the loop just like the
    // end of the file does.
    u8 chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    // Returns false only when the data would not fit the u32 size the readers take. An empty file
    // passes and is handed to the reader as it is.
    return out.size() <= 0xFFFFFFFFu;
}

// Parses and prints; returns the exit code. Every tracked block is gone on return.
int run(const std::string& format, const char* path) {
    std::vector<u8> data;
    // A file that cannot be opened or is too large is a usage or I/O failure. It exits with 1 and
    // prints no JSON.
    if (!readAll(path, data)) {
        std::fprintf(stderr, "dnkdump: cannot read %s\n", path);
        return 1;
    }
    try {
        std::string json = dumpFile(format, data);
        std::printf("%s\n", json.c_str());
        return 0;
    } catch (Exception* e) {
        std::string json = obj({{"error", str(e->getMessage())}});
        std::printf("%s\n", json.c_str());
        delete e;
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly two arguments are needed. Any other count leaves format empty, which falls through
    // to the usage message below.
    std::string format = argc == 3 ? argv[1] : "";
    if (format != "gat" && format != "rsw" && format != "gnd" && format != "rsm") {
        std::fprintf(stderr, "usage: dnkdump gat|rsw|gnd|rsm FILE\n");
        return 1;
    }
    // osal_initBase and vdalloc_init run before any reader is built. vdalloc_final runs only after
    // run has returned, by which point the reader and any caught exception are already gone. So
    // whatever the allocator still holds then belongs to the readers themselves.
    osal_initBase();
    vdalloc_init();
    int code = run(format, argv[2]);
    vdalloc_final();
    return code;
}
