#pragma once
// Rows that hand their state to a function of the engine's own libraries.
// The library functions are read once at start-up (dnksc_stockFunctions).
#include <array>
#include <utility>

#include "script/script.h"

template <lua_CFunction* Stock, u32 I>
int dnksc_stockCall(lua_State* L) {
    return Stock[I](L);
}

// The function table: one group-1 row per library name, then the extra rows,
// then the ending row. Built at compile time, so it exists before any registrar runs.
template <lua_CFunction* Stock, const char* const* Names, size_t... I, class... Extra>
constexpr auto dnksc_stockRows(std::index_sequence<I...>, Extra... extra) {
    return std::array<dnksc_function, sizeof...(I) + sizeof...(Extra) + 1>{
        {{nullptr, Names[I], 1, dnksc_stockCall<Stock, I>}..., extra..., {nullptr, nullptr, 0, nullptr}}};
}
