// The archive deciphering: the DES step against the standard and known-answer
// vectors, the shuffle, the block pattern of every mode, and round trips checked
// against the independent writer tools/qvf.py.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/decipher.h"
#include "support/testutil.h"

using namespace dnk;

namespace {

// Reads two hex digits per byte and ignores an odd trailing digit, because the loop needs both i
// and i+1 in range; "ABC" gives {0xAB}, and a non-hex pair makes std::stoul throw.
std::vector<u8> fromHex(const std::string& hex) {
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The same seed always gives the same bytes, so a failing case can be repeated; each byte keeps
// the low eight bits of one 32-bit generator output.
std::vector<u8> randomBytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> out(n);
    for (u8& b : out) b = static_cast<u8>(rng());
    return out;
}

// The schedule is first filled with 0xAA so that whatever it holds afterwards comes from
// desClearKeySchedule and not from leftover stack bytes.
keyschedule zeroSchedule() {
    keyschedule ks;
    std::memset(&ks, 0xAA, sizeof(ks));
    desClearKeySchedule(&ks);
    return ks;
}

// One round with the cleared schedule, in the deciphering direction; the known-answer tests below
// show that running it twice gives the input back.
std::vector<u8> desStep(const u8* in) {
    keyschedule ks = zeroSchedule();
    std::vector<u8> out(8);
    desProcessBlock(1, out.data(), in, &ks, DES_DECIPHER);
    return out;
}

}  // namespace

// Round keys of the FIPS example key 133457799BBCDFF1, as 6-bit groups in the
// upper bits of each byte.
TEST(decipher_des, SixteenRoundsMatchTheStandardVector) {
    keyschedule ks = {{
        {0x18, 0xC0, 0x2C, 0xBC, 0xFC, 0x1C, 0x04, 0xC8}, {0x78, 0x68, 0xEC, 0x64, 0xD8, 0xF0, 0x9C, 0x94},
        {0x54, 0x7C, 0xC8, 0x28, 0x40, 0xB0, 0xF8, 0x64}, {0x70, 0xA8, 0xDC, 0x58, 0xD8, 0xCC, 0x50, 0x74},
        {0x7C, 0x38, 0xC0, 0x1C, 0xE8, 0xD4, 0x38, 0xA0}, {0x60, 0xE8, 0x50, 0xF8, 0x50, 0x1C, 0xB0, 0xBC},
        {0xEC, 0x20, 0x48, 0xDC, 0xF4, 0x84, 0x88, 0xF0}, {0xF4, 0xE0, 0xA0, 0xE8, 0xC0, 0x4C, 0xBC, 0xEC},
        {0xE0, 0x34, 0xBC, 0xAC, 0xEC, 0x78, 0x78, 0x04}, {0xB0, 0x7C, 0x34, 0x1C, 0xB8, 0x90, 0x64, 0x3C},
        {0x20, 0x54, 0xFC, 0x4C, 0xDC, 0xB4, 0x38, 0x18}, {0x74, 0x5C, 0x1C, 0xD4, 0x94, 0x18, 0x7C, 0xA4},
        {0x94, 0xF0, 0x5C, 0x44, 0xF8, 0xAC, 0xA4, 0x04}, {0x5C, 0xD0, 0x38, 0xDC, 0xF0, 0xB8, 0x70, 0xE8},
        {0xBC, 0xE4, 0x18, 0x34, 0x3C, 0x4C, 0xF0, 0x28}, {0xC8, 0xCC, 0xD8, 0x2C, 0x0C, 0x84, 0x7C, 0xD4},
    }};
    // The schedule above is used for all 16 rounds, so enciphering must give the published
    // ciphertext and deciphering it must give the plaintext back.
    std::vector<u8> plain = fromHex("0123456789ABCDEF");
    std::vector<u8> cipher(8), back(8);
    desProcessBlock(16, cipher.data(), plain.data(), &ks, DES_ENCIPHER);
    EXPECT_EQ(cipher, fromHex("85E813540F0AB405"));
    desProcessBlock(16, back.data(), cipher.data(), &ks, DES_DECIPHER);
    EXPECT_EQ(back, plain);
}

