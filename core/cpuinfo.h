#pragma once
// What the processor can do, probed once at start-up; the cpuid call can be
// swapped by a test.
#include "core/types.h"

namespace dnk {

// What the processor can do, as the probe found it (1 present, 0 absent).
struct cpuFeatures {
    u8 mmx;
    u8 amd3dnow;
    u8 sse;
    u8 sse2;
};

extern cpuFeatures g_cpuFeatures;
extern char g_cpuVendor[13];
extern char g_cpuBrand[49];

// Fills vendor, brand and g_cpuFeatures and logs them.
void cpuInfo_probe();
// Runs cpuid for leaf; returns 1 when the processor answered.
u8 cpuInfo_cpuid(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

// Replaces the instruction behind cpuInfo_cpuid (tests); null restores it.
typedef u8 (*cpuInfo_cpuidFn)(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
void cpuInfo_setCpuidSource(cpuInfo_cpuidFn source);

}  // namespace dnk
