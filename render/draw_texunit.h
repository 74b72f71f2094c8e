#pragma once
#include "core/types.h"

// Texture binding for the frame drawing. On the main context the cached
// operations remember the active unit and the texture bound on each unit, so
// that re-binding what a unit already holds makes no GL call. Worker threads
// (own contexts) bind only through draw_bindTextureUncached.
namespace dnk {

// Units beyond this many are bound without the cache.
constexpr u32 kCachedTextureUnits = 16;

// Main thread. unit is a GL enum (GL_TEXTURE0 + n).
void draw_setTextureUnit(u32 unit);
void draw_bindTexture(u32 id);
// Binds on another unit and leaves the current unit active.
void draw_bindTextureOnUnit(u32 unit, u32 id);

// Any thread, any context; neither reads nor changes the cache.
void draw_bindTextureUncached(u32 id);

// Any thread, after glDeleteTextures on any context: GL may hand a deleted
// name to a new texture, so the cache forgets every binding before its next use.
void draw_textureReleased();
// Main thread: makes unit 0 active and forgets the cached bindings (frame
// start, a new context, or after GL code that bound behind the cache).
void draw_resetTextureCache();

}  // namespace dnk
