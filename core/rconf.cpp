#include "core/rconf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

dnk::CRConf* g_rconf = nullptr;

namespace dnk {

namespace {

struct CvarDefault {
    const char* name;
    u32 type;
    i32 i;
    f32 f;
    const char* s;
};

// Key, type and default of every variable, by index.
const CvarDefault kDefaults[RCONF_COUNT] = {
    {"Width", CRConf::TYPE_INT, 800, 0, nullptr},
    {"Height", CRConf::TYPE_INT, 600, 0, nullptr},
    {"Windowed_Width", CRConf::TYPE_INT, 800, 0, nullptr},
    {"Windowed_Height", CRConf::TYPE_INT, 600, 0, nullptr},
    {"BPP", CRConf::TYPE_INT, 32, 0, nullptr},
    {"RefreshRate", CRConf::TYPE_INT, 0, 0, nullptr},
    {"Multisample", CRConf::TYPE_INT, 0, 0, nullptr},
    {"AnisotropicSamples", CRConf::TYPE_FLOAT, 0, 1.0f, nullptr},
    {"TextureHighRes", CRConf::TYPE_BOOL, 1, 0, nullptr},
    {"TextureCompress", CRConf::TYPE_BOOL, 0, 0, nullptr},
    {"TextureBuildMipMaps", CRConf::TYPE_BOOL, 1, 0, nullptr},
    {"WindowMode", CRConf::TYPE_BOOL, 1, 0, nullptr},
    {"VSync", CRConf::TYPE_BOOL, 1, 0, nullptr},
    {"Mouse_WindowLock", CRConf::TYPE_BOOL, 0, 0, nullptr},
    {"Mouse_Speed", CRConf::TYPE_FLOAT, 0, 1.0f, nullptr},
    {"CamMouseSpeedX", CRConf::TYPE_FLOAT, 0, 0.4f, nullptr},
    {"CamMOuseSpeedY", CRConf::TYPE_FLOAT, 0, 0.7f, nullptr},
    {"VFSArchives", CRConf::TYPE_STRING, 0, 0, "data.qvf;sdata.qvf;rdata.qvf;"},
    {"VFSReadFolder", CRConf::TYPE_BOOL, 1, 0, nullptr},
};

// A configuration file is a few hundred bytes; anything beyond this is not one.
constexpr long kMaxConfigSize = 16L * 1024 * 1024;

// Describes the value on top of the Lua stack for an error line, whatever its type.
const char* luaErrorText(lua_State* L) {
    const char* text = lua_tostring(L, -1);
    return text ? text : lua_typename(L, lua_type(L, -1));
}

// Writes a string value so that Lua reads back exactly the same bytes.
void writeQuoted(FILE* f, const char* s, u32 length) {
    std::fputc('"', f);
    for (u32 i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': std::fputs("\\\"", f); break;
            case '\\': std::fputs("\\\\", f); break;
            case '\n': std::fputs("\\n", f); break;
            case '\r': std::fputs("\\r", f); break;
            default:
                if (c < 0x20 || c == 0x7F) std::fprintf(f, "\\%03u", c);
                else std::fputc(c, f);
        }
    }
    std::fputc('"', f);
}

}  // namespace

CRConf::CRConf(const char* fileName_) : mutex(osal_createMutex()), fileName(nullptr), dirty(0) {
    setDefaults();
    if (fileName_) {
        fileName = vdstrdup(fileName_);
        if (!LoadConfigFromFile(fileName)) dirty = 1;
    }
}

CRConf::~CRConf() {
    if (fileName) SaveConfigToFile(fileName);
    vdfreeNoexcept(fileName);
    for (Cvar& v : cvars) {
        if (v.type == TYPE_STRING && v.ownsString) vdfreeNoexcept(v.value.s);
        for (CallbackNode* n = v.onChange; n;) {
            CallbackNode* next = n->next;
            vdfreeNoexcept(n);
            n = next;
        }
    }
    osal_destroyMutex(mutex);
}

void CRConf::setDefaults() {
    for (u32 i = 0; i < RCONF_COUNT; ++i) {
        const CvarDefault& d = kDefaults[i];
        Cvar& v = cvars[i];
        std::memset(&v, 0, sizeof(v));
        v.type = d.type;
        v.name = d.name;
        switch (d.type) {
            case TYPE_INT: v.value.i = d.i; v.size = 4; break;
            case TYPE_FLOAT: v.value.f = d.f; v.size = 4; break;
            case TYPE_BOOL: v.value.b = static_cast<u8>(d.i); v.size = 1; break;
            case TYPE_STRING:
                v.value.s = const_cast<char*>(d.s);
                v.size = static_cast<u32>(std::strlen(d.s));
                v.ownsString = 0;
                break;
        }
    }
}

