// One mounted ".qvf" archive: mounting its table (inflated a window at a time,
// each record checked against the file before anything is allocated), storing
// entries into an archive mounted writable, and writing its table back.
//
// Invariants: what the header on disk refers to is never written over: new data
// and a new table go behind the end and the header is written last (the old one
// put back when that fails part-way); a record whose numbers cannot describe a
// readable entry is never read; a table that fails part-way gives earlier
// archives their entries back. The entry table is changed under the archive's
// table mutex, the file written under its file mutex.
#include "data/qvf.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "core/dnk_limits.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "platform/osal.h"

namespace dnk {

const u8 kQvfMagic[16] = {'V', 'i', 'd', 'o', 'z', 'a', ' ', 'r', 'e', ' ', 'D', 'u', 'd', 'e', 'z', 0};
vfsArchive* g_archiveList = nullptr;

namespace {

using qvf_limits::kMaxTableSize;  // with its reason in core/dnk_limits.h
// Deflate cannot expand data by more than this factor.
constexpr u64 kMaxInflateRatio = 1032;
// Every archive offset is a u32 counted from the end of the header.
constexpr u64 kMaxArchiveEnd = QVF_HEADER_SIZE + 0xFFFFFFFFull;

// The one record that a known broken archive carries; never mounted.
bool isBlacklisted(const qvfRecord& r) {
    return r.szCompressed == 1094 && r.szAligned == 1812 && r.szUnCompressed == 1372 && r.offset == 1464;
}

// A writer's failure message as the format gives it, with the system's reason
// behind its text (before its final newline, which stays last).
std::string withCause(const char* message, int error) {
    std::string text(message);
    const bool newline = !text.empty() && text.back() == '\n';
    if (newline) text.pop_back();
    text += ": ";
    text += std::strerror(error);
    if (newline) text += '\n';
    return text;
}

}  // namespace

bool qvf_readAt(int fd, u64 position, void* buffer, u64 length) {
    u8* out = static_cast<u8*>(buffer);
    while (length > 0) {
        ssize_t n = pread(fd, out, length, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        position += static_cast<u64>(n);
        length -= static_cast<u64>(n);
    }
    return true;
}

namespace {

constexpr u32 kEntryChunkBytes = 64u << 10;  // below the C library's mapping threshold: reused, not faulted in anew
constexpr u32 kChunkLink = 16;  // keeps the entries behind it aligned

// The record, then its name and (for a writable archive, which writes its
// table back) the stored name, with their NULs, in one piece.
u32 entryBytes(u32 nameLength, const vfsArchive* archive) {
    const u64 bytes = sizeof(vfsFileEntry) + (archive->writable ? 2 : 1) * (u64(nameLength) + 1);
    return static_cast<u32>((bytes + 7) & ~u64(7));
}

// fixedName, when given, is storedName already normalised (the mount made it
// for its look-up): it is copied, not made again.
vfsFileEntry* initEntry(void* block, const char* storedName, const char* fixedName, u32 nameLength,
                        vfsArchive* archive) {
    auto* e = static_cast<vfsFileEntry*>(block);
    std::memset(e, 0, sizeof(*e));
    e->nameLength = nameLength;
    e->archive = archive;
    e->keepsStoredName = archive->writable;
    std::memcpy(e->name(), fixedName ? fixedName : storedName, nameLength + 1);
    if (!fixedName) vfs_fixNameInPlace(e->name(), nameLength);
    if (e->keepsStoredName) std::memcpy(e->storedName(), storedName, nameLength + 1);
    return e;
}

// One block of its own (an entry the writer adds).
vfsFileEntry* newEntry(const char* storedName, u32 nameLength, vfsArchive* archive) {
    ++archive->ownBlockEntries;
    return initEntry(vdalloc(entryBytes(nameLength, archive)), storedName, nullptr, nameLength, archive);
}

// An entry of the mount, carved from the archive's chunks (names are at
// most VFS_MAX_NAME bytes, so every entry fits a chunk).
vfsFileEntry* carveEntry(const char* storedName, const char* fixedName, u32 nameLength, vfsArchive* a) {
    const u32 bytes = entryBytes(nameLength, a);
    if (static_cast<u64>(a->entryEnd - a->entryCursor) < bytes) {
        char* chunk = static_cast<char*>(vdalloc(kEntryChunkBytes));
        *reinterpret_cast<char**>(chunk) = a->entryChunks;
        a->entryChunks = chunk;
        a->entryCursor = chunk + kChunkLink;
        a->entryEnd = chunk + kEntryChunkBytes;
    }
    vfsFileEntry* e = initEntry(a->entryCursor, storedName, fixedName, nameLength, a);
    a->entryCursor += bytes;
    e->pooled = 1;
    return e;
}

vfsArchive* newArchive(const char* path, u8 writable, int fd, const u8* header, u64 fileLength) {
    u32 pathLength = static_cast<u32>(std::strlen(path));
    auto* a = static_cast<vfsArchive*>(vdalloc(static_cast<u32>(sizeof(vfsArchive)) + pathLength + 1));
    std::memset(a, 0, sizeof(*a));
    a->path = reinterpret_cast<char*>(a + 1);
    std::memcpy(a->path, path, pathLength + 1);
    a->writable = writable;
    a->tableMutex = osal_createMutex();
    std::memcpy(a->header, header, QVF_HEADER_SIZE);
    a->file = fd;
    a->fileMutex = osal_createMutex();
    a->fileLength = fileLength;
    return a;
}

// The table's numbers, checked against the file before anything is allocated.
struct TableInfo {
    u64 position;  // of the table header
    u32 compressed;
    u32 uncompressed;
};

bool readTableInfo(const char* path, int fd, const u8* header, u64 fileLength, TableInfo* info) {
    info->position = QVF_HEADER_SIZE + static_cast<u64>(qvf_getU32(header + QVF_FT_OFFSET));
    if (info->position > fileLength) {
        log_printf('2', "addArchive(%s): Cannot Access the Filetable - seek failed.\n", path);
        return false;
    }
    u8 number[4];
    if (!qvf_readAt(fd, info->position, number, 4)) {
        log_printf('2', "addArchive(%s): Cannot read the FileTable - read of compressed size failed.\n", path);
        return false;
    }
    info->compressed = qvf_getU32(number);
    if (!qvf_readAt(fd, info->position + 4, number, 4)) {
        log_printf('2', "addArchive(%s): cannot read the FileTable - read of uncompressed size failed.\n", path);
        return false;
    }
    info->uncompressed = qvf_getU32(number);
    if (info->compressed == 0 || info->position + 8 + info->compressed > fileLength) {
        log_printf('2', "addArchive(%s): cannot read raw Filetable - read failed.\n", path);
        return false;
    }
    // No table we accept compresses to more than compressBound of the largest
    // one, however long the (maybe sparse) file is.
    if (info->compressed > compressBound(kMaxTableSize) || info->uncompressed > kMaxTableSize ||
        info->uncompressed > info->compressed * kMaxInflateRatio) {
        log_printf('2',
                   "addArchive(%s): uncompressed Filetable size does not match with qvf metadata - archive "
                   "corrupted?\n",
                   path);
        return false;
    }
    return true;
}

// Why a table could not be read to its end.
enum class TableFault { None, Read, Inflate, Size };

// The record area, inflated a window at a time from the file: memory is the
// two buffers and zlib's state, whatever the table declares.
class TableStream {
public:
    TableStream(int fd, const TableInfo& info)
        : fd_(fd), next_(info.position + 8), compressedLeft_(info.compressed), declared_(info.uncompressed) {
        in_ = static_cast<u8*>(vdalloc(kTableChunk));
        out_ = static_cast<u8*>(vdalloc(kTableWindow));
        std::memset(&z_, 0, sizeof(z_));
        z_.zalloc = vdZalloc;
        z_.zfree = vdZfree;
        if (inflateInit(&z_) != Z_OK) fault_ = TableFault::Inflate;
    }
    ~TableStream() {
        inflateEnd(&z_);
        vdfree(in_);
        vdfree(out_);
    }
    TableStream(const TableStream&) = delete;
    TableStream& operator=(const TableStream&) = delete;

    TableFault fault() const { return fault_; }
    // Nothing left to parse and nothing more to come.
    bool atEnd() { return at_ == have_ && !refill(); }
    // Makes n bytes (n <= kTableWindow) ready at data(); false at the end of
    // the table or at a fault.
    bool need(u32 n) {
        while (have_ - at_ < n)
            if (!refill()) return false;
        return true;
    }
    const u8* data() const { return out_ + at_; }
    void skip(u32 n) { at_ += n; }

    // Finds the NUL that ends the name at data(): the name's length, and
    // whether its bytes are still at data(). A name longer than kMaxName is
    // stepped over as it comes, without being kept.
    bool scanName(u64* length, bool* kept) {
        u64 dropped = 0;
        u32 scanned = 0;
        for (;;) {
            const u8* from = out_ + at_;
            if (const void* nul = std::memchr(from + scanned, 0, have_ - at_ - scanned)) {
                u32 here = static_cast<u32>(static_cast<const u8*>(nul) - from);
                *length = dropped + here;
                *kept = *length <= kMaxName;
                if (!*kept) at_ += here;
                return true;
            }
            scanned = have_ - at_;
            if (scanned > kMaxName) {
                dropped += scanned;
                at_ = have_;
                scanned = 0;
            }
            if (!refill()) return false;
        }
    }

    static constexpr u32 kMaxName = VFS_MAX_NAME;

private:
    static constexpr u32 kTableChunk = 64u << 10;
    static constexpr u32 kTableWindow = 256u << 10;

    // Keeps the bytes not yet parsed and inflates behind them; false at the
    // end of the stream (checked against the declared size) or at a fault.
    bool refill() {
        if (fault_ != TableFault::None || ended_) return false;
        if (at_) {
            std::memmove(out_, out_ + at_, have_ - at_);
            have_ -= at_;
            at_ = 0;
        }
        for (;;) {
            if (z_.avail_in == 0 && compressedLeft_ > 0) {
                u32 n = compressedLeft_ < kTableChunk ? compressedLeft_ : kTableChunk;
                if (!qvf_readAt(fd_, next_, in_, n)) return fail(TableFault::Read);
                next_ += n;
                compressedLeft_ -= n;
                z_.next_in = in_;
                z_.avail_in = n;
            }
            u32 room = kTableWindow - have_;
            z_.next_out = out_ + have_;
            z_.avail_out = room;
            int rc = inflate(&z_, Z_NO_FLUSH);
            u32 produced = room - z_.avail_out;
            have_ += produced;
            inflated_ += produced;
            // More than declared: the one-call inflate into the declared size fails.
            if (inflated_ > declared_) return fail(TableFault::Inflate);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (inflated_ != declared_) return fail(TableFault::Size);
                return produced > 0;
            }
            // No progress with all input given: the stream stops short.
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && compressedLeft_ == 0 && z_.avail_in == 0))
                return fail(TableFault::Inflate);
            if (produced) return true;
        }
    }
    bool fail(TableFault f) {
        fault_ = f;
        return false;
    }

