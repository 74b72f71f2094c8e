// The two exception types' storage and message formatting, and the hook that
// ends the process for an exception nobody can take. Their storage comes from
// malloc, never from the tracked allocator, whose own failures raise them.
#include "core/exception.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

namespace dnk::detail {
void* ExceptionStorage::operator new(std::size_t size) {
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void ExceptionStorage::operator delete(void* p) noexcept { std::free(p); }
}  // namespace dnk::detail

namespace dnk::detail {
void ExceptionRecord::setMessage(const char* format, va_list args) {
    std::vsnprintf(message, sizeof(message), format, args);
    message[sizeof(message) - 1] = 0;
}
}  // namespace dnk::detail

namespace {
std::atomic<UnhandledExceptionHandler> g_unhandledHandler{nullptr};
}  // namespace

fatalErrorException::fatalErrorException(const char* file_, u32 line_, const char* function_,
                                         const char* format, ...)
    : ExceptionRecord(file_, line_, function_) {
    va_list args;
    va_start(args, format);
    setMessage(format, args);
    va_end(args);
}

Exception::Exception(const char* file_, u32 line_, const char* function_, const char* format, ...)
    : ExceptionRecord(file_, line_, function_) {
    va_list args;
    va_start(args, format);
    setMessage(format, args);
    va_end(args);
}

Exception::Exception(const char* format, ...) : ExceptionRecord(nullptr, 0, nullptr) {
    va_list args;
    va_start(args, format);
    setMessage(format, args);
    va_end(args);
}

void exception_setUnhandledHandler(UnhandledExceptionHandler handler) { g_unhandledHandler = handler; }

void exception_quitOnUnhandled() {
    if (UnhandledExceptionHandler handler = g_unhandledHandler.load()) handler();
    std::terminate();
}
