// math: the plug-in's own math functions over the runtime library.
#include <cmath>
#include <cstdlib>

#include "script/script.h"

namespace {

// Degrees per radian, as the scripts have always used it (not pi / 180).
constexpr lua_Number kRadiansPerDegree = 0.01745329252;

// Wraps a double(double) function as a Lua call that checks argument 1 is a number and returns one
// number.
template <double (*F)(double)>
int unary(lua_State* L) {
    lua_pushnumber(L, F(luaL_checknumber(L, 1)));
    return 1;
}

// The same for two-argument functions, checking arguments 1 and 2.
template <double (*F)(double, double)>
int binary(lua_State* L) {
    lua_pushnumber(L, F(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}

double plainAbs(double x) { return std::fabs(x); }
double plainLog(double x) { return std::log(x); }

// Because the constant is rounded, deg(3.14159265359) comes out very near 180 but not always
// exactly 180.
int math_deg(lua_State* L) {
    lua_pushnumber(L, luaL_checknumber(L, 1) / kRadiansPerDegree);
    return 1;
}

int math_rad(lua_State* L) {
    lua_pushnumber(L, luaL_checknumber(L, 1) * kRadiansPerDegree);
    return 1;
}

// Returns the mantissa and the exponent; for example, frexp(8) gives 0.5 and 4.
int math_frexp(lua_State* L) {
    int exponent = 0;
    lua_pushnumber(L, std::frexp(luaL_checknumber(L, 1), &exponent));
    lua_pushinteger(L, exponent);
    return 2;
}

int math_ldexp(lua_State* L) {
    lua_Number mantissa = luaL_checknumber(L, 1);
    int exponent = luaL_checkint(L, 2);
    lua_pushnumber(L, std::ldexp(mantissa, exponent));
    return 1;
}

// Returns the integral part first and then the fraction, both with the sign of the input; for
// example, -3.75 gives -3 and -0.75.
int math_modf(lua_State* L) {
    double integral = 0;
    double fraction = std::modf(luaL_checknumber(L, 1), &integral);
    lua_pushnumber(L, integral);
    lua_pushnumber(L, fraction);
    return 2;
}

// The first of the extreme values wins on ties.
template <bool Larger>
int extreme(lua_State* L) {
    // With no arguments, luaL_checknumber raises an error. Because comparisons with NaN are false,
    // a NaN first argument stays the result, and a later NaN never replaces the current best.
    int count = lua_gettop(L);
    lua_Number best = luaL_checknumber(L, 1);
    for (int i = 2; i <= count; ++i) {
        lua_Number value = luaL_checknumber(L, i);
        if (Larger ? value > best : value < best) best = value;
    }
    lua_pushnumber(L, best);
    return 1;
}

int math_random(lua_State* L) {
    // The numerator is at most 32766, so r lies in [0, 1).
    lua_Number r = lua_Number(std::rand() % 32767) / 32767.0;
    switch (lua_gettop(L)) {
        case 0:
            lua_pushnumber(L, r);
            break;
        case 1: {
            lua_Number m = luaL_checknumber(L, 1);
            luaL_argcheck(L, m >= 1, 1, "interval is empty");
            // For example, with m = 6 and r = 0.999, floor(5.994) + 1 = 6, so integer m gives
            // results from 1 to m.
            lua_pushnumber(L, std::floor(r * m) + 1);
            break;
        }
        case 2: {
            lua_Number m = luaL_checknumber(L, 1);
            lua_Number n = luaL_checknumber(L, 2);
            luaL_argcheck(L, m <= n, 2, "interval is empty");
            // For example, with m = 3 and n = 5, the result is floor(r * 3) + 3, which is 3, 4 or
            // 5.
            lua_pushnumber(L, std::floor(r * (n - m + 1)) + m);
            break;
        }
        default:
            return luaL_error(L, "wrong number of arguments");
    }
    return 1;
}

int math_randomseed(lua_State* L) {
    // Through the engine's unsigned conversion: defined for negative and huge numbers.
    std::srand(unsigned(luaL_checkunsigned(L, 1)));
    (void)std::rand();
    return 0;
}

// The functions scripts reach as math.name; abs and log go through plain wrappers rather than the
// library functions directly.
dnksc_function g_functions[] = {
    {nullptr, "abs", 1, unary<plainAbs>},
    {nullptr, "acos", 1, unary<std::acos>},
    {nullptr, "asin", 1, unary<std::asin>},
    {nullptr, "atan", 1, unary<std::atan>},
    {nullptr, "atan2", 1, binary<std::atan2>},
    {nullptr, "ceil", 1, unary<std::ceil>},
    {nullptr, "cosh", 1, unary<std::cosh>},
    {nullptr, "cos", 1, unary<std::cos>},
    {nullptr, "deg", 1, math_deg},
    {nullptr, "exp", 1, unary<std::exp>},
    {nullptr, "floor", 1, unary<std::floor>},
    {nullptr, "fmod", 1, binary<std::fmod>},
    {nullptr, "frexp", 1, math_frexp},
    {nullptr, "ldexp", 1, math_ldexp},
    {nullptr, "log", 1, unary<plainLog>},
    {nullptr, "max", 1, extreme<true>},
    {nullptr, "min", 1, extreme<false>},
    {nullptr, "modf", 1, math_modf},
    {nullptr, "pow", 1, binary<std::pow>},
    {nullptr, "rad", 1, math_rad},
    {nullptr, "random", 1, math_random},
    {nullptr, "randomseed", 1, math_randomseed},
    {nullptr, "sinh", 1, unary<std::sinh>},
    {nullptr, "sin", 1, unary<std::sin>},
    {nullptr, "sqrt", 1, unary<std::sqrt>},
    {nullptr, "tan", 1, unary<std::tan>},
    {nullptr, "tanh", 1, unary<std::tanh>},
    {nullptr, nullptr, 0, nullptr},
};

dnksc_plugin g_plugin = dnksc_plainPlugin("math", "Basic & Extended Math Functions", g_functions);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
