#pragma once
// Scratch files for the fuzz targets whose input must be a file on disk.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// A private folder made on the first call (in memory when /dev/shm exists,
// so that syncing archive writes costs nothing), removed at exit.
inline const char* fuzz_scratchDir() {
    static char dir[] = "/dev/shm/dnkfuzz-XXXXXX";
    static const bool made = [] {
        if (!mkdtemp(dir)) {
            std::strcpy(dir, "/tmp/dnkfuzz-XXXXXX");
            if (!mkdtemp(dir)) std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    (void)made;
    return dir;
}

// Replaces the file at path with the input bytes.
inline void fuzz_writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, size, 1, f) != 1) || std::fclose(f) != 0) std::abort();
}
