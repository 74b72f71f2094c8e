// The map extraction tool end to end: the input is the files of an archive
// (see fuzz_splitFiles), mounted as the tool mounts its archives; the map
// "testmap" is extracted into a scratch output folder. It ends with its
// success line or an exception; whatever it wrote lies inside the output
// folder and holds what the file system reads under that name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/exception.h"
#include "data/dbt_extractmap.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_start.h"
#include "fuzz/fuzz_vfs.h"
#include "render/scene.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "fuzz_extract: %s: %s\n", what, name.c_str());
    std::abort();
}

// A name as the file system keys it, less the "." and empty components that
// the output folder's paths drop.
std::string onDisk(const std::string& name) {
    std::string out, part;
    for (size_t i = 0; i <= name.size(); ++i) {
        char c = i < name.size() ? name[i] : '/';
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != '/') {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        part.clear();
    }
    return out;
}

// Every file under out lies inside it and holds the bytes the file system
// reads under its name (through aliases), or those of a file whose name
// differs from it only by "." or empty components.
void checkWritten(const fs::path& out, const fuzz_files& files) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_directory()) continue;
        if (!entry.is_regular_file()) fail("not a regular file", entry.path());
        const std::string name = fs::relative(entry.path(), out).generic_string();
        bool found = false;
        std::string expected = fuzz_read(name, &found);
        FILE* f = std::fopen(entry.path().c_str(), "rb");
        if (!f) fail("cannot read back", name);
        std::string written;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) written.append(buffer, n);
        std::fclose(f);
        if (found && written == expected) continue;
        bool spelled = false;
        for (const auto& [fileName, bytes] : files) spelled = spelled || (bytes == written && onDisk(fileName) == onDisk(name));
        if (!spelled) fail("written bytes differ from the archive's", name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_startOnce();
    static const fs::path scratch = fuzz_scratchDir();
    const fs::path archive = scratch / "data.qvf", out = scratch / "out";
    const fuzz_files files = fuzz_splitFiles(data, size);
    const std::string bytes = fuzz_buildArchive(files);
    fuzz_writeFile(archive, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    fs::create_directory(out);

    fuzz_mount(archive.string(), false);
    try {
        const ExtractSizeChecks checks = {dnk::Scene::kMapHeadBytes, dnk::Scene::groundHeadFits,
                                          dnk::Scene::altitudeHeadFits};
        extractMap("testmap", out.c_str(), checks);
    } catch (fatalErrorException* e) {
        delete e;
    } catch (Exception* e) {
        delete e;
    }
    // Nothing beside the archive and the output folder.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch))
        if (entry.path() != archive && entry.path() != out) fail("written outside the output folder", entry.path());
    checkWritten(out, files);
    dnk::vfs_final();
    fs::remove_all(out);
    return 0;
}
