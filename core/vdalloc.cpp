// The tracked allocator and the global operator new and delete over it.
//
// Invariants: every block has a 64-byte header (origin, magic word last, right
// before the user bytes) and a 16-byte signature behind it, and is checked
// before it is released; the live list is touched only under its lock, so
// threads allocate at once. Blocks of shared libraries, and those made before
// start-up or after shutdown, carry the header but are not listed, so they may be
// released at any time. Damage and misuse are fatal.
#include "core/vdalloc.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/exception.h"
#include "core/log.h"
#include "platform/emergency.h"
#include "platform/msgbox.h"

namespace {

constexpr u32 kMagicLive = 0xDEADBEEF;
constexpr u32 kMagicFreed = 0xDEADDEAD;
constexpr u32 kTrailerSize = 16;
constexpr int kAttempts = 20;
constexpr int kOwnPagesFrom = 128 * 1024;  // glibc's own first threshold

enum : u8 { kKindAlloc = 0, kKindRealloc = 1, kKindStrdup = 2 };

struct alignas(16) BlockHeader {
    void* userPtr;
    BlockHeader* prev;
    BlockHeader* next;
    std::size_t size;
    const char* function;
    const char* file;
    u8 kind;
    u8 tracked;  // 1: in the live list and reported at exit
    u16 unused;
    u32 line;
    u32 reserved;
    u32 magic;  // last, right in front of the user bytes
};
static_assert(sizeof(BlockHeader) == 64 && offsetof(BlockHeader, magic) == 60);
static_assert(sizeof(BlockHeader) % 16 == 0, "user bytes must stay 16-byte aligned");
constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
constexpr std::size_t kOverhead = kHeaderSize + kTrailerSize;

std::atomic<u8> g_initialised{0};
std::mutex g_listLock;  // constant-initialised: usable before and after the allocator runs
BlockHeader* g_head = nullptr;
// The trailer signature: byte i = (i * 13 - 7) mod 256. Constant, so that
// blocks made before start-up carry the same one.
constexpr u8 kPattern[kTrailerSize] = {0xF9, 0x06, 0x13, 0x20, 0x2D, 0x3A, 0x47, 0x54,
                                       0x61, 0x6E, 0x7B, 0x88, 0x95, 0xA2, 0xAF, 0xBC};

// Linker-provided bounds of the executable's code; a caller inside them is
// the system's own code, anything else is a shared library (GL driver, X11).
extern "C" char __executable_start;
extern "C" char etext;

bool isOwnCode(const void* caller) {
    const char* p = static_cast<const char*>(caller);
    return p >= &__executable_start && p < &etext;
}

BlockHeader* headerOf(void* userPtr) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(userPtr) - kHeaderSize);
}

void writeTrailer(BlockHeader* h) {
    std::memcpy(static_cast<char*>(h->userPtr) + h->size, kPattern, kTrailerSize);
}

bool trailerIntact(const BlockHeader* h) {
    return std::memcmp(static_cast<const char*>(h->userPtr) + h->size, kPattern, kTrailerSize) == 0;
}

void linkHead(BlockHeader* h) {
    h->prev = nullptr;
    h->next = g_head;
    if (g_head) g_head->prev = h;
    g_head = h;
}

void unlink(BlockHeader* h) {
    if (h->prev) h->prev->next = h->next;
    else if (g_head == h) g_head = h->next;
    if (h->next) h->next->prev = h->prev;
    h->prev = h->next = nullptr;
}

void* rawAlloc(std::size_t total) {
    void* p = nullptr;
    if (posix_memalign(&p, 16, total) != 0) return nullptr;
    return p;
}

