// The durable writing of stored files: one routine replaces a stored file
// whole for every writer (osal_replaceFile: the configuration as its owner
// keeps it, the extraction's output as the tool's own), a new file such as
// a kept copy is written whole or not at all (osal_writeNewFile,
// osal_copyToNewFile), this process's temporary names beside them and the
// removal of those that killed writers left, the checked opens of regular
// files and folders, and the file calls a test may swap (osal_setFileCalls).
//
// Invariants: a stored file is replaced whole (a new file of this process's
// own, "<name>.new.<pid>.<n>", synced and renamed) keeping its mode and,
// where the process may give them, its owner and group; the owner's file
// keeps its links too, written in place only where nothing else keeps those
// (and the result says so), a read-only one left alone; the writer's own
// output is never reached through a link nor written through another name.
// A writer asked between steps may stop: the file stays what it was. A new
// file is written whole or not at all and never over one that exists.
// Leftovers of killed writers are removed once their process is gone, never
// a live one's. The calls whose failures a test has to reach (open, write,
// sync, rename, link) go through the table a test may swap; a failure keeps
// its first errno.
#include "platform/osal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The file is truncated only once it is known to be a regular one (and,
// with singleName, one that has no other name to reach it by).
int openRegularAt(int dirFd, const char* path, int flags, bool singleName) {
    int fd = openat(dirFd, path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (singleName && st.st_nlink > 1) {
        close(fd);
        errno = EMLINK;
        return -1;
    }
    if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int osal_openRegular(const char* path, int flags) { return openRegularAt(AT_FDCWD, path, flags, false); }

int osal_openRegularBelow(int dirFd, const char* name, int flags) {
    return openRegularAt(dirFd, name, flags | O_NOFOLLOW, true);
}

namespace {
const char* refusedKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISBLK(mode)) return "a block device";
    return nullptr;
}
}  // namespace

int osal_openOutput(const char* path, int flags, const char** refused) {
    *refused = nullptr;
    int fd = open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0) {
        // A FIFO without a reader or a socket (ENXIO), a folder (EISDIR).
        const int error = errno;
        *refused = stat(path, &st) == 0 ? refusedKind(st.st_mode) : nullptr;
        errno = *refused ? EINVAL : error;
        return -1;
    }
    auto failWith = [fd](int error) {
        close(fd);
        errno = error;
        return -1;
    };
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fstat(fd, &st) != 0) return failWith(errno);
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {  // a FIFO that has a reader opens
        *refused = refusedKind(st.st_mode);
        if (!*refused) *refused = "not a file";
        return failWith(EINVAL);
    }
    if (fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return failWith(errno);
    if (S_ISREG(st.st_mode) && (flags & O_TRUNC) && ftruncate(fd, 0) != 0) return failWith(errno);
    return fd;
}

int osal_openDirBelow(int dirFd, const char* name, bool create) {
    if (create && mkdirat(dirFd, name, 0755) != 0 && errno != EEXIST) return -1;
    int fd = openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return -1;
    }
    return fd;
}

static_assert(OSAL_CWD == AT_FDCWD, "osal.h names the working directory as the system does");

