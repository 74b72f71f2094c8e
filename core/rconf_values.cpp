// The configuration's variables: their defaults, the check of each value the
// file gives against its variable's type, the text of a number for a line
// about it, and the typed reads and writes with their change callbacks.
//
// Invariants: a value the file cannot hold or the variable's type cannot take
// keeps the value in use, with one line naming both; a string that would make
// the saved file too large to load again is not taken. Variables are read and
// set under the configuration's mutex; a read or set of the wrong type is
// logged or fatal, never a wrong value.
#include "core/rconf.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>
#include <type_traits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "core/exception.h"
#include "core/log.h"
#include "core/rconf_internal.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

namespace dnk {

using namespace rconf_internal;

namespace rconf_internal {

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

}  // namespace rconf_internal

namespace {

// The shortest "%.*g" text that reads back (as strtod and the engine read
// numbers) to the same double, or the same f32 when asFloat is set.
std::string shortestText(double value, bool asFloat) {
    if (std::isnan(value)) return "nan";
    char text[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof(text), "%.*g", digits, value);
        double back = std::strtod(text, nullptr);
        if (asFloat ? static_cast<f32>(back) == static_cast<f32>(value) : back == value) break;
    }
    return text;
}

}  // namespace

namespace rconf_internal {

// A float as the file holds it: six decimals where they read back to the
// same value (1.000000, 0.700000), else the shortest text that does (1e-30).
std::string floatText(f32 value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    if (std::strlen(text) <= 16 && static_cast<f32>(std::strtod(text, nullptr)) == value) return text;
    return shortestText(value, true);
}

}  // namespace rconf_internal

namespace {

// The value on top of the Lua stack for a line about it: a number, a string
// (quoted, cut after 64 bytes) or the name of its type.
std::string foundText(lua_State* L) {
    switch (lua_type(L, -1)) {
        case LUA_TNUMBER: return shortestText(lua_tonumber(L, -1), false);
        case LUA_TBOOLEAN: return lua_toboolean(L, -1) ? "true" : "false";
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            std::string out = "\"";
            for (std::size_t i = 0; i < length && i < 64; ++i)
                out += (text[i] >= 0x20 && text[i] != 0x7F) ? text[i] : '?';
            return out + (length > 64 ? "\"..." : "\"");
        }
        default: return lua_typename(L, lua_type(L, -1));
    }
}

}  // namespace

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

