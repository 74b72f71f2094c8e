// The configuration (durnak.cfg): the object, and the evaluation of the file's
// chunk in a Lua state of its own within its time, instruction and memory
// limits, each value then read back and checked. The values' checks and
// typed access are rconf_values.cpp; reading, keeping and saving the file are
// rconf_file.cpp.
//
// Invariants: a chunk that fails (a syntax error, a limit hit) leaves the
// defaults in use and the file marked to be kept before a save writes over
// it; no limit can be outrun (the parser is bounded by the allocator, the
// running chunk by a hook at every instruction); every call into the state is
// protected. A file that loads saves as one that loads.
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

dnk::CRConf* g_rconf = nullptr;

namespace dnk {

using namespace rconf_internal;

namespace {

// The configuration chunk is a few assignments. One that runs past any of
// these limits (an endless loop, a string doubled without end, a loop over
// costly comparisons of long strings) fails like a chunk with a syntax error:
// the defaults stay. The time is the loading thread's own processor time, so
// a machine busy with other work does not fail a good file.
constexpr int kInstructionBudget = 1000000;
using rconf_limits::kChunkMemory;  // core/dnk_limits.h
constexpr double kChunkSeconds = 1.0;

enum class ChunkLimit { none, time, instructions, memory };

struct ChunkLimits {
    std::size_t used = 0;
    bool capped = true;
    double wallDeadline = 0;  // the thread's time cannot have run out before this
    double deadline = 0;      // on the thread's processor time
    int instructions = 0;
    ChunkLimit stoppedBy = ChunkLimit::none;  // the hook ended the chunk
    ChunkLimit refused = ChunkLimit::none;    // the allocator refused a block
};

// The thread's processor time costs a system call; the wall clock, which it
// never outruns, is read first.
bool pastDeadline(const ChunkLimits& limits) {
    return osal_getTime() > limits.wallDeadline && osal_getThreadTime() > limits.deadline;
}

// The engine's allocator contract, refusing to grow past kChunkMemory or past
// the deadline while the chunk is parsed and run (the engine turns a refusal
// into a memory error). Checking the time here also bounds the parser, which
// runs no hook.
void* limitedAlloc(void* ud, void* block, std::size_t oldSize, std::size_t newSize) {
    auto* limits = static_cast<ChunkLimits*>(ud);
    std::size_t old = block ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        limits->used -= old;
        return nullptr;
    }
    if (limits->capped && newSize > old) {
        if (limits->used - old + newSize > kChunkMemory) {
            limits->refused = ChunkLimit::memory;
            return nullptr;
        }
        if (pastDeadline(*limits)) {
            limits->refused = ChunkLimit::time;
            return nullptr;
        }
    }
    void* grown = std::realloc(block, newSize);
    if (grown) limits->used = limits->used - old + newSize;
    return grown;
}

// Runs before every instruction: one instruction may compare or join strings
// of many megabytes, so the clock is read each time, not every n-th.
void checkChunkLimits(lua_State* L, lua_Debug*) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    auto* limits = static_cast<ChunkLimits*>(ud);
    if (++limits->instructions > kInstructionBudget)
        limits->stoppedBy = ChunkLimit::instructions;
    else if (pastDeadline(*limits))
        limits->stoppedBy = ChunkLimit::time;
    else
        return;
    lua_pushliteral(L, "configuration chunk stopped");
    lua_error(L);
}

// The limit that ended a failed chunk, if one did.
ChunkLimit limitHit(const ChunkLimits& limits, int status) {
    if (limits.stoppedBy != ChunkLimit::none) return limits.stoppedBy;
    if (status == LUA_ERRMEM) return limits.refused;
    return ChunkLimit::none;
}

void logLimitHit(ChunkLimit limit, const char* name) {
    switch (limit) {
        case ChunkLimit::time:
            log_printf('2', "RConf: load '%s' - time limit of %g s exceeded. - Falling back to default values\n", name,
                       kChunkSeconds);
            break;
        case ChunkLimit::instructions:
            log_printf('2',
                       "RConf: load '%s' - instruction limit of %d exceeded. - Falling back to default values\n",
                       name, kInstructionBudget);
            break;
        case ChunkLimit::memory:
            log_printf('2', "RConf: load '%s' - memory limit of %zu MiB exceeded. - Falling back to default values\n",
                       name, kChunkMemory >> 20);
            break;
        case ChunkLimit::none: break;
    }
}

