#pragma once
#include "core/types.h"

// The map extraction behind the tool mode "extractmap <mapname> <output_directory>".

// Copies one map with every file it references under outputDirectory.
void extractMap(const char* mapName, const char* outputDirectory);
// Writes one file under outputDirectory, creating its directories. The output
// directory itself may be reached through a link; below it no link is
// followed and only regular files are written, never waiting on a FIFO.
void writeFile(const char* outputDirectory, const char* path, const u8* data, u32 size);
