#include "script/ui_skin.h"

#include "core/exception.h"

ScriptInstance* g_uiInstance = nullptr;

namespace dnk::ui {

void init() {
    g_uiInstance = dnksc_newInstance(8, "UIInternal");
    skin_init();
}

void skin_init() {
    if (dnksc_loadScript(g_uiInstance, "dnkdata/skin/skin.lua") != 1)
        DNK_THROW_FATAL("UI/Skin Initialization failed\n\nSee Trace.log for more details\n");
}

void final() {
    if (!g_uiInstance) return;
    dnksc_destroyInstance(g_uiInstance);
    g_uiInstance = nullptr;
}

}  // namespace dnk::ui
