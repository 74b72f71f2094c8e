#pragma once
// The tracked allocator's interface and macros, which record each block's origin.
#include "core/types.h"

// Tracked allocator: every block carries its origin, a magic word in front and
// a signature behind, and stays in the live list until freed; blocks still
// live at vdalloc_final are reported in "memleak.log".
void* _vdalloc(u32 size, const char* file, u32 line, const char* function);
void* _vdrealloc(void* ptr, u32 size, const char* file, u32 line, const char* function);
void _vdfree(void* ptr, const char* file, u32 line, const char* function);
// As _vdalloc and _vdrealloc, but a request the system cannot serve returns
// null at once (no retries, no log line; a reallocated block stays as it
// was), for callers that fail on their own, as a script's allocation does.
// Misuse and damaged blocks are fatal as there.
void* _vdallocTry(u32 size, const char* file, u32 line, const char* function);
void* _vdreallocTry(void* ptr, u32 size, const char* file, u32 line, const char* function);
char* _vdstrdup(const char* str, const char* file, u32 line, const char* function);
// _vdfree for destructors, which must not throw: a damaged block ends the
// process as an unhandled fatal error would (logged, shown, exit code 1).
void _vdfreeNoexcept(void* ptr, const char* file, u32 line, const char* function) noexcept;

void vdalloc_init();
void vdalloc_final();

// Whether the allocator is running (between init and final).
bool vdalloc_running();

// What the process holds for a tracked block of size user bytes: the block
// with the allocator's header and trailer, as the runtime heap takes it
// (its chunk header and 16-byte rounding; whole pages for a block large
// enough to be mapped on its own). For budgets that count real memory.
u64 vdalloc_footprint(u64 size);

#define vdalloc(size) _vdalloc((size), __FILE__, __LINE__, DNK_FUNC)
#define vdrealloc(ptr, size) _vdrealloc((ptr), (size), __FILE__, __LINE__, DNK_FUNC)
#define vdfree(ptr) _vdfree((ptr), __FILE__, __LINE__, DNK_FUNC)
#define vdstrdup(str) _vdstrdup((str), __FILE__, __LINE__, DNK_FUNC)
#define vdfreeNoexcept(ptr) _vdfreeNoexcept((ptr), __FILE__, __LINE__, DNK_FUNC)

namespace dnk {
// The largest user size a block can have: size plus bookkeeping stays in 32 bits.
constexpr u32 kMaxBlockSize = 0xFFFFFFFFu - 128u;
}  // namespace dnk
