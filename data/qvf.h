#pragma once
#include "core/types.h"
#include "data/vfs.h"
#include "data/vfs_names.h"

struct osal_mutex;

// The archive format (".qvf") and the operations on one mounted archive:
// mounting its table, storing entries into an archive mounted writable and
// rewriting its table.
//
// Layout: a 46-byte header (magic, 14 bytes kept as they are, table offset,
// seed, count + seed + 7, version 0x200), the entries' stored data, and the
// file table: compressed size, uncompressed size, zlib stream of the records
// (name NUL, szCompressed, szAligned, szUnCompressed, flags, offset).
//
// Writes never touch what the header on disk refers to, nor the bytes a name
// reads now: every stored version and a new table go behind the current end
// and the header is rewritten last (a header write that fails part-way puts
// the old header back), so a writer that dies or fails at any moment leaves
// the archive as it was last flushed, and a failed store leaves the name its
// last good version.
// A writable mount holds an exclusive advisory lock on the file; another
// writer (process or mount) gets the archive read-only. A name stored twice
// in one table is mounted once, with its last record's numbers and stored
// name. Names longer than the read path takes (VFS_MAX_NAME) are not mounted.
namespace dnk {

constexpr u32 QVF_HEADER_SIZE = 46;
constexpr u32 QVF_VERSION = 0x200;
constexpr u32 QVF_RECORD_NUMBERS = 17;  // bytes behind a record's name and NUL
extern const u8 kQvfMagic[16];

// Header fields (little-endian at fixed offsets).
enum : u32 { QVF_FT_OFFSET = 30, QVF_SEED = 34, QVF_COUNT = 38, QVF_VERSION_AT = 42 };
u32 qvf_getU32(const u8* bytes);
void qvf_putU32(u8* bytes, u32 value);

// Reads length bytes at position; false on a short read.
bool qvf_readAt(int fd, u64 position, void* buffer, u64 length);

// One table record; name points at its bytes (nameLength of them).
struct qvfRecord {
    const char* name;
    u32 nameLength;
    u32 szCompressed;
    u32 szAligned;
    u32 szUnCompressed;
    u8 flags;
    u32 offset;
};
// Why a record's numbers cannot describe a readable entry of an archive of
// fileLength bytes. Such an entry is never read; its reads fail with the line
// that reading it would have ended in, without allocating what it claims.
enum : u8 {
    QVF_RECORD_OK = 0,
    QVF_RECORD_OUTSIDE,    // stored data reaches past the end of the file
    QVF_RECORD_EMPTY,      // nothing stored: nothing to inflate
    QVF_RECORD_OVERSIZED,  // more inflated bytes than the stored bytes can hold
    QVF_RECORD_LOST,       // a rewrite in place failed half-way and no table holds it
};
u8 qvf_recordFault(const qvfRecord& r, u64 fileLength);

struct vfsArchive {
    vfsArchive* next;          // in g_archiveList, the last mounted first
    vfsFileEntry* fileList;    // kept entries, the most recently added first
    char* path;                // as given in the archive list
    u8 writable;
    u8 dirty;
    u64 endOffset;             // where new data and a new table go
    osal_mutex* tableMutex;    // guards the entry records of a writable archive
    u8 header[QVF_HEADER_SIZE];  // as on disk
    int file;
    osal_mutex* fileMutex;     // around each write of file
    vfsNameIndex nameTable;    // normalised name -> own entry; empty unless writable
    u64 fileLength;
    // The mounted entries, carved one behind the other from large blocks: a
    // table of millions of names costs no allocation each, and its unmount
    // frees a block per some thousands of entries.
    char* entryChunks;  // the first word of each links the next
    char* entryCursor;
    char* entryEnd;
    u32 ownBlockEntries;  // entries of a block of their own (added by the writer)
};

extern vfsArchive* g_archiveList;
// Name -> entry over all archives and aliases (owned by the file system;
// null while nothing is mounted).
extern vfsNameIndex* g_fileTableDB;

// zlib's allocation callbacks, on the tracked allocator.
void* vdZalloc(void* opaque, unsigned items, unsigned size);
void vdZfree(void* opaque, void* block);

// Mounts one archive; failures are logged and leave nothing mounted. The
// table is inflated and parsed piece by piece: memory follows the entries
// kept, and a name repeated in one table costs no more than once. A close
// requested meanwhile abandons the mount (with a line): nothing of it stays.
void addArchive(const char* path, u8 writable);
vfsArchive* vfs_findArchive(const char* path);
u32 vfs_logArchiveEnd(vfsArchive* archive);
// Rewrites table and header of a writable, dirty archive; throws
// fatalErrorException* naming the write or sync that failed and the system's
// reason. The table on disk is then the one before or, once the header was
// written whole (or could not be put back), possibly the new one: neither is
// overwritten by later stores, which go behind both.
void flushArchive(vfsArchive* archive);
// Flushes (failures logged), closes and frees every archive.
void vfs_unmountArchives();

// The entry of name (normalised, nameLength bytes) in an index, or null.
vfsFileEntry* vfs_lookup(const vfsNameIndex& index, const char* name, u32 nameLength);

}  // namespace dnk
