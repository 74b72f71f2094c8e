#include <string>

#include "app/vdmain.h"

// The command line is handed over as one text, words separated by blanks.
int main(int argc, char** argv) {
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
