#pragma once
// This process's memory figures from /proc/self/status, for tests and
// benchmarks that bound a peak (VmHWM) or measure from a resident start.
//
// What it keeps true: a figure is read fresh at each call, in KiB, and a
// field the kernel does not list reads as -1.
#include <cstring>
#include <fstream>
#include <string>

namespace testutil {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), -1 when missing.
inline long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line[length] == ':') return std::stol(line.substr(length + 1));
    return -1;
}

}  // namespace testutil
