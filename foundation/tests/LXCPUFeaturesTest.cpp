/*
 * Checks how processor features and the CPU count are packed into one word, first with made-up
 * inputs and then against the machine the test runs on, where the word must agree with the
 * separate queries.
 */
#include "foundation/LXCPUFeatures.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(LXCPUFeaturesTest, FeatureWord)
{
    struct Case {
        const char* name;
        bool sse3, ssse3, sse41, sse42, x64;
        int cpus;
        int32_t word;
    };
    const Case cases[] = {
        {"SSE3, SSSE3, 2 CPUs", true, true, false, false, false, 2, 0x41C},
        {"nothing, 1 CPU", false, false, false, false, false, 1, 0x4},
        {"everything, 4 CPUs", true, true, true, true, true, 4, 0xE7C},
        {"3 CPUs", false, false, false, false, false, 3, 0x404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LXMakeCPUFeatureWord(c.sse3, c.ssse3, c.sse41, c.sse42, c.x64, c.cpus), c.word);
    }
}

TEST(LXCPUFeaturesTest, ThisMachine)
{
    // Computed before main.
    EXPECT_NE(LXCPUFeatureWord(), 0);
    EXPECT_EQ(LXQueryCPUFeatures(), 1);
    EXPECT_EQ(LXHasCPUFeature(2), 1);
    EXPECT_EQ(LXHasCPUFeature(34), 1);   // bit 34 AND 31 = 2
    EXPECT_EQ(LXHasCPUFeature(9), 1);    // a 64-bit processor
    // Bit 0 is not set, so asking for it gives 0.
    EXPECT_EQ(LXHasCPUFeature(0), 0);
    EXPECT_EQ(LXGetLogicalCPUCount(), int(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(LXHasCPUFeature(10), LXGetLogicalCPUCount() >= 2 ? 1 : 0);
    EXPECT_EQ(LXHasCPUFeature(11), LXGetLogicalCPUCount() > 3 ? 1 : 0);
    EXPECT_GE(LXGetCPUMegahertz(), 0);
    EXPECT_EQ(LXCPUMegahertz(), LXGetCPUMegahertz());
    EXPECT_EQ(LXCPULogicalCount(), LXGetLogicalCPUCount());
}