namespace {

int systemOpenAt(int dirFd, const char* name, int flags, int mode) { return openat(dirFd, name, flags, mode); }
long systemWrite(int fd, const void* data, std::size_t size, long long offset) {
    return offset >= 0 ? pwrite(fd, data, size, static_cast<off_t>(offset)) : write(fd, data, size);
}
int systemSync(int fd) { return fsync(fd); }
int systemRenameAt(int fromDir, const char* from, int toDir, const char* to) {
    return renameat(fromDir, from, toDir, to);
}
int systemLinkAt(int fromDir, const char* from, int toDir, const char* to) {
    return linkat(fromDir, from, toDir, to, 0);
}

const osal_fileCalls kSystemFileCalls = {systemOpenAt, systemWrite, systemSync, systemRenameAt, systemLinkAt};
std::atomic<const osal_fileCalls*> g_fileCalls{&kSystemFileCalls};

const osal_fileCalls& fileCalls() { return *g_fileCalls.load(std::memory_order_acquire); }
// A test's table made before the link call existed leaves it out.
int callLinkAt(int fromDir, const char* from, int toDir, const char* to) {
    auto link = fileCalls().linkAt ? fileCalls().linkAt : systemLinkAt;
    return link(fromDir, from, toDir, to);
}

// Keeps the first failure's errno across the clean-up calls after it.
struct SavedErrno {
    int error = errno;
    ~SavedErrno() { errno = error; }
};

// What a new file holds: bytes in memory, or the whole of an open file;
// written in steps, the writer asked between two whether to go on.
struct Content {
    const void* data = nullptr;
    std::size_t size = 0;
    int fromFd = -1;
    std::size_t stepSize = 0;  // 0: the bytes in one go, an open file in 1 MiB steps
    bool (*goOn)(void* user) = nullptr;
    void* user = nullptr;
    mutable bool stopped = false;  // goOn said no
};

// false (errno ECANCELED) when the writer wants no more steps.
bool nextStep(const Content& content) {
    if (!content.goOn || content.goOn(content.user)) return true;
    content.stopped = true;
    errno = ECANCELED;
    return false;
}

bool writeBytes(int fd, const Content& content) {
    const char* from = static_cast<const char*>(content.data);
    const std::size_t step = content.stepSize ? content.stepSize : content.size;
    for (std::size_t at = 0; at < content.size; at += step) {
        if (at > 0 && !nextStep(content)) return false;
        if (!osal_writeAll(fd, from + at, std::min(step, content.size - at))) return false;
    }
    return true;
}

bool writeContent(int fd, const Content& content) {
    if (content.fromFd < 0) return writeBytes(fd, content);
    const std::size_t step = content.stepSize ? content.stepSize : std::size_t{1} << 20;
    std::unique_ptr<char[]> chunk(new char[step]);
    for (off_t at = 0;;) {
        ssize_t got = pread(content.fromFd, chunk.get(), step, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if ((at > 0 && !nextStep(content)) || !osal_writeAll(fd, chunk.get(), static_cast<std::size_t>(got)))
            return false;
        at += got;
    }
}

// Who a new file belongs to and which permissions it has: the file it
// stands for's, or (mode < 0) this process's with 0644 less the umask.
struct Owner {
    int mode = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Writes name inside dirFd, never over a file that exists nor through a
// link, synced; made only readable to this process until it has the
// owner's permissions. Nothing is left behind on failure.
bool writeNew(int dirFd, const char* name, const Content& content, const Owner& owner, const char** step) {
    *step = "open";
    int fd = fileCalls().openAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                owner.mode < 0 ? 0644 : 0600);
    if (fd < 0) return false;
    bool ok = true;
    // The owner first: a change of owner clears the set-id bits that the mode then puts back.
    if (owner.uid != static_cast<uid_t>(-1)) {
        *step = "owner";
        ok = fchown(fd, owner.uid, owner.gid) == 0;
    }
    if (ok && owner.mode >= 0) {
        *step = "mode";
        ok = fchmod(fd, static_cast<mode_t>(owner.mode)) == 0;
    }
    if (ok) {
        *step = "write";
        ok = writeContent(fd, content);
    }
    if (ok) {
        *step = "sync";
        ok = fileCalls().sync(fd) == 0;
    }
    if (!ok) {
        SavedErrno saved;
        close(fd);
        unlinkat(dirFd, name, 0);
        return false;
    }
    *step = "close";
    if (close(fd) != 0) {
        SavedErrno saved;
        unlinkat(dirFd, name, 0);
        return false;
    }
    return true;
}

// "<base>.new.<pid>.<n>": a name of this process's own, so two processes
// saving at once never write into one file.
std::string tempName(const char* base) {
    static std::atomic<unsigned> s_serial{0};
    return std::string(base) + ".new." + std::to_string(getpid()) + "." + std::to_string(s_serial++);
}

// The process that wrote "<base>.new.<pid>.<n>", when the name is one of ours.
pid_t tempOwner(const char* name, const std::string& prefix) {
    if (std::strncmp(name, prefix.data(), prefix.size()) != 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(name + prefix.size(), &end, 10);
    if (end == name + prefix.size() || *end != '.' || pid <= 0) return 0;
    for (const char* c = end + 1; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    return end[1] ? static_cast<pid_t>(pid) : 0;
}

// A save that was killed leaves its new file behind; the next one removes
// those whose process is gone (a live one may be saving right now).
void removeStaleTemps(int dirFd, const char* base) {
    int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) close(fd);
        return;
    }
    const std::string prefix = std::string(base) + ".new.";
    while (dirent* e = readdir(dir)) {
        pid_t owner = tempOwner(e->d_name, prefix);
        if (owner != 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH)
            unlinkat(dirFd, e->d_name, 0);
    }
    closedir(dir);
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char* baseOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Writes a new name whole or not at all: a temporary file of this process
// beside it, synced, then given the name (never replacing one that exists).
bool writeNewWhole(int dirFd, const char* name, const Content& content, const char** step) {
    const std::string path(name);
    *step = "open";
    osal_fd dir(openat(dirFd, folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return false;
    const char* base = baseOf(path);
    removeStaleTemps(dir.fd, base);
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = tempName(base);
        if (writeNew(dir.fd, temp.c_str(), content, Owner(), step)) break;
        if (errno != EEXIST || attempt == 100) return false;
    }
    *step = "link";
    const bool linked = callLinkAt(dir.fd, temp.c_str(), dir.fd, base) == 0;
    SavedErrno saved;
    unlinkat(dir.fd, temp.c_str(), 0);
    return linked;
}

// path (inside dirFd) with its symbolic links followed to the file they
// lead to, which may not exist (a link whose target is missing: the target
// is written). false with errno set when the chain does not end.
bool followLinks(int dirFd, const std::string& path, std::string* target) {
    *target = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (fstatat(dirFd, target->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || errno == ENOTDIR;
        if (!S_ISLNK(st.st_mode)) return true;
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = readlinkat(dirFd, target->c_str(), to.data(), to.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) >= to.size()) {  // grew since: read it again
            --hop;
            continue;
        }
        to.resize(static_cast<std::size_t>(n));
        *target = to[0] == '/' ? to : folderOf(*target) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

// Whether this process may write the file: its permissions say so, and,
// for a process that may write any file, someone may. A file nobody may
// write was made read-only by its owner.
bool mayWrite(int dirFd, const char* base, const struct stat& st) {
    if (faccessat(dirFd, base, W_OK, AT_EACCESS) != 0) return false;
    if (geteuid() == 0 && (st.st_mode & 0222) == 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Why what stands at a name is not replaced (errno set), or null. The
// writer's own output takes only a regular file of one name.
const char* refusal(const struct stat& st, bool ownOutput) {
    if (ownOutput && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return "a symbolic link is not followed";
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return "not a regular file";
    }
    if (ownOutput && st.st_nlink > 1) {
        errno = EMLINK;
        return "the file has other names (hard links)";
    }
    return nullptr;
}

// Writes the file over its own bytes, as a plain open for writing does: the
// only way to keep a file's other names, or when its folder takes no new
// file. Not atomic: a stop in the middle leaves it cut.
bool writeInPlace(int dirFd, const char* base, const Content& content, osal_replaceResult* result) {
    result->inPlace = true;
    auto fail = [&](const char* step) {
        result->step = step;
        result->error = errno;
        return false;
    };
    osal_fd fd(fileCalls().openAt(dirFd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (fd.fd < 0) return fail("open");
    struct stat st;
    if (fstat(fd.fd, &st) != 0) return fail("open");
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return fail("open");
    }
    if (ftruncate(fd.fd, 0) != 0) return fail("truncate");
    result->cut = true;
    if (!writeContent(fd.fd, content)) return fail("write");
    if (fileCalls().sync(fd.fd) != 0) return fail("sync");
    int closing = fd.fd;
    fd.fd = -1;
    if (close(closing) != 0) return fail("close");
    result->cut = false;
    result->replaced = true;
    return true;
}

}  // namespace

const osal_fileCalls& osal_systemFileCalls() { return kSystemFileCalls; }

void osal_setFileCalls(const osal_fileCalls* calls) {
    g_fileCalls.store(calls ? calls : &kSystemFileCalls, std::memory_order_release);
}

bool osal_writeAll(int fd, const void* data, std::size_t size, long long offset) {
    const char* from = static_cast<const char*>(data);
    while (size > 0) {
        long n = fileCalls().write(fd, from, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        from += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
    return true;
}

int osal_syncFile(int fd) { return fileCalls().sync(fd); }

bool osal_writeNewFile(int dirFd, const char* name, const void* data, std::size_t size, const char** step) {
    Content content;
    content.data = data;
    content.size = size;
    return writeNewWhole(dirFd, name, content, step);
}

bool osal_copyToNewFile(int dirFd, const char* name, int fromFd, const char** step) {
    Content content;
    content.fromFd = fromFd;
    return writeNewWhole(dirFd, name, content, step);
}

bool osal_replaceFile(const char* path, const void* data, std::size_t size, osal_replaceResult* result,
                      const osal_replaceOptions& options) {
    *result = osal_replaceResult();
    const bool ownOutput = options.rule == osal_replaceRule::ownOutput;
    Content content;
    content.data = data;
    content.size = size;
    content.stepSize = options.stepSize;
    content.goOn = options.goOn;
    content.user = options.user;
    auto fail = [&](const char* step, const std::string& file) {
        result->step = step;
        result->error = errno;
        result->file = file;
        return false;
    };
    if (!*path || path[std::strlen(path) - 1] == '/') {
        errno = EISDIR;
        return fail("open", path);
    }
    if (ownOutput && std::strchr(path, '/')) {  // its folders are the writer's to open, link by link
        errno = EINVAL;
        return fail("open", path);
    }
    if (ownOutput)
        result->target = path;
    else if (!followLinks(options.dirFd, path, &result->target))
        return fail("open", path);
    const std::string& target = result->target;
    const std::string folder = folderOf(target);
    const char* base = baseOf(target);
    osal_fd dir(fileCalls().openAt(options.dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.fd < 0) return fail("open", folder);

    struct stat old;
    const bool exists = fstatat(dir.fd, base, &old, AT_SYMLINK_NOFOLLOW) == 0;
    Owner owner;
    const char* inPlace = nullptr;  // why the file is written over its own bytes
    if (exists) {
        result->refused = refusal(old, ownOutput);
        if (result->refused) return fail("open", target);
        if (!ownOutput && !mayWrite(dir.fd, base, old)) {
            result->readOnly = true;
            return fail("open", target);
        }
        // The new file has the old one's permissions, owner and group.
        owner.mode = static_cast<int>(old.st_mode & 07777);
        owner.uid = old.st_uid;
        owner.gid = old.st_gid;
        const bool othersFile = geteuid() != 0 && old.st_uid != geteuid();
        if (ownOutput && othersFile)
            owner = Owner();  // output is replaced whatever it takes: by a file of this process's own
        else if (!ownOutput && old.st_nlink > 1)
            inPlace = "it has other hard links";
        else if (!ownOutput && othersFile)
            inPlace = "a new file would not be its owner's";
    }

    std::string temp;
    const char* step = "open";
    for (int attempt = 0; !inPlace; ++attempt) {
        temp = tempName(base);
        if (writeNew(dir.fd, temp.c_str(), content, owner, &step)) break;
        result->stopped = content.stopped;
        const bool noNewFile = std::strcmp(step, "open") == 0 && (errno == EACCES || errno == EPERM);
        const bool notOwners = std::strcmp(step, "owner") == 0 && errno == EPERM;
        if (ownOutput && notOwners)
            owner = Owner();  // a group this process is not in: the file becomes its own
        else if (exists && !ownOutput && noNewFile)
            inPlace = "its folder takes no new file";
        else if (exists && !ownOutput && notOwners)
            inPlace = "a new file could not have its owner and group";
        else if (errno != EEXIST || attempt == 100)
            return fail(step, folder == "." ? temp : folder + "/" + temp);
    }
    if (inPlace) {
        result->inPlaceReason = inPlace;
        result->file = target;
        const bool written = writeInPlace(dir.fd, base, content, result);
        result->stopped = content.stopped;
        return written;
    }
    if (fileCalls().renameAt(dir.fd, temp.c_str(), dir.fd, base) != 0) {
        fail("rename", folder == "." ? temp : folder + "/" + temp);
        unlinkat(dir.fd, temp.c_str(), 0);
        return false;
    }
    result->replaced = true;
    removeStaleTemps(dir.fd, base);
    if (fileCalls().sync(dir.fd) != 0) return fail("folder sync", folder);
    return true;
}

osal_fd::~osal_fd() {
    if (fd >= 0) close(fd);
}
