#pragma once
// The client's settings (durnak.cfg): one typed variable per index, read and
// written under a mutex, loaded and saved as described below.
#include <cstddef>
#include <string>

#include "core/types.h"

struct osal_mutex;
struct osal_replaceResult;
struct lua_State;

namespace dnk {

// Index of each configuration variable.
enum RConfVar : u32 {
    RCONF_Width = 0,
    RCONF_Height,
    RCONF_Windowed_Width,
    RCONF_Windowed_Height,
    RCONF_BPP,
    RCONF_RefreshRate,
    RCONF_Multisample,
    RCONF_AnisotropicSamples,
    RCONF_TextureHighRes,
    RCONF_TextureCompress,
    RCONF_TextureBuildMipMaps,
    RCONF_WindowMode,
    RCONF_VSync,
    RCONF_Mouse_WindowLock,
    RCONF_Mouse_Speed,
    RCONF_CamMouseSpeedX,
    RCONF_CamMOuseSpeedY,
    RCONF_VFSArchives,
    RCONF_VFSReadFolder,
    RCONF_COUNT
};

// The client's settings, loaded from a Lua file of global assignments and
// written back at destruction when anything changed or was missing. The chunk
// runs with no library, at most 1 s, 1000000 instructions and 64 MiB; beyond
// them it fails like a syntax error; a file over 16 MiB is not read. A string
// value that would make the file too large to load again is refused at the
// load. A file that failed (other than a missing or empty one), or whose
// value was refused, is kept beside itself (name.bak, or name.bak.1, .2 ...
// when an earlier copy holds other bytes; each written whole or not at all)
// before the save writes over it; without that copy, or when the owner
// changed it since the load, it stays as it is. The file is saved as its
// owner keeps it (osal_replaceFile): through its link, with its owner and
// permissions, replaced whole so that a failed or stopped save leaves the
// old one, or written in place with a line saying so when only that keeps
// its other names; a read-only one is left alone.
class CRConf {
public:
    enum Type : u32 { TYPE_INT = 0, TYPE_BOOL = 1, TYPE_FLOAT = 2, TYPE_STRING = 3 };
    typedef void (*OnChange)(u32 index);

    explicit CRConf(const char* fileName);
    ~CRConf();
    CRConf(const CRConf&) = delete;
    CRConf& operator=(const CRConf&) = delete;

    bool LoadConfigFromFile(const char* fileName);
    void SaveConfigToFile(const char* fileName);

    i32 iGetvar(u32 index);
    u8 bGetvar(u32 index);
    f32 fGetvar(u32 index);
    const char* strGetvar(u32 index, u32* length);

    void iSetVar(u32 index, i32 value);
    void bSetVar(u32 index, u8 value);
    void fSetVar(u32 index, f32 value);
    void strSetVar(u32 index, const char* text, u32 length);

    void RegisterOnChangeCallback(u32 index, OnChange callback);
    static const char* getTypeName(u32 type);
    const char* keyName(u32 index) const { return cvars[index].name; }
    // The number the file gave an int variable when it had a fraction (the
    // variable holds it truncated, as the engine converts): a line about the
    // value can show what the owner wrote. false when it had none, or the
    // variable was set since.
    bool fractionFromFile(u32 index, f64* value);

    bool isDirty() const { return dirty != 0; }

private:
    struct CallbackNode {
        CallbackNode* next;
        OnChange callback;
    };
    struct Cvar {
        union {
            i32 i;
            f32 f;
            u8 b;
            char* s;
        } value;
        u32 size;
        u8 ownsString;
        u32 type;
        const char* name;
        CallbackNode* onChange;
        f64 fromFile;   // int: the file's number, when it had a fraction
        u8 fractional;  // int: fromFile is set
    };

    void setDefaults();
    void readNumber(lua_State* L, u32 index);
    // The variable's line of the file, appended to out when it is given; returns its length.
    std::size_t fileLine(u32 index, std::string* out) const;
    std::size_t fileSize() const;
    // true when a value was refused.
    bool refuseUnsavableStrings(const bool* fromFile);
    bool keepFileThatDidNotLoad(const char* name);
    void tellSaveOutcome(const char* name, bool saved, const osal_replaceResult& result);
    // For a setter, under the mutex: a variable of another type is a fatal error.
    void checkSetType(u32 index, u32 type) const;
    void markChanged(u32 index);

    osal_mutex* mutex;
    char* fileName;
    u8 dirty;
    enum : u8 { KEEP_NOTHING = 0, KEEP_DID_NOT_LOAD, KEEP_UNSAVED_VALUE };
    u8 keepOnSave;          // the file did not load, or holds a value not saved: keep its bytes before rewriting it
    u64 failedFingerprint;  // what the file held then; a changed file is left alone
    Cvar cvars[RCONF_COUNT];
};

}  // namespace dnk

extern dnk::CRConf* g_rconf;
