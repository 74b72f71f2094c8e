#pragma once
// The client's exception types, thrown by pointer, and the unhandled-exception
// hook that lower floors call up through.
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

struct fatalErrorException : dnk::detail::ExceptionStorage {
    char message[16384];
    u32 reserved;
    const char* file;
    const char* function;
    u32 line;

    fatalErrorException(const char* file, u32 line, const char* function, const char* format, ...)
        DNK_PRINTF(5, 6);
    const char* getMessage() const { return message; }
};

struct Exception : dnk::detail::ExceptionStorage {
    char message[16384];
    u32 reserved;
    const char* file;
    const char* function;
    u32 line;

    Exception(const char* file, u32 line, const char* function, const char* format, ...)
        DNK_PRINTF(5, 6);
    explicit Exception(const char* format, ...) DNK_PRINTF(2, 3);
    const char* getMessage() const { return message; }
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
