// The processor probe on processors injected through the cpuid stand-in
// (vendors, brands, missing leaves, no SSE) and on the one the tests run on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpuinfo.h"
#include "core/fastmath.h"
#include "core/log.h"
#include "support/testutil.h"

using namespace dnk;

namespace {

using Registers = std::array<u32, 4>;  // eax, ebx, ecx, edx
// The answers fakeCpuid gives, keyed by leaf and held as eax, ebx, ecx, edx. A leaf with no entry
// makes the call fail. SetUp empties the map, and each case empties it again.
std::map<u32, Registers> g_answers;

// Installed through cpuInfo_setCpuidSource. When g_answers has the leaf, it copies the four stored
// registers out and returns 1. Otherwise it returns 0 and leaves the outputs untouched, which is
// how a test makes the probe meet a leaf the processor does not have.
u8 fakeCpuid(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    auto it = g_answers.find(leaf);
    if (it == g_answers.end()) return 0;
    *eax = it->second[0];
    *ebx = it->second[1];
    *ecx = it->second[2];
    *edx = it->second[3];
    return 1;
}

// Packs four bytes of text, starting at offset, into a u32 in memory order. Bytes past the end
// stay zero. For "GenuineIntel", offset 4 gives the bytes "ineI" and offset 12 gives four zeros.
u32 word(const std::string& text, size_t offset) {
    char bytes[4] = {};
    for (size_t i = 0; i < 4 && offset + i < text.size(); ++i) bytes[i] = text[offset + i];
    u32 v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// eax = 1 reports leaf 1 as the highest basic leaf. Bytes 0-3 go to ebx, 8-11 to ecx and 4-7 to
// edx, so the reported vendor reads back whole only if it is taken as ebx, edx, ecx.
void answerVendor(const std::string& vendor) { g_answers[0] = {1, word(vendor, 0), word(vendor, 8), word(vendor, 4)}; }

// Spreads the brand over leaves 0x80000002 to 0x80000004, 16 bytes per leaf in eax, ebx, ecx, edx
// order. For example, k = 1 carries bytes 16-31. A brand shorter than 48 bytes is padded with
// zeros, so the text stays terminated.
void answerBrand(const std::string& brand) {
    for (u32 k = 0; k < 3; ++k)
        g_answers[0x80000002 + k] = {word(brand, 16 * k), word(brand, 16 * k + 4), word(brand, 16 * k + 8),
                                     word(brand, 16 * k + 12)};
}

// MMX, SSE and SSE2 are set in leaf 1's edx by the cases below. k3DNow is set in the edx of
// extended leaf 0x80000001.
constexpr u32 kMMX = 1u << 23, kSSE = 1u << 25, kSSE2 = 1u << 26, k3DNow = 1u << 31;

// The probe's report, as it appears in the trace log.
std::vector<std::string> probeReport() {
    // Probes with logging sent to Trace.log in a fresh folder. The file is read only after
    // log_final, then cut down to the six report lines with their stamps removed.
    testutil::TempDir dir;
    std::string text;
    {
        // log_init(0) writes Trace.log in the current directory, so moving into the temporary
        // folder keeps each probe's log apart.
        testutil::ChangeDir cd(dir.path());
        log_init(0);
        cpuInfo_probe();
        log_final();
        text = testutil::readFile(dir.file("Trace.log"));
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inReport = false;
    for (std::string line; std::getline(in, line);) {
        // A line without "] " is kept whole.
        size_t stamp = line.find("] ");
        std::string body = line.substr(stamp == std::string::npos ? 0 : stamp + 2);
        if (body == "~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~") inReport = true;
        // Six lines: the banner, vendor, model, the two feature lines and the closing rule. Later
        // log lines are ignored.
        if (inReport && lines.size() < 6) lines.push_back(body);
    }
    return lines;
}

class CpuProbe : public testing::Test {
protected:
    // No leaf answers until a test adds it.
    void SetUp() override {
        g_answers.clear();
        cpuInfo_setCpuidSource(fakeCpuid);
    }
    // Clears the injected source with null, then probes and starts fastmath again. Without this,
    // tests that run later would see the features of the last injected processor.
    void TearDown() override {
        cpuInfo_setCpuidSource(nullptr);
        cpuInfo_probe();
        fastmath_init(&g_cpuFeatures);
    }
};

}  // namespace

// Each case injects one processor and checks both the logged report and the feature flags.
TEST_F(CpuProbe, ReportsInjectedProcessors) {
    struct Case {
        const char* name;
        const char* vendor;  // null: leaf 0 not answered
        const char* brand;   // null: brand leaves not answered
        u32 maxExtended;     // 0: leaf 0x80000000 not answered
        u32 extendedEdx, leaf1Edx;
        cpuFeatures want;
        std::vector<std::string> report;
    } cases[] = {
        {"modern", "GenuineIntel", "       Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz", 0x80000008, 0, kMMX | kSSE,
         {1, 0, 1, 0},
         {"~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~", "Vendor: GenuineIntel",
          "Model:        Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz", "MMX: Yes 3DNOW: No", "SSE: Yes SSE2: No",
          "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~"}},
        // SSE without SSE2 above: the two flags come from separate bits.
        {"without SSE", "AuthenticAMD", "AMD-K6(tm) 3D processor", 0x80000001, k3DNow, kMMX, {1, 1, 0, 0},
         {"~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~", "Vendor: AuthenticAMD", "Model: AMD-K6(tm) 3D processor",
          "MMX: Yes 3DNOW: Yes", "SSE: No SSE2: No", "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~"}},
        {"everything", "AuthenticAMD", "AMD Athlon(tm) 64 Processor 3000+", 0x80000018, k3DNow,
         kMMX | kSSE | kSSE2, {1, 1, 1, 1},
         {"~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~", "Vendor: AuthenticAMD", "Model: AMD Athlon(tm) 64 Processor 3000+",
          "MMX: Yes 3DNOW: Yes", "SSE: Yes SSE2: Yes", "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~"}},
        // Highest extended leaf 0x80000000: leaf 0x80000001 is not asked.
        {"no extended features", "GenuineIntel", "Old", 0x80000000, k3DNow, kMMX, {1, 0, 0, 0},
         {"~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~", "Vendor: GenuineIntel", "Model: Old", "MMX: Yes 3DNOW: No",
          "SSE: No SSE2: No", "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~"}},
        {"silent", nullptr, nullptr, 0, 0, 0, {0, 0, 0, 0},
         {"~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~", "Vendor: Generic_x86", "Model: Unknown", "MMX: No 3DNOW: No",
          "SSE: No SSE2: No", "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~"}},
    };
    // The answers are rebuilt from nothing for each case, so one case's leaves cannot leak into
    // the next.
    for (const Case& c : cases) {
        g_answers.clear();
        if (c.vendor) answerVendor(c.vendor);
        if (c.brand) answerBrand(c.brand);
        // With maxExtended 0, the highest-extended-leaf query fails.
        if (c.maxExtended) g_answers[0x80000000] = {c.maxExtended, 0, 0, 0};
        // Leaf 0x80000001 is answered in every case. In "no extended features", its 3DNow bit must
        // still come out as 0, because the highest extended leaf is below it.
        g_answers[0x80000001] = {0, 0, 0, c.extendedEdx};
        // "silent" answers no basic leaf, so the report falls back to Generic_x86 and no features.
        if (c.vendor) g_answers[1] = {0, 0, 0, c.leaf1Edx};
        EXPECT_EQ(probeReport(), c.report) << c.name;
        // The four values in want are in the order mmx, amd3dnow, sse, sse2, as the report lines
        // of each case show.
        EXPECT_EQ(g_cpuFeatures.mmx, c.want.mmx) << c.name;
        EXPECT_EQ(g_cpuFeatures.amd3dnow, c.want.amd3dnow) << c.name;
        EXPECT_EQ(g_cpuFeatures.sse, c.want.sse) << c.name;
        EXPECT_EQ(g_cpuFeatures.sse2, c.want.sse2) << c.name;
    }
}

// When one brand leaf fails, the two leaves that did answer are not kept.
TEST_F(CpuProbe, BrandIsUnknownWhenALaterLeafIsMissing) {
    answerVendor("GenuineIntel");
    // The text is longer than 32 bytes, so the erased leaf 0x80000004 would have carried part of
    // it.
    answerBrand("A brand that would fill all three leaves of text");
    g_answers.erase(0x80000004);
    cpuInfo_probe();
    EXPECT_STREQ(g_cpuBrand, "Unknown");
    EXPECT_STREQ(g_cpuVendor, "GenuineIntel");
}

// MMX alone, without the SSE bit, must leave fastmath on its non-SSE functions.
TEST_F(CpuProbe, ProcessorWithoutSSESelectsThePlainPaths) {
    answerVendor("CyrixInstead");
    g_answers[1] = {0, 0, 0, kMMX};
    cpuInfo_probe();
    fastmath_init(&g_cpuFeatures);
    EXPECT_EQ(g_useSSE, 0);
    // 1/sqrt(4) = 0.5 is exact in single precision, so an exact comparison fits the plain path.
    EXPECT_EQ(g_invSqrt(4), 0.5f);
    EXPECT_EQ(g_invSqrtFast(4), 0.5f);
    EXPECT_EQ(fastSin(0), 0.0f);
    EXPECT_EQ(fastCos(0), 1.0f);
}

// Uses no fixture, so no answers are injected and the probe reads this machine.
TEST(CpuProbeReal, ThisProcessor) {
    u32 a = 0, b, c, d;
    // Leaf 0 returns the highest basic leaf in eax. It must be at least 1 for the feature leaf to
    // exist.
    ASSERT_EQ(cpuInfo_cpuid(0, &a, &b, &c, &d), 1);
    EXPECT_GE(a, 1u);
    cpuInfo_probe();
    // The vendor comes from three 4-byte registers: 12 characters.
    EXPECT_EQ(std::strlen(g_cpuVendor), 12u);
    EXPECT_GT(std::strlen(g_cpuBrand), 0u);
    // Every x86-64 processor has these.
    EXPECT_EQ(g_cpuFeatures.mmx, 1);
    EXPECT_EQ(g_cpuFeatures.sse, 1);
    EXPECT_EQ(g_cpuFeatures.sse2, 1);
    fastmath_init(&g_cpuFeatures);
    // The real features include SSE, so fastmath_init must select the SSE path.
    EXPECT_EQ(g_useSSE, 1);
}
