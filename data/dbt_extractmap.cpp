// The map extraction: reads a map's world file, the ground and altitude files,
// every model and texture they name through the file system, and writes each
// under the output directory.
//
// Invariants: a name from game data that could leave the output directory is
// refused, no link below it is followed and no name is cut to fit; each file is
// replaced whole through osal_replaceFile as the tool's own output, so a stop
// leaves the old file or the new one; a close request stops the extraction
// between files and between 1 MiB writes.
#include "data/dbt_extractmap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/exception.h"
#include "core/log.h"
#include "core/vdalloc.h"
#include "data/vdgnd.h"
#include "data/vdrsm.h"
#include "data/vdrsw.h"
#include "data/vfs.h"
#include "platform/osal.h"

namespace {

constexpr std::size_t kNameSize = 255;

// Formats a path into a fixed buffer; a name that does not fit is refused,
// never cut.
template <typename... Args>
void formatName(char (&out)[kNameSize], const char* format, Args... args) {
    int n = std::snprintf(out, sizeof(out), format, args...);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(out))
        DNK_THROW_FATAL("extractMap: name too long ('%s' ...)\n", out);
}

// Stops the extraction with the message (format and its arguments), the
// reason put behind its text, before its final newline.
template <typename... Args>
[[noreturn]] void throwFailure(const char* reason, const char* format, Args... args) {
    char message[1024];
    std::snprintf(message, sizeof(message), format, args...);
    std::size_t length = std::strlen(message);
    const bool newline = length > 0 && message[length - 1] == '\n';
    if (newline) message[--length] = 0;
    DNK_THROW_FATAL("%s: %s%s", message, reason, newline ? "\n" : "");
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Names come from game data: refuse anything that could leave the output
// directory.
void checkRelativePath(const char* path) {
    if (!dnk::vfs_isConfinedName(path))
        DNK_THROW_FATAL("writeFile: refusing path '%s' outside the output directory\n", path);
}

void makeDirectory(const char* name) {
    if (mkdir(name, 0755) != 0 && errno != EEXIST)
        throwFailure(std::strerror(errno), "writeFile: cannot create directory '%s'\n", name);
}

struct FileBuffer {
    u8* data = nullptr;
    u32 size = 0;
    ~FileBuffer() { vdfree(data); }
};

// Reads a file that must exist; missingFormat gets the arguments given.
template <typename... Args>
void readRequired(FileBuffer& file, const char* path, const char* missingFormat, Args... args) {
    file.data = dnk::vfs_readFile(path, &file.size, 0);
    if (!file.data) DNK_THROW_FATAL(missingFormat, args...);
}

// Stops the extraction for a close request (SIGTERM, SIGINT, SIGHUP).
[[noreturn]] void throwInterrupted(const char* completeName) {
    auto* stop = new ExtractInterrupted;
    std::snprintf(stop->file, sizeof(stop->file), "%s", completeName);
    throw stop;
}

constexpr std::size_t kWriteStep = 1u << 20;  // a close request is seen between steps

bool noCloseRequested(void*) { return osal_closeRequests() == 0; }

// Replaces name inside dirFd by the data through the one routine that
// replaces stored files, as the tool's own output: a link or a file of other
// names there is refused, and a stop at any point leaves the old file or the
// new one, whole (a kill may leave the new copy, which the next write of the
// name removes once its process is gone; never a cut file under the final
// name). The folder's sync after the rename only delays the rename's record
// on disk: told, not fatal.
void storeWhole(int dirFd, const char* name, const u8* data, u32 size, const char* completeName) {
    if (osal_closeRequests() != 0) throwInterrupted(completeName);
    osal_replaceOptions options;
    options.rule = osal_replaceRule::ownOutput;
    options.dirFd = dirFd;
    options.stepSize = kWriteStep;
    options.goOn = noCloseRequested;
    osal_replaceResult result;
    if (osal_replaceFile(name, data, size, &result, options)) return;
    if (result.stopped) throwInterrupted(completeName);
    const char* reason = result.refused ? result.refused : std::strerror(result.error);
    if (result.replaced) {
        log_printf('2', "writeFile: '%s' written, but the folder sync failed (%s) - the new file may not survive a "
                   "power loss\n", completeName, reason);
        return;
    }
    const std::string step = result.step;
    if (step == "write" || step == "sync" || step == "close")  // a deferred write error shows at the sync or close
        throwFailure(reason, "writeFile: cannot write content (len: %u bytes) to file '%s'\n", size, completeName);
    if (step == "rename") throwFailure(reason, "writeFile: cannot replace file '%s'\n", completeName);
    throwFailure(reason, "writeFile: cannot open file '%s'\n", completeName);
}

}  // namespace

