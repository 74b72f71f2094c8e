// Enciphering and deciphering an entry's stored bytes, for each mode and any
// stream length, gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/decipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    u32 szCompressed = 0;
    std::memcpy(&szCompressed, data, 4);
    const u8 flags = data[4] & 0x06 ? data[4] & 0x06 : 0x02;
    const u8* stored = data + 5;
    const u32 length = static_cast<u32>(size - 5);
    dnk::keyschedule schedule;
    dnk::desClearKeySchedule(&schedule);
    std::vector<u8> enciphered(length + 1), back(length + 1);
    dnk::qvfDecodeEntry(enciphered.data(), stored, length, flags, szCompressed, &schedule, dnk::DES_ENCIPHER);
    dnk::qvfDecodeEntry(back.data(), enciphered.data(), length, flags, szCompressed, &schedule, dnk::DES_DECIPHER);
    if (length && std::memcmp(back.data(), stored, length) != 0) std::abort();
    return 0;
}