// Retries a failing allocation as the allocator does everywhere: 20 attempts, 16 ms apart.
void* rawAllocRetrying(std::size_t total, int attempts = kAttempts) {
    for (int attempt = 1;; ++attempt) {
        if (void* p = rawAlloc(total)) return p;
        if (attempt >= attempts) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

BlockHeader* stamp(void* base, std::size_t size, u8 kind, u8 tracked, const char* file, u32 line,
                   const char* function) {
    BlockHeader* h = static_cast<BlockHeader*>(base);
    h->userPtr = static_cast<char*>(base) + kHeaderSize;
    h->prev = h->next = nullptr;
    h->size = size;
    h->function = function;
    h->file = file;
    h->kind = kind;
    h->tracked = tracked;
    h->unused = 0;
    h->reserved = 0;
    h->line = line;
    h->magic = kMagicLive;
    writeTrailer(h);
    return h;
}

// Builds a tracked block; on failure returns null with the reason in *oom.
// The runtime's heap is thread-safe: only linking into the live list needs
// the lock, so threads allocating at once (workers decoding textures) do not
// wait for each other's allocations or retries.
void* allocTracked(std::size_t size, const char* file, u32 line, const char* function, bool* oom,
                   int attempts = kAttempts) {
    void* base = rawAllocRetrying(size + kOverhead, attempts);
    if (!base) {
        *oom = true;
        return nullptr;
    }
    BlockHeader* h = stamp(base, size, kKindAlloc, 1, file, line, function);
    std::lock_guard<std::mutex> lock(g_listLock);
    linkHead(h);
    return h->userPtr;
}

// Checks a block before it is released. Returns the message format that
// describes the damage, or null when the block is sound.
enum class FreeCheck { ok, alreadyFreed, corrupted, overflow };

FreeCheck checkBlock(void* ptr) {
    BlockHeader* h = headerOf(ptr);
    if (h->magic == kMagicFreed) return FreeCheck::alreadyFreed;
    if (h->magic != kMagicLive || h->userPtr != ptr) return FreeCheck::corrupted;
    if (!trailerIntact(h)) return FreeCheck::overflow;
    return FreeCheck::ok;
}

void release(void* ptr) {
    BlockHeader* h = headerOf(ptr);
    h->magic = kMagicFreed;
    if (h->tracked) {
        std::lock_guard<std::mutex> lock(g_listLock);
        unlink(h);
    }
    std::free(h);
}

const char* kindWord(u8 kind) {
    switch (kind) {
        case kKindAlloc: return "alloc";
        case kKindRealloc: return "realloc";
        case kKindStrdup: return "strdup";
        default: return "unknown";
    }
}

const char* baseName(const char* path) {
    const char* name = path ? path : "";
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// Moves a block into the larger raw block base and releases the old one.
// The new block is filled outside the lock; the list swaps the two under it.
void* moveBlock(BlockHeader* h, void* base, std::size_t size, const char* file, u32 line, const char* function) {
    u8 tracked = h->tracked;
    std::memcpy(static_cast<char*>(base) + kHeaderSize, h->userPtr, h->size);
    h->magic = kMagicFreed;
    BlockHeader* moved = stamp(base, size, kKindRealloc, tracked, file, line, function);
    if (tracked) {
        std::lock_guard<std::mutex> lock(g_listLock);
        unlink(h);
        linkHead(moved);
    }
    std::free(h);
    return moved->userPtr;
}

// operator delete cannot throw: the text is logged and shown, and the
// process ends as an uncaught fatal error would end it.
[[noreturn]] void fatalInsideDelete(const char* format, u32 line, void* ptr) {
    char text[512];
    std::snprintf(text, sizeof(text), format, "vdalloc.h", line, "operator delete", ptr);
    // Through the emergency report: the process ends next, and this thread
    // may be one that holds the log's mutex.
    emergency_write(kToLog, text);
    msgbox_showEmergency("Fatal Error", text);
    _exit(1);
}

}  // namespace

bool vdalloc_running() { return g_initialised.load() == 1; }

u64 vdalloc_footprint(u64 size) {
    // glibc's heap: an 8-byte chunk header, 16-byte steps, 32 bytes at the
    // least; requests from 128 KiB on are mapped, in whole pages.
    constexpr u64 kChunkHeader = 8, kStep = 16, kMinChunk = 32, kMapped = 128u << 10, kPage = 4096;
    const u64 request = size + kOverhead;
    const u64 chunk = std::max(kMinChunk, (request + kChunkHeader + kStep - 1) & ~(kStep - 1));
    return chunk >= kMapped ? (chunk + kChunkHeader + kPage - 1) & ~(kPage - 1) : chunk;
}

void vdalloc_init() {
#ifdef __GLIBC__
    // Blocks from 128 KB on (file buffers, reader arrays, load scratch) get
    // pages of their own, which go back to the system when freed. Left to
    // itself glibc raises this threshold after the first such free and keeps
    // later big blocks in its heaps, so what a map load freed stays resident.
    mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
#endif
    g_head = nullptr;
    g_initialised = 1;
}

void* _vdalloc(u32 size, const char* file, u32 line, const char* function) {
    if (!vdalloc_running())
        throw new fatalErrorException(__FILE__, __LINE__, "_vdalloc",
                                      "%s:%u @ %s -> call to alloc() before subsystem has been initialized!\n",
                                      file, line, function);
    if (size == 0) {
        log_printf('8', "%s:%u @ %s -> call to alloc() for 0 bytes!", file, line, function);
        throw new fatalErrorException(__FILE__, __LINE__, "_vdalloc", "%s:%u @ %s -> call to alloc() for 0 bytes!",
                                      file, line, function);
    }
    bool oom = size > dnk::kMaxBlockSize;
    void* p = oom ? nullptr : allocTracked(size, file, line, function, &oom);
    if (oom) {
        u64 total = u64(size) + kOverhead;
        log_printf('8', "%s:%u @ %s -> Out of Memory - %llu Bytes (User Size: %u)\n", file, line, function,
                   (unsigned long long)total, size);
        throw new fatalErrorException(__FILE__, __LINE__, "_vdalloc",
                                      "%s:%u @ %s -> Out of Memory - %llu Bytes (User Size: %u)\n", file, line,
                                      function, (unsigned long long)total, size);
    }
    return p;
}

void* _vdrealloc(void* ptr, u32 size, const char* file, u32 line, const char* function) {
    if (!vdalloc_running())
        throw new fatalErrorException(__FILE__, __LINE__, "_vdrealloc",
                                      "%s:%u @ %s -> call to realloc() before subsystem has been initialized!\n",
                                      file, line, function);
    if (!ptr && size == 0) {
        log_printf('8', "%s:%u @ %s -> invalid call, oldptr = NULL newsz = 0\n", file, line, function);
        throw new fatalErrorException(__FILE__, __LINE__, "_vdrealloc",
                                      "%s:%u @ %s -> invalid call, oldptr = NULL newsz = 0\n", file, line, function);
    }
    if (!ptr) return _vdalloc(size, file, line, function);
    if (size == 0) {
        _vdfree(ptr, file, line, function);
        return nullptr;
    }
    switch (checkBlock(ptr)) {
        case FreeCheck::alreadyFreed:
            log_printf('8',
                       "%s:%u @ %s -> REALLOC (oldptr: %p) invalid address, magic validation failed! BLOCK IS "
                       "ALREADY FREED()!! (Requested new size: %u)\n",
                       file, line, function, ptr, size);
            throw new fatalErrorException(__FILE__, __LINE__, "_vdrealloc",
                                          "%s:%u @ %s -> REALLOC (oldptr: %p) invalid address, magic validation "
                                          "failed! BLOCK IS ALREADY FREED()!! (Requested new size: %u)\n",
                                          file, line, function, ptr, size);
        case FreeCheck::corrupted:
            log_printf('8',
                       "%s:%u @ %s -> REALLOC (oldptr: %p) invalid address, magic validation failed! (Requested "
                       "new size: %u)\n",
                       file, line, function, ptr, size);
            throw new fatalErrorException(
                __FILE__, __LINE__, "_vdrealloc",
                "%s:%u @ %s -> REALLOC (oldptr: %p) invalid address, magic validation failed! (Requested new "
                "size: %u)\n",
                file, line, function, ptr, size);
        case FreeCheck::overflow:
            log_printf('8', "%s:%u @ %s -> REALLOC (oldptr: %p) Signature check failed, OVERFLOW! (Requested new size: %u)\n",
                       file, line, function, ptr, size);
            throw new fatalErrorException(
                __FILE__, __LINE__, "_vdrealloc",
                "%s:%u @ %s -> REALLOC (oldptr: %p) Signature check failed, OVERFLOW! (Requested new size: %u)\n",
                file, line, function, ptr, size);
        case FreeCheck::ok: break;
    }
    BlockHeader* h = headerOf(ptr);
    std::size_t oldSize = h->size;
    if (size <= oldSize) return ptr;

    void* base = size > dnk::kMaxBlockSize ? nullptr : rawAllocRetrying(size + kOverhead);
    if (!base) {
        log_printf('8', "%s:%u @ %s -> REALLOC [%u => %u Bytes] OUT OF MEMORY, (oldptr: %p)\n", file, line,
                   function, (u32)oldSize, size, ptr);
        throw new fatalErrorException(__FILE__, __LINE__, "_vdrealloc",
                                      "%s:%u @ %s -> REALLOC [%u => %u Bytes] OUT OF MEMORY, (oldptr: %p)\n", file,
                                      line, function, (u32)oldSize, size, ptr);
    }
    return moveBlock(h, base, size, file, line, function);
}

void* _vdallocTry(u32 size, const char* file, u32 line, const char* function) {
    if (!vdalloc_running() || size == 0) return _vdalloc(size, file, line, function);
    if (size > dnk::kMaxBlockSize) return nullptr;
    bool oom = false;
    return allocTracked(size, file, line, function, &oom, 1);
}

void* _vdreallocTry(void* ptr, u32 size, const char* file, u32 line, const char* function) {
    if (!ptr || size == 0 || !vdalloc_running() || checkBlock(ptr) != FreeCheck::ok)
        return _vdrealloc(ptr, size, file, line, function);
    BlockHeader* h = headerOf(ptr);
    if (size <= h->size) return ptr;
    void* base = size > dnk::kMaxBlockSize ? nullptr : rawAllocRetrying(size + kOverhead, 1);
    return base ? moveBlock(h, base, size, file, line, function) : nullptr;
}

void _vdfree(void* ptr, const char* file, u32 line, const char* function) {
    if (!ptr) return;
    if (!vdalloc_running())
        throw new fatalErrorException(__FILE__, __LINE__, "_vdfree",
                                      "%s:%u @ %s -> call to free() before subsystem has been initialized!\n", file,
                                      line, function);
    switch (checkBlock(ptr)) {
        case FreeCheck::alreadyFreed:
            log_printf('8', "%s:%u @ %s -> FREE, tried to free already freed block! (magic validation failed) UserPTR: %p \n",
                       file, line, function, ptr);
            throw new fatalErrorException(
                __FILE__, __LINE__, "_vdfree",
                "%s:%u @ %s -> FREE, tried to free already freed block! (magic validation failed) UserPTR: %p \n",
                file, line, function, ptr);
        case FreeCheck::corrupted:
            log_printf('8', "%s:%u @ %s -> FREE, unknown or corrupted block! - (magic validation failed) UserPTR: %p \n",
                       file, line, function, ptr);
            throw new fatalErrorException(
                __FILE__, __LINE__, "_vdfree",
                "%s:%u @ %s -> FREE, unknown or corrupted block! - (magic validation failed) UserPTR: %p \n", file,
                line, function, ptr);
        case FreeCheck::overflow:
            log_printf('8', "%s:%u @ %s -> FREE (ptr: %p) Signature check failed, OVERFLOW!\n", file, line, function,
                       ptr);
            throw new fatalErrorException(__FILE__, __LINE__, "_vdfree",
                                          "%s:%u @ %s -> FREE (ptr: %p) Signature check failed, OVERFLOW!\n", file,
                                          line, function, ptr);
        case FreeCheck::ok: break;
    }
    release(ptr);
}

void _vdfreeNoexcept(void* ptr, const char* file, u32 line, const char* function) noexcept {
    try {
        _vdfree(ptr, file, line, function);
    } catch (...) {
        exception_quitOnUnhandled();
    }
}

char* _vdstrdup(const char* str, const char* file, u32 line, const char* function) {
    if (!vdalloc_running())
        throw new fatalErrorException(__FILE__, __LINE__, "_vdstrdup",
                                      "%s:%u @ %s -> call to vdstrdup() before subsystem has been initialized!\n",
                                      file, line, function);
    std::size_t n = std::strlen(str) + 1;
    if (n > dnk::kMaxBlockSize) n = std::size_t(dnk::kMaxBlockSize) + 1;  // refused as out of memory below
    char* block = static_cast<char*>(_vdalloc(static_cast<u32>(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n), file, line, function));
    std::memcpy(block, str, n);
    headerOf(block)->kind = kKindStrdup;
    return block;
}

void vdalloc_final() {
    if (!vdalloc_running()) return;
    g_initialised = 0;

    std::unique_lock<std::mutex> lock(g_listLock);
    BlockHeader* h = g_head;
    g_head = nullptr;
    lock.unlock();
    if (!h) return;

    FILE* out = std::fopen("memleak.log", "w");
    u32 count = 0;
    u64 bytes = 0;
    char text[1024];
    while (h) {
        BlockHeader* next = h->next;
        std::snprintf(text, sizeof(text), "Memory Leak [%p]:  %u Bytes, Allocated thru %s in Proc '%s' -> %s:%u\n",
                      h->userPtr, (u32)h->size, kindWord(h->kind), h->function ? h->function : "",
                      baseName(h->file), h->line);
        log_printf('8', "%s", text);
        if (out) std::fputs(text, out);
        if (h->kind == kKindStrdup) {
            log_printf('8', "Memory Leak [%p]:  String Contents '%s'\n", h->userPtr, static_cast<char*>(h->userPtr));
            if (out) std::fprintf(out, "Memory Leak [%p]:  String Contents '%s'\n", h->userPtr,
                                  static_cast<char*>(h->userPtr));
        }
        ++count;
        bytes += h->size;
        // The block stays allocated: its owner may still release it after
        // the report (static objects, driver threads). It is no longer listed.
        h->tracked = 0;
        h->prev = h->next = nullptr;
        h = next;
    }
    log_printf('8', "Memory Leak Statistics:\n");
    log_printf('8', " Leaks Total: %u\n", count);
    log_printf('8', " Leaked Bytes: %u\n", (u32)bytes);
    if (out) {
        std::fprintf(out, "\nMemory Leak Statistics:\n Leaks Total: %u\n Leaked Bytes: %u\n", count, (u32)bytes);
        std::fclose(out);
    }
}

// ---------------------------------------------------------------------------
// Global operator new and delete. A block asked for by the system's own code
// while the allocator runs is tracked; blocks of shared libraries, and blocks
// made before start-up or after shutdown, carry the same header but are not
// listed, so they can be released at any time.

namespace {
void* newBlock(std::size_t size, const void* caller) {
    if (vdalloc_running() && isOwnCode(caller)) {
        // new T[0] is valid C++ and gets a block of its own; only the
        // allocator's own zero-byte call is a caller's fault.
        if (size > dnk::kMaxBlockSize) return _vdalloc(dnk::kMaxBlockSize + 1, "vdalloc.h", __LINE__, "operator new");
        bool oom = false;
        void* p = allocTracked(size, "vdalloc.h", __LINE__, "operator new", &oom);
        if (p) return p;
        return _vdalloc(dnk::kMaxBlockSize + 1, "vdalloc.h", __LINE__, "operator new");
    }
    if (size > SIZE_MAX - kOverhead) throw std::bad_alloc();
    void* base = rawAllocRetrying(size + kOverhead);
    if (!base) throw std::bad_alloc();
    return stamp(base, size, kKindAlloc, 0, "vdalloc.h", __LINE__, "operator new")->userPtr;
}

void deleteBlock(void* ptr) noexcept {
    if (!ptr) return;
    switch (checkBlock(ptr)) {
        case FreeCheck::ok: release(ptr); return;
        case FreeCheck::alreadyFreed:
            fatalInsideDelete(
                "%s:%u @ %s -> FREE, tried to free already freed block! (magic validation failed) UserPTR: %p \n",
                __LINE__, ptr);
        case FreeCheck::corrupted:
            fatalInsideDelete(
                "%s:%u @ %s -> FREE, unknown or corrupted block! - (magic validation failed) UserPTR: %p \n", __LINE__,
                ptr);
        case FreeCheck::overflow:
            fatalInsideDelete("%s:%u @ %s -> FREE (ptr: %p) Signature check failed, OVERFLOW!\n", __LINE__, ptr);
    }
}
}  // namespace

void* operator new(std::size_t size) { return newBlock(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return newBlock(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return newBlock(size, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return newBlock(size, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* ptr) noexcept { deleteBlock(ptr); }
void operator delete[](void* ptr) noexcept { deleteBlock(ptr); }
void operator delete(void* ptr, std::size_t) noexcept { deleteBlock(ptr); }
void operator delete[](void* ptr, std::size_t) noexcept { deleteBlock(ptr); }
void operator delete(void* ptr, const std::nothrow_t&) noexcept { deleteBlock(ptr); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { deleteBlock(ptr); }
