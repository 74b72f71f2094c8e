// The configuration (durnak.cfg): the chunk evaluated in a Lua state of its own
// within its time, instruction and memory limits, each value checked against
// its variable's type, the file kept beside itself when it did not load, and the
// save through osal_replaceFile.
//
// Invariants: a value the file cannot hold or the variable's type cannot take
// keeps the value in use, with one line; a file that loads saves as one that
// loads; what the owner wrote is never overwritten without a copy beside it, nor
// when the owner changed it since the load. Variables are read and set under
// the configuration's mutex.
#include "core/rconf.h"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdarg>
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

// The configuration chunk is a few assignments. One that runs past any of
// these limits (an endless loop, a string doubled without end, a loop over
// costly comparisons of long strings) fails like a chunk with a syntax error:
// the defaults stay. The time is the loading thread's own processor time, so
// a machine busy with other work does not fail a good file.
constexpr int kInstructionBudget = 1000000;
constexpr std::size_t kChunkMemory = 64u << 20;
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

// A float as the file holds it: six decimals where they read back to the
// same value (1.000000, 0.700000), else the shortest text that does (1e-30).
std::string floatText(f32 value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    if (std::strlen(text) <= 16 && static_cast<f32>(std::strtod(text, nullptr)) == value) return text;
    return shortestText(value, true);
}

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

// A string value is written so that Lua reads back exactly the same bytes:
// the escape of one byte (escaped holds at most 4), its length returned.
std::size_t escapeByte(unsigned char c, char* escaped) {
    switch (c) {
        case '"': std::memcpy(escaped, "\\\"", 2); return 2;
        case '\\': std::memcpy(escaped, "\\\\", 2); return 2;
        case '\n': std::memcpy(escaped, "\\n", 2); return 2;
        case '\r': std::memcpy(escaped, "\\r", 2); return 2;
        default:
            if (c < 0x20 || c == 0x7F) {
                char digits[8];
                std::snprintf(digits, sizeof(digits), "\\%03u", c);
                std::memcpy(escaped, digits, 4);
                return 4;
            }
            escaped[0] = static_cast<char>(c);
            return 1;
    }
}

// The text between double quotes, appended to out when it is given; returns its length.
std::size_t quote(const char* s, u32 length, std::string* out) {
    std::size_t size = 2;
    char escaped[4];
    if (out) out->push_back('"');
    for (u32 i = 0; i < length; ++i) {
        std::size_t n = escapeByte(static_cast<unsigned char>(s[i]), escaped);
        size += n;
        if (out) out->append(escaped, n);
    }
    if (out) out->push_back('"');
    return size;
}

const char kFileHeader[] =
    "-- This Configuration is Autogenerated\n"
    "-- Do not change anything while the game is running\n"
    "--\n";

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