    int fd_;
    u64 next_;  // file position of the next compressed byte
    u32 compressedLeft_;
    u32 declared_;
    u64 inflated_ = 0;
    z_stream z_;
    u8* in_;
    u8* out_;
    u32 at_ = 0;    // next byte to parse
    u32 have_ = 0;  // bytes inflated into out_
    bool ended_ = false;
    TableFault fault_ = TableFault::None;
};

void fillEntry(vfsFileEntry* e, const qvfRecord& r, u64 fileLength) {
    e->szCompressed = r.szCompressed;
    e->szAligned = r.szAligned;
    e->szUnCompressed = r.szUnCompressed;
    e->flags = r.flags;
    e->offset = r.offset;
    e->damaged = qvf_recordFault(r, fileLength);
}

struct MountCounts {
    u32 records = 0;
    u32 replaced = 0;    // names whose entry of an earlier archive this one's took the place of
    u32 repeated = 0;    // records of a name an earlier record of the table has
    u32 unreadable = 0;  // records whose names are longer than a read takes
    std::vector<vfsFileEntry*> displaced;  // those earlier entries, for a table that then fails
    bool abandoned = false;  // a close was requested during the mount
};

// Records read between two looks at the close requests (a power of two).
constexpr u32 kCloseCheckRecords = 4096;

