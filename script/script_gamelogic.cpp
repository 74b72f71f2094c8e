// The game-logic instance's start-up and shutdown: main.lua and its dnkInit
// (a failure ends start-up unless a close interrupted it), then dnkFinal, the
// switches it queued, and the instance's end, in that order.
#include "script/script_gamelogic.h"

#include "core/exception.h"
#include "core/log.h"
#include "platform/osal.h"
#include "render/draw.h"

ScriptInstance* g_gameLogicInstance = nullptr;

namespace dnk {

void script_GameLogic_init() {
    g_gameLogicInstance = dnksc_newInstance(2, "GameLogic");
    // A script that fails to load leaves dnkInit undefined; the call below then
    // fails and ends start-up, after the load has logged its cause.
    dnksc_loadScript(g_gameLogicInstance, "dnkData/script/main.lua");
    // A close request interrupts the scripts and ends start-up: the caller
    // sees it and shuts down; no fault of the script.
    if (osal_closeRequests() != 0) return;
    if (dnksc_callfunc(g_gameLogicInstance, "dnkInit") != 1 && osal_closeRequests() == 0)
        DNK_THROW_FATAL("script_gameLogic_init():  execution of dnkInit routine failed!\n");
}

void script_GameLogic_final() {
    if (!g_gameLogicInstance) return;
    if (dnksc_callfunc(g_gameLogicInstance, "dnkFinal", dnksc_entryKind::final) != 1)
        log_printf('2', "script_GameLogic_final():  execution of dnkFinal routine failed!\n");
    // What dnkFinal switched to (no scene, as a rule) is in force before its
    // handles go, so none of its cameras is still the active one.
    draw_applyQueuedSwitches();
    dnksc_destroyInstance(g_gameLogicInstance);
    g_gameLogicInstance = nullptr;
}

}  // namespace dnk
