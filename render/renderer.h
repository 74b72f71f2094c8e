#pragma once
// The renderer's start-up and shutdown: the one order the client, the tests
// and the benchmarks use. Main thread, with the main window's context current.
namespace dnk {

// The texture, model and scene managers, in that order (each needs the one
// before it); their finals in the reverse order, each waiting for its queued
// work. The async worker's queues outlive them.
void render_initManagers();
void render_finalManagers();

// The managers, then the scene and model programs.
void render_init();
// Loads still in flight end while the model program exists to give their
// models vertex arrays (sceneMgr_drain); then the programs go, then the
// managers.
void render_final();

}  // namespace dnk
