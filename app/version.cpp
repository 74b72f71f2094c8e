// The version text and the build number, derived from the compiler's build date.
// The text is made once (thread-safe) and never changes during the run.
#include "app/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
const char kBuildDate[] = __DATE__ " " __TIME__;
}

// Adds the days of the months before this one and the day of the month, adds whole years since
// 1900 at 365.25 days each, adds a leap day from March on when y divides by four, then subtracts a
// fixed offset. "Mar 05" gives d = 31+28+5-1 = 63.
u32 buildNumberFromDate(const char* date) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov"};
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30};
    // December has no entry, so it matches nothing and m stays 11, summing all eleven lengths (334
    // days).
    int m = 11;
    for (int i = 0; i < 11; ++i)
        if (std::strncmp(date, months[i], 3) == 0) {
            m = i;
            break;
        }
    int d = 0;
    for (int i = 0; i < m; ++i) d += lengths[i];
    d += std::atoi(date + 4) - 1;
    int y = std::atoi(date + 7) - 1900;
    int n = static_cast<int>((y - 1) * 365.25) + d;
    if (y % 4 == 0 && m >= 2) n += 1;
    return static_cast<u32>(n - 40701);
}

const char* getBuildDate() { return kBuildDate; }

u32 getBuildNumber() {
    // Worked out on the first call only; a function-local static is initialised thread-safely.
    static const u32 number = buildNumberFromDate(kBuildDate);
    return number;
}

const char* getVersionString() {
    static char text[64];
    static std::once_flag filled;
    // Fills the buffer once, so concurrent first callers all get the finished text.
    std::call_once(filled, [] {
        std::snprintf(text, sizeof(text), "%u.%u.%u - Build %u (%s)", 1u, 0u, 0u, getBuildNumber(), getBuildDate());
    });
    return text;
}
