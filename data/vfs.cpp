// The virtual file system: mounting the configured archives, the aliases of
// "data/resnametable.txt", and reading a file by its normalised name from an
// archive entry or a loose file.
//
// Invariants: names are normalised before every lookup; an alias chain ends
// within a fixed number of steps; a later archive's entry overrides an earlier
// one's; a name too long for the read path is refused, never cut.
#include "data/vfs.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "core/exception.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/rconf.h"
#include "core/vdalloc.h"
#include "data/decipher.h"
#include "data/qvf.h"
#include "platform/osal.h"

namespace dnk {

vfsNameIndex* g_fileTableDB = nullptr;

void* vdZalloc(void*, unsigned items, unsigned size) {
    u64 bytes = static_cast<u64>(items) * size;
    if (bytes == 0 || bytes > kMaxBlockSize) return Z_NULL;
    return vdalloc(static_cast<u32>(bytes));
}
void vdZfree(void*, void* block) { vdfree(block); }

u8 g_readFolder = 0;
// The aliases in g_fileTableDB, linked through next: freed at the unmount
// without a walk over every name of the archives.
vfsFileEntry* g_aliasList = nullptr;

void vfs_clearLocalCache();

namespace {

constexpr u32 kNameBufferSize = VFS_MAX_NAME + 1;
constexpr u32 kArchiveListSize = 8192;
constexpr u32 kMaxAliasLookups = 100;
constexpr char kDefaultArchives[] = "data.qvf;sdata.qvf;rdata.qvf;";
constexpr char kAliasPrefix[] = "data/";
constexpr u32 kAliasPrefixLength = sizeof(kAliasPrefix) - 1;

// The index g_fileTableDB points at while mounted.
vfsNameIndex g_nameIndex;

// ---------------------------------------------------------------- mounting

// Mounts each entry of a list "a.qvf;b.qvf|w;..." in order.
void mountArchiveList(char* list) {
    char* start = list;
    u8 writable = 0;
    for (char* p = list;;) {
        char c = *p;
        if (c == '|') {
            *p = 0;
            char mode = p[1];
            if (mode != 'w')
                DNK_THROW_FATAL("vfs_init -> Archive '%s' has unknown parameter mode char (%c / 0x%02x)\n", start, mode,
                                static_cast<unsigned char>(mode));
            writable = 1;
            p += 2;
            while (*p && *p != ';') ++p;
            continue;
        }
        if (c == ';' || c == 0) {
            *p = 0;
            addArchive(start, writable);
            if (c == 0) return;
            start = p + 1;
            writable = 0;
            p = start;
            continue;
        }
        ++p;
    }
}

// An alias record: the record, then "data/" name NUL, then "data/" target NUL.
vfsFileEntry* newAlias(const char* name, u32 nameLength, const char* target, u32 targetLength) {
    u32 size = static_cast<u32>(sizeof(vfsFileEntry)) + 2 * (kAliasPrefixLength + 1) + nameLength + targetLength;
    auto* a = static_cast<vfsFileEntry*>(vdalloc(size));
    std::memset(a, 0, sizeof(*a));
    a->nameLength = kAliasPrefixLength + nameLength;
    char* p = a->name();
    std::memcpy(p, kAliasPrefix, kAliasPrefixLength);
    std::memcpy(p + kAliasPrefixLength, name, nameLength + 1);
    p += a->nameLength + 1;
    std::memcpy(p, kAliasPrefix, kAliasPrefixLength);
    std::memcpy(p + kAliasPrefixLength, target, targetLength + 1);
    a->isAlias = 1;
    return a;
}

// Ends the field at the next '#'; null when a NUL comes first.
char* endField(char* p) {
    while (*p && *p != '#') ++p;
    if (!*p) return nullptr;
    *p = 0;
    return p + 1;
}

void parseResnameTable() {
    u32 size = 0;
    u8* buffer = vfs_readFile("data/resnametable.txt", &size, 0);
    if (!buffer || size == 0) {
        log_printf('1', "parseResnameTable: data/resnametable.txt not found!\n");
        if (buffer) vdfree(buffer);
        return;
    }
    u32 loaded = 0, skipped = 0;
    char* p = reinterpret_cast<char*>(buffer);
    while (true) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        if (*p == '\n' || *p == '\r') {
            ++p;
            continue;
        }
        if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\r' && *p != '\n') ++p;
            if ((p[0] == '\r' && p[1] == '\n') || (p[0] == '\n' && p[1] == '\r')) p += 2;
            else if (*p) ++p;
            continue;
        }
        char* name = p;
        char* target = endField(name);
        char* next = target ? endField(target) : nullptr;
        if (!next) {
            log_printf('2', "resnametable: syntax error, unexpected EOF\n");
            break;
        }
        p = next;
        u32 nameLength = static_cast<u32>(std::strlen(name));
        u32 targetLength = static_cast<u32>(std::strlen(target));
        vfs_fixNameInPlace(name, nameLength);
        vfs_fixNameInPlace(target, targetLength);
        if (std::strcmp(name, target) == 0) {
            ++skipped;
            continue;
        }
        // A target is read as a loose file too: it must stay inside the data folder.
        if (!vfs_isConfinedName(target)) {
            log_printf('2', "resnametable: alias '%s' -> '%s' leaves the data folder - skipped\n", name, target);
            ++skipped;
            continue;
        }
        vfsFileEntry* alias = newAlias(name, nameLength, target, targetLength);
        if (!vfsNames_put(*g_fileTableDB, alias, vfsNames_key(alias->name(), alias->nameLength), false).stored) {
            vdfree(alias);
            ++skipped;
        } else {
            alias->next = g_aliasList;
            g_aliasList = alias;
            ++loaded;
        }
    }
    vdfree(buffer);
    log_printf('1', "resnametable: loaded %u definitions (%u skipped)\n", loaded, skipped);
}

