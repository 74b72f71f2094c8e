// The DES step and byte shuffle that decipher archive entries stored with
// flags 0x02 or 0x04. Pure functions on the caller's buffers with every
// temporary on the stack, so any number of workers decipher at once.
#include "data/decipher.h"

#include <cstring>

namespace dnk {

namespace {

constexpr u8 kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                        38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                        36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                        34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Expansion of R (bits 1..32) to 48 bits.
constexpr u8 kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                       12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                       22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr u8 kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3, 4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2, 12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5, 11, 12, 4, 15, 13, 8,  11, 5,  6, 15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1,  3, 14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0, 11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Mixed mode exchanges these byte values pairwise in the last byte of a shuffled block.
constexpr u8 kSwapPairs[7][2] = {{0x00, 0x2B}, {0x01, 0x68}, {0x48, 0x77}, {0x60, 0xFF},
                                 {0x6C, 0x80}, {0xB9, 0xC0}, {0xEB, 0xFE}};

// Built at compile time: identity first, then each pair swapped both ways. The fourteen values in
// kSwapPairs are all distinct, so the map is its own inverse and one table serves both directions.
struct SwapTable {
    u8 map[256];
    constexpr SwapTable() : map{} {
        for (int i = 0; i < 256; ++i) map[i] = static_cast<u8>(i);
        for (const auto& pair : kSwapPairs) {
            map[pair[0]] = pair[1];
            map[pair[1]] = pair[0];
        }
    }
};
constexpr SwapTable kSwap;

// Blocks below this index are always DES-processed; header mode stops there.
constexpr u32 kLeadingBlocks = 20;

// Positions are 1-based and count from the most significant bit of byte 0, so position 9 gives
// index 8, byte 1, shift 7: the top bit of the second byte.
inline u8 bitAt(const u8* bytes, u32 position) {
    u32 index = position - 1;
    return (bytes[index >> 3] >> (7 - (index & 7))) & 1;
}

// Uses the same 1-based, top-bit-first numbering as bitAt, so a table read by one can be written
// by the other.
inline void setBit(u8* bytes, u32 position, u8 value) {
    u32 index = position - 1;
    u8 mask = static_cast<u8>(0x80 >> (index & 7));
    if (value) bytes[index >> 3] |= mask;
    else bytes[index >> 3] &= static_cast<u8>(~mask);
}

void swapHalves(u8* block) {
    u8 left[4];
    std::memcpy(left, block, 4);
    std::memcpy(block, block + 4, 4);
    std::memcpy(block + 4, left, 4);
}

}  // namespace

void desClearKeySchedule(keyschedule* schedule) { std::memset(schedule, 0, sizeof(*schedule)); }

// Output bit i+1 is taken from input bit table[i]. The permutation is built in a zeroed temporary
// and copied back, so the block may be permuted in place.
void desPermute(u8* block, const u8 table[64]) {
    u8 tmpblock[8] = {};
    for (u32 i = 0; i < 64; ++i) setBit(tmpblock, i + 1, bitAt(block, table[i]));
    std::memcpy(block, tmpblock, 8);
}

// Only the left half (bytes 0..3) changes; it is XORed with f of the right half. Each of the 8
// groups takes 6 bits of the right half through kE and XORs them with the top 6 bits of its key
// byte.
void desRoundF(u8* block, const u8* roundKey) {
    const u8* right = block + 4;
    u8 sboxOut[4] = {};
    for (u32 group = 0; group < 8; ++group) {
        u8 bits = 0;
        for (u32 b = 0; b < 6; ++b) bits = static_cast<u8>((bits << 1) | bitAt(right, kE[group * 6 + b]));
        bits ^= static_cast<u8>(roundKey[group] >> 2);
        // The outer bits give the row and the middle four the column: bits 0b100101 give row 3,
        // column 2.
        u32 row = ((bits >> 4) & 2) | (bits & 1);
        u32 column = (bits >> 1) & 0xF;
        u8 value = kS[group][row * 16 + column];
        // Even groups fill the high nibble of their byte and odd groups the low one, so groups 0
        // and 1 share sboxOut[0].
        sboxOut[group >> 1] |= static_cast<u8>((group & 1) ? value : value << 4);
    }
    u8 f[4] = {};
    for (u32 i = 0; i < 32; ++i) setBit(f, i + 1, bitAt(sboxOut, kP[i]));
    for (u32 i = 0; i < 4; ++i) block[i] ^= f[i];
}

// Each round is followed by a half swap, and the extra swap after the loop undoes the last one.
// With rounds 1 the net effect between the two permutations is left ^= f(right) using key 0 (key
// 15 when deciphering).
u8* desProcessBlock(u8 rounds, u8* dst, const u8* src, const keyschedule* schedule, u8 direction) {
    std::memcpy(dst, src, 8);
    desPermute(dst, kIP);
    for (u32 r = 0; r < rounds; ++r) {
        u32 k = direction == DES_DECIPHER ? 15 - r : r;
        // The mask keeps the key index within the 16 schedule entries for any round count.
        desRoundF(dst, schedule->keys[k & 15]);
        swapHalves(dst);
    }
    swapHalves(dst);
    desPermute(dst, kFP);
    return dst;
}

// Only whole 8-byte blocks are written; a tail under 8 bytes is left untouched in dst for the
// caller to copy.
u8* desProcessBlocks(u8* dst, const u8* src, u32 length, const keyschedule* schedule, u8 direction) {
    for (u32 i = 0; i + 8 <= length; i += 8) desProcessBlock(1, dst + i, src + i, schedule, direction);
    return dst;
}

// Zero counts as one digit; 12345 gives 5.
u8 qvfDigitCount(u32 value) {
    u8 digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Digit counts of 1 or 2 give 1, so every block is DES-processed. Otherwise, 3 gives 4, 5 gives 14
// and 7 gives 22.
u32 qvfMixedCycle(u8 digits) {
    if (digits < 3) return 1;
    if (digits <= 4) return digits + 1u;
    if (digits <= 6) return digits + 9u;
    return digits + 15u;
}

// dst must not overlap src, because src[3] is read after dst[0] is written. The two index tables
// are inverses of each other, and the last byte goes through the self-inverse swap map, so
// enciphering then deciphering restores the block.
void qvfShuffleBlock(u8* dst, const u8* src, u8 direction) {
    static constexpr u8 kDecipherFrom[7] = {3, 4, 6, 0, 1, 2, 5};
    static constexpr u8 kEncipherFrom[7] = {3, 4, 5, 0, 1, 6, 2};
    const u8* from = direction == DES_DECIPHER ? kDecipherFrom : kEncipherFrom;
    for (u32 i = 0; i < 7; ++i) dst[i] = src[from[i]];
    dst[7] = kSwap.map[src[7]];
}

// Take an entry whose compressed size has 5 digits (cycle 14). Blocks 0..19 and then 28, 42, 56…
// are DES-processed. Other blocks are copied, except that every eighth such block is shuffled at
// first and every seventh after that.
u8* qvfDecodeMixed(u8* dst, const u8* src, u32 length, u8 digits, const keyschedule* schedule, u8 direction) {
    if (length == 0) return dst;
    u32 cycle = qvfMixedCycle(digits);
    u32 blocks = length / 8;
    u8 copied = 0;
    for (u32 i = 0; i < blocks; ++i) {
        const u8* in = src + i * 8;
        u8* out = dst + i * 8;
        if (i < kLeadingBlocks || i % cycle == 0) {
            desProcessBlock(1, out, in, schedule, direction);
            continue;
        }
        if (copied == 7) {
            qvfShuffleBlock(out, in, direction);
            copied = 0;
        } else {
            std::memcpy(out, in, 8);
        }
        ++copied;
    }
    // A trailing partial block is always copied unchanged.
    std::memcpy(dst + blocks * 8, src + blocks * 8, length - blocks * 8);
    return dst;
}

u8* qvfDecodeEntry(u8* dst, const u8* src, u32 length, u8 flags, u32 szCompressed, const keyschedule* schedule,
                   u8 direction) {
    if (length == 0) return dst;
    // Flag 0x02 is tested first, so it wins when both flags are set. Without either flag the entry
    // is copied as it is.
    if (flags & 0x02) return qvfDecodeMixed(dst, src, length, qvfDigitCount(szCompressed), schedule, direction);
    if (!(flags & 0x04)) {
        std::memcpy(dst, src, length);
        return dst;
    }
    u32 blocks = length / 8;
    // Header mode processes at most the first 20 blocks. A 100-byte entry has 96 bytes processed
    // and 4 copied; a 500-byte entry has 160 bytes processed and the remaining 340 copied.
    if (blocks > kLeadingBlocks) blocks = kLeadingBlocks;
    u32 processed = blocks * 8;
    desProcessBlocks(dst, src, processed, schedule, direction);
    std::memcpy(dst + processed, src + processed, length - processed);
    return dst;
}

}  // namespace dnk