// Keeps the records two behind the ones being read, so that the index slots
// a record needs load while the next ones are parsed. Records are kept in
// their order. A name met before in this table takes the later record's
// numbers and stored name (the same length, since the normalised names
// match).
class RecordKeeper {
public:
    RecordKeeper(vfsArchive* a, MountCounts* counts) : a_(a), counts_(counts) {}
    // Where the next record's name goes (VFS_MAX_NAME + 1 bytes).
    char* nameBuffer() { return slots_[added_ & kSlotMask].raw; }
    // r.name is nameBuffer(), NUL-terminated.
    void add(const qvfRecord& r) {
        Slot& s = slots_[added_ & kSlotMask];
        s.record = r;
        s.record.name = s.raw;
        vfs_fixNameInto(s.fixed, s.raw, r.nameLength + 1);
        s.key = vfsNames_key(s.fixed, r.nameLength);
        if (a_->writable) vfsNames_prefetch(a_->nameTable, s.key);
        vfsNames_prefetch(*g_fileTableDB, s.key);
        ++added_;
        while (kept_ + kBehind < added_) keep(slots_[kept_++ & kSlotMask]);
    }
    // Keeps every record added.
    void finish() {
        while (kept_ < added_) keep(slots_[kept_++ & kSlotMask]);
    }

private:
    struct Slot {
        char raw[VFS_MAX_NAME + 1];
        char fixed[VFS_MAX_NAME + 1];
        qvfRecord record;
        vfsNameKey key;
    };
    static constexpr u64 kBehind = 2;
    static constexpr u64 kSlotMask = 3;  // room for the records waiting and the one being read

    // This archive's entry of a name met before in its table. Only a
    // writable archive keeps an index of its own names (its writer looks
    // names up there); a read-only one finds them in the global index,
    // where its entries are the latest of their names while it mounts.
    vfsFileEntry* ownEntry(const vfsNameKey& key) const {
        if (a_->writable) return vfsNames_find(a_->nameTable, key);
        vfsFileEntry* e = vfsNames_find(*g_fileTableDB, key);
        return e && !e->isAlias && e->archive == a_ ? e : nullptr;
    }

