#pragma once
// The virtual file system: game files by name, from the mounted archives
// (later archives override earlier ones), from loose files under the working
// directory, and through the aliases of "data/resnametable.txt".
#include "core/dnk_limits.h"
#include "core/types.h"

namespace dnk {

struct vfsArchive;

// What a name maps to: an archive entry or an alias record. A mount makes one
// a name, so the record is small and its names follow it in the same block:
// name() (normalised, NUL-ended), then for an entry of a writable archive the
// name as the table stores it, or for an alias its target. The name index
// borrows its keys from here (data/vfs_names.h).
struct vfsFileEntry {
    vfsFileEntry* next;    // in the owning archive's fileList (aliases: the alias list)
    vfsArchive* archive;   // null for an alias
    u32 nameLength;        // of name(), without its NUL
    u32 nameHash;          // the name index's hash of name() (its low half)
    u32 szCompressed;
    u32 szAligned;  // bytes read from the archive
    u32 szUnCompressed;
    u32 offset;   // from the end of the archive header
    u8 flags;     // 0 directory; 0x02 / 0x04 enciphered
    u8 isAlias;
    u8 pooled;  // carved from its archive's entry chunks, freed with them
    u8 damaged;  // QVF_RECORD_* fault of its numbers: every read of it fails
    // Stored by this mount since the last flush: its bytes were appended by the
    // writer and belong to it alone.
    u8 unflushed;
    // The stored name follows name(): only a writable archive writes its table
    // back, so only its entries keep it.
    u8 keepsStoredName;

    char* name() { return reinterpret_cast<char*>(this + 1); }
    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
    // As the archive's table stores it (name() when not kept).
    char* storedName() { return keepsStoredName ? name() + nameLength + 1 : name(); }
    const char* storedName() const { return keepsStoredName ? name() + nameLength + 1 : name(); }
    // An alias's target, normalised.
    const char* aliasTarget() const { return name() + nameLength + 1; }
};
static_assert(sizeof(vfsFileEntry) == 48, "a mounted entry's record stays at 48 bytes");

// VFS_MAX_NAME, the longest name a read can ask for, is in core/dnk_limits.h.

// Mounts the archives of "VFSArchives" in order, reads "VFSReadFolder" and the
// alias table. Returns true.
bool vfs_init();
// Flushes writable archives, unmounts everything. Safe when never mounted.
void vfs_final();

// The whole file as a tracked block of size + 1 bytes ending in NUL (the size
// excludes it), freed by the caller with vdfree; null and *size 0 on failure.
// size may be null. preferLocal 1 tries a loose file first.
u8* vfs_readFile(const char* name, u32* size, u8 preferLocal);
// The first bytes of a file, to look at its header before the whole of it
// is inflated: at most capacity bytes of its start into out (inflated no
// further), the count returned; *fullSize is the whole file's size. 0 when
// the file is missing or cannot be read (vfs_readFile then says why).
u32 vfs_readFileHead(const char* name, u8* out, u32 capacity, u32* fullSize);
// The size a file declares (an archive entry's inflated size, a loose file's
// length) without reading it; 0 when it is missing.
u32 vfs_fileSize(const char* name);

// A tracked copy with '\\' turned into '/' and A-Z lowered; nothing else
// changes (other bytes pass as they are). length may be null.
char* vfs_fixName(const char* name, u32* length);
// The same, in place over length bytes.
void vfs_fixNameInPlace(char* name, u32 length);
// The same from length bytes of name into out (which may be name).
void vfs_fixNameInto(char* out, const char* name, u32 length);

// False for a name that could reach outside the folder it is taken relative
// to: an absolute one ('/' or '\\' first, or a drive as in "c:") or one with a
// ".." component ('/' and '\\' both separate components).
bool vfs_isConfinedName(const char* name);

// Writing into archives mounted writable ("path|w").
bool vfs_addFile(const char* archivePath, const char* name, const u8* data, u32 size);
bool vfs_addFile_z(const char* archivePath, const char* name, const u8* zdata, u32 zsize, u32 size);
// Rewrites the table of one archive, or of every writable one when null.
void vfs_flush(const char* archivePath);

// A loose file under the working directory (names resolved case-insensitively).
// Only regular files are read; a name that could leave the working directory
// (see vfs_isConfinedName) is refused with a line. Links are followed as the
// file system follows them, also to a folder elsewhere.
u8* readLocal(const char* name, u32* size);
// The first capacity bytes of a loose file (its size in *fullSize); 0 when
// it is missing, empty or unreadable.
u32 readLocalHead(const char* name, u8* out, u32 capacity, u32* fullSize);

// zlib's one-call uncompress and compress on the tracked allocator.
// *destLen: in the capacity, out the bytes produced.
int vfsUncompress(u8* dest, u32* destLen, const u8* source, u32 sourceLen);
int vfsCompress(u8* dest, u32* destLen, const u8* source, u32 sourceLen, int level);

}  // namespace dnk
