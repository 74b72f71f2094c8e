#pragma once
#include <cstring>

#include "core/exception.h"
#include "core/types.h"
#include "core/vdalloc.h"

namespace dnk {

// The formats' fixed-width name fields, in stored bytes: NUL-padded, and a
// field filled to its end has no NUL, so a kept copy takes one byte more.
constexpr u32 kShortNameField = 40;  // world header files, models' node and texture names, sprite events
constexpr u32 kLongNameField = 80;   // the world's objects: models, lights, sounds, effects

// Bounds-checked little-endian reading over a block the caller owns. Every
// read and skip is checked against the size in 64-bit arithmetic first, so no
// length from a file can wrap the test; a failed check throws the owning
// reader's stream error ("<tag>: Input stream Error - ...") naming the offset
// the read would have reached. The exception carries the file and line of the
// reading code and the function the reader last set.
struct ReadCursor {
    // The reading code's position, taken where a read is called (the
    // standard source_location is not available to every compiler we use).
    struct where {
        const char* file;
        u32 line;
        static constexpr where current(const char* file = __builtin_FILE(), u32 line = __builtin_LINE()) {
            return {file, line};
        }
    };

    u32 position = 0;  // bytes consumed so far
    const u8* start = nullptr;
    u32 size = 0;
    const u8* ptr = nullptr;  // start + position
    const char* tag = "";
    const char* function = "";

    ReadCursor() = default;
    ReadCursor(const u8* data, u32 size_, const char* tag_, const char* function_)
        : start(data), size(size_), ptr(data), tag(tag_), function(function_) {}

    // A cursor over a file that opens with the four bytes magic and two
    // version bytes, past them; a file without them is refused with the
    // reader's "invalid <tag> Header" error. version gets the version.
    static ReadCursor opening(const u8* data, u32 size, const char* magic, const char* tag, const char* function,
                              u16* version, where at = where::current()) {
        if (size < 6 || std::memcmp(data, magic, 4) != 0)
            throw new Exception(at.file, at.line, function, "invalid %s Header", tag);
        ReadCursor cursor(data, size, tag, function);
        *version = cursor.readMagicAndVersion(at);
        return cursor;
    }

    u64 remaining() const { return u64(size) - position; }
    bool atEnd() const { return position == size; }

    [[noreturn]] void fail(u64 offset, where at = where::current()) const {
        throw new Exception(at.file, at.line, function,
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

    // Passes the four-byte magic (already tested) and reads the version of
    // the map and model formats: major * 100 + minor * 10 (1, 2 give 120).
    u16 readMagicAndVersion(where at = where::current()) {
        skip(4, at);
        u8 major = readU8(at);
        u8 minor = readU8(at);
        return u16(major * 100 + minor * 10);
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
            throw new Exception(at.file, at.line, function, "%s: data too large for memory (%llu records)",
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

// Frees a reader's array when it has records, and clears count and pointer.
template <typename Count, typename T>
void readcursor_freeArray(Count& count, T*& array) {
    if (count > 0 && array) vdfree(array);
    count = 0;
    array = nullptr;
}

}  // namespace dnk
