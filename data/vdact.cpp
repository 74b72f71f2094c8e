// The reader of action files ("AC"): actions, their frames, layers and points,
// versions 2.0 to 2.5. A count is checked against the bytes left before its
// array is made, and a failure part-way frees everything made so far.
#include "data/vdact.h"

#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "data/readcursor.h"

namespace dnk {
namespace {

constexpr u16 kMinVersion = 200;
constexpr u16 kMaxVersion = 250;
constexpr u16 kNamesVersion = 210;
constexpr u16 kActionValueVersion = 220;
constexpr u16 kPointsVersion = 230;
constexpr u16 kSecondFactorVersion = 240;
constexpr u16 kExtraValuesVersion = 250;
constexpr u32 kFrameHeaderSkip = 32;
constexpr u32 kPointBytes = 16;
constexpr f32 kDefaultActionValue = 150.0f;

u16 actVersion(u8 minor, u8 major) { return static_cast<u16>(minor * 10 + major * 100); }

// File bytes of the smallest record of each kind at a version, to refuse
// counts that the bytes left cannot hold before allocating for them.
u64 layerFileBytes(u16 version) {
    u64 bytes = 16 + 4 + 4 + 8;  // values 0-2 and flag, colour, factor 1, values 3-4
    if (version >= kSecondFactorVersion) bytes += 4;
    if (version >= kExtraValuesVersion) bytes += 8;
    return bytes;
}
u64 minFrameFileBytes(u16 version) { return kFrameHeaderSkip + 4 + 4 + (version >= kPointsVersion ? 4 : 0); }

// A zeroed array for count records. When the bytes left cannot hold count
// records of minFileBytes, readOne parses records into scratch space until
// the stream error comes at the first missing field, as reading into the
// array would, and no array is made for a count the file cannot back.
template <typename T, typename ReadOne>
T* allocRecords(ReadCursor& c, u64 count, u64 minFileBytes, ReadOne&& readOne) {
    if (count == 0) return nullptr;
    c.ensureRecords(count, minFileBytes, readOne);
    u32 bytes = c.arrayBytes(count, sizeof(T));
    T* records = static_cast<T*>(vdalloc(bytes));
    std::memset(static_cast<void*>(records), 0, bytes);
    return records;
}

void freeFrame(vdActFrame& f) {
    if (f.layerCount && f.layers) vdfree(f.layers);
    if (f.pointCount && f.points) vdfree(f.points);
    f = vdActFrame{};
}

void freeAction(vdActAction& a) {
    if (a.frameCount && a.frames) {
        for (u32 j = 0; j < a.frameCount; ++j) freeFrame(a.frames[j]);
        vdfree(a.frames);
    }
    a = vdActAction{};
}

// Parses one record into a scratch object and drops it again, also when
// the parse throws.
template <typename T, typename Read, typename Free>
void readScratch(Read&& read, Free&& release) {
    T scratch{};
    try {
        read(scratch);
    } catch (Exception*) {
        release(scratch);
        throw;
    }
    release(scratch);
}

void readLayer(ReadCursor& c, u16 version, vdActLayer& l) {
    l = vdActLayer{};
    l.factor1 = l.factor2 = 1.0f;
    l.value0 = c.readU32();
    l.value1 = c.readU32();
    l.value2 = c.readU32();
    l.flag = c.readU32() != 0;
    for (f32& channel : l.colour) channel = static_cast<f32>(c.readU8() / 255.0);
    l.factor1 = c.readF32();
    l.factor2 = version >= kSecondFactorVersion ? c.readF32() : l.factor1;
    l.value3 = c.readU32();
    l.value4 = c.readU32();
    if (version >= kExtraValuesVersion) {
        l.value5 = c.readU32();
        l.value6 = c.readU32();
    }
}

void readFrame(ReadCursor& c, u16 version, vdActFrame& f) {
    c.skip(kFrameHeaderSkip);
    u32 layerCount = c.readU32();
    f.layers = allocRecords<vdActLayer>(c, layerCount, layerFileBytes(version), [&] {
        vdActLayer scratch;
        readLayer(c, version, scratch);
    });
    f.layerCount = layerCount;
    for (u32 i = 0; i < layerCount; ++i) readLayer(c, version, f.layers[i]);
    f.frameValue = c.readU32();
    if (version < kPointsVersion) return;
    u32 pointCount = c.readU32();
    f.points = allocRecords<u32[4]>(c, pointCount, kPointBytes, [&] { c.skipReads(4, 4); });
    f.pointCount = pointCount;
    for (u32 i = 0; i < pointCount; ++i)
        for (u32& v : f.points[i]) v = c.readU32();
}

void readAction(ReadCursor& c, u16 version, vdActAction& a) {
    u32 frameCount = c.readU32();
    a.frames = allocRecords<vdActFrame>(c, frameCount, minFrameFileBytes(version), [&] {
        readScratch<vdActFrame>([&](vdActFrame& f) { readFrame(c, version, f); }, freeFrame);
    });
    a.frameCount = frameCount;
    for (u32 i = 0; i < frameCount; ++i) readFrame(c, version, a.frames[i]);
    a.actionValue = kDefaultActionValue;
}

}  // namespace

vdAct::vdAct(const u8* data, u32 size) {
    if (!data || size < 2 || data[0] != 'A' || data[1] != 'C') DNK_THROW("Invalid ACT Header (magic)");
    ReadCursor c(data, size, "ACT", DNK_FUNC);
    c.skip(2);
    u8 minor = c.readU8();
    u8 major = c.readU8();
    version = actVersion(minor, major);
    if (version < kMinVersion || version > kMaxVersion) DNK_THROW("ACT: Usupported Version %u\n", version);

    try {
        u16 count = c.readU16();
        c.skip(10);
        actions = allocRecords<vdActAction>(c, count, 4, [&] {
            readScratch<vdActAction>([&](vdActAction& a) { readAction(c, version, a); }, freeAction);
        });
        actionCount = count;
        for (u32 i = 0; i < actionCount; ++i) readAction(c, version, actions[i]);
        if (version >= kNamesVersion) {
            u32 namesInFile = c.readU32();
            names = reinterpret_cast<char*>(
                allocRecords<char[kNameLength + 1]>(c, namesInFile, kNameLength, [&] { c.skip(kNameLength); }));
            nameCount = namesInFile;
            for (u32 i = 0; i < nameCount; ++i) c.readName(names + i * (kNameLength + 1), kNameLength);
        }
        if (version >= kActionValueVersion)
            for (u32 i = 0; i < actionCount; ++i) actions[i].actionValue = static_cast<f32>(c.readF32() * 25.0);
    } catch (Exception*) {
        release();
        throw;
    }
    if (!c.atEnd()) log_printf('2', "vdact() - bug in parser??\n");
}

vdAct::~vdAct() { release(); }

void vdAct::release() {
    if (actionCount && actions) {
        for (u32 i = 0; i < actionCount; ++i) freeAction(actions[i]);
        vdfree(actions);
    }
    actionCount = 0;
    actions = nullptr;
    if (nameCount && names) vdfree(names);
    nameCount = 0;
    names = nullptr;
}

}  // namespace dnk
