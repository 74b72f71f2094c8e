#pragma once
#include "core/types.h"

// The map extraction behind the tool mode "extractmap <mapname> <output_directory>".

// Copies one map with every file it references under outputDirectory.
void extractMap(const char* mapName, const char* outputDirectory);
// Writes one file under outputDirectory, creating its directories.
void writeFile(const char* outputDirectory, const char* path, const u8* data, u32 size);
