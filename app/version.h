#pragma once
#include "core/types.h"

u32 getBuildNumber();
const char* getBuildDate();
const char* getVersionString();

// The build number for a date text "Mmm dd yyyy ...": days since a fixed epoch.
u32 buildNumberFromDate(const char* date);
