#pragma once
// The action-file reader's records (actions, frames, layers) and its class.
#include "core/types.h"
#include "data/readcursor.h"

namespace dnk {

struct vdActLayer {
    u32 value0;
    u32 value1;
    u32 value2;
    bool flag;
    f32 factor1;
    f32 factor2;
    f32 colour[4];  // file bytes / 255
    u32 value3;
    u32 value4;
    u32 value5;
    u32 value6;
};

struct vdActFrame {
    u32 layerCount;
    vdActLayer* layers;
    u32 frameValue;
    u32 pointCount;
    u32 (*points)[4];
};

struct vdActAction {
    u32 frameCount;
    vdActFrame* frames;
    f32 actionValue;
};

// An action file ("AC"): actions of frames of layers, names and per-action
// values by version. Throws Exception pointers on bad input.
class vdAct {
public:
    static constexpr u32 kNameLength = kShortNameField;

    u16 version = 0;
    u16 actionCount = 0;
    vdActAction* actions = nullptr;
    u32 nameCount = 0;
    char* names = nullptr;  // nameCount slots of kNameLength + 1 chars

    vdAct(const u8* data, u32 size);
    ~vdAct();
    vdAct(const vdAct&) = delete;
    vdAct& operator=(const vdAct&) = delete;

    const char* name(u32 index) const { return names + index * (kNameLength + 1); }

private:
    void release();
};

}  // namespace dnk
