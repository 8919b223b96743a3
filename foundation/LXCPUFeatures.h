#pragma once
// A process-wide description of the processor, computed once during static initialisation.

#include <cstdint>

/// Feature-word bits.
enum : int32_t {
    kLXCPUAlways = 1 << 2,
    kLXCPUSSE3 = 1 << 3,
    kLXCPUSupplementalSSE3 = 1 << 4,
    kLXCPUSSE41 = 1 << 5,
    kLXCPUSSE42 = 1 << 6,
    kLXCPU64Bit = 1 << 9,
    kLXCPUTwoOrMore = 1 << 10,
    kLXCPUMoreThanThree = 1 << 11,
};

/// Computes the values on its first call; returns 1.
int LXQueryCPUFeatures();
/// Bit (bit AND 31) of the feature word.
int LXHasCPUFeature(int bit);
int LXGetLogicalCPUCount();
int LXGetCPUMegahertz();

/// The same reads without computing first.
int32_t LXCPUFeatureWord();
int32_t LXCPULogicalCount();
int32_t LXCPUMegahertz();

/// The feature word for these answers.
int32_t LXMakeCPUFeatureWord(bool sse3, bool supplementalSSE3, bool sse41, bool sse42, bool x86_64,
                             int32_t logicalCPUs);
