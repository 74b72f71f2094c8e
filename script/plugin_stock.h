#pragma once
// Rows that hand their state to a function of the engine's own libraries.
// The library functions are read once at start-up (dnksc_stockFunctions).
#include "script/script.h"

template <lua_CFunction* Stock, u32 I>
int dnksc_stockCall(lua_State* L) {
    return Stock[I](L);
}
