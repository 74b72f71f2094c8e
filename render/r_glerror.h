#pragma once
// GL error texts for the render floor's messages.
#include "core/types.h"

namespace dnk::r {
// Short description of a glGetError code for the "(errno: %u / %s)" messages.
const char* glErrorText(u32 code);
// Reads and drops every pending GL error, so that the next glGetError
// reports only what the following call did.
void glClearErrors();
}  // namespace dnk::r
