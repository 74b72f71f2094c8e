#pragma once
#include "core/types.h"

// The map extraction behind the tool mode "extractmap <mapname> <output_directory>".

// What the extraction asks of a ground and an altitude file's header (the
// first got bytes, at most headBytes, and the file's full size) before the
// file is inflated: true when it may be read, false after the refusal's log
// line. The tool passes the scene's own checks, so it refuses what the
// client would refuse to load.
struct ExtractSizeChecks {
    u32 headBytes;
    bool (*ground)(const char* map, const u8* head, u32 got);
    bool (*altitude)(const char* map, const char* file, const u8* head, u32 got, u32 fileSize, u32 groundWidth,
                     u32 groundHeight);
};

// Copies one map with every file it references under outputDirectory. A
// ground or altitude file that checks refuses ends it with a fatal error
// before that file is inflated.
void extractMap(const char* mapName, const char* outputDirectory, const ExtractSizeChecks& checks);
// Thrown (by pointer) when a close request (SIGTERM, SIGINT, SIGHUP) stops
// the extraction; file is the complete name of the file it was writing.
struct ExtractInterrupted {
    char file[256];
};

// Writes one file under outputDirectory, creating its directories. The output
// directory itself may be reached through a link; below it no link is
// followed and only a regular file of one name is replaced. The file is
// replaced by osal_replaceFile as the tool's own output (a new name beside
// it, "<name>.new.<pid>.<n>", synced and renamed when whole, keeping the old
// file's mode, and owner where the process may give it; copies of the name
// that killed runs left are removed then).
// A close request stops the write, removing that copy, with
// ExtractInterrupted. Failures name the system's reason; a failed sync of the
// folder after the rename is logged and the extraction goes on.
void writeFile(const char* outputDirectory, const char* path, const u8* data, u32 size);
