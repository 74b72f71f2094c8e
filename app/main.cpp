// The process entry: the first steps every mode shares (descriptors, signals,
// the emergency report, the close watchdog), then the command line.
#include <string>

#include "app/vdmain.h"
#include "platform/emergency.h"
#include "platform/osal.h"

namespace {
// First of all, in both modes, before the libraries' constructors: a close
// that comes during start-up (even before the log exists) ends the process
// orderly, never by the signal's default action.
// Descriptors 0-2 first, so that the close pipe made next cannot take one.
void catchTerminationEarly(int, char**, char**) {
    osal_openStandardDescriptors();
    osal_catchTerminationSignals();
}
__attribute__((section(".preinit_array"), used)) void (*const kCatchTerminationEarly)(int, char**, char**) =
    catchTerminationEarly;
}  // namespace

// The command line is handed over as one text, words separated by blanks.
int main(int argc, char** argv) {
    emergency_start();
    osal_startCloseWatchdog();
    std::size_t length = 0;
    for (int i = 1; i < argc; ++i) length += std::char_traits<char>::length(argv[i]) + 1;
    char* line = static_cast<char*>(__builtin_alloca(length + 1));
    char* p = line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) *p++ = ' ';
        for (const char* s = argv[i]; *s; ++s) *p++ = *s;
    }
    *p = 0;
    return WinMain(line);
}