void writeFile(const char* outputDirectory, const char* path, const u8* data, u32 size) {
    checkRelativePath(path);
    char completeName[kNameSize];
    formatName(completeName, "%s/%s", outputDirectory, path);
    char* below = completeName + std::strlen(outputDirectory);  // the separator joining the two
    for (char* p = completeName; *p; ++p)
        if (isSeparator(*p)) *p = '/';

    // The output directory is the user's choice: made like any directory and
    // entered even through a link.
    for (char* p = completeName + 1; p < below; ++p) {
        if (*p != '/') continue;
        *p = 0;
        makeDirectory(completeName);
        *p = '/';
    }
    *below = 0;
    makeDirectory(completeName);
    osal_fd dir(open(completeName, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) throwFailure(std::strerror(errno), "writeFile: cannot create directory '%s'\n", completeName);
    *below = '/';

    // Below it every name comes from game data: each level is entered
    // without following a link, so nothing lands outside the output directory.
    char* name = below + 1;
    for (char* p = name; *p; ++p) {
        if (*p != '/') continue;
        *p = 0;
        if (*name) {  // "a//b" names the same directory as "a/b"
            osal_fd next(osal_openDirBelow(dir.fd, name, true));
            if (next.fd < 0)
                throwFailure(std::strerror(errno), "writeFile: cannot create directory '%s'\n", completeName);
            std::swap(dir.fd, next.fd);
        }
        *p = '/';
        name = p + 1;
    }
    // What is there now stays until the new copy is whole; only a regular
    // file of one name is replaced.
    storeWhole(dir.fd, name, data, size, completeName);
}

// Copies a file the map references without reading it: its loading line,
// then the file read and written under the same path; a missing one stops
// the extraction with missingFormat, given the path and the referrer.
void copyReferenced(const char* outputDirectory, const char* pathFormat, const char* name, const char* loadingFormat,
                    const char* missingFormat, const char* referrer) {
    char path[kNameSize];
    formatName(path, pathFormat, name);
    log_printf('1', loadingFormat, path);
    FileBuffer file;
    readRequired(file, path, missingFormat, path, referrer);
    writeFile(outputDirectory, path, file.data, file.size);
}

// The first bytes of a file and its full size, read without inflating the
// rest; got is 0 for a file that cannot be read (left to readRequired).
struct FileHead {
    u8 bytes[64];
    u32 got = 0;
    u32 fullSize = 0;
    FileHead(const char* path, u32 want) {
        got = dnk::vfs_readFileHead(path, bytes, std::min<u32>(want, sizeof(bytes)), &fullSize);
    }
};

void extractMap(const char* mapName, const char* outputDirectory, const ExtractSizeChecks& checks) {
    char fileName[kNameSize];
    formatName(fileName, "data/%s.rsw", mapName);
    log_printf('1', "Loading RSW '%s'\n", fileName);
    std::unique_ptr<dnk::vdRsw> world;
    {
        FileBuffer file;
        readRequired(file, fileName, "cannot open RSW '%s' for map '%s'", fileName, mapName);
        writeFile(outputDirectory, fileName, file.data, file.size);
        world.reset(new dnk::vdRsw(file.data, file.size));
    }

    for (u32 i = 0; i < world->modelCount; ++i) {
        char modelName[kNameSize];
        formatName(modelName, "data/model/%s", world->models[i]->file);
        log_printf('1', "Loading RSM '%s'\n", modelName);
        FileBuffer file;
        readRequired(file, modelName, "cannot open model '%s' which is referenced by rsw.\n", modelName);
        writeFile(outputDirectory, modelName, file.data, file.size);
        std::unique_ptr<dnk::vdRsm> model(new dnk::vdRsm(file.data, file.size));
        for (i32 t = 0; t < model->textureCount; ++t)
            copyReferenced(outputDirectory, "data/texture/%s", model->getTextureName(static_cast<u32>(t)),
                           "Loading Texture '%s'\n", "cannot open texture '%s' as required by model '%s'.", modelName);
    }

    for (u32 i = 0; i < world->soundCount; ++i)
        copyReferenced(outputDirectory, "data/wav/%s", world->sounds[i]->file, "Loading Sound '%s'\n",
                       "cannot open Sound '%s' as referenced in RSW\n", nullptr);

    u32 groundWidth = 0;
    u32 groundHeight = 0;
    {
        char groundName[kNameSize];
        formatName(groundName, "data/%s", world->gndFile);
        log_printf('1', "Loading GND '%s'\n", groundName);
        std::unique_ptr<dnk::vdGnd> ground;
        {
            // A ground beyond the scene's limits costs no more than its header.
            const FileHead head(groundName, checks.headBytes);
            if (head.got > 0 && !checks.ground(mapName, head.bytes, head.got))
                DNK_THROW_FATAL("GND '%s' of map '%s' is too big for a scene - map refused", groundName, mapName);
            FileBuffer file;
            readRequired(file, groundName, "cannot open GND file '%s' as referenced in RSW\n", groundName);
            writeFile(outputDirectory, groundName, file.data, file.size);
            ground.reset(new dnk::vdGnd(file.data, file.size));
        }
        groundWidth = ground->width;
        groundHeight = ground->height;
        for (i32 t = 0; t < ground->textureCount; ++t)
            copyReferenced(outputDirectory, "data/texture/%s", ground->getTextureName(t), "Loading Texture '%s'\n",
                           "cannot open Texture '%s' as refrenced by GND '%s'\n", groundName);
    }

    {
        char altitudeName[kNameSize];
        formatName(altitudeName, "data/%s", world->gatFile);
        log_printf('1', "Loading  GAT '%s'\n", altitudeName);
        const FileHead head(altitudeName, checks.headBytes);
        if (head.got > 0 && !checks.altitude(mapName, world->gatFile, head.bytes, head.got, head.fullSize,
                                             groundWidth, groundHeight))
            DNK_THROW_FATAL("GAT '%s' of map '%s' does not fit its ground - map refused", altitudeName, mapName);
        FileBuffer file;
        readRequired(file, altitudeName, "cannot open GAT '%s' as refrenced in RSW\n", altitudeName);
        writeFile(outputDirectory, altitudeName, file.data, file.size);
    }

    world.reset();
    log_printf('1', "Successfully Extracted Map '%s' with all dependencies!\n", mapName);
}
