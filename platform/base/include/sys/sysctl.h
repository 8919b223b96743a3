#pragma once
// The "hw.*" machine queries, answered from CPUID, sysconf and /proc. Other names fail with ENOENT.
//
// Answers: "hw.optional.sse2", "hw.optional.sse3", "hw.optional.supplementalsse3", "hw.optional.sse4_1",
// "hw.optional.sse4_2", "hw.optional.x86_64", "hw.optional.64bitops" (32-bit 0/1 from CPUID); "hw.ncpu",
// "hw.logicalcpu", "hw.activecpu", "hw.physicalcpu" (32-bit); "hw.cputype" (7, Intel), "hw.cpusubtype" (3);
// "hw.cpufrequency", "hw.busfrequency", "hw.memsize" (64-bit); "hw.pagesize", "hw.cachelinesize" (32-bit).
// A 64-bit answer read into a 4-byte buffer gives its low 32 bits.

#include <cstddef>

#define CTL_HW 6
#define HW_NCPU 3
#define HW_BYTEORDER 4
#define HW_PAGESIZE 7
#define HW_BUS_FREQ 14
#define HW_CPU_FREQ 15
#define HW_CACHELINE 16
#define HW_MEMSIZE 24
#define HW_AVAILCPU 25

// Bus frequency reported since Linux publishes none: 100 MHz.
#define KINOPORT_DEFAULT_BUS_FREQUENCY 100000000ull

int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
