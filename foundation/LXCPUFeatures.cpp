/*
 * Reads processor facts through sysctl once and keeps them in three atomics. The static
 * initialiser sComputed triggers the query before main, and the computing getters call it again,
 * so they also work from another file's static initialiser that happens to run earlier. The last
 * three functions read the atomics as they are.
 */
#include "LXCPUFeatures.h"

#include <sys/sysctl.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<int32_t> sFeatureWord{0};
std::atomic<int32_t> sLogicalCPUs{0};
std::atomic<int32_t> sMegahertz{0};

// A name the system does not know yields the fallback, so an absent feature entry counts as not
// supported.
int32_t ReadInt32(const char* name, int32_t fallback)
{
    int32_t value = 0;
    size_t size = sizeof value;
    return sysctlbyname(name, &value, &size, nullptr, 0) == 0 ? value : fallback;
}

// Computed before main.
const int sComputed = LXQueryCPUFeatures();

}   // namespace

int32_t LXMakeCPUFeatureWord(bool sse3, bool supplementalSSE3, bool sse41, bool sse42, bool x86_64,
                             int32_t logicalCPUs)
{
    // With SSE3, SSE4.1 and four logical CPUs alone, bits 2, 3, 5, 10 and 11 are set: 4 + 8 + 32 +
    // 1024 + 2048 = 3116.
    int32_t word = kLXCPUAlways;
    if (sse3)
        word |= kLXCPUSSE3;
    if (supplementalSSE3)
        word |= kLXCPUSupplementalSSE3;
    if (sse41)
        word |= kLXCPUSSE41;
    if (sse42)
        word |= kLXCPUSSE42;
    if (x86_64)
        word |= kLXCPU64Bit;
    if (logicalCPUs >= 2)
        word |= kLXCPUTwoOrMore;
    if (logicalCPUs > 3)
        word |= kLXCPUMoreThanThree;
    return word;
}

int LXQueryCPUFeatures()
{
    static std::once_flag once;
    // Concurrent first callers wait here until all three values are stored.
    std::call_once(once, [] {
        const int32_t logical = ReadInt32("hw.logicalcpu", 1);
        uint64_t frequency = 0;
        size_t size = sizeof frequency;
        if (sysctlbyname("hw.cpufrequency", &frequency, &size, nullptr, 0) != 0)
            frequency = 0;
        sFeatureWord.store(LXMakeCPUFeatureWord(ReadInt32("hw.optional.sse3", 0) != 0,
                                                ReadInt32("hw.optional.supplementalsse3", 0) != 0,
                                                ReadInt32("hw.optional.sse4_1", 0) != 0,
                                                ReadInt32("hw.optional.sse4_2", 0) != 0,
                                                ReadInt32("hw.optional.x86_64", 0) != 0, logical));
        sLogicalCPUs.store(logical);
        // Hertz to megahertz: 2400000000 becomes 2400; an unreadable frequency stays 0.
        sMegahertz.store(int32_t(uint32_t(frequency / 1000000ULL)));
    });
    (void)sComputed;
    return 1;
}

int LXHasCPUFeature(int bit)
{
    LXQueryCPUFeatures();
    // The mask keeps the shift within the word's width, so bit 34 reads bit 2.
    return (sFeatureWord.load() >> (bit & 31)) & 1;
}

int LXGetLogicalCPUCount()
{
    LXQueryCPUFeatures();
    return sLogicalCPUs.load();
}

int LXGetCPUMegahertz()
{
    LXQueryCPUFeatures();
    return sMegahertz.load();
}

// These three return 0 if called before the query has run.
int32_t LXCPUFeatureWord() { return sFeatureWord.load(); }
int32_t LXCPULogicalCount() { return sLogicalCPUs.load(); }
int32_t LXCPUMegahertz() { return sMegahertz.load(); }