    void keep(const Slot& s) {
        const qvfRecord& r = s.record;
        vfsFileEntry* e = ownEntry(s.key);
        if (e) {
            ++counts_->repeated;
            if (e->keepsStoredName) std::memcpy(e->storedName(), r.name, r.nameLength);
            fillEntry(e, r, a_->fileLength);
            return;
        }
        e = carveEntry(r.name, s.fixed, r.nameLength, a_);
        fillEntry(e, r, a_->fileLength);
        e->next = a_->fileList;
        a_->fileList = e;
        if (a_->writable) vfsNames_put(a_->nameTable, e, s.key, false);
        if (vfsFileEntry* previous = vfsNames_put(*g_fileTableDB, e, s.key, true).previous) {
            ++counts_->replaced;
            counts_->displaced.push_back(previous);
        }
    }

    vfsArchive* a_;
    MountCounts* counts_;
    Slot slots_[kSlotMask + 1];
    u64 added_ = 0;
    u64 kept_ = 0;
};

// A table that failed after its entries went into the global table: the
// entries of earlier archives get their places back.
void withdrawEntries(vfsArchive* a, const MountCounts& counts) {
    for (vfsFileEntry* e = a->fileList; e; e = e->next)
        vfsNames_remove(*g_fileTableDB, vfsNames_key(e->name(), e->nameLength));
    for (vfsFileEntry* e : counts.displaced)
        vfsNames_put(*g_fileTableDB, e, vfsNames_key(e->name(), e->nameLength), true);
}

// Reads the records as they are inflated; false when the table cannot be
// read to its end (the archive is then refused).
bool mountRecords(vfsArchive* a, TableStream& s, MountCounts* counts) {
    RecordKeeper keeper(a, counts);
    while (!s.atEnd()) {
        if ((counts->records & (kCloseCheckRecords - 1)) == 0 && osal_closeRequests() != 0) {
            keeper.finish();
            counts->abandoned = true;
            return false;
        }
        u64 nameLength = 0;
        bool nameHere = false;
        qvfRecord r;
        r.name = keeper.nameBuffer();
        if (s.scanName(&nameLength, &nameHere) && nameHere) {
            // The numbers may be inflated only now, and the name's bytes moved.
            std::memcpy(keeper.nameBuffer(), s.data(), nameLength);
            keeper.nameBuffer()[nameLength] = 0;
            s.skip(static_cast<u32>(nameLength));
        }
        if (s.fault() != TableFault::None) return false;
        if (!s.need(1 + QVF_RECORD_NUMBERS)) {
            if (s.fault() != TableFault::None) return false;
            keeper.finish();
            log_printf('2', "addArchive(%s): the file table ends inside a record - the %u records before it are kept\n",
                       a->path, counts->records);
            return true;
        }
        const u8* n = s.data() + 1;
        r.nameLength = static_cast<u32>(nameLength < 0xFFFFFFFFu ? nameLength : 0xFFFFFFFFu);
        r.szCompressed = qvf_getU32(n);
        r.szAligned = qvf_getU32(n + 4);
        r.szUnCompressed = qvf_getU32(n + 8);
        r.flags = n[12];
        r.offset = qvf_getU32(n + 13);
        s.skip(1 + QVF_RECORD_NUMBERS);
        ++counts->records;
        u64 end = QVF_HEADER_SIZE + static_cast<u64>(r.offset) + r.szAligned;
        if (end <= a->fileLength && end > a->endOffset) a->endOffset = end;
        if (nameLength <= 1 || r.flags == 0 || isBlacklisted(r)) continue;
        if (!nameHere) {
            ++counts->unreadable;
            continue;
        }
        keeper.add(r);
    }
    keeper.finish();
    return s.fault() == TableFault::None;
}

// The shortest record a mount keeps: a name of two bytes, its NUL and the
// numbers.
constexpr u32 kMinKeptRecord = 3 + QVF_RECORD_NUMBERS;
// Names the header's count may reserve room for at once, whatever it says.
constexpr u32 kMaxReservedNames = 1u << 18;

// Room in the name table for the records the header counts, as far as the
// table can hold them: one index of the right size instead of doubling to
// it. A count the table cannot back reserves little; the table still grows
// as it fills.
void reserveNames(u32 count, const TableInfo& info) {
    const u32 held = std::min<u32>(count, info.uncompressed / kMinKeptRecord);
    vfsNames_reserve(*g_fileTableDB, std::min(held, kMaxReservedNames));
}

void closeFile(vfsArchive* a) {
    if (a->file >= 0 && close(a->file) != 0)
        log_printf('2', "vfs: closing archive %s failed: %s\n", a->path, std::strerror(errno));
    a->file = -1;
}

void freeArchive(vfsArchive* a) {
    vfsNames_release(a->nameTable);
    for (vfsFileEntry* e = a->ownBlockEntries ? a->fileList : nullptr; e;) {
        vfsFileEntry* next = e->next;
        if (!e->pooled) vdfree(e);
        e = next;
    }
    for (char* chunk = a->entryChunks; chunk;) {
        char* next = *reinterpret_cast<char**>(chunk);
        vdfree(chunk);
        chunk = next;
    }
    closeFile(a);
    osal_destroyMutex(a->fileMutex);
    osal_destroyMutex(a->tableMutex);
    vdfree(a);
}

