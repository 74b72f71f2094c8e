// The user-interface instance's start-up (the skin script, whose failure ends
// start-up unless a close interrupted it) and its end.
#include "script/ui_skin.h"

#include "core/exception.h"
#include "platform/osal.h"

ScriptInstance* g_uiInstance = nullptr;

namespace dnk::ui {

void init() {
    g_uiInstance = dnksc_newInstance(8, "UIInternal");
    skin_init();
}

void skin_init() {
    // A skin interrupted by a close request is no failure: start-up ends anyway.
    if (dnksc_loadScript(g_uiInstance, "dnkdata/skin/skin.lua") != 1 && osal_closeRequests() == 0)
        DNK_THROW_FATAL("UI/Skin Initialization failed\n\nSee Trace.log for more details\n");
}

void final() {
    if (!g_uiInstance) return;
    dnksc_destroyInstance(g_uiInstance);
    g_uiInstance = nullptr;
}

}  // namespace dnk::ui