// ----------------------------------------------------------------- reading

// A zlib stream over two memory blocks, allocating through the tracked allocator.
z_stream memoryStream(u8* dest, u32 destLen, const u8* source, u32 sourceLen) {
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    stream.zalloc = vdZalloc;
    stream.zfree = vdZfree;
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceLen;
    stream.next_out = dest;
    stream.avail_out = destLen;
    return stream;
}

u8* failRead(const char* format, const char* name, u8* out, u8* in) {
    log_printf('2', format, name);
    if (out) vdfree(out);
    if (in) vdfree(in);
    return nullptr;
}

// The stored bytes of an entry, deciphered; null after the read's line.
u8* readStoredLocked(const vfsFileEntry* e, const char* requested) {
    u8* in = static_cast<u8*>(vdalloc(e->szAligned));
    if (!qvf_readAt(e->archive->file, QVF_HEADER_SIZE + static_cast<u64>(e->offset), in, e->szAligned))
        return failRead("readFile(%s): read failed!\n", requested, nullptr, in);
    if (e->flags & 0x06) {
        keyschedule schedule;
        desClearKeySchedule(&schedule);
        u8* plain = static_cast<u8*>(vdalloc(e->szAligned));
        qvfDecodeEntry(plain, in, e->szAligned, e->flags, e->szCompressed, &schedule, DES_DECIPHER);
        vdfree(in);
        in = plain;
    }
    return in;
}

// Reads, deciphers and inflates one archive entry; the caller holds the
// archive's table mutex when the archive is writable.
u8* readEntryLocked(const vfsFileEntry* e, const char* requested, u32* size) {
    switch (e->damaged) {
    case QVF_RECORD_OUTSIDE:
    case QVF_RECORD_LOST: return failRead("readFile(%s): read failed!\n", requested, nullptr, nullptr);
    case QVF_RECORD_EMPTY: return failRead("readFile(%s): uncompress failed!\n", requested, nullptr, nullptr);
    case QVF_RECORD_OVERSIZED:
        return failRead(
            "readFile(%s): archive metadata seems to be corrupted - szUncompressed != f->szUnCompressed\n",
            requested, nullptr, nullptr);
    default: break;
    }
    u8* in = readStoredLocked(e, requested);
    if (!in) return nullptr;
    u8* out = static_cast<u8*>(vdalloc(e->szUnCompressed + 1));
    u32 produced = e->szUnCompressed;
    if (vfsUncompress(out, &produced, in, e->szAligned) != Z_OK)
        return failRead("readFile(%s): uncompress failed!\n", requested, out, in);
    if (produced != e->szUnCompressed)
        return failRead(
            "readFile(%s): archive metadata seems to be corrupted - szUncompressed != f->szUnCompressed\n",
            requested, out, in);
    vdfree(in);
    out[e->szUnCompressed] = 0;
    if (size) *size = e->szUnCompressed;
    return out;
}

u8* readEntry(const vfsFileEntry* e, const char* requested, u32* size) {
    vfsArchive* a = e->archive;
    if (!a->writable) return readEntryLocked(e, requested, size);
    osal_lock lock(a->tableMutex);
    return readEntryLocked(e, requested, size);
}

}  // namespace