void setFault(vfsFileEntry* e) {
    qvfRecord r{e->name(), e->nameLength, e->szCompressed, e->szAligned, e->szUnCompressed, e->flags, e->offset};
    e->damaged = qvf_recordFault(r, e->archive->fileLength);
}

// Raises a write failure of vfs_addFile_z: the message saying what failed,
// then the system's reason. The caller's scoped locks let go as it leaves.
[[noreturn]] void failStore(const char* message, int error) {
    throw new fatalErrorException(__FILE__, __LINE__, "dnk::vfs_addFile_z", "%s", withCause(message, error).c_str());
}

}  // namespace

u32 qvf_getU32(const u8* b) {
    return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
           static_cast<u32>(b[3]) << 24;
}

void qvf_putU32(u8* b, u32 v) {
    b[0] = static_cast<u8>(v);
    b[1] = static_cast<u8>(v >> 8);
    b[2] = static_cast<u8>(v >> 16);
    b[3] = static_cast<u8>(v >> 24);
}

u8 qvf_recordFault(const qvfRecord& r, u64 fileLength) {
    if (QVF_HEADER_SIZE + static_cast<u64>(r.offset) + r.szAligned > fileLength) return QVF_RECORD_OUTSIDE;
    if (r.szAligned == 0) return QVF_RECORD_EMPTY;
    // The stream lies inside the stored bytes, whatever szCompressed claims.
    if (static_cast<u64>(r.szUnCompressed) > static_cast<u64>(r.szAligned) * kMaxInflateRatio ||
        static_cast<u64>(r.szUnCompressed) + 1 > kMaxBlockSize)
        return QVF_RECORD_OVERSIZED;
    return QVF_RECORD_OK;
}

vfsFileEntry* vfs_lookup(const vfsNameIndex& index, const char* name, u32 nameLength) {
    return vfsNames_find(index, vfsNames_key(name, nameLength));
}

void addArchive(const char* path, u8 writable) {
    log_printf('1', "addArchive(%s): begin (Writable: %s)\n", path, writable ? "Yes" : "No");
    // Only a regular file: a FIFO would block start-up on its first read.
    int fd = osal_openRegular(path, writable ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        log_printf('2', "addArchive(%s): open failed.\n", path);
        return;
    }
    // One writer per archive: a second one would put its data and table over
    // the first one's. Taken before the header is read, so the writer that
    // holds it works from the table the previous writer left.
    if (writable && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        log_printf('2', "addArchive(%s): the archive is open for writing elsewhere (%s) - mounted read-only\n", path,
                   std::strerror(errno));
        writable = 0;
    }
    struct stat st;
    u8 header[QVF_HEADER_SIZE];
    if (fstat(fd, &st) != 0 || !qvf_readAt(fd, 0, header, QVF_HEADER_SIZE)) {
        log_printf('2', "addArchive(%s): cannot read header\n", path);
        close(fd);
        return;
    }
    u64 fileLength = static_cast<u64>(st.st_size);
    if (std::memcmp(header, kQvfMagic, sizeof(kQvfMagic)) != 0) {
        log_printf('2', "addArchive(%s): Signature check failed - is the given file a valid qvf Archive?\n", path);
        close(fd);
        return;
    }
    u32 version = qvf_getU32(header + QVF_VERSION_AT);
    if (version != QVF_VERSION) {
        log_printf('2', "addArchive(%s): Version check failed - unsupported qvf version 0x%04x.\n", path, version);
        close(fd);
        return;
    }
    u32 count = qvf_getU32(header + QVF_COUNT) - qvf_getU32(header + QVF_SEED) - 7;
    TableInfo info;
    if (!readTableInfo(path, fd, header, fileLength, &info)) {
        close(fd);
        return;
    }

    vfsArchive* a = newArchive(path, writable, fd, header, fileLength);
    reserveNames(count, info);
    MountCounts counts;
    TableFault fault;
    {
        TableStream stream(fd, info);
        mountRecords(a, stream, &counts);
        fault = stream.fault();
    }
    if (counts.abandoned) {
        withdrawEntries(a, counts);
        log_printf('1', "addArchive(%s): the client is closing - mount abandoned after %u records\n", path,
                   counts.records);
        freeArchive(a);
        return;
    }
    if (fault != TableFault::None) {
        withdrawEntries(a, counts);
        if (fault == TableFault::Read) log_printf('2', "addArchive(%s): cannot read raw Filetable - read failed.\n", path);
        else if (fault == TableFault::Inflate)
            log_printf('2', "addArchive(%s): cannot uncompress filetable - decompression failed.\n", path);
        else
            log_printf('2',
                       "addArchive(%s): uncompressed Filetable size does not match with qvf metadata - archive "
                       "corrupted?\n",
                       path);
        freeArchive(a);
        return;
    }
    a->next = g_archiveList;
    g_archiveList = a;
    if (counts.unreadable)
        log_printf('1', "addArchive(%s): %u records have names longer than %u characters - not mounted\n", path,
                   counts.unreadable, VFS_MAX_NAME);
    // New data goes behind both the entries and the table the header refers to.
    u64 tableEnd = info.position + 8 + info.compressed;
    if (tableEnd > a->endOffset) a->endOffset = tableEnd;
    if (writable) {
        u32 outside = 0;
        for (vfsFileEntry* e = a->fileList; e; e = e->next) outside += e->damaged == QVF_RECORD_OUTSIDE;
        if (outside)
            log_printf('1', "addArchive(%s): %u records point past the end of the file - they are not written back\n",
                       path, outside);
    }

    if (counts.records != count)
        log_printf('1',
                   "addArchive(%s): WARNING - the archive seems to have inconsistent metadata, according to metadata "
                   "%u files - in filetable %u files.\n",
                   path, count, counts.records);
    log_printf('1', "addArchive(%s): loaded archive metadata - %u files (%u replaced).\n", path, counts.records,
               counts.replaced);
    if (counts.repeated)
        log_printf('1', "addArchive(%s): %u records repeat the name of an earlier record - each name is mounted once, "
                   "with its last record\n", path, counts.repeated);
}

