#pragma once
// The client's exception types, thrown by pointer, and the unhandled-exception
// hook that lower floors call up through.
#include <cstdarg>

#include "core/types.h"

// The two exception types are thrown by pointer and deleted by whoever
// catches them. Their storage comes straight from malloc: they are raised
// when the tracked allocator is out of memory or not running yet.
namespace dnk::detail {
struct ExceptionStorage {
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
};
}  // namespace dnk::detail

namespace dnk::detail {
// What both exception types hold: the formatted message (at most 16383
// characters) and where it was raised. The types stay apart, so that a
// handler takes the one it means.
struct ExceptionRecord : ExceptionStorage {
    char message[16384];
    u32 reserved = 0;
    const char* file;
    const char* function;
    u32 line;

    const char* getMessage() const { return message; }

protected:
    ExceptionRecord(const char* file_, u32 line_, const char* function_)
        : file(file_), function(function_), line(line_) {}
    void setMessage(const char* format, va_list args);
};
}  // namespace dnk::detail

struct fatalErrorException : dnk::detail::ExceptionRecord {
    fatalErrorException(const char* file, u32 line, const char* function, const char* format, ...)
        DNK_PRINTF(5, 6);
};

struct Exception : dnk::detail::ExceptionRecord {
    Exception(const char* file, u32 line, const char* function, const char* format, ...)
        DNK_PRINTF(5, 6);
    explicit Exception(const char* format, ...) DNK_PRINTF(2, 3);
};

// Raise sites pass their own position.
#define DNK_THROW_FATAL(...) throw new fatalErrorException(__FILE__, __LINE__, DNK_FUNC, __VA_ARGS__)
#define DNK_THROW(...) throw new Exception(__FILE__, __LINE__, DNK_FUNC, __VA_ARGS__)

// Ends the process for an exception that has no caller to go to (a worker's
// task, the allocator's non-throwing free). Called from inside a catch block.
// The application sets its handler (report, then exit code 1) at start-up;
// without one the exception ends the process through std::terminate.
using UnhandledExceptionHandler = void (*)();
void exception_setUnhandledHandler(UnhandledExceptionHandler handler);
[[noreturn]] void exception_quitOnUnhandled();
