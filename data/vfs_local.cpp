// Loose files under the working directory. Names arrive lower-cased, while
// the trees on disk (the client's own "dnkData/", extracted archives) keep
// their mixed case; Linux names are case-sensitive, so a name that does not
// open as given is resolved component by component against case-folded
// directory listings, cached per directory and refreshed when the directory
// changes. Names are confined (no absolute path, no ".." component), while
// links the owner made are followed as the file system follows them: a data
// folder that is a link to another disk is read like any other.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/vdalloc.h"
#include "data/qvf.h"
#include "data/vfs.h"
#include "platform/osal.h"

namespace dnk {

namespace {

// The block of a loose file must hold its size and the NUL in a u32.
constexpr u64 kMaxLooseFile = 0xFFFFFFFFull;

std::string foldCase(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct DirListing {
    timespec modified{};
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> byFolded;  // the smallest name of each folding
};

class LocalNameCache {
public:
    // The path on disk that name stands for, or "" when nothing matches.
    std::string resolve(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string path;
        size_t start = 0;
        if (!name.empty() && name[0] == '/') {
            path = "/";
            start = 1;
        }
        while (start <= name.size()) {
            size_t slash = name.find('/', start);
            std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            std::string actual = matchIn(path.empty() ? "." : path, part);
            if (actual.empty() && !part.empty()) return "";
            path += actual;
            if (slash == std::string::npos) break;
            path += '/';
            start = slash + 1;
        }
        return path;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Gives the bucket array back too: nothing may stay allocated past shutdown.
        std::unordered_map<std::string, DirListing>().swap(listings_);
    }

private:
    std::string matchIn(const std::string& dir, const std::string& part) {
        if (part.empty() || part == "." || part == "..") return part;
        const DirListing* listing = listingOf(dir);
        if (!listing) return "";
        if (listing->names.count(part)) return part;
        auto it = listing->byFolded.find(foldCase(part));
        return it == listing->byFolded.end() ? "" : it->second;
    }

    const DirListing* listingOf(const std::string& dir) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
        auto it = listings_.find(dir);
        if (it != listings_.end() && it->second.modified.tv_sec == st.st_mtim.tv_sec &&
            it->second.modified.tv_nsec == st.st_mtim.tv_nsec)
            return &it->second;
        DIR* d = opendir(dir.c_str());
        if (!d) return nullptr;
        DirListing listing;
        listing.modified = st.st_mtim;
        while (dirent* entry = readdir(d)) {
            std::string n = entry->d_name;
            listing.names.insert(n);
            auto [slot, added] = listing.byFolded.emplace(foldCase(n), n);
            if (!added && n < slot->second) slot->second = n;
        }
        closedir(d);
        return &(listings_[dir] = std::move(listing));
    }

    std::mutex mutex_;
    std::unordered_map<std::string, DirListing> listings_;
};

LocalNameCache& nameCache() {
    static LocalNameCache cache;
    return cache;
}

// Opens a regular file: the name as given, else its case-insensitive match
// (opened tells which). A FIFO or device is passed over without waiting on it.
int openLocal(const char* name, std::string& opened) {
    opened = name;
    int fd = osal_openRegular(name, O_RDONLY);
    if (fd >= 0 || errno == EINVAL) return fd;
    opened = nameCache().resolve(name);
    if (opened.empty()) return -1;
    return osal_openRegular(opened.c_str(), O_RDONLY);
}

}  // namespace

void vfs_clearLocalCache() { nameCache().clear(); }

u8* readLocal(const char* name, u32* size) {
    if (size) *size = 0;
    if (!vfs_isConfinedName(name)) {
        log_printf('2', "vfs - readLocal(%s): name leaves the working directory - not read.\n", name);
        return nullptr;
    }
    std::string opened;
    int fd = openLocal(name, opened);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_printf('2', "vfs - readLocal(%s): seek failed.\n", name);
        close(fd);
        return nullptr;
    }
    u64 length = static_cast<u64>(st.st_size);
    if (length == 0) {
        log_printf('1', "vfs - readLocal(%s): file exists, but has 0 byte - treating as not existing.\n", name);
        close(fd);
        return nullptr;
    }
    if (length >= kMaxLooseFile || length + 1 > kMaxBlockSize) {
        log_printf('2', "vfs - readLocal(%s): file of %llu bytes is too large - not read.\n", name,
                   static_cast<unsigned long long>(length));
        close(fd);
        return nullptr;
    }
    u8* buffer = static_cast<u8*>(vdalloc(static_cast<u32>(length) + 1));
    if (!qvf_readAt(fd, 0, buffer, length)) {
        log_printf('2', "vfs - readLocal(%s): cannot read file - io error.\n", name);
        close(fd);
        vdfree(buffer);
        return nullptr;
    }
    close(fd);
    buffer[length] = 0;
    if (size) *size = static_cast<u32>(length);
    return buffer;
}

u32 readLocalHead(const char* name, u8* out, u32 capacity, u32* fullSize) {
    *fullSize = 0;
    if (!vfs_isConfinedName(name)) return 0;
    std::string opened;
    int fd = openLocal(name, opened);
    if (fd < 0) return 0;
    struct stat st;
    u32 got = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<u64>(st.st_size) < kMaxLooseFile) {
        const u32 want = static_cast<u32>(std::min<u64>(capacity, static_cast<u64>(st.st_size)));
        if (qvf_readAt(fd, 0, out, want)) {
            got = want;
            *fullSize = static_cast<u32>(st.st_size);
        }
    }
    close(fd);
    return got;
}

}  // namespace dnk