TEST(decipher_des, OneZeroKeyRoundKnownAnswers) {
    // Computed by tools/qvf.py, whose DES passes the standard vector.
    const char* cases[][2] = {
        {"0000000000000000", "0404015555015455"},
        {"0123456789ABCDEF", "5176057698EAD9EB"},
        {"FFFFFFFFFFFFFFFF", "EAEEFFAAABBBEAEA"},
        {"85E813540F0AB405", "80EC17015A5EE505"},
    };
    for (auto& c : cases) {
        std::vector<u8> in = fromHex(c[0]);
        EXPECT_EQ(desStep(in.data()), fromHex(c[1])) << c[0];
        // Applying the one-round step to its own output restores the input, which the decoding of
        // entries relies on in both directions.
        EXPECT_EQ(desStep(desStep(in.data()).data()), in) << c[0];
    }
}

// Five hundred random blocks from seed 11 check both inverses beyond the fixed vectors.
TEST(decipher_des, StepAndShuffleAreUndoneOnRandomBlocks) {
    std::vector<u8> data = randomBytes(8 * 500, 11);
    for (size_t i = 0; i < data.size(); i += 8) {
        const u8* block = data.data() + i;
        std::vector<u8> once = desStep(block);
        EXPECT_EQ(desStep(once.data()), std::vector<u8>(block, block + 8));
        u8 enc[8], dec[8];
        qvfShuffleBlock(enc, block, DES_ENCIPHER);
        qvfShuffleBlock(dec, enc, DES_DECIPHER);
        EXPECT_EQ(0, std::memcmp(dec, block, 8));
    }
}

// The deciphering and enciphering shuffles place bytes differently: deciphering puts in[3], in[4]
// and in[6] first, while enciphering puts in[3], in[4] and in[5] first. Both send the last byte
// through the swap table.
TEST(decipher_des, ShuffleMovesBytesAndSwapsTheLastOne) {
    const u8 in[8] = {10, 11, 12, 13, 14, 15, 16, 0x00};
    u8 dec[8], enc[8];
    qvfShuffleBlock(dec, in, DES_DECIPHER);
    qvfShuffleBlock(enc, in, DES_ENCIPHER);
    const u8 wantDec[8] = {13, 14, 16, 10, 11, 12, 15, 0x2B};
    const u8 wantEnc[8] = {13, 14, 15, 10, 11, 16, 12, 0x2B};
    EXPECT_EQ(0, std::memcmp(dec, wantDec, 8));
    EXPECT_EQ(0, std::memcmp(enc, wantEnc, 8));
    // Every pair of the swap table exchanges; other values stay.
    const u8 pairs[][2] = {{0x00, 0x2B}, {0x01, 0x68}, {0x48, 0x77}, {0x60, 0xFF},
                           {0x6C, 0x80}, {0xB9, 0xC0}, {0xEB, 0xFE}, {0x42, 0x42}};
    for (auto& p : pairs) {
        for (int side = 0; side < 2; ++side) {
            // Only byte 7 varies, and both sides of each pair are tried, so each swap is checked
            // in both directions; {0x42, 0x42} stands for a value that is in no pair and passes
            // unchanged.
            u8 b[8] = {0, 0, 0, 0, 0, 0, 0, p[side]}, out[8];
            qvfShuffleBlock(out, b, DES_DECIPHER);
            EXPECT_EQ(out[7], p[1 - side]) << int(p[side]);
        }
    }
}

// The cycle is looked up by decimal digit count, from 1 to 10, and a u32 never has more than 10
// digits.
TEST(decipher_entry, MixedCycleByDigitCount) {
    const u32 expected[] = {1, 1, 4, 5, 14, 15, 22, 23, 24, 25};
    for (u8 d = 1; d <= 10; ++d) EXPECT_EQ(qvfMixedCycle(d), expected[d - 1]) << int(d);
    // Zero counts as one digit, and each power of ten adds one: 999999 has 6 digits and 1000000
    // has 7.
    EXPECT_EQ(qvfDigitCount(0), 1);
    EXPECT_EQ(qvfDigitCount(9), 1);
    EXPECT_EQ(qvfDigitCount(10), 2);
    EXPECT_EQ(qvfDigitCount(999999), 6);
    EXPECT_EQ(qvfDigitCount(1000000), 7);
    EXPECT_EQ(qvfDigitCount(0xFFFFFFFFu), 10);
}

