#pragma once
// The client's version text, build date and build number (days since a fixed
// epoch, from the build date).
#include "core/types.h"

u32 getBuildNumber();
const char* getBuildDate();
const char* getVersionString();

// The build number for a date text "Mmm dd yyyy ...": days since a fixed epoch.
u32 buildNumberFromDate(const char* date);