vfsArchive* vfs_findArchive(const char* path) {
    for (vfsArchive* a = g_archiveList; a; a = a->next)
        if (std::strcmp(a->path, path) == 0) return a;
    return nullptr;
}

u32 vfs_logArchiveEnd(vfsArchive* a) {
    log_printf('1', "OffsetEnd: %u\n", static_cast<u32>(a->endOffset));
    log_printf('1', "FT Offset: %u\n", qvf_getU32(a->header + QVF_FT_OFFSET) + QVF_HEADER_SIZE);
    return static_cast<u32>(a->endOffset);
}

bool vfs_addFile(const char* archivePath, const char* name, const u8* data, u32 size) {
    if (!data || size == 0) {
        log_printf('2', "vfs_addFile(%s, %s): invalid parameter (data: %p, szData: %u)\n", archivePath, name,
                   static_cast<const void*>(data), size);
        return false;
    }
    uLong bound = compressBound(size);
    if (bound > kMaxBlockSize) {
        log_printf('2', "vfs_addfile(%s, %s): vfsCompresses() returned error (szData: %u, szZbuf: %u)\n", archivePath,
                   name, size, 0u);
        return false;
    }
    u32 zsize = static_cast<u32>(bound);
    u8* buffer = static_cast<u8*>(vdalloc(zsize));
    if (vfsCompress(buffer, &zsize, data, size, 9) != Z_OK) {
        log_printf('2', "vfs_addfile(%s, %s): vfsCompresses() returned error (szData: %u, szZbuf: %u)\n", archivePath,
                   name, size, static_cast<u32>(bound));
        vdfree(buffer);
        return false;
    }
    bool stored = vfs_addFile_z(archivePath, name, buffer, zsize, size);
    vdfree(buffer);
    return stored;
}

bool vfs_addFile_z(const char* archivePath, const char* name, const u8* zdata, u32 zsize, u32 size) {
    vfsArchive* a = vfs_findArchive(archivePath);
    if (!a) {
        log_printf('2', "vfs_addFile_z(%s, %s): unknown archive!\n", archivePath, name);
        return false;
    }
    if (!a->writable) {
        log_printf('2', "vfs_addFile_z(%s, %s): archive is mounted read-only - nothing stored\n", archivePath, name);
        return false;
    }
    if (!zdata || zsize == 0 || !name || !*name) {
        log_printf('2', "vfs_addFile_z(%s, %s): invalid parameter (zdata: %p, zsize: %u)\n", archivePath,
                   name ? name : "(null)", static_cast<const void*>(zdata), zsize);
        return false;
    }
    if (std::strlen(name) > VFS_MAX_NAME) {
        log_printf('2', "vfs_addFile_z(%s, %.64s...): a name of more than %u characters cannot be read - nothing stored\n",
                   archivePath, name, VFS_MAX_NAME);
        return false;
    }
    u32 nameLength = 0;
    char* fixed = vfs_fixName(name, &nameLength);
    u32 stored = static_cast<u32>((static_cast<u64>(zsize) + 7) & ~7ull);
    static const u8 kAlign[8] = {};

    osal_lock tableLock(a->tableMutex);
    const vfsNameKey key = vfsNames_key(fixed, nameLength);
    vfsFileEntry* e = vfsNames_find(a->nameTable, key);
    // Every version goes behind the end: the bytes the name reads now (and
    // those the table on disk names) stay as they are until the new version
    // is whole and its record points at it, so a write that fails, however
    // far it got, leaves the name its last good version for reads and for the
    // next table.
    const u64 position = a->endOffset;
    vfs_logArchiveEnd(a);
    if (position + stored > kMaxArchiveEnd) {
        log_printf('2', "vfs_addFile_z(%s, %s): the archive would grow beyond 4 GiB - nothing stored\n", archivePath,
                   name);
        vdfree(fixed);
        return false;
    }

    char message[1024];
    {  // the data, under the file's lock
        osal_lock fileLock(a->fileMutex);
        if (!osal_writeAll(a->file, zdata, zsize, static_cast<long long>(position))) {
            const int error = errno;
            std::snprintf(message, sizeof(message),
                          "vfs_addFile_z(%s, %s): write operation failed (Offset: %u, Size: %u) -> WARNING: High Chance "
                          "that the Archive is now Damaged!\n",
                          archivePath, name, static_cast<u32>(position), zsize);
            vdfree(fixed);
            failStore(message, error);
        }
        if (stored > zsize &&
            !osal_writeAll(a->file, kAlign, stored - zsize, static_cast<long long>(position + zsize))) {
            const int error = errno;
            std::snprintf(message, sizeof(message),
                          "vfs_addFile_z(%s, %s): write operation for align_data failed (Offset: %u, Size: %u, "
                          "ComprssedSize: %u) -> WARNING: High Chance that the Archive is now Damaged!\n",
                          archivePath, name, static_cast<u32>(position), stored - zsize, zsize);
            vdfree(fixed);
            failStore(message, error);
        }
    }

    // The record changes only now that its data is on disk.
    if (!e) {
        e = newEntry(name, nameLength, a);
        e->next = a->fileList;
        a->fileList = e;
        vfsNames_put(a->nameTable, e, key, false);
    }
    e->flags = 0x01;
    e->offset = static_cast<u32>(position - QVF_HEADER_SIZE);
    e->szCompressed = zsize;
    e->szAligned = stored;
    e->szUnCompressed = size;
    e->unflushed = 1;
    a->dirty = 1;
    a->endOffset = position + stored;
    if (a->endOffset > a->fileLength) a->fileLength = a->endOffset;
    setFault(e);
    vdfree(fixed);
    return true;
}