namespace {

// Classifies each whole block of a decoded buffer: 'D' DES step, 'S' shuffle,
// 'C' copy; a tail must be copied ('t' appended when it is, 'T' when not).
std::string patternOf(u32 length, u8 flags, u32 szCompressed) {
    // The seed depends on length and flags, so cases that share a length still get different
    // input.
    std::vector<u8> src = randomBytes(length, length * 31 + flags);
    // One extra 0xEE byte past the end catches a decoder that writes length + 1 bytes.
    std::vector<u8> dst(length + 1, 0xEE);
    keyschedule ks = zeroSchedule();
    qvfDecodeEntry(dst.data(), src.data(), length, flags, szCompressed, &ks, DES_DECIPHER);
    EXPECT_EQ(dst[length], 0xEE) << "wrote past the end";
    std::string pattern;
    u32 blocks = length / 8;
    for (u32 i = 0; i < blocks; ++i) {
        const u8* in = src.data() + i * 8;
        const u8* out = dst.data() + i * 8;
        u8 shuffled[8];
        qvfShuffleBlock(shuffled, in, DES_DECIPHER);
        // Checks run in order: the DES step, then the shuffle, then a plain copy. A block that
        // matches none of them is marked '?' and makes the expected pattern fail.
        if (desStep(in) == std::vector<u8>(out, out + 8)) pattern += 'D';
        else if (std::memcmp(out, shuffled, 8) == 0) pattern += 'S';
        else if (std::memcmp(out, in, 8) == 0) pattern += 'C';
        else pattern += '?';
    }
    // Only the length % 8 tail bytes are compared, directly against the source; a length that is a
    // multiple of eight adds nothing.
    if (length % 8) pattern += std::memcmp(dst.data() + blocks * 8, src.data() + blocks * 8, length % 8) ? 'T' : 't';
    return pattern;
}

// Repeats the pattern and cuts it to count characters, so blocks("DCCC", 5) gives "DCCCD".
std::string blocks(const std::string& pattern, size_t count) {
    std::string out;
    while (out.size() < count) out += pattern;
    return out.substr(0, count);
}

}  // namespace

TEST(decipher_entry, BlockPatternByLengthFlagsAndSize) {
    // Four digits: cycle 5 over 40 blocks.
    std::string fourDigits = std::string(20, 'D') + "DCCCCDCCCSDCCCCDCCSC";
    // Five digits: cycle 14 over 60 blocks; D at 28, 42, 56; S at 27, 35, 43, 50, 58.
    std::string fiveDigits = std::string(60, 'C');
    // The first twenty blocks always take the DES step here, as in the four-digit pattern; the
    // listed later positions come from the cycle of 14.
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 28, 42, 56}) fiveDigits[i] = 'D';
    for (int i : {27, 35, 43, 50, 58}) fiveDigits[i] = 'S';
    struct Case {
        u32 length;
        u8 flags;
        u32 szCompressed;
        std::string pattern;
    } cases[] = {
        {0, 0x04, 5, ""},
        {7, 0x04, 7, "t"},
        {7, 0x02, 7, "t"},
        {13, 0x04, 13, "Dt"},
        {160, 0x04, 160, std::string(20, 'D')},
        {171, 0x04, 170, std::string(20, 'D') + "Ct"},
        {800, 0x04, 800, std::string(20, 'D') + std::string(80, 'C')},
        {200, 0x01, 200, std::string(25, 'C')},
        {80 * 8, 0x02, 99, std::string(80, 'D')},
        {30 * 8, 0x02, 0, std::string(30, 'D')},
        {40 * 8, 0x02, 1000, fourDigits},
        {40 * 8, 0x06, 9999, fourDigits},
        {60 * 8 + 3, 0x02, 12345, fiveDigits + "t"},
        {25 * 8, 0x02, 100, std::string(20, 'D') + blocks("DCCC", 5)},
    };
    // The failure message names length, flags and size, so a failing row of the table can be
    // found.
    for (const Case& c : cases)
        EXPECT_EQ(patternOf(c.length, c.flags, c.szCompressed), c.pattern)
            << "length " << c.length << " flags " << int(c.flags) << " size " << c.szCompressed;
}

