#pragma once
// A map's world file: the files it names and its placed objects by kind.
#include "core/types.h"
#include "data/readcursor.h"

namespace dnk {

class Model;

// Object records of a world file; every kind begins with its type (1 to 4).
struct vdRswModel {
    u32 type;
    char name[kShortNameField + 1];
    u32 value1;
    f32 value2;
    u32 value3;
    char file[kLongNameField + 1];      // relative to "data/model/"
    char nodeName[kLongNameField + 1];  // the model mesh the placement uses
    f32 position[3];
    f32 rotation[3];  // degrees
    f32 scale[3];
    Model* model;  // set by the scene manager when the model arrives; not owned
};

struct vdRswType2 {
    u32 type;
    char name[kLongNameField + 1];
    f32 vec[3];
    u8 bytes[3];
    f32 value;
};

struct vdRswSound {
    u32 type;
    char name[kLongNameField + 1];
    char file[kLongNameField + 1];  // relative to "data/wav/"
    f32 vec[3];
    f32 value1;
    u32 value2;
    u32 value3;
    f32 value4;
    f32 value5;
};

struct vdRswType4 {
    u32 type;
    char name[kLongNameField + 1];
    f32 vec[3];
    u32 value1;
    f32 values[5];
};

union vdRswObject {
    u32 type;
    vdRswModel model;
    vdRswType2 type2;
    vdRswSound sound;
    vdRswType4 type4;
};

// A map's world file ("GRSW"): ground and altitude names, water and light
// settings, and the placed objects. A plain record once built.
class vdRsw {
public:
    u16 version = 0;
    char name1[kShortNameField + 1] = {};
    char gndFile[kShortNameField + 1] = {};  // relative to "data/"
    char gatFile[kShortNameField + 1] = {};  // relative to "data/"
    char name4[kShortNameField + 1] = {};
    struct water {
        f32 level = 0.0f;
        u32 type = 0;
        f32 waveHeight = 1.0f;
        f32 tickDivisor = 2.0f;
        f32 waveExtra = 50.0f;
        u32 framePeriod = 3;
    } water;
    struct light {
        u32 angleY = 45;  // degrees
        u32 angleX = 45;
        f32 diffuse[3] = {1.0f, 1.0f, 1.0f};
        f32 ambient[3] = {0.3f, 0.3f, 0.3f};
        f32 opacity = 1.0f;
    } light;
    i32 extra[4] = {-500, -500, -500, -500};
    u32 objectCount = 0;
    vdRswObject* objects = nullptr;  // file order
    u32 modelCount = 0;
    vdRswModel** models = nullptr;
    u32 type2Count = 0;
    vdRswType2** type2 = nullptr;
    u32 soundCount = 0;
    vdRswSound** sounds = nullptr;
    u32 type4Count = 0;
    vdRswType4** type4 = nullptr;

    vdRsw(const u8* data, u32 size);
    ~vdRsw();
    vdRsw(const vdRsw&) = delete;
    vdRsw& operator=(const vdRsw&) = delete;

private:
    void indexObjects(const char* function);
    void release();
};

}  // namespace dnk