// The number on top of the Lua stack for an int or float variable: converted
// as the engine converts, after a check that it is one and that the
// variable's type holds it. A value that is not a number (a string such as
// "fast", a table, NaN) or out of range (1e12 for an int, 1e300 for a float)
// keeps the value in use, with one line naming both; the file is rewritten
// with it.
void CRConf::readNumber(lua_State* L, u32 index) {
    Cvar& v = cvars[index];
    int isNumber = 0;
    const double found = lua_tonumberx(L, -1, &isNumber);
    const char* problem = nullptr;
    if (!isNumber || std::isnan(found)) {
        problem = "not a number";
    } else if (v.type == TYPE_INT) {
        const double whole = std::trunc(found);  // the engine's conversion truncates
        if (whole < INT32_MIN || whole > INT32_MAX) {
            problem = "out of range for int";
        } else {
            v.value.i = static_cast<i32>(whole);
            v.fromFile = found;
            v.fractional = whole != found;
        }
    } else {
        const f32 narrowed = static_cast<f32>(found);
        if (!std::isfinite(narrowed) || (narrowed == 0.0f && found != 0.0))
            problem = "out of range for float";
        else
            v.value.f = narrowed;
    }
    if (!problem) return;
    const std::string used = v.type == TYPE_INT ? std::to_string(v.value.i) : floatText(v.value.f);
    log_printf('1', "RConf: cvar '%s' = %s is %s - using %s.\n", v.name, foundText(L).c_str(), problem,
               used.c_str());
    dirty = 1;
}
// A string value that would make the saved file too large to load again is
// not taken, so a file that loads also saves as one that loads.
bool CRConf::refuseUnsavableStrings(const bool* fromFile) {
    bool refused = false;
    for (u32 i = 0; i < RCONF_COUNT; ++i) {
        Cvar& v = cvars[i];
        if (!fromFile[i] || v.type != TYPE_STRING) continue;
        std::size_t size = fileSize();
        if (size <= static_cast<std::size_t>(kMaxConfigSize)) return refused;
        refused = true;
        log_printf('2',
                   "RConf: cvar '%s' - its string of %u bytes would make the saved file too large (%zu bytes, the "
                   "limit is %ld MiB) - falling back to default value.\n",
                   v.name, v.size, size, kMaxConfigSize >> 20);
        vdfree(v.value.s);
        v.value.s = const_cast<char*>(kDefaults[i].s);
        v.size = static_cast<u32>(std::strlen(kDefaults[i].s));
        v.ownsString = 0;
    }
    return refused;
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

namespace {

// A text read as a number or a truth, as the runtime's conversions read it.
template <typename T>
T textAs(const char* text) {
    if constexpr (std::is_same_v<T, u8>)
        return strcasecmp(text, "true") == 0 || std::strtod(text, nullptr) == 1.0;
    else if constexpr (std::is_same_v<T, i32>)
        return static_cast<i32>(std::strtol(text, nullptr, 10));
    else
        return static_cast<T>(std::strtod(text, nullptr));
}

// A variable as a reader of the type wanted (T) takes it: its value when the
// types agree; otherwise, after a line naming its real type, converted (a
// truth from a number is "not zero", a number from a truth 1 or 0).
template <typename T, typename Var>
T readAs(const Var& v, u32 wanted) {
    if (v.type != wanted)
        log_printf('1', "RConf:  access to cvar '%s' as %s, var is type: %s\n", v.name, CRConf::getTypeName(wanted),
                   CRConf::getTypeName(v.type));
    constexpr bool truth = std::is_same_v<T, u8>;
    switch (v.type) {
        case CRConf::TYPE_INT: return truth ? static_cast<T>(v.value.i != 0) : static_cast<T>(v.value.i);
        case CRConf::TYPE_BOOL: return truth ? static_cast<T>(v.value.b) : static_cast<T>(v.value.b ? 1 : 0);
        case CRConf::TYPE_FLOAT: return truth ? static_cast<T>(v.value.f != 0.0f) : static_cast<T>(v.value.f);
        case CRConf::TYPE_STRING: return textAs<T>(v.value.s);
        default: return T(0);
    }
}

}  // namespace

i32 CRConf::iGetvar(u32 index) {
    osal_lock lock(mutex);
    return readAs<i32>(cvars[index], TYPE_INT);
}

u8 CRConf::bGetvar(u32 index) {
    osal_lock lock(mutex);
    return readAs<u8>(cvars[index], TYPE_BOOL);
}

f32 CRConf::fGetvar(u32 index) {
    osal_lock lock(mutex);
    return readAs<f32>(cvars[index], TYPE_FLOAT);
}

const char* CRConf::strGetvar(u32 index, u32* length) {
    osal_lock lock(mutex);
    const Cvar& v = cvars[index];
    if (v.type != TYPE_STRING)
        DNK_THROW_FATAL("RConf: access to cvar '%s' as string,  var is type: %s - impossible.\n", v.name,
                        getTypeName(v.type));
    if (length) *length = v.size;
    return v.value.s;
}

void CRConf::checkSetType(u32 index, u32 type) const {
    const Cvar& v = cvars[index];
    if (v.type != type)
        DNK_THROW_FATAL("RConf: set access to cvar '%s' as %s. var is type: %s - impossible.\n", v.name,
                        getTypeName(type), getTypeName(v.type));
}

// Marks the change and tells the listeners (newest first), under the mutex.
void CRConf::markChanged(u32 index) {
    dirty = 1;
    for (CallbackNode* n = cvars[index].onChange; n; n = n->next) n->callback(index);
}

void CRConf::iSetVar(u32 index, i32 value) {
    osal_lock lock(mutex);
    checkSetType(index, TYPE_INT);
    cvars[index].value.i = value;
    cvars[index].fractional = 0;
    markChanged(index);
}

bool CRConf::fractionFromFile(u32 index, f64* value) {
    osal_lock lock(mutex);
    const Cvar& v = cvars[index];
    if (v.type != TYPE_INT || !v.fractional) return false;
    *value = v.fromFile;
    return true;
}

void CRConf::bSetVar(u32 index, u8 value) {
    osal_lock lock(mutex);
    checkSetType(index, TYPE_BOOL);
    cvars[index].value.b = value ? 1 : 0;
    markChanged(index);
}

void CRConf::fSetVar(u32 index, f32 value) {
    osal_lock lock(mutex);
    checkSetType(index, TYPE_FLOAT);
    cvars[index].value.f = value;
    markChanged(index);
}

void CRConf::strSetVar(u32 index, const char* text, u32 length) {
    osal_lock lock(mutex);
    checkSetType(index, TYPE_STRING);
    Cvar& v = cvars[index];
    if (length == 0) length = static_cast<u32>(std::strlen(text));
    char* copy = static_cast<char*>(v.ownsString ? vdrealloc(v.value.s, length + 1) : vdalloc(length + 1));
    std::memmove(copy, text, length);
    copy[length] = 0;
    v.value.s = copy;
    v.ownsString = 1;
    v.size = length;
    markChanged(index);
}

void CRConf::RegisterOnChangeCallback(u32 index, OnChange callback) {
    CallbackNode* node = static_cast<CallbackNode*>(vdalloc(sizeof(CallbackNode)));
    node->callback = callback;
    node->next = cvars[index].onChange;
    cvars[index].onChange = node;
}
}  // namespace dnk
