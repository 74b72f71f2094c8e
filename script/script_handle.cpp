// Handles: script-side userdata that stand for native objects through the
// slots of their instance; and the argument checker of script functions.
#include <cstdio>
#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "core/rbdb.h"
#include "core/vdalloc.h"
#include "platform/osal.h"
#include "script/script.h"

namespace {

ScriptHandleType g_handleTypes[DNKSC_MAX_HANDLE_TYPES];
u32 g_handleTypeCount = 0;

constexpr const char* kHandleMeta = "handle";

// ---------------------------------------------------------------------------
// Pointer table: object -> slots. Pointers are 64-bit, the table keys 32-bit,
// so each key holds a chain of the slots whose objects fold onto it.

u32 pointerKey(const void* object) {
    // Drops the low four bits, which alignment mostly leaves zero, and folds bits 36 and up onto
    // the rest; for example an object at 0x1000 gives 0x1000>>4 = 0x100, and one at 0x1008 gives
    // 0x100 too, so both slots share one key and its chain.
    u64 bits = reinterpret_cast<uintptr_t>(object);
    return u32(bits >> 4) ^ u32(bits >> 36);
}

// The slot goes in at the head of its key's chain, and the table then stores the new head.
void pointerTableAdd(ScriptInstance* instance, ScriptHandle* slot) {
    u32 key = pointerKey(slot->object);
    auto* head = static_cast<ScriptHandle*>(dnk::rbdb_fetch(instance->handlePtrTable, key));
    slot->nextSameKey = head;
    dnk::rbdb_replace(instance->handlePtrTable, key, slot);
}

// If the slot heads its chain, the next slot becomes the head, or the key goes when none is left;
// otherwise it is unlinked from its predecessor, and a slot not in the chain leaves the chain as
// it was.
void pointerTableRemove(ScriptInstance* instance, ScriptHandle* slot) {
    u32 key = pointerKey(slot->object);
    auto* head = static_cast<ScriptHandle*>(dnk::rbdb_fetch(instance->handlePtrTable, key));
    if (head == slot) {
        if (slot->nextSameKey)
            dnk::rbdb_replace(instance->handlePtrTable, key, slot->nextSameKey);
        else
            dnk::rbdb_delete(instance->handlePtrTable, key);
    } else {
        for (ScriptHandle* p = head; p; p = p->nextSameKey) {
            if (p->nextSameKey == slot) {
                p->nextSameKey = slot->nextSameKey;
                break;
            }
        }
    }
    slot->nextSameKey = nullptr;
}

// Checks the pointer lies in this instance's slot array and that its index maps back to it; a slot
// on the free list has a null map entry, so a released slot is never owned.
bool ownsSlot(const ScriptInstance* instance, const ScriptHandle* slot) {
    if (!instance || !instance->handles || slot < instance->handles || slot >= instance->handles + DNKSC_MAX_HANDLES)
        return false;
    return instance->handleByIndex[slot->index] == slot;
}

const char* typeName(i32 type) {
    return type >= 0 && u32(type) < g_handleTypeCount ? g_handleTypes[type].name : "unknown";
}

const char* validity(const ScriptHandle* slot) { return slot->invalid ? "invalid" : "valid"; }

// ---------------------------------------------------------------------------
// Argument letters

bool isArgLetter(char c) { return c == 'i' || c == 'b' || c == 'f' || c == 's' || c == 'c' || c == 'h'; }

// lua_getmetatable pushes nothing when there is no metatable, so only the found case has two
// values to pop.
bool hasHandleMetatable(lua_State* L, int arg) {
    if (!lua_getmetatable(L, arg)) return false;
    luaL_getmetatable(L, kHandleMeta);
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same;
}

// Raises the letter's error when argument arg does not fit it.
void checkArg(lua_State* L, char letter, int arg) {
    // luaL_error does not return, so a misfit argument ends the call here with the argument number
    // and the given type.
    const char* message = nullptr;
    switch (letter) {
        case 'i':
            if (!lua_isnumber(L, arg)) message = "argument %d expects to be <int> (Number), %s given\n";
            break;
        case 'b':
            if (!lua_isboolean(L, arg)) message = "argument %d expects to be boolean, %s given\n";
            break;
        case 'f':
            if (!lua_isnumber(L, arg)) message = "argument %d expects to be Number, %s given\n";
            break;
        case 's':
            if (!lua_isstring(L, arg)) message = "argument %d expects to be String, %s given\n";
            break;
        case 'c':
            if (!lua_isfunction(L, arg)) message = "argument %d expects to be Function (callback), %s given\n";
            break;
        case 'h':
            // Light userdata passes the type test, but it must still carry the handle metatable to
            // count as a handle.
            if (lua_type(L, arg) != LUA_TUSERDATA && lua_type(L, arg) != LUA_TLIGHTUSERDATA)
                message = "argument %d expects to be Handle ('userdata'), %s given\n";
            else if (!hasHandleMetatable(L, arg))
                message = "argument %d expects to be Handle, %s given\n";
            break;
    }
    if (message) luaL_error(L, message, arg, luaL_typename(L, arg));
}

// Each letter takes the next output pointer, except 's', which takes two: the text pointer, then
// its length; once outputs run out, a null comes back and the value is not stored.
void storeArg(lua_State* L, char letter, int arg, void* const* outputs, u32 count, u32* next) {
    auto output = [&]() -> void* { return *next < count ? outputs[(*next)++] : nullptr; };
    switch (letter) {
        case 'i':
            if (auto* out = static_cast<i32*>(output())) *out = i32(lua_tointegerx(L, arg, nullptr));
            break;
        case 'b':
            if (auto* out = static_cast<u8*>(output())) *out = u8(lua_toboolean(L, arg));
            break;
        case 'f':
            if (auto* out = static_cast<float*>(output())) *out = float(lua_tonumberx(L, arg, nullptr));
            break;
        case 's': {
            auto* text = static_cast<const char**>(output());
            auto* length = static_cast<size_t*>(output());
            // A null length pointer is allowed here, so 's' works with or without a length output.
            const char* value = lua_tolstring(L, arg, length);
            if (text) *text = value;
            break;
        }
        case 'c':
        case 'h':
            if (auto* out = static_cast<i32*>(output())) {
                // For 'c' and 'h', the output gets a registry reference to a copy of the value;
                // the caller owns it and must unref it.
                lua_pushvalue(L, arg);
                *out = luaL_ref(L, LUA_REGISTRYINDEX);
            }
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle types

u32 dnksc_newHandleType(const char* name, void (*destructor)(void*)) {
    if (g_handleTypeCount >= DNKSC_MAX_HANDLE_TYPES)
        DNK_THROW_FATAL("dnksc_newHandleType - maximum handle types exceeded.\n");
    // The name is duplicated, and dnksc_freeHandleTypes frees it.
    g_handleTypes[g_handleTypeCount] = {vdstrdup(name), destructor};
    // The id is the index before the increment, so the first type gets 0.
    return g_handleTypeCount++;
}

void dnksc_resetHandleTypes() { g_handleTypeCount = 0; }

void dnksc_freeHandleTypes() {
    for (u32 i = 0; i < g_handleTypeCount; ++i) {
        vdfree(g_handleTypes[i].name);
        g_handleTypes[i] = {};
    }
    g_handleTypeCount = 0;
}

const ScriptHandleType* dnksc_handleType(u32 type) { return type < g_handleTypeCount ? &g_handleTypes[type] : nullptr; }

// ---------------------------------------------------------------------------
// Slots of an instance

void dnksc_setupHandles(ScriptInstance* instance) {
    instance->handles = static_cast<ScriptHandle*>(vdalloc(DNKSC_MAX_HANDLES * sizeof(ScriptHandle)));
    instance->handleByIndex = static_cast<ScriptHandle**>(vdalloc(DNKSC_MAX_HANDLES * sizeof(ScriptHandle*)));
    instance->freeHandles = nullptr;
    // Each slot is pushed onto the free list in turn, so the list ends up headed by the last slot,
    // and the first handle taken has index DNKSC_MAX_HANDLES - 1.
    for (u32 i = 0; i < DNKSC_MAX_HANDLES; ++i) {
        ScriptHandle* slot = &instance->handles[i];
        *slot = {nullptr, 1, i, -1, instance->freeHandles, nullptr};
        instance->freeHandles = slot;
        instance->handleByIndex[i] = nullptr;
    }
    char tableName[96];
    std::snprintf(tableName, sizeof(tableName), "ScriptInstance HandlePTR %s", instance->name);
    instance->handlePtrTable = dnk::rbdb_init(tableName, 0, 1, DNKSC_MAX_HANDLES, log_rbdbError, nullptr, nullptr);
    if (!instance->handlePtrTable)
        DNK_THROW_FATAL("dnksc_newInstance: cannot create the handle table of '%s'.\n", instance->name);
    instance->handleMutex = osal_createMutex();
}

// Every slot still mapped is released here, with a log line, so bound valid objects get their
// type's destructor before the arrays, table and mutex go.
void dnksc_finalHandles(ScriptInstance* instance) {
    if (!instance->handles) return;
    for (u32 i = 0; i < DNKSC_MAX_HANDLES; ++i) {
        ScriptHandle* slot = instance->handleByIndex[i];
        if (!slot) continue;
        log_printf('2', "Script (%s) Unfree'd Handle #%u [%s] (Type: %s) - enforcing cleanup.", instance->name,
                   slot->index, validity(slot), typeName(slot->type));
        dnksc_releaseHandle(instance, slot);
    }
    dnk::rbdb_final(instance->handlePtrTable);
    vdfree(instance->handles);
    vdfree(instance->handleByIndex);
    osal_destroyMutex(instance->handleMutex);
    instance->handlePtrTable = nullptr;
    instance->handles = nullptr;
    instance->handleByIndex = nullptr;
    instance->handleMutex = nullptr;
    instance->freeHandles = nullptr;
}

namespace {

// Pops the head of the free list under the mutex and maps its index; the object stays null until
// dnksc_bindHandle, so an unbound slot owns nothing.
ScriptHandle* takeFreeSlot(ScriptInstance* instance, u32 type) {
    osal_lock lock(instance->handleMutex);
    ScriptHandle* slot = instance->freeHandles;
    if (!slot) return nullptr;
    instance->freeHandles = slot->nextFree;
    slot->nextFree = nullptr;
    slot->invalid = 0;
    slot->type = i32(type);
    slot->object = nullptr;
    instance->handleByIndex[slot->index] = slot;
    return slot;
}

}  // namespace

// On success, leaves the new handle userdata on top of L; it raises on an unknown type or when no
// slot is free.
ScriptHandle* dnksc_pushHandle(ScriptInstance* instance, u32 type) {
    lua_State* L = instance->state;
    if (type >= g_handleTypeCount) luaL_error(L, "handle Creation failed, unknown handle type %d!", int(type));
    // The userdata first: if it cannot be made, no slot is taken.
    auto* box = static_cast<ScriptHandle**>(lua_newuserdata(L, sizeof(ScriptHandle*)));
    *box = nullptr;
    // The box is already null, so if this fails the userdata refers to no slot.
    ScriptHandle* slot = takeFreeSlot(instance, type);
    if (!slot) {
        // Slots are scarce but their userdata small, so the collector is
        // seldom due when they run out: handles the script dropped may
        // still hold most of them. A full collection walks the whole heap,
        // so a script that retries in a loop is looked at before each; once
        // its entry is over it gets no more of them.
        script_checkInterrupt(L);
        // The collection can run the __gc of dropped handles, which puts their slots back on the
        // free list for the retry.
        lua_gc(L, LUA_GCCOLLECT, 0);
        slot = takeFreeSlot(instance, type);
    }
    if (!slot) {
        // The userdata has no metatable yet, so popping it and leaving it to the collector runs no
        // handle __gc.
        lua_pop(L, 1);
        log_printf('2', "dnksc_newHandle: Script Instance '%s' is out of free Handles!\n", instance->name);
        luaL_error(L, "handle Creation failed, out of free Handles!");
    }
    *box = slot;
    // The registry's metatable exists and is found by an interned name: this
    // allocates nothing and cannot raise.
    luaL_setmetatable(L, kHandleMeta);
    return slot;
}

// Binds only once, and only to a slot this instance owns; a null object leaves the slot out of the
// pointer table.
void dnksc_bindHandle(ScriptInstance* instance, ScriptHandle* slot, void* object) {
    osal_lock lock(instance->handleMutex);
    if (!ownsSlot(instance, slot) || slot->object) return;
    slot->object = object;
    if (object) pointerTableAdd(instance, slot);
}

i32 dnksc_newHandle(ScriptInstance* instance, u32 type, void* object) {
    ScriptHandle* slot = dnksc_pushHandle(instance, type);
    // The reference may raise (the registry grows): until it is made the
    // handle owns nothing, so a handle left to the collector destroys nothing.
    i32 ref = luaL_ref(instance->state, LUA_REGISTRYINDEX);
    // luaL_ref popped the userdata, so the returned reference is now what keeps it alive.
    dnksc_bindHandle(instance, slot, object);
    return ref;
}

// The destructor is decided under the lock but called outside it, then the lock is taken again to
// unmap the slot.
void dnksc_releaseHandle(ScriptInstance* instance, ScriptHandle* slot) {
    osal_lockMutex(instance->handleMutex);
    bool inUse = ownsSlot(instance, slot);
    bool runDestructor = inUse && !slot->invalid && slot->object;
    osal_unlockMutex(instance->handleMutex);
    if (!inUse) return;
    if (runDestructor) {
        const ScriptHandleType* type = dnksc_handleType(u32(slot->type));
        if (type && type->destructor) type->destructor(slot->object);
    }
    osal_lockMutex(instance->handleMutex);
    // An invalidated slot still has its object, so it still has to leave the pointer table.
    if (slot->object) pointerTableRemove(instance, slot);
    instance->handleByIndex[slot->index] = nullptr;
    slot->type = -1;
    slot->invalid = 1;
    slot->object = nullptr;
    // Freed slots go to the head of the free list, so the next handle reuses the most recently
    // released slot.
    slot->nextFree = instance->freeHandles;
    instance->freeHandles = slot;
    osal_unlockMutex(instance->handleMutex);
}

// Only marks the handles invalid, which is how dnksc_releaseHandle later knows to skip the
// destructor; slots of other objects that share the key are skipped by the pointer compare.
void dnksc_destroyHandle(ScriptInstance* instance, void* object) {
    bool found = false;
    osal_lockMutex(instance->handleMutex);
    auto* head = static_cast<ScriptHandle*>(dnk::rbdb_fetch(instance->handlePtrTable, pointerKey(object)));
    // Every handle of the object: none of them may reach it any more.
    for (ScriptHandle* slot = head; slot; slot = slot->nextSameKey) {
        if (slot->object != object) continue;
        slot->invalid = 1;
        found = true;
    }
    osal_unlockMutex(instance->handleMutex);
    if (!found) log_printf('2', "dnksc_destroyHandle: [%p] - not found @ Instance '%s'\n", object, instance->name);
}

int dnksc_handleGc(lua_State* L) {
    // luaL_testudata gives null for a value that is not a handle, so this __gc does nothing when
    // called on other values.
    auto* box = static_cast<ScriptHandle**>(luaL_testudata(L, 1, kHandleMeta));
    if (!box || !*box) return 0;
    ScriptHandle* slot = *box;
    // Cleared first: a second call (scripts can reach __gc) finds nothing to release.
    *box = nullptr;
    dnksc_releaseHandle(dnksc_instanceOf(L), slot);
    return 0;
}

int dnksc_handleToString(lua_State* L) {
    auto* box = static_cast<ScriptHandle**>(luaL_checkudata(L, 1, kHandleMeta));
    ScriptHandle* slot = *box;
    if (!slot || !ownsSlot(dnksc_instanceOf(L), slot)) {
        lua_pushliteral(L, "handle (released)");
        return 1;
    }
    // For example, slot 5 of a valid handle prints as "handle #5 (<type name>) [valid]".
    lua_pushfstring(L, "handle #%d (%s) [%s]", int(slot->index), typeName(slot->type), validity(slot));
    return 1;
}

// Gives null when the reference does not hold a handle, or holds one whose slot __gc has already
// cleared; the stack is left as it was.
ScriptHandle* dnksc_handleSlot(lua_State* L, i32 ref) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    auto* box = static_cast<ScriptHandle**>(luaL_testudata(L, -1, kHandleMeta));
    ScriptHandle* slot = box ? *box : nullptr;
    lua_pop(L, 1);
    return slot;
}

// ---------------------------------------------------------------------------
// Arguments

u32 dnksc_getArgsArray(lua_State* L, const char* format, void* const* outputs, u32 outputCount) {
    // Traced with format "is|f": given 2, the 'i' and 's' letters check args 1 and 2, then at '|'
    // arg == 3 == given + 1, so the loop stops; given 3, 'f' checks arg 3 too; given 1, 's' raises
    // "missing argument 2".
    const int given = lua_gettop(L);
    int arg = 1;
    bool optional = false;
    bool complete = false;
    // Every argument is checked before anything is stored, so a failure
    // leaves no registry reference behind.
    for (const char* p = format; *p && !complete; ++p) {
        if (isArgLetter(*p)) {
            if (arg > given) luaL_error(L, "missing argument %d\n", arg);
            checkArg(L, *p, arg);
            ++arg;
        } else if (*p == '|') {
            optional = true;
        }
        // A call is only complete early once '|' has been seen and every given argument has been
        // checked.
        complete = optional && arg == given + 1;
    }
    if (!complete && arg != given + 1) {
        // This counts every character but one '|', so "is|f" reports 3 expected; with "is" and 4
        // given, the call raises "function takes 2 arguments, - 4 given!".
        int expected = int(std::strlen(format)) - (std::strchr(format, '|') ? 1 : 0);
        luaL_error(L, "function takes %d arguments, - %d given!", expected, given);
    }
    u32 next = 0;
    int stored = 1;
    // Stores exactly the arguments checked above, since stored stops below arg.
    for (const char* p = format; *p && stored < arg; ++p)
        if (isArgLetter(*p)) storeArg(L, *p, stored++, outputs, outputCount, &next);
    // Returns the count of arguments given, which can be more than the outputs filled.
    return u32(given);
}