// With 1003 bytes there are 125 whole blocks and a 3-byte tail, so every mode is tried with a tail
// as well.
TEST(decipher_entry, EncipherThenDecipherRestoresEveryMode) {
    keyschedule ks = zeroSchedule();
    for (u8 flags : {0x01, 0x02, 0x04, 0x06}) {
        for (u32 sz : {5u, 150u, 4321u, 77777u, 1234567u}) {
            std::vector<u8> plain = randomBytes(1003, sz + flags);
            std::vector<u8> enc(plain.size()), dec(plain.size());
            // The same schedule and size serve both directions; only the last argument picks the
            // direction.
            qvfDecodeEntry(enc.data(), plain.data(), u32(plain.size()), flags, sz, &ks, DES_ENCIPHER);
            qvfDecodeEntry(dec.data(), enc.data(), u32(enc.size()), flags, sz, &ks, DES_DECIPHER);
            EXPECT_EQ(dec, plain) << int(flags) << " " << sz;
        }
    }
}

namespace {

// The script runs from the source directory, and the run is stopped after 120 seconds.
testutil::ProcessResult qvfTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testutil::pythonPath(), testutil::sourceDir() + "/tools/qvf.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runProcess(argv, testutil::sourceDir(), 120);
}

// Writes lowercase digits, high nibble first, so 0xAB gives "ab"; the script's output is compared
// in this form.
std::string toHex(const std::vector<u8>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (u8 b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// The fixture writer's own DES must pass the standard 16-round vector before
// its one-round step can vouch for anything.
TEST(decipher_tool, FixtureWriterPassesItsSelfTest) {
    // The exact output "selftest ok\n" is needed as well as exit code 0.
    testutil::ProcessResult r = qvfTool({"selftest"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "selftest ok\n") << r.err;
}

// Enciphering here and in the independent writer gives the same bytes, block
// for block, across both modes, the 160-byte header limit, the mixed-mode
// cycles and a short tail.
TEST(decipher_tool, EncipheringMatchesTheFixtureWriter) {
    struct Case {
        const char* mode;
        u8 flags;
        u32 length;
        u32 szCompressed;
    } cases[] = {
        {"header", 0x04, 7, 7},       {"header", 0x04, 160, 155},  {"header", 0x04, 203, 203},
        {"mixed", 0x02, 96, 90},      {"mixed", 0x02, 400, 399},   {"mixed", 0x02, 331, 1000},
        {"mixed", 0x02, 1200, 12345}, {"both", 0x06, 1000, 123456}, {"mixed", 0x02, 640, 1234567},
    };
    // Each case is enciphered here with the cleared schedule; the script gets only the mode, the
    // size and the plaintext.
    keyschedule ks = zeroSchedule();
    for (const Case& c : cases) {
        std::vector<u8> plain = randomBytes(c.length, c.length + c.flags);
        std::vector<u8> mine(plain.size());
        qvfDecodeEntry(mine.data(), plain.data(), c.length, c.flags, c.szCompressed, &ks, DES_ENCIPHER);
        // The size is passed in decimal and the plaintext as hex, and the script is expected to
        // print the ciphertext as hex followed by one newline.
        testutil::ProcessResult r = qvfTool({"encipher", c.mode, std::to_string(c.szCompressed), toHex(plain)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, toHex(mine) + "\n") << c.mode << " length " << c.length << " size " << c.szCompressed;
    }
}
