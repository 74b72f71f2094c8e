// The reader of world files ("GRSW"): the files it names and the placed
// objects (models, sounds and two other kinds), indexed by kind. A count the bytes left cannot hold is refused before it is allocated.
#include "data/vdrsw.h"

#include <cstring>

#include "core/exception.h"
#include "core/vdalloc.h"
#include "data/readcursor.h"

namespace dnk {

namespace {

// Versions are compared as plain integers; the constructor refuses any file above this one, and
// fields added at 130, 140 and later are read only from files at least that new.
constexpr u16 kNewestVersion = 210;
// The smallest object in the file: the type field and a type-2 record.
constexpr u32 kMinObjectBytes = 4 + 108;

// Reads n floats in file order into dst, which must hold at least n.
void readFloats(ReadCursor& cur, f32* dst, u32 n) {
    for (u32 i = 0; i < n; ++i) dst[i] = cur.readF32();
}

// Files below version 130 carry no name or three values, so those are zeroed; the model pointer
// always starts null here.
void readModel(ReadCursor& cur, u16 version, vdRswModel& m) {
    if (version >= 130) {
        cur.readName(m.name, kShortNameField);
        m.value1 = cur.readU32();
        m.value2 = cur.readF32();
        m.value3 = cur.readU32();
    } else {
        m.name[0] = '\0';
        m.value1 = 0;
        m.value2 = 0.0f;
        m.value3 = 0;
    }
    cur.readName(m.file, kLongNameField);
    cur.readName(m.nodeName, kLongNameField);
    readFloats(cur, m.position, 3);
    readFloats(cur, m.rotation, 3);
    readFloats(cur, m.scale, 3);
    m.model = nullptr;
}

void readType2(ReadCursor& cur, vdRswType2& t) {
    cur.readName(t.name, kLongNameField);
    readFloats(cur, t.vec, 3);
    // Each of the three bytes sits in a four-byte field of the file, and only the first byte of
    // each field is kept.
    for (u8& b : t.bytes) {
        u8 field[4];
        cur.read(field, 4);
        b = field[0];
    }
    t.value = cur.readF32();
}

void readSound(ReadCursor& cur, u16 version, vdRswSound& s) {
    cur.readName(s.name, kLongNameField);
    cur.readName(s.file, kLongNameField);
    readFloats(cur, s.vec, 3);
    s.value1 = cur.readF32();
    s.value2 = cur.readU32();
    s.value3 = cur.readU32();
    s.value4 = cur.readF32();
    // Only files from version 200 store the fifth value; older ones get 0.
    s.value5 = version >= 200 ? cur.readF32() : 0.0f;
}

void readType4(ReadCursor& cur, vdRswType4& t) {
    cur.readName(t.name, kLongNameField);
    readFloats(cur, t.vec, 3);
    t.value1 = cur.readU32();
    readFloats(cur, t.values, 5);
}

// The whole union is zeroed first so unused bytes of a smaller kind stay zero; type is written
// only after its record has been read, and any type outside 1 to 4 throws an Exception pointer.
void readObject(ReadCursor& cur, u16 version, vdRswObject& o) {
    std::memset(&o, 0, sizeof(o));
    u32 type = cur.readU32();
    switch (type) {
        case 1: readModel(cur, version, o.model); break;
        case 2: readType2(cur, o.type2); break;
        case 3: readSound(cur, version, o.sound); break;
        case 4: readType4(cur, o.type4); break;
        default: throw new Exception(__FILE__, __LINE__, cur.function, "Unknown Object type");
    }
    o.type = type;
}

}  // namespace

vdRsw::vdRsw(const u8* data, u32 size) {
    // The cursor fills version, which every optional field below is tested against.
    ReadCursor cur = ReadCursor::opening(data, size, "GRSW", "RSW", DNK_FUNC, &version);
    if (version > kNewestVersion) DNK_THROW("RSW: unsupported version v%u\n", version);

    cur.readName(name1, kShortNameField);
    cur.readName(gndFile, kShortNameField);
    cur.readName(gatFile, kShortNameField);
    if (version >= 140) cur.readName(name4, kShortNameField);

    // Each water and light field is read only from its version on; older files keep the header's
    // defaults.
    if (version >= 130) water.level = cur.readF32();
    if (version >= 180) {
        water.type = cur.readU32();
        water.waveHeight = cur.readF32();
        water.tickDivisor = cur.readF32();
        water.waveExtra = cur.readF32();
    }
    if (version >= 190) water.framePeriod = cur.readU32();

    if (version >= 150) {
        light.angleY = cur.readU32();
        light.angleX = cur.readU32();
        readFloats(cur, light.diffuse, 3);
        readFloats(cur, light.ambient, 3);
        // Ambient is brightened by half and capped at 1: 0.5 becomes 0.75, and 0.8 would be 1.2
        // and becomes 1.0.
        for (f32& a : light.ambient) {
            a = a * 1.5f;
            if (a > 1.0f) a = 1.0f;
        }
    }
    // The opacity precedes the four integers although it came later.
    if (version >= 170) light.opacity = cur.readF32();
    if (version >= 160)
        for (i32& x : extra) x = cur.readI32();

    // With at least 112 bytes per object, a count of 10 needs at least 1120 bytes left, or it is
    // refused before objects is allocated.
    u32 count = cur.readU32();
    vdRswObject scratch;
    cur.ensureRecords(count, kMinObjectBytes, [&] { readObject(cur, version, scratch); });
    // No objects: every array stays null and every count 0.
    if (count == 0) return;
    objects = static_cast<vdRswObject*>(vdalloc(cur.arrayBytes(count, sizeof(vdRswObject))));
    // objectCount is set before the loop so that release frees the array if a record throws; the
    // per-kind arrays are still null then.
    objectCount = count;
    try {
        for (u32 i = 0; i < objectCount; ++i) readObject(cur, version, objects[i]);
    } catch (...) {
        release();
        throw;
    }
    // Indexing waits until every record is read, because it stores pointers into objects.
    indexObjects(cur.function);
}

// The per-kind arrays belong to the constructor, whose name `function` they
// carry in the allocator's records like the record array.
void vdRsw::indexObjects(const char* function) {
    // Returns null for a kind with no objects; otherwise space for count pointers.
    auto kindArray = [&](u32 count) -> void* {
        return count ? _vdalloc(count * u32(sizeof(void*)), __FILE__, __LINE__, function) : nullptr;
    };
    // The first pass only counts each kind to size its array; default takes type 4, the only other
    // type readObject accepts.
    for (u32 i = 0; i < objectCount; ++i) {
        switch (objects[i].type) {
            case 1: ++modelCount; break;
            case 2: ++type2Count; break;
            case 3: ++soundCount; break;
            default: ++type4Count; break;
        }
    }
    models = static_cast<vdRswModel**>(kindArray(modelCount));
    type2 = static_cast<vdRswType2**>(kindArray(type2Count));
    sounds = static_cast<vdRswSound**>(kindArray(soundCount));
    type4 = static_cast<vdRswType4**>(kindArray(type4Count));
    // The counts are reset so the second pass can use them as fill positions; they end at the same
    // totals.
    modelCount = type2Count = soundCount = type4Count = 0;
    for (u32 i = 0; i < objectCount; ++i) {
        vdRswObject& o = objects[i];
        switch (o.type) {
            case 1: models[modelCount++] = &o.model; break;
            case 2: type2[type2Count++] = &o.type2; break;
            case 3: sounds[soundCount++] = &o.sound; break;
            default: type4[type4Count++] = &o.type4; break;
        }
    }
}

vdRsw::~vdRsw() { release(); }

// The pointer arrays are freed before objects, whose records they point into.
void vdRsw::release() {
    readcursor_freeArray(type4Count, type4);
    readcursor_freeArray(soundCount, sounds);
    readcursor_freeArray(type2Count, type2);
    readcursor_freeArray(modelCount, models);
    readcursor_freeArray(objectCount, objects);
}

}  // namespace dnk
