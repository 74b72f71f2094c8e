#pragma once
// The game-logic instance "GameLogic": function groups up to 2 (no uiSkin),
// runs main.lua, calls its dnkInit at start-up and dnkFinal at shutdown.
#include "script/script.h"

extern ScriptInstance* g_gameLogicInstance;

namespace dnk {
void script_GameLogic_init();
void script_GameLogic_final();
}  // namespace dnk
