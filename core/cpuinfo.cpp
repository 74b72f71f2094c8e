// The processor probe: vendor, brand and the MMX/3DNow!/SSE/SSE2 flags read
// through cpuid (or a test's stand-in) and logged in the CPU block. A leaf the
// processor does not answer reads as absent, never as garbage.
#include "core/cpuinfo.h"

#include <cpuid.h>

#include <cstring>
#include <initializer_list>

#include "core/log.h"

namespace dnk {

cpuFeatures g_cpuFeatures{};
// The vendor is 12 bytes and the brand 48; the extra byte of each stays 0 from the clearing in
// cpuInfo_probe and ends the string.
char g_cpuVendor[13];
char g_cpuBrand[49];

namespace {

// A leaf above the processor's highest one counts as not answered.
u8 cpuidInstruction(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    unsigned int a, b, c, d;
    // __get_cpuid compares the leaf with the highest one of its range (base or extended) and
    // answers 0 above it, so the registers are left untouched.
    if (!__get_cpuid(leaf, &a, &b, &c, &d)) return 0;
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
    return 1;
}

// Null means the real instruction; a test's function replaces it.
cpuInfo_cpuidFn g_cpuidSource = nullptr;

void putRegisters(char* dst, std::initializer_list<u32> registers) {
    for (u32 r : registers) {
        std::memcpy(dst, &r, 4);
        dst += 4;
    }
}

void probeVendor() {
    u32 a, b, c, d;
    // The vendor text lies in ebx, edx, ecx, in that order.
    if (cpuInfo_cpuid(0, &a, &b, &c, &d)) putRegisters(g_cpuVendor, {b, d, c});
    else std::strcpy(g_cpuVendor, "Generic_x86");
}

void probeBrand() {
    for (u32 k = 0; k < 3; ++k) {
        u32 a, b, c, d;
        // If any of the three leaves is not answered, the whole brand becomes "Unknown", wiping
        // what earlier leaves wrote.
        if (!cpuInfo_cpuid(0x80000002 + k, &a, &b, &c, &d)) {
            std::memset(g_cpuBrand, 0, sizeof(g_cpuBrand));
            std::strcpy(g_cpuBrand, "Unknown");
            return;
        }
        // Each leaf gives 16 bytes: k = 2 fills bytes 32 to 47, leaving byte 48 as the terminator.
        putRegisters(g_cpuBrand + 16 * k, {a, b, c, d});
    }
}

void probeFeatures() {
    u32 a, b, c, d;
    // Leaf 0x80000000 returns the highest extended leaf in eax; 3DNow! (edx bit 31) is read only
    // when that reaches 0x80000001.
    if (cpuInfo_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000001 && cpuInfo_cpuid(0x80000001, &a, &b, &c, &d))
        g_cpuFeatures.amd3dnow = (d >> 31) & 1;
    if (cpuInfo_cpuid(1, &a, &b, &c, &d)) {
        g_cpuFeatures.mmx = (d >> 23) & 1;
        g_cpuFeatures.sse = (d >> 25) & 1;
        g_cpuFeatures.sse2 = (d >> 26) & 1;
    }
}

const char* yesNo(u8 flag) { return flag ? "Yes" : "No"; }

}  // namespace

u8 cpuInfo_cpuid(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    return (g_cpuidSource ? g_cpuidSource : cpuidInstruction)(leaf, eax, ebx, ecx, edx);
}

void cpuInfo_setCpuidSource(cpuInfo_cpuidFn source) { g_cpuidSource = source; }

void cpuInfo_probe() {
    // Clearing first lets a repeated probe start from nothing and keeps the flags of unanswered
    // leaves at 0.
    std::memset(g_cpuVendor, 0, sizeof(g_cpuVendor));
    std::memset(g_cpuBrand, 0, sizeof(g_cpuBrand));
    g_cpuFeatures = cpuFeatures{};
    probeVendor();
    probeBrand();
    probeFeatures();
    log_printf('1', "~ ~ ~ ~ ~ CPU  INFO ~ ~ ~ ~ ~\n");
    log_printf('1', "Vendor: %s\n", g_cpuVendor);
    log_printf('1', "Model: %s\n", g_cpuBrand);
    log_printf('1', "MMX: %s 3DNOW: %s\n", yesNo(g_cpuFeatures.mmx), yesNo(g_cpuFeatures.amd3dnow));
    log_printf('1', "SSE: %s SSE2: %s\n", yesNo(g_cpuFeatures.sse), yesNo(g_cpuFeatures.sse2));
    log_printf('1', "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~\n");
}

}  // namespace dnk