bool CRConf::LoadConfigFromFile(const char* name) {
    FILE* f = std::fopen(name, "rb");
    struct stat st;
    bool regular = f && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (!f || !regular) {
        if (f) std::fclose(f);
        log_printf('1', "RConf: load '%s' - file open error. - Falling back to default values\n", name);
        dirty = 1;
        return false;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size == 0) {
        std::fclose(f);
        log_printf('1', "RConf: load '%s' - file is empty. - Falling back to default values\n", name);
        dirty = 1;
        return false;
    }
    if (size < 0 || size > kMaxConfigSize || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        log_printf('1', "RConf: load '%s' - file open error. - Falling back to default values\n", name);
        dirty = 1;
        return false;
    }
    char* buffer = static_cast<char*>(vdalloc(static_cast<u32>(size)));
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), f);
    std::fclose(f);
    if (got != static_cast<std::size_t>(size)) {
        vdfree(buffer);
        log_printf('1', "RConf: load '%s' - file open error. - Falling back to default values\n", name);
        dirty = 1;
        return false;
    }

    lua_State* L = luaL_newstate();
    if (!L) {
        vdfree(buffer);
        DNK_THROW_FATAL("RConf: load '%s' - lua failure. - internal error - aborting\n", name);
    }
    // Text only: precompiled chunks are not verified by the engine.
    int status = luaL_loadbufferx(L, buffer, static_cast<std::size_t>(size), name, "t");
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        vdfree(buffer);
        log_printf('2', "RConf: load '%s' - fail;  lua error.\n", name);
        log_printf('2', "%s\n", luaErrorText(L));
        lua_close(L);
        dirty = 1;
        return false;
    }

    {
        osal_lock lock(mutex);
        for (u32 i = 0; i < RCONF_COUNT; ++i) {
            Cvar& v = cvars[i];
            lua_getglobal(L, v.name);
            bool missing = lua_isnil(L, -1);
            // A float that is not finite as f32 (0/0, 1/0, 1e300) could not be written back.
            if (!missing && v.type == TYPE_FLOAT && !std::isfinite(static_cast<f32>(lua_tonumber(L, -1))))
                missing = true;
            if (missing) {
                log_printf('1',
                           "RConf: cvar '%s' does not exist in configuration file - falling back to default "
                           "value.\n",
                           v.name);
                dirty = 1;
            } else {
                switch (v.type) {
                    case TYPE_INT: v.value.i = static_cast<i32>(lua_tointeger(L, -1)); break;
                    case TYPE_FLOAT: v.value.f = static_cast<f32>(lua_tonumber(L, -1)); break;
                    case TYPE_BOOL: v.value.b = lua_toboolean(L, -1) ? 1 : 0; break;
                    case TYPE_STRING: {
                        std::size_t length = 0;
                        const char* text = lua_tolstring(L, -1, &length);
                        if (!text || length == 0 || length > kMaxBlockSize - 1) {
                            log_printf('1',
                                       "RConf: cvar '%s' (expecting string) does not exist in configuration file "
                                       "(or lua error ?) - falling back to default value.\n",
                                       v.name);
                            break;
                        }
                        char* copy = static_cast<char*>(vdalloc(static_cast<u32>(length + 1)));
                        std::memcpy(copy, text, length);
                        copy[length] = 0;
                        if (v.ownsString) vdfree(v.value.s);
                        v.value.s = copy;
                        v.size = static_cast<u32>(length);
                        v.ownsString = 1;
                        break;
                    }
                }
            }
            lua_pop(L, 1);
        }
    }
    lua_close(L);
    vdfree(buffer);
    return true;
}

void CRConf::SaveConfigToFile(const char* name) {
    osal_lock lock(mutex);
    if (!dirty) return;
    FILE* f = std::fopen(name, "wb");
    if (!f) {
        log_printf('2', "RConf: cannot write '%s' (open io error)\n", name);
        return;
    }
    std::fputs("-- This Configuration is Autogenerated\n", f);
    std::fputs("-- Do not change anything while the game is running\n", f);
    std::fputs("--\n", f);
    for (const Cvar& v : cvars) {
        switch (v.type) {
            case TYPE_INT: std::fprintf(f, "%s = %d\n", v.name, v.value.i); break;
            case TYPE_FLOAT: {
                // "nan" or "-inf" would read back as a missing key or break the whole file.
                f32 value = std::isfinite(v.value.f) ? v.value.f : kDefaults[&v - cvars].f;
                std::fprintf(f, "%s = %f\n", v.name, static_cast<double>(value));
                break;
            }
            case TYPE_BOOL: std::fprintf(f, "%s = %s\n", v.name, v.value.b ? "true" : "false"); break;
            case TYPE_STRING:
                std::fprintf(f, "%s = ", v.name);
                writeQuoted(f, v.value.s, v.size);
                std::fputc('\n', f);
                break;
        }
    }
    if (std::ferror(f) | (std::fclose(f) != 0)) log_printf('2', "RConf: cannot write '%s' (write io error)\n", name);
}

