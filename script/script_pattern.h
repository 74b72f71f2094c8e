#pragma once
// string.find, string.match, string.gmatch and string.gsub with Lua 5.2's
// results and messages, over a pattern matcher of our own that counts its
// steps: every scan it makes over subject, pattern or replacement bytes is
// charged, and every few thousand steps it calls script_checkInterrupt, so a
// script's time budget and a close request cut a pattern that backtracks
// for hours (("a"):rep(100000):find(".-.-.-b")). The library's functions run
// to their end inside one native call, out of reach of the count hook.
// A set ([...]) is compiled to a table of bytes once per call, so a long
// set costs its length once, not at every byte it is tried on.
#include <lua.hpp>

namespace dnk {

int pattern_find(lua_State* L);
int pattern_match(lua_State* L);
int pattern_gmatch(lua_State* L);
int pattern_gsub(lua_State* L);

// The matcher looks at the script interrupt meter as it works, unless a
// harness that bounds the work by steps (a fuzz target comparing with the
// library, which has no bound) installs a check of its own, called every few
// thousand steps; null restores the meter.
using pattern_stepCheck = void (*)(lua_State* L);
void pattern_setStepCheck(pattern_stepCheck check);

}  // namespace dnk