void vfs_flush(const char* archivePath) {
    if (!archivePath) {
        for (vfsArchive* a = g_archiveList; a; a = a->next)
            if (a->writable) flushArchive(a);
        return;
    }
    vfsArchive* a = vfs_findArchive(archivePath);
    if (!a) {
        log_printf('2', "vfs_flush(%s): unknown archive '%s' (call to flush has no effect)\n", archivePath,
                   archivePath);
        return;
    }
    flushArchive(a);
}

namespace {

// A record that pointed past the end of the file when mounted is left out:
// appended data may cover its range by now, and it would read that.
bool writtenBack(const vfsFileEntry* e) {
    return e->unflushed || e->damaged != QVF_RECORD_OUTSIDE;
}

// The record area of every entry written back, the most recently added first.
u8* buildRecordArea(vfsArchive* a, u32* size, u32* count) {
    u64 total = 0;
    u32 entries = 0;
    for (vfsFileEntry* e = a->fileList; e; e = e->next) {
        if (!writtenBack(e)) continue;
        total += e->nameLength + 1 + QVF_RECORD_NUMBERS;
        ++entries;
    }
    if (total > kMaxTableSize) return nullptr;
    u8* area = static_cast<u8*>(vdalloc(static_cast<u32>(total) + 1));
    u8* p = area;
    for (vfsFileEntry* e = a->fileList; e; e = e->next) {
        if (!writtenBack(e)) continue;
        std::memcpy(p, e->storedName(), e->nameLength + 1);
        p += e->nameLength + 1;
        qvf_putU32(p, e->szCompressed);
        qvf_putU32(p + 4, e->szAligned);
        qvf_putU32(p + 8, e->szUnCompressed);
        p[12] = e->flags;
        qvf_putU32(p + 13, e->offset);
        p += QVF_RECORD_NUMBERS;
    }
    *size = static_cast<u32>(total);
    *count = entries;
    return area;
}

// Writes the new header; when that fails part-way (a full or failing disk
// after some bytes), writes the old one back whole, so the header never stays
// a mix of both with a table offset that points at neither table. Returns
// false with *error and *restore (0: the old header is back) set.
bool writeHeader(vfsArchive* a, const u8* header, int* error, int* restore) {
    if (osal_writeAll(a->file, header, QVF_HEADER_SIZE, 0)) return true;
    *error = errno;
    *restore = 0;
    if (!osal_writeAll(a->file, a->header, QVF_HEADER_SIZE, 0) || osal_syncFile(a->file) != 0)
        *restore = errno ? errno : EIO;
    return false;
}

[[noreturn]] void throwFlush(const std::string& message) {
    throw new fatalErrorException(__FILE__, __LINE__, "dnk::flushArchive", "%s", message.c_str());
}

}  // namespace

