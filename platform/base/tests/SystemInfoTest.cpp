/*
 * Checks the answers to sysctl and Gestalt queries about the machine and the system. CPU feature
 * answers are compared with what CPUID reports, other values with fixed numbers or lower bounds.
 * The error cases pin down which code a caller gets for a short buffer, an unknown name, an
 * attempt to write or a null result pointer.
 */
#include <CPUID.h>
#include <Gestalt.h>
#include <MacErrors.h>
#include <sys/sysctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

int32_t Read32(const char* name)
{
    // Starting at -1 keeps an unanswered query from passing for a valid 0 or 1.
    int32_t v = -1;
    size_t len = sizeof v;
    EXPECT_EQ(sysctlbyname(name, &v, &len, nullptr, 0), 0) << name;
    EXPECT_EQ(len, 4u) << name;
    return v;
}

}   // namespace

TEST(SysctlTest, CPUAnswersMatchTheMachine)
{
    const CPUIDFeatures& f = GetCPUIDFeatures();
    EXPECT_EQ(Read32("hw.optional.sse3"), f.sse3 ? 1 : 0);
    EXPECT_EQ(Read32("hw.optional.supplementalsse3"), f.ssse3 ? 1 : 0);
    EXPECT_EQ(Read32("hw.optional.sse4_1"), f.sse4_1 ? 1 : 0);
    EXPECT_EQ(Read32("hw.optional.sse4_2"), f.sse4_2 ? 1 : 0);
    EXPECT_EQ(Read32("hw.optional.x86_64"), 1);   // this build only runs on x86-64
    EXPECT_EQ(Read32("hw.optional.64bitops"), 1);
    EXPECT_EQ(Read32("hw.cputype"), 7);
    EXPECT_NE(Read32("hw.cputype"), 18);   // not PowerPC
    EXPECT_EQ(Read32("hw.logicalcpu"), int32_t(std::thread::hardware_concurrency()));
    EXPECT_GE(Read32("hw.logicalcpu"), Read32("hw.physicalcpu"));
    EXPECT_GT(Read32("hw.physicalcpu"), 0);
}

TEST(SysctlTest, SizeRules)
{
    // With a null buffer the call only reports the size needed, 8 bytes for this 64-bit value.
    size_t len = 0;
    ASSERT_EQ(sysctlbyname("hw.memsize", nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 8u);
    uint64_t mem = 0;
    len = sizeof mem;
    ASSERT_EQ(sysctlbyname("hw.memsize", &mem, &len, nullptr, 0), 0);
    // The bound is 268435456 bytes, or 256 MiB.
    EXPECT_GT(mem, uint64_t(1) << 28);
    uint64_t freq = 0;
    len = sizeof freq;
    EXPECT_EQ(sysctlbyname("hw.cpufrequency", &freq, &len, nullptr, 0), 0);

    // Two bytes cannot hold the four-byte answer, so the call has to fail instead of cutting the
    // value short.
    uint16_t tooSmall = 0;
    len = sizeof tooSmall;
    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.logicalcpu", &tooSmall, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    int32_t v = 0;
    len = sizeof v;
    // Cleared so that the ENOMEM from the call above cannot be mistaken for this call's result.
    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.nosuchthing", &v, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sysctlbyname("hw.logicalcpu", &v, &len, &v, sizeof v), -1);   // read-only
}

TEST(SysctlTest, NumericBusFrequency)
{
    int mib[2] = {CTL_HW, HW_BUS_FREQ};
    uint32_t bus = 0;
    size_t len = sizeof bus;
    ASSERT_EQ(sysctl(mib, 2, &bus, &len, nullptr, 0), 0);
    EXPECT_EQ(bus, uint32_t(KINOPORT_DEFAULT_BUS_FREQUENCY));
    int bad[2] = {CTL_HW, 9999};
    EXPECT_EQ(sysctl(bad, 2, &bus, &len, nullptr, 0), -1);
}

TEST(GestaltTest, SelectorsTheSystemAsks)
{
    SInt32 v = 0;
    ASSERT_EQ(Gestalt(FourCC("sys1"), &v), noErr);
    EXPECT_EQ(v, 10);
    ASSERT_EQ(Gestalt(FourCC("sys2"), &v), noErr);
    EXPECT_EQ(v, 6);
    ASSERT_EQ(Gestalt(FourCC("sysv"), &v), noErr);
    EXPECT_EQ(v, 0x1068);
    ASSERT_EQ(Gestalt(FourCC("qtim"), &v), noErr);
    // Only the top byte, the major version, is compared, so the lower digits may change.
    EXPECT_EQ(uint32_t(v) >> 24, 7u);
    EXPECT_EQ(Gestalt(FourCC("ppcf"), &v), gestaltUndefSelectorErr);   // no PowerPC features on Intel
    EXPECT_EQ(Gestalt(FourCC("zzzz"), &v), gestaltUndefSelectorErr);
    EXPECT_EQ(Gestalt(FourCC("sys1"), nullptr), paramErr);
}
