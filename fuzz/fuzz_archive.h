#pragma once
// Writes an archive holding given files, for the targets whose input is a
// set of files rather than an archive: the fuzzer then mutates the files'
// names and bytes, not their compressed streams.
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "data/qvf.h"

using fuzz_files = std::vector<std::pair<std::string, std::string>>;

// The input as files: each is a name length (u8), the name, a size (u32,
// little-endian, cut to what is left) and the bytes.
inline fuzz_files fuzz_splitFiles(const uint8_t* data, size_t size) {
    fuzz_files files;
    size_t pos = 0;
    while (pos < size) {
        size_t nameLength = data[pos++];
        if (nameLength > size - pos) break;
        std::string name(reinterpret_cast<const char*>(data + pos), nameLength);
        pos += nameLength;
        if (size - pos < 4) break;
        size_t length = std::min<size_t>(dnk::qvf_getU32(data + pos), size - pos - 4);
        pos += 4;
        files.emplace_back(name, std::string(reinterpret_cast<const char*>(data + pos), length));
        pos += length;
    }
    return files;
}

inline std::string fuzz_deflate(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  data.size(), 6) != Z_OK)
        std::abort();
    out.resize(size);
    return out;
}

// Plain entries (flags 0x01) in order, then their table.
inline std::string fuzz_buildArchive(const fuzz_files& files) {
    std::string body, records;
    auto u32le = [](u32 v) {
        u8 b[4];
        dnk::qvf_putU32(b, v);
        return std::string(reinterpret_cast<char*>(b), 4);
    };
    for (const auto& [name, bytes] : files) {
        if (name.find('\0') != std::string::npos) continue;
        std::string stream = fuzz_deflate(bytes);
        u32 aligned = static_cast<u32>((stream.size() + 7) & ~size_t(7));
        records += name + '\0' + u32le(static_cast<u32>(stream.size())) + u32le(aligned) +
                   u32le(static_cast<u32>(bytes.size())) + '\x01' + u32le(static_cast<u32>(body.size()));
        stream.resize(aligned, '\0');
        body += stream;
    }
    std::string table = fuzz_deflate(records);
    std::string header(reinterpret_cast<const char*>(dnk::kQvfMagic), sizeof(dnk::kQvfMagic));
    header += std::string(14, '\0');
    header += u32le(static_cast<u32>(body.size())) + u32le(0) + u32le(static_cast<u32>(files.size()) + 7) +
              u32le(dnk::QVF_VERSION);
    return header + body + u32le(static_cast<u32>(table.size())) + u32le(static_cast<u32>(records.size())) + table;
}
