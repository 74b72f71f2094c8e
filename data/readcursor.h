#pragma once
#include <cstring>
#include <source_location>

#include "core/exception.h"
#include "core/types.h"
#include "core/vdalloc.h"

namespace dnk {

// Bounds-checked little-endian reading over a block the caller owns. Every
// read and skip is checked against the size in 64-bit arithmetic first, so no
// length from a file can wrap the test; a failed check throws the owning
// reader's stream error ("<tag>: Input stream Error - ...") naming the offset
// the read would have reached. The exception carries the file and line of the
// reading code and the function the reader last set.
struct ReadCursor {
    using where = std::source_location;

    u32 position = 0;  // bytes consumed so far
    const u8* start = nullptr;
    u32 size = 0;
    const u8* ptr = nullptr;  // start + position
    const char* tag = "";
    const char* function = "";

    ReadCursor() = default;
    ReadCursor(const u8* data, u32 size_, const char* tag_, const char* function_)
        : start(data), size(size_), ptr(data), tag(tag_), function(function_) {}

    u64 remaining() const { return u64(size) - position; }
    bool atEnd() const { return position == size; }

    [[noreturn]] void fail(u64 offset, where at = where::current()) const {
        throw new Exception(at.file_name(), at.line(), function,
                            "%s: Input stream Error - tried to seek to offset %llu which is out of range (size: %u)",
                            tag, (unsigned long long)offset, size);
    }

    void require(u64 n, where at = where::current()) const {
        if (n > remaining()) fail(u64(position) + n, at);
    }

    void skip(u64 n, where at = where::current()) {
        require(n, at);
        advance(u32(n));
    }

    void read(void* dst, u64 n, where at = where::current()) {
        require(n, at);
        if (n) std::memcpy(dst, ptr, size_t(n));
        advance(u32(n));
    }

    // Passes over `count` reads of `each` bytes; when they do not all fit,
    // fails at the end of the first read that does not, as reading them would.
    void skipReads(u64 count, u32 each, where at = where::current()) {
        u64 fitting = each ? remaining() / each : count;
        if (count > fitting) fail(u64(position) + (fitting + 1) * each, at);
        advance(u32(count * each));
    }

    // A fixed-width name field: n bytes copied whole, a NUL written after them.
    void readName(char* dst, u32 n, where at = where::current()) {
        read(dst, n, at);
        dst[n] = '\0';
    }

    u8 readU8(where at = where::current()) { return readLE<u8>(at); }
    u16 readU16(where at = where::current()) { return readLE<u16>(at); }
    i16 readI16(where at = where::current()) { return i16(readLE<u16>(at)); }
    u32 readU32(where at = where::current()) { return readLE<u32>(at); }
    i32 readI32(where at = where::current()) { return i32(readLE<u32>(at)); }
    f32 readF32(where at = where::current()) {
        u32 bits = readLE<u32>(at);
        f32 value;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }

    // Before allocating for `count` records of at least `minBytes` file bytes
    // each: when the bytes left cannot hold them, reading can only fail, so
    // no array is made; readOne (which reads one record into scratch space)
    // runs until the stream error comes at the first missing field, exactly
    // where reading into the array would have failed.
    template <typename ReadOne>
    void ensureRecords(u64 count, u64 minBytes, ReadOne&& readOne, where at = where::current()) {
        if (minBytes == 0 || count <= remaining() / minBytes) return;
        for (u64 i = 0; i < count; ++i) readOne();
        fail(u64(position) + minBytes, at);  // not reached: the records cannot fit
    }

    // Byte size of an array of count records of recordSize bytes in memory;
    // refuses sizes the tracked allocator cannot hold.
    u32 arrayBytes(u64 count, u64 recordSize, where at = where::current()) const {
        u64 bytes = count * recordSize;
        if (count != 0 && (bytes / count != recordSize || bytes > kMaxBlockSize))
            throw new Exception(at.file_name(), at.line(), function, "%s: data too large for memory (%llu records)",
                                tag, (unsigned long long)count);
        return u32(bytes);
    }

    void clear() { *this = ReadCursor(); }

private:
    void advance(u32 n) {
        position += n;
        ptr += n;
    }

    template <typename T>
    T readLE(where at) {
        require(sizeof(T), at);
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) value = T(value | T(T(ptr[i]) << (8 * i)));
        advance(sizeof(T));
        return value;
    }
};

// Version of the map and model formats: the two bytes after the magic as
// major * 100 + minor * 10 (bytes 1, 2 give 120).
inline u16 readcursor_version(u8 major, u8 minor) { return u16(major * 100 + minor * 10); }

}  // namespace dnk
