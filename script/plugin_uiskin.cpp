// uiSkin: takes the skin script's registration table. For now the table is
// only listed in the log, key type and value type per entry.
#include "core/log.h"
#include "script/script.h"

namespace {

int uiSkin_register(lua_State* L) {
    if (!lua_istable(L, 1)) return luaL_error(L, "parameters 1 expects to be table");
    lua_pushnil(L);
    // The table may be as large as the script's memory: the walk stops at the
    // entry's budget and at a close like the script's own loops.
    while (lua_next(L, 1)) {
        log_printf('1', "%s - %s\n", luaL_typename(L, -2), luaL_typename(L, -1));
        lua_pop(L, 1);
        script_meter(L);
    }
    return 0;
}

dnksc_function g_functions[] = {
    {nullptr, "register", 8, uiSkin_register},
    {nullptr, nullptr, 0, nullptr},
};

dnksc_plugin g_plugin = dnksc_plainPlugin("uiSkin", "User Interface -> Skin Functions", g_functions);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
