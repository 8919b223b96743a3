#pragma once
// Processor identification read with the CPUID instruction.

#include <cstdint>

struct CPUIDFeatures {
    bool sse2, sse3, ssse3, sse4_1, sse4_2, x86_64, avx, avx2;
};

// The processor's feature bits, read once.
const CPUIDFeatures& GetCPUIDFeatures();
