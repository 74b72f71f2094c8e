#pragma once
#include "core/types.h"

// Deciphering of archive entries stored with flag 0x02 (mixed mode) or 0x04
// (header mode): a one-round DES step under an all-zero key schedule on some
// 8-byte blocks, a byte shuffle on others. Pure functions on caller buffers;
// all temporaries live on the stack so workers decipher in parallel.
namespace dnk {

// 16 round keys; each holds its 48 bits as eight 6-bit groups in the upper
// six bits of a byte.
struct keyschedule {
    u8 keys[16][8];
};

enum : u8 { DES_ENCIPHER = 0, DES_DECIPHER = 1 };

void desClearKeySchedule(keyschedule* schedule);

// Transforms length bytes of one entry's stored data according to its flags.
// dst and src are distinct buffers of at least length bytes.
u8* qvfDecodeEntry(u8* dst, const u8* src, u32 length, u8 flags, u32 szCompressed, const keyschedule* schedule,
                   u8 direction);
u8* qvfDecodeMixed(u8* dst, const u8* src, u32 length, u8 digits, const keyschedule* schedule, u8 direction);
// The DES step on each of the length / 8 whole blocks (a tail is left alone).
u8* desProcessBlocks(u8* dst, const u8* src, u32 length, const keyschedule* schedule, u8 direction);
u8* desProcessBlock(u8 rounds, u8* dst, const u8* src, const keyschedule* schedule, u8 direction);

// Output bit i = input bit table[i] (1-based, bit 1 = most significant of byte 0).
void desPermute(u8* block, const u8 table[64]);
// L := L XOR P(S(E(R) XOR roundKey)), in place.
void desRoundF(u8* block, const u8* roundKey);

// Helpers of the entry dispatch, exposed for tests.
u8 qvfDigitCount(u32 value);
u32 qvfMixedCycle(u8 digits);
void qvfShuffleBlock(u8* dst, const u8* src, u8 direction);

}  // namespace dnk