const char* CRConf::getTypeName(u32 type) {
    switch (type) {
        case TYPE_INT: return "int";
        case TYPE_BOOL: return "bool";
        case TYPE_FLOAT: return "float";
        case TYPE_STRING: return "string";
        default: return "unknown";
    }
}

i32 CRConf::iGetvar(u32 index) {
    osal_lock lock(mutex);
    const Cvar& v = cvars[index];
    if (v.type == TYPE_INT) return v.value.i;
    log_printf('1', "RConf:  access to cvar '%s' as int, var is type: %s\n", v.name, getTypeName(v.type));
    switch (v.type) {
        case TYPE_BOOL: return v.value.b ? 1 : 0;
        case TYPE_FLOAT: return static_cast<i32>(v.value.f);
        case TYPE_STRING: return static_cast<i32>(std::strtol(v.value.s, nullptr, 10));
        default: return 0;
    }
}

u8 CRConf::bGetvar(u32 index) {
    osal_lock lock(mutex);
    const Cvar& v = cvars[index];
    if (v.type == TYPE_BOOL) return v.value.b;
    log_printf('1', "RConf:  access to cvar '%s' as bool, var is type: %s\n", v.name, getTypeName(v.type));
    switch (v.type) {
        case TYPE_INT: return v.value.i != 0;
        case TYPE_FLOAT: return v.value.f != 0.0f;
        case TYPE_STRING: return strcasecmp(v.value.s, "true") == 0 || std::strtod(v.value.s, nullptr) == 1.0;
        default: return 0;
    }
}

f32 CRConf::fGetvar(u32 index) {
    osal_lock lock(mutex);
    const Cvar& v = cvars[index];
    if (v.type == TYPE_FLOAT) return v.value.f;
    log_printf('1', "RConf:  access to cvar '%s' as float, var is type: %s\n", v.name, getTypeName(v.type));
    switch (v.type) {
        case TYPE_INT: return static_cast<f32>(v.value.i);
        case TYPE_BOOL: return v.value.b ? 1.0f : 0.0f;
        case TYPE_STRING: return static_cast<f32>(std::strtod(v.value.s, nullptr));
        default: return 0.0f;
    }
}

const char* CRConf::strGetvar(u32 index, u32* length) {
    osal_lockMutex(mutex);
    const Cvar& v = cvars[index];
    if (v.type != TYPE_STRING) {
        osal_unlockMutex(mutex);
        DNK_THROW_FATAL("RConf: access to cvar '%s' as string,  var is type: %s - impossible.\n", v.name,
                        getTypeName(v.type));
    }
    if (length) *length = v.size;
    const char* text = v.value.s;
    osal_unlockMutex(mutex);
    return text;
}

// Takes the mutex for a setter; a variable of another type releases it and
// ends in a fatal error.
void CRConf::lockForSet(u32 index, u32 type) {
    osal_lockMutex(mutex);
    const Cvar& v = cvars[index];
    if (v.type == type) return;
    osal_unlockMutex(mutex);
    DNK_THROW_FATAL("RConf: set access to cvar '%s' as %s. var is type: %s - impossible.\n", v.name,
                    getTypeName(type), getTypeName(v.type));
}

// Marks the change, tells the listeners (newest first) and releases the mutex.
void CRConf::finishSet(u32 index) {
    dirty = 1;
    for (CallbackNode* n = cvars[index].onChange; n; n = n->next) n->callback(index);
    osal_unlockMutex(mutex);
}

void CRConf::iSetVar(u32 index, i32 value) {
    lockForSet(index, TYPE_INT);
    cvars[index].value.i = value;
    finishSet(index);
}

void CRConf::bSetVar(u32 index, u8 value) {
    lockForSet(index, TYPE_BOOL);
    cvars[index].value.b = value ? 1 : 0;
    finishSet(index);
}

void CRConf::fSetVar(u32 index, f32 value) {
    lockForSet(index, TYPE_FLOAT);
    cvars[index].value.f = value;
    finishSet(index);
}

void CRConf::strSetVar(u32 index, const char* text, u32 length) {
    lockForSet(index, TYPE_STRING);
    Cvar& v = cvars[index];
    if (length == 0) length = static_cast<u32>(std::strlen(text));
    char* copy = static_cast<char*>(v.ownsString ? vdrealloc(v.value.s, length + 1) : vdalloc(length + 1));
    std::memmove(copy, text, length);
    copy[length] = 0;
    v.value.s = copy;
    v.ownsString = 1;
    v.size = length;
    finishSet(index);
}

void CRConf::RegisterOnChangeCallback(u32 index, OnChange callback) {
    CallbackNode* node = static_cast<CallbackNode*>(vdalloc(sizeof(CallbackNode)));
    node->callback = callback;
    node->next = cvars[index].onChange;
    cvars[index].onChange = node;
}

}  // namespace dnk
