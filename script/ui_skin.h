#pragma once
// The user-interface instance "UIInternal": sees every function group and
// runs the skin script once at start-up.
#include "script/script.h"

extern ScriptInstance* g_uiInstance;

namespace dnk::ui {
void init();
void skin_init();
void final();
}  // namespace dnk::ui
