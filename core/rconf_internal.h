#pragma once
// What the parts of the configuration share and nobody else sees: the
// variables' defaults, the size a configuration file may have, the one reader
// of the file and the fingerprint that tells whether its owner changed it, the
// text of a float as the file holds it, and the line the owner must see.
// Only core/rconf*.cpp include it.
//
// Invariants: every file of the configuration is read by readConfigFile, so
// the load, the keep and a copy kept earlier see the same bytes; a value the
// save writes reads back to the same value.
#include <sys/stat.h>

#include <string>

#include "core/dnk_limits.h"
#include "core/exception.h"
#include "core/rconf.h"

namespace dnk::rconf_internal {

struct CvarDefault {
    const char* name;
    u32 type;
    i32 i;
    f32 f;
    const char* s;
};

// Key, type and default of every variable, by index (rconf_values.cpp).
extern const CvarDefault kDefaults[RCONF_COUNT];

// A configuration file is a few hundred bytes (core/dnk_limits.h).
using rconf_limits::kMaxConfigSize;

// What the configuration file held when it was looked at.
struct FileState {
    enum Kind { missing, notRegular, unreadable, tooLarge, read } kind = missing;
    int error = 0;            // missing, notRegular, unreadable: errno of the open or read
    std::string bytes;        // read: the whole file
    struct stat identity {};  // tooLarge: never read, so known by inode, size and time of last write
};

// The one reader of the file, for the load, the keep and an earlier copy: a
// The one reader of the file, for the load, the keep and an earlier copy: a
// regular file of at most kMaxConfigSize bytes, read whole (rconf_file.cpp).
FileState readConfigFile(const char* name);

// A stand-in for what the file held, taken at the load and again at the save:
// equal ones mean the owner did not change the file in between.
u64 fingerprint(const FileState& file);

// A float as the file holds it: six decimals where they read back to the
// same value, else the shortest text that does (rconf_values.cpp).
std::string floatText(f32 value);

// The owner must see this one even without the log at hand.
void tellOwner(const char* format, ...) DNK_PRINTF(1, 2);

}  // namespace dnk::rconf_internal