void flushArchive(vfsArchive* a) {
    if (!a->dirty || !a->writable) return;
    osal_lock tableLock(a->tableMutex);
    char message[1024];
    u32 areaSize = 0, count = 0;
    u8* area = buildRecordArea(a, &areaSize, &count);
    if (!area) {
        std::snprintf(message, sizeof(message),
                      "vfs: flushArchive(%s) -> p != (fileTable + ft_szUncompressed ) after building filetable data",
                      a->path);
        throwFlush(std::string(message) + ": the table would be larger than " +
                   std::to_string(kMaxTableSize >> 20) + " MiB");
    }
    u32 zsize = static_cast<u32>(compressBound(areaSize));
    u8* table = static_cast<u8*>(vdalloc(zsize + 8));
    if (int rc = vfsCompress(table + 8, &zsize, area, areaSize, 9); rc != Z_OK) {
        vdfree(area);
        vdfree(table);
        std::snprintf(message, sizeof(message),
                      "vfs: flushArchive(%s) -> vfsCompress returned an error szUncompressed: %u", a->path, areaSize);
        throwFlush(std::string(message) + ": " + zError(rc) + "\n");
    }
    vdfree(area);
    qvf_putU32(table, zsize);
    qvf_putU32(table + 4, areaSize);

    vfs_logArchiveEnd(a);
    u64 position = a->endOffset;
    u64 tableEnd = position + 8 + zsize;
    if (tableEnd > kMaxArchiveEnd) {
        vdfree(table);
        std::snprintf(message, sizeof(message),
                      "vfs: flushArchive(%s) -> seek (ft) failed (offset: %u) -> WARNING: High Chance that the "
                      "Archive is now Damaged!\n",
                      a->path, static_cast<u32>(position));
        throwFlush(withCause(message, EFBIG));
    }
    u8 header[QVF_HEADER_SIZE];
    std::memcpy(header, a->header, QVF_HEADER_SIZE);
    qvf_putU32(header + QVF_FT_OFFSET, static_cast<u32>(position - QVF_HEADER_SIZE));
    qvf_putU32(header + QVF_SEED, 0);
    qvf_putU32(header + QVF_COUNT, count + 7);

    // Entry data, then the table, reach the disk before the header that
    // refers to them.
    const char* step = nullptr;
    u64 at = 0, size = 0;
    int error = 0, restore = 0;
    // Whether the header on disk may be the new one (or, when neither could
    // be written whole, no header at all); otherwise it is the old one.
    bool headerMayBeNew = true;
    {
        osal_lock fileLock(a->fileMutex);
        if (osal_syncFile(a->file) != 0)
            step = "sync for entry data", at = QVF_HEADER_SIZE, size = position - QVF_HEADER_SIZE;
        else if (!osal_writeAll(a->file, table, 8, static_cast<long long>(position)))
            step = "write for filetable header", at = position, size = 8;
        else if (!osal_writeAll(a->file, table + 8, zsize, static_cast<long long>(position + 8)))
            step = "write for filtable", at = position + 8, size = zsize;
        else if (osal_syncFile(a->file) != 0)
            step = "sync for filtable", at = position, size = 8 + static_cast<u64>(zsize);
        if (step) {
            error = errno;
            headerMayBeNew = false;
        } else if (!writeHeader(a, header, &error, &restore)) {
            step = "write (qvf header)";
            headerMayBeNew = restore != 0;
        } else if (osal_syncFile(a->file) != 0) {
            error = errno;
            step = "sync (qvf header)";
        }
    }
    vdfree(table);
    // Once the header may name the new table, nothing may go over it: the
    // end moves behind it and the entries it names are no longer counted as
    // this writer's. The old table and its entries lie below, untouched too.
    if (headerMayBeNew) {
        std::memcpy(a->header, header, QVF_HEADER_SIZE);
        a->endOffset = tableEnd;
        if (tableEnd > a->fileLength) a->fileLength = tableEnd;
        for (vfsFileEntry* e = a->fileList; e; e = e->next) e->unflushed = 0;
    }
    if (!step) {
        a->dirty = 0;
        return;
    }
    // The header's own message keeps its form: "size %u" without a colon.
    if (std::strstr(step, "(qvf header)"))
        std::snprintf(message, sizeof(message),
                      "vfs: flushArchive(%s) -> %s failed (offset: %u, size %u) -> WARNING: High Chance that the "
                      "Archive is now Damaged!\n",
                      a->path, step, 0u, QVF_HEADER_SIZE);
    else
        std::snprintf(message, sizeof(message),
                      "vfs: flushArchive(%s) -> %s failed (offset: %u, size: %u) -> WARNING: High Chance that the "
                      "Archive is now Damaged!\n",
                      a->path, step, static_cast<u32>(at), static_cast<u32>(size));
    std::string text = withCause(message, error);
    if (std::strcmp(step, "write (qvf header)") == 0) {
        text.pop_back();
        text += restore ? std::string(" - writing the previous header back failed too: ") + std::strerror(restore)
                        : std::string(" - the previous header was written back: the archive is as last flushed");
        text += '\n';
    }
    throwFlush(text);
}

void vfs_unmountArchives() {
    while (vfsArchive* a = g_archiveList) {
        g_archiveList = a->next;
        if (a->writable && a->dirty) {
            try {
                flushArchive(a);
            } catch (fatalErrorException* e) {
                log_printf('2', "vfs_final: flushing %s failed - %s\n", a->path, e->getMessage());
                delete e;
            }
        }
        freeArchive(a);
    }
}

}  // namespace dnk