namespace {

constexpr u64 kEveryByte = 0x0101010101010101ull;

// The same for eight bytes in one word: A-Z (bytes below 0x80 only) to
// a-z, '\\' to '/'.
u64 fixEightBytes(u64 x) {
    const u64 high = 0x80 * kEveryByte;
    const u64 low7 = x & ~high;
    const u64 ascii = ~x & high;
    const u64 aboveZ = low7 + (0x7F - 'Z') * kEveryByte;   // high bit: byte > 'Z'
    const u64 fromA = low7 + (0x80 - 'A') * kEveryByte;    // high bit: byte >= 'A'
    const u64 upper = (fromA & ~aboveZ) & ascii;
    const u64 diff = x ^ ('\\' * kEveryByte);
    const u64 slash = ~(((diff & ~high) + ~high) | diff) & high;  // high bit: byte == '\\'
    return (x | (upper >> 2)) ^ ((slash >> 7) * ('\\' ^ '/'));
}

}  // namespace

void vfs_fixNameInto(char* out, const char* name, u32 length) {
    // A word at a time: a mount normalises every name of its table.
    u32 i = 0;
    for (; i + 8 <= length; i += 8) {
        u64 word;
        std::memcpy(&word, name + i, 8);
        word = fixEightBytes(word);
        std::memcpy(out + i, &word, 8);
    }
    for (; i < length; ++i) {
        const char c = name[i];
        out[i] = c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

void vfs_fixNameInPlace(char* name, u32 length) { vfs_fixNameInto(name, name, length); }

char* vfs_fixName(const char* name, u32* length) {
    char* copy = vdstrdup(name);
    u32 n = static_cast<u32>(std::strlen(copy));
    vfs_fixNameInPlace(copy, n);
    if (length) *length = n;
    return copy;
}

bool vfs_isConfinedName(const char* name) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (separator(name[0]) || (name[0] && name[1] == ':')) return false;
    for (const char* p = name; *p;) {
        const char* end = p;
        while (*end && !separator(*end)) ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

bool vfs_init() {
    if (g_fileTableDB) {
        log_printf('2', "vfs_init: already mounted\n");
        return true;
    }
    g_nameIndex = vfsNameIndex{};
    g_fileTableDB = &g_nameIndex;

    u8 readFolder = 1;
    char l_archives[kArchiveListSize];
    std::strcpy(l_archives, kDefaultArchives);
    bool listFits = true;
    if (g_rconf) {
        readFolder = g_rconf->bGetvar(RCONF_VFSReadFolder);
        u32 length = 0;
        const char* list = g_rconf->strGetvar(RCONF_VFSArchives, &length);
        if (!list) list = "";
        length = static_cast<u32>(std::strlen(list));
        listFits = length < kArchiveListSize;
        if (listFits) std::memcpy(l_archives, list, length + 1);
    }
    if (listFits)
        mountArchiveList(l_archives);
    else
        log_printf('2', "vfs_init -> the archive list is longer than %u characters - no archive mounted\n",
                   kArchiveListSize - 1);

    g_readFolder = readFolder ? 1 : 0;
    if (g_readFolder) log_printf('1', "g_readFolder = true\n");
    parseResnameTable();
    return true;
}

void vfs_final() {
    if (g_fileTableDB) {
        // Its keys are the entries' own names: it goes before them.
        vfsNames_release(*g_fileTableDB);
        g_fileTableDB = nullptr;
    }
    while (vfsFileEntry* alias = g_aliasList) {
        g_aliasList = alias->next;
        vdfree(alias);
    }
    vfs_unmountArchives();
    vfs_clearLocalCache();
    g_readFolder = 0;
}

namespace {

// The record a name leads to through the aliases, and the name it ends on
// (for a loose file); false with a line for a name too long or an endless
// alias chain. fixed receives the normalised name.
bool resolveName(const char* name, char (&fixed)[kNameBufferSize], const char** current, vfsFileEntry** record) {
    size_t length = std::strlen(name);
    if (length >= kNameBufferSize) {
        log_printf('2', "readFile(%.64s...): name of %zu characters is too long\n", name, length);
        return false;
    }
    std::memcpy(fixed, name, length + 1);
    vfs_fixNameInPlace(fixed, static_cast<u32>(length));
    *current = fixed;
    *record = nullptr;
    for (u32 lookups = 0;; ++lookups) {
        if (lookups == kMaxAliasLookups) {
            log_printf('2', "getFile %s - endless recursion detected ( alias to alias! )\n", *current);
            return false;
        }
        *record = g_fileTableDB ? vfs_lookup(*g_fileTableDB, *current, static_cast<u32>(std::strlen(*current))) : nullptr;
        if (!*record || !(*record)->isAlias) return true;
        log_printf('1', "getFile %s is alias to %s!\n", *current, (*record)->aliasTarget());
        *current = (*record)->aliasTarget();
    }
}

// The first capacity bytes of an entry (fewer when it is shorter), inflated
// no further than that.
u32 readEntryHeadLocked(const vfsFileEntry* e, const char* requested, u8* out, u32 capacity) {
    if (e->damaged) return 0;
    u8* in = readStoredLocked(e, requested);
    if (!in) return 0;
    const u32 want = std::min(capacity, e->szUnCompressed);
    z_stream stream = memoryStream(out, want, in, e->szAligned);
    u32 got = 0;
    if (inflateInit(&stream) == Z_OK) {
        int rc = Z_OK;
        while (rc == Z_OK && stream.avail_out > 0) rc = inflate(&stream, Z_SYNC_FLUSH);
        got = static_cast<u32>(stream.total_out);
        inflateEnd(&stream);
    }
    vdfree(in);
    return got;
}

}  // namespace

u8* vfs_readFile(const char* name, u32* size, u8 preferLocal) {
    PhaseClock clock(LoadPhase::readInflate);
    if (size) *size = 0;
    if (!name) return nullptr;
    char fixedFileName[kNameBufferSize];
    const char* current = nullptr;
    vfsFileEntry* record = nullptr;
    if (!resolveName(name, fixedFileName, &current, &record)) return nullptr;
    if (g_readFolder || preferLocal) {
        if (u8* local = readLocal(current, size)) return local;
    }
    if (!record) {
        log_printf('2', "readFile(%s): file not found!\n", fixedFileName);
        return nullptr;
    }
    return readEntry(record, fixedFileName, size);
}

u32 vfs_fileSize(const char* name) {
    if (!name) return 0;
    char fixedFileName[kNameBufferSize];
    const char* current = nullptr;
    vfsFileEntry* record = nullptr;
    if (!resolveName(name, fixedFileName, &current, &record)) return 0;
    u32 fullSize = 0;
    u8 none[1];
    if (g_readFolder && readLocalHead(current, none, 0, &fullSize) == 0 && fullSize) return fullSize;
    return record ? record->szUnCompressed : 0;
}

u32 vfs_readFileHead(const char* name, u8* out, u32 capacity, u32* fullSize) {
    PhaseClock clock(LoadPhase::readInflate);
    *fullSize = 0;
    if (!name) return 0;
    char fixedFileName[kNameBufferSize];
    const char* current = nullptr;
    vfsFileEntry* record = nullptr;
    if (!resolveName(name, fixedFileName, &current, &record)) return 0;
    if (g_readFolder) {
        if (u32 got = readLocalHead(current, out, capacity, fullSize)) return got;
    }
    if (!record || record->damaged) return 0;
    *fullSize = record->szUnCompressed;
    vfsArchive* a = record->archive;
    if (!a->writable) return readEntryHeadLocked(record, fixedFileName, out, capacity);
    osal_lock lock(a->tableMutex);
    *fullSize = record->szUnCompressed;
    return readEntryHeadLocked(record, fixedFileName, out, capacity);
}


int vfsUncompress(u8* dest, u32* destLen, const u8* source, u32 sourceLen) {
    z_stream stream = memoryStream(dest, *destLen, source, sourceLen);
    int rc = inflateInit(&stream);
    if (rc != Z_OK) return rc;
    rc = inflate(&stream, Z_FINISH);
    *destLen = static_cast<u32>(stream.total_out);
    inflateEnd(&stream);
    if (rc == Z_STREAM_END) return Z_OK;
    if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && stream.avail_in == 0)) return Z_DATA_ERROR;
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}

int vfsCompress(u8* dest, u32* destLen, const u8* source, u32 sourceLen, int level) {
    z_stream stream = memoryStream(dest, *destLen, source, sourceLen);
    int rc = deflateInit(&stream, level);
    if (rc != Z_OK) return rc;
    rc = deflate(&stream, Z_FINISH);
    *destLen = static_cast<u32>(stream.total_out);
    deflateEnd(&stream);
    if (rc == Z_STREAM_END) return Z_OK;
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}

}  // namespace dnk
