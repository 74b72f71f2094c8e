#pragma once
#include "core/types.h"

// The map-extraction tool mode: "extractmap <mapname> <output_directory>".
[[noreturn]] void extractmap_main(u32 wordCount, char** words);