// Describes the value on top of the Lua stack for an error line, whatever its type.
const char* luaErrorText(lua_State* L) {
    const char* text = lua_tostring(L, -1);
    return text ? text : lua_typename(L, lua_type(L, -1));
}

// Every call into the state is protected; should one not be, the engine
// aborts after this line instead of silently.
int panicOutsideCall(lua_State* L) {
    log_printf('2', "RConf: lua failure outside a protected call: %s\n", luaErrorText(L));
    return 0;
}

}  // namespace

CRConf::CRConf(const char* fileName_)
    : mutex(osal_createMutex()), fileName(nullptr), dirty(0), keepOnSave(0), failedFingerprint(0) {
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

bool CRConf::LoadConfigFromFile(const char* name) {
    keepOnSave = 0;
    FileState file = readConfigFile(name);
    if (file.kind != FileState::read || file.bytes.empty()) {
        if (file.kind == FileState::read)
            log_printf('1', "RConf: load '%s' - file is empty. - Falling back to default values\n", name);
        else if (file.kind == FileState::tooLarge)
            log_printf('2', "RConf: load '%s' - size limit of %ld MiB exceeded. - Falling back to default values\n",
                       name, kMaxConfigSize >> 20);
        else
            log_printf('1', "RConf: load '%s' - file open error. - Falling back to default values\n", name);
        dirty = 1;
        // A missing or empty file holds nothing to keep; one that is not a
        // regular file is never written over.
        if (file.kind == FileState::tooLarge || file.kind == FileState::unreadable) {
            keepOnSave = KEEP_DID_NOT_LOAD;
            failedFingerprint = fingerprint(file);
        }
        return false;
    }

    ChunkLimits limits;
    limits.wallDeadline = osal_getTime() + kChunkSeconds;
    limits.deadline = osal_getThreadTime() + kChunkSeconds;
    lua_State* L = lua_newstate(limitedAlloc, &limits);
    if (!L) {
        DNK_THROW_FATAL("RConf: load '%s' - lua failure. - internal error - aborting\n", name);
    }
    lua_atpanic(L, panicOutsideCall);
    // Text only: precompiled chunks are not verified by the engine.
    int status = luaL_loadbufferx(L, file.bytes.data(), file.bytes.size(), name, "t");
    if (status == LUA_OK) {
        lua_sethook(L, checkChunkLimits, LUA_MASKCOUNT, 1);
        status = lua_pcall(L, 0, 0, 0);
        lua_sethook(L, nullptr, 0, 0);
    }
    if (status != LUA_OK) {
        ChunkLimit limit = limitHit(limits, status);
        if (limit != ChunkLimit::none) {
            logLimitHit(limit, name);
        } else {
            log_printf('2', "RConf: load '%s' - fail;  lua error.\n", name);
            log_printf('2', "%s\n", luaErrorText(L));
        }
        lua_close(L);
        dirty = 1;
        keepOnSave = KEEP_DID_NOT_LOAD;
        failedFingerprint = fingerprint(file);
        return false;
    }
    // Reading the values back may convert numbers to text: no limit there.
    limits.capped = false;

    {
        osal_lock lock(mutex);
        bool fromFile[RCONF_COUNT] = {};
        for (u32 i = 0; i < RCONF_COUNT; ++i) {
            Cvar& v = cvars[i];
            lua_getglobal(L, v.name);
            if (lua_isnil(L, -1)) {
                log_printf('1',
                           "RConf: cvar '%s' does not exist in configuration file - falling back to default "
                           "value.\n",
                           v.name);
                dirty = 1;
            } else if (v.type == TYPE_INT || v.type == TYPE_FLOAT) {
                readNumber(L, i);
            } else {
                switch (v.type) {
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
                        fromFile[i] = true;
                        break;
                    }
                }
            }
            lua_pop(L, 1);
        }
        // The file holds a value the save would not write: it is kept
        // before a save writes over it.
        if (refuseUnsavableStrings(fromFile)) {
            keepOnSave = KEEP_UNSAVED_VALUE;
            failedFingerprint = fingerprint(file);
        }
    }
    lua_close(L);
    return true;
}
}  // namespace dnk
