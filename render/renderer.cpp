// The renderer's start-up and shutdown in their one order (see renderer.h).
#include "render/renderer.h"

#include "render/model.h"
#include "render/modelmgr.h"
#include "render/scene.h"
#include "render/scenemgr.h"
#include "render/texturemgr.h"

namespace dnk {

void render_initManagers() {
    textureMgr_init();
    modelMgr_init();
    sceneMgr_init();
}

void render_finalManagers() {
    sceneMgr_final();
    modelMgr_final();
    textureMgr_final();
}

void render_init() {
    render_initManagers();
    scene_initPrograms();
    model_init();
}

void render_final() {
    sceneMgr_drain();
    scene_finalPrograms();
    model_final();
    render_finalManagers();
}

}  // namespace dnk