namespace {

// What the configuration file held when it was looked at.
struct FileState {
    enum Kind { missing, notRegular, unreadable, tooLarge, read } kind = missing;
    int error = 0;            // missing, notRegular, unreadable: errno of the open or read
    std::string bytes;        // read: the whole file
    struct stat identity {};  // tooLarge: never read, so known by inode, size and time of last write
};

// The one reader of the file, for the load, the keep and an earlier copy: a
// regular file of at most kMaxConfigSize bytes, read whole.
FileState readConfigFile(const char* name) {
    FileState file;
    osal_fd fd(osal_openRegular(name, O_RDONLY));
    if (fd.fd < 0 || fstat(fd.fd, &file.identity) != 0) {
        file.error = errno;
        file.kind = fd.fd < 0 && errno == ENOENT   ? FileState::missing
                    : fd.fd < 0 && errno == EINVAL ? FileState::notRegular
                                                   : FileState::unreadable;
        return file;
    }
    file.kind = FileState::tooLarge;
    if (file.identity.st_size > kMaxConfigSize) return file;
    file.bytes.reserve(static_cast<std::size_t>(file.identity.st_size));
    char chunk[65536];
    for (ssize_t got; (got = read(fd.fd, chunk, sizeof(chunk))) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file.error = errno;
            file.kind = FileState::unreadable;
            file.bytes.clear();
            return file;
        }
        if (file.bytes.size() + static_cast<std::size_t>(got) > kMaxConfigSize) {  // grew while read
            fstat(fd.fd, &file.identity);
            file.bytes.clear();
            return file;
        }
        file.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    file.kind = FileState::read;
    return file;
}

// A stand-in for what the file held, taken at the load and again at the save:
// equal ones mean the owner did not change the file in between. It stands for
// the bytes; for a file too large to read, for its inode, size and time of
// last write; for one that cannot be read, for the reason.
u64 fingerprint(const FileState& file) {
    std::string detail;
    switch (file.kind) {
        case FileState::read: return std::hash<std::string>{}(file.bytes) * 8 + FileState::read;
        case FileState::tooLarge: {
            const struct stat& st = file.identity;
            detail = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                     ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            break;
        }
        default: detail = std::to_string(file.error); break;
    }
    return std::hash<std::string>{}(detail) * 8 + file.kind;
}

constexpr int kMaxCopies = 100;

// name.bak, name.bak.1, name.bak.2 ...
std::string copyName(const char* name, int n) {
    return std::string(name) + ".bak" + (n ? "." + std::to_string(n) : "");
}

// Keeps content beside name, in the first of the copy names that is free or
// already holds the same bytes: a copy kept earlier is never replaced.
bool keepCopy(const char* name, const std::string& content, std::string* keptAs) {
    for (int n = 0; n < kMaxCopies; ++n) {
        std::string candidate = copyName(name, n);
        const char* step = nullptr;
        if (osal_writeNewFile(AT_FDCWD, candidate.c_str(), content.data(), content.size(), &step)) {
            *keptAs = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
        FileState earlier = readConfigFile(candidate.c_str());
        if (earlier.kind == FileState::read && earlier.bytes == content) {
            *keptAs = candidate;
            return true;
        }
    }
    errno = EEXIST;
    return false;
}

// Keeps a file too large to read under the first free copy name, copied
// from the open file without reading it into memory.
bool keepLargeCopy(const char* name, std::string* keptAs) {
    osal_fd from(osal_openRegular(name, O_RDONLY));
    if (from.fd < 0) return false;
    for (int n = 0; n < kMaxCopies; ++n) {
        std::string candidate = copyName(name, n);
        const char* step = nullptr;
        if (osal_copyToNewFile(AT_FDCWD, candidate.c_str(), from.fd, &step)) {
            *keptAs = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// The owner must see this one even without the log at hand.
void tellOwner(const char* format, ...) DNK_PRINTF(1, 2);
void tellOwner(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log_printf('2', "%s", text);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace

// The file did not load, or a value of it cannot be saved, so the save is
// about to replace what the owner wrote: its bytes go to a copy beside it
// first. Without that copy, or when the owner changed the file since, it is
// not rewritten.
bool CRConf::keepFileThatDidNotLoad(const char* name) {
    const char* const what = keepOnSave == KEEP_UNSAVED_VALUE ? "the file whose value cannot be saved"
                                                               : "the file that did not load";
    FileState now = readConfigFile(name);
    if (now.kind == FileState::missing) return true;  // gone since the load: nothing to lose
    if (fingerprint(now) != failedFingerprint) {
        tellOwner("RConf: save '%s' - the file was changed since it %s - it is not rewritten\n", name,
                  keepOnSave == KEEP_UNSAVED_VALUE ? "was loaded" : "did not load");
        return false;
    }
    std::string keptAs;
    bool kept = false;
    if (now.kind == FileState::read)
        kept = keepCopy(name, now.bytes, &keptAs);
    else if (now.kind == FileState::tooLarge)
        kept = keepLargeCopy(name, &keptAs);
    else
        errno = now.error;
    if (!kept && now.kind != FileState::unreadable && errno == EEXIST) {
        tellOwner(
            "RConf: save '%s' - cannot keep %s: the names '%s' to '%s' are all taken "
            "(remove old %s.bak* files to free them) - it is not rewritten\n",
            name, what, copyName(name, 0).c_str(), copyName(name, kMaxCopies - 1).c_str(), name);
        return false;
    }
    if (!kept) {
        tellOwner("RConf: save '%s' - cannot keep %s (%s) - it is not rewritten\n", name, what,
                  std::strerror(errno));
        return false;
    }
    tellOwner("RConf: save '%s' - %s is kept as '%s'\n", name, what, keptAs.c_str());
    return true;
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

void CRConf::SaveConfigToFile(const char* name) {
    osal_lock lock(mutex);
    if (!dirty) return;
    if (keepOnSave) {
        if (!keepFileThatDidNotLoad(name)) return;
        keepOnSave = 0;
    }
    // A FIFO, device or folder in the file's place (or where its link
    // leads) is left alone.
    struct stat place;
    if (stat(name, &place) == 0 && !S_ISREG(place.st_mode)) {
        tellOwner("RConf: cannot write '%s' (open io error)\n", name);
        return;
    }
    // Only a value set since the load can be this long: a file that large would not load again.
    if (fileSize() > static_cast<std::size_t>(kMaxConfigSize)) {
        tellOwner("RConf: cannot write '%s' (it would exceed the size limit of %ld MiB) - the file is unchanged\n",
                  name, kMaxConfigSize >> 20);
        return;
    }
    std::string text(kFileHeader);
    for (u32 i = 0; i < RCONF_COUNT; ++i) fileLine(i, &text);
    osal_replaceResult result;
    const bool saved = osal_replaceFile(name, text.data(), text.size(), &result);
    tellSaveOutcome(name, saved, result);
}

// Says what became of a save that did not go through whole and atomically.
void CRConf::tellSaveOutcome(const char* name, bool saved, const osal_replaceResult& result) {
    const char* error = std::strerror(result.error);
    const char* file = result.file.c_str();
    if (saved && result.inPlace)
        tellOwner("RConf: '%s' saved in place, not atomically (%s) - a stop during the save would have left it "
                  "incomplete\n", name, result.inPlaceReason);
    else if (saved)
        return;
    else if (result.readOnly)
        tellOwner("RConf: cannot write '%s' (open io error)\n", name);  // the owner made it read-only
    else if (result.replaced)
        tellOwner("RConf: '%s' written, but the folder sync failed (%s: %s) - the new file may not survive a power "
                  "loss\n", name, file, error);
    else if (result.cut)
        tellOwner("RConf: cannot write '%s' in place (%s) (%s of '%s' failed: %s) - the file is incomplete\n", name,
                  result.inPlaceReason, result.step, file, error);
    else
        tellOwner("RConf: cannot write '%s' (%s of '%s' failed: %s) - the file is unchanged\n", name, result.step,
                  file, error);
}

std::size_t CRConf::fileLine(u32 index, std::string* out) const {
    const Cvar& v = cvars[index];
    char line[128];
    int length = 0;
    switch (v.type) {
        case TYPE_INT: length = std::snprintf(line, sizeof(line), "%s = %d\n", v.name, v.value.i); break;
        case TYPE_FLOAT: {
            // "nan" or "-inf" would read back as a missing key or break the whole file.
            f32 value = std::isfinite(v.value.f) ? v.value.f : kDefaults[index].f;
            length = std::snprintf(line, sizeof(line), "%s = %s\n", v.name, floatText(value).c_str());
            break;
        }
        case TYPE_BOOL:
            length = std::snprintf(line, sizeof(line), "%s = %s\n", v.name, v.value.b ? "true" : "false");
            break;
        case TYPE_STRING: {
            std::size_t size = std::strlen(v.name) + 3;
            if (out) out->append(v.name).append(" = ");
            size += quote(v.value.s, v.size, out) + 1;
            if (out) out->push_back('\n');
            return size;
        }
    }
    if (out) out->append(line, static_cast<std::size_t>(length));
    return static_cast<std::size_t>(length);
}

std::size_t CRConf::fileSize() const {
    std::size_t size = sizeof(kFileHeader) - 1;
    for (u32 i = 0; i < RCONF_COUNT; ++i) size += fileLine(i, nullptr);
    return size;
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
    cvars[index].fractional = 0;
    finishSet(index);
}

bool CRConf::fractionFromFile(u32 index, f64* value) {
    osal_lock lock(mutex);
    const Cvar& v = cvars[index];
    if (v.type != TYPE_INT || !v.fractional) return false;
    *value = v.fromFile;
    return true;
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
