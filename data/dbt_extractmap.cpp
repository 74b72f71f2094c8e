#include "data/dbt_extractmap.h"

#include <cstdio>
#include <cstdlib>

// The extraction itself needs the file system and the map readers; until they
// exist the tool states its usage and fails.
void extractmap_main(u32, char**) {
    std::fputs("Invalid Argument(s)\n", stdout);
    std::fputs("Required Arguments: extractmap <mapname> <output_directory>\n", stdout);
    std::fputs("extractmap is not available in this build.\n", stdout);
    std::fflush(stdout);
    std::exit(2);
}
