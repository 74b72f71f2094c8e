// log: script lines in the trace log with the calling script's position.
#include "core/log.h"
#include "script/script.h"

namespace {

// Level 1 is the script function that called putLog or putErr, so its source and line are logged
// with the instance name. The level character passed to log_printf is '1' for putLog and '2' for
// putErr. The text argument must be a string.
int putLine(lua_State* L, u8 level) {
    ScriptInstance* instance = dnksc_instanceOf(L);
    dnksc_where where = dnksc_callerPosition(L, 1);
    const char* text = nullptr;
    dnksc_getArgs(L, "s", &text, DNKSC_NO_LENGTH);
    log_printf(level, "Script (%s) [%s:%u]: %s\n", instance->name, where.source, where.line, text);
    return 0;
}

int log_putLog(lua_State* L) { return putLine(L, '1'); }
int log_putErr(lua_State* L) { return putLine(L, '2'); }

dnksc_function g_functions[] = {
    {nullptr, "putLog", 1, log_putLog},
    {nullptr, "putErr", 1, log_putErr},
    {nullptr, nullptr, 0, nullptr},
};

dnksc_plugin g_plugin = dnksc_plainPlugin("log", "Logging Extensions", g_functions);

dnksc_registrar g_registrar(dnksc_registerPlugin<&g_plugin>);

}  // namespace
