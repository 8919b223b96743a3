// Machine queries: sysctl's "hw.*" answers and Gestalt.

#include <CPUID.h>
#include <Gestalt.h>
#include <MacErrors.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cpuid.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

namespace {

CPUIDFeatures ReadFeatures()
{
    CPUIDFeatures f{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Zero is returned when the processor lacks the leaf; the flags read from it then keep their
    // initial zero.
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        f.sse2 = d & bit_SSE2;
        f.sse3 = c & bit_SSE3;
        f.ssse3 = c & bit_SSSE3;
        f.sse4_1 = c & bit_SSE4_1;
        f.sse4_2 = c & bit_SSE4_2;
        f.avx = c & bit_AVX;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        f.avx2 = b & bit_AVX2;
    // The 64-bit flag is in the extended leaves, which have their own upper limit.
    if (__get_cpuid(0x80000001, &a, &b, &c, &d))
        f.x86_64 = d & bit_LM;
    return f;
}

// Counts processors online now, and never returns less than 1.
int32_t LogicalCPUs()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int32_t(n) : 1;
}

int32_t PhysicalCPUs()
{
    // Distinct (physical id, core id) pairs of /proc/cpuinfo.
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (!f)
        return LogicalCPUs();
    // The set merges hardware threads of one core: 8 logical processors with 2 threads a core
    // leave 4 pairs.
    std::set<std::pair<int, int>> cores;
    // Remembered between lines, because a processor's "physical id" line comes before its "core
    // id" line.
    int physical = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        // A space in the sscanf patterns matches any run of blanks, including the tabs before the
        // colon.
        int v = 0;
        if (std::sscanf(line, "physical id : %d", &v) == 1)
            physical = v;
        else if (std::sscanf(line, "core id : %d", &v) == 1)
            cores.insert({physical, v});
    }
    std::fclose(f);
    // Some systems, virtual machines among them, list no core ids; each logical processor then
    // counts as a core.
    return cores.empty() ? LogicalCPUs() : int32_t(cores.size());
}

uint64_t CPUFrequency()
{
    // The nominal maximum when cpufreq publishes it, else the first "cpu MHz" of /proc/cpuinfo.
    if (FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r")) {
        unsigned long long khz = 0;
        int n = std::fscanf(f, "%llu", &khz);
        std::fclose(f);
        // The file is in kHz: 3600000 becomes 3600000000 Hz.
        if (n == 1 && khz > 0)
            return khz * 1000;
    }
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (!f)
        return 0;
    // Stays 0 if no line matches, so an unknown frequency is returned as 0.
    double mhz = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "cpu MHz : %lf", &mhz) == 1)
            break;
    std::fclose(f);
    return uint64_t(mhz * 1e6);
}

// Total physical memory in bytes, not what is free; 0 if either query fails.
uint64_t MemorySize()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

int32_t CacheLineSize()
{
    long n = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    return n > 0 ? int32_t(n) : 64;
}

// Copies a 32- or 64-bit answer with sysctl's size rules.
int Answer(uint64_t value, bool wide, void* oldp, size_t* oldlenp, void* newp)
{
    // Every value here is read-only, so an attempt to set one fails before anything is copied.
    if (newp) {
        errno = EPERM;
        return -1;
    }
    if (!oldlenp) {
        errno = EINVAL;
        return -1;
    }
    const size_t size = wide ? 8 : 4;
    // A null buffer asks only for the size, letting the caller allocate and call again.
    if (!oldp) {
        *oldlenp = size;
        return 0;
    }
    // A caller with a 32-bit variable gets the low half of a 64-bit answer instead of ENOMEM: 6
    // GiB, 0x180000000, arrives as 0x80000000.
    if (wide && *oldlenp == 4) {
        uint32_t low = uint32_t(value);
        std::memcpy(oldp, &low, 4);
        *oldlenp = 4;
        return 0;
    }
    // Too small a buffer is left untouched. A larger one is accepted, and the length is lowered to
    // the bytes written.
    if (*oldlenp < size) {
        errno = ENOMEM;
        return -1;
    }
    if (wide) {
        std::memcpy(oldp, &value, 8);
    } else {
        // Narrowed first, so the four bytes copied are the value's low half whatever the byte
        // order.
        uint32_t v = uint32_t(value);
        std::memcpy(oldp, &v, 4);
    }
    *oldlenp = size;
    return 0;
}

// Finds the value for a name and whether it is 64-bit; wide is set only for the frequencies and
// the memory size. An unknown name returns false and leaves value alone.
bool Lookup(const std::string& name, uint64_t& value, bool& wide)
{
    const CPUIDFeatures& f = GetCPUIDFeatures();
    wide = false;
    if (name == "hw.optional.sse2") value = f.sse2;
    else if (name == "hw.optional.sse3") value = f.sse3;
    else if (name == "hw.optional.supplementalsse3") value = f.ssse3;
    else if (name == "hw.optional.sse4_1") value = f.sse4_1;
    else if (name == "hw.optional.sse4_2") value = f.sse4_2;
    else if (name == "hw.optional.x86_64") value = f.x86_64;
    else if (name == "hw.optional.64bitops") value = f.x86_64;
    else if (name == "hw.ncpu" || name == "hw.logicalcpu" || name == "hw.activecpu" || name == "hw.logicalcpu_max")
        value = uint64_t(LogicalCPUs());
    else if (name == "hw.physicalcpu" || name == "hw.physicalcpu_max") value = uint64_t(PhysicalCPUs());
    else if (name == "hw.cputype") value = 7;
    else if (name == "hw.cpusubtype") value = 3;
    else if (name == "hw.byteorder") value = 1234;
    else if (name == "hw.pagesize") value = uint64_t(sysconf(_SC_PAGESIZE));
    else if (name == "hw.cachelinesize") value = uint64_t(CacheLineSize());
    else if (name == "hw.cpufrequency" || name == "hw.cpufrequency_max") { value = CPUFrequency(); wide = true; }
    else if (name == "hw.busfrequency" || name == "hw.busfrequency_max") { value = KINOPORT_DEFAULT_BUS_FREQUENCY; wide = true; }
    else if (name == "hw.memsize") { value = MemorySize(); wide = true; }
    else return false;
    return true;
}

}   // namespace

const CPUIDFeatures& GetCPUIDFeatures()
{
    // Read once, on first use; initialisation of a local static is thread-safe.
    static const CPUIDFeatures features = ReadFeatures();
    return features;
}

// The length of the new value is ignored because Answer refuses any write.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t)
{
    uint64_t value = 0;
    bool wide = false;
    if (!name || !Lookup(name, value, wide)) {
        errno = ENOENT;
        return -1;
    }
    return Answer(value, wide, oldp, oldlenp, newp);
}

int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
{
    // Only two-level names under CTL_HW are answered; name[1] may be read once the length is known
    // to be 2.
    if (!name || namelen != 2 || name[0] != CTL_HW) {
        errno = ENOENT;
        return -1;
    }
    // The numeric forms of the classic interface are 32-bit, except the memory size.
    switch (name[1]) {
    case HW_NCPU: return sysctlbyname("hw.ncpu", oldp, oldlenp, newp, newlen);
    case HW_AVAILCPU: return sysctlbyname("hw.activecpu", oldp, oldlenp, newp, newlen);
    case HW_BYTEORDER: return sysctlbyname("hw.byteorder", oldp, oldlenp, newp, newlen);
    case HW_PAGESIZE: return sysctlbyname("hw.pagesize", oldp, oldlenp, newp, newlen);
    case HW_CACHELINE: return sysctlbyname("hw.cachelinesize", oldp, oldlenp, newp, newlen);
    // Bypasses the name lookup, where both frequencies are 64-bit, to give the 4-byte answer this
    // form promises.
    case HW_BUS_FREQ: return Answer(KINOPORT_DEFAULT_BUS_FREQUENCY, false, oldp, oldlenp, newp);
    case HW_CPU_FREQ: return Answer(uint32_t(CPUFrequency()), false, oldp, oldlenp, newp);
    // Goes through the name and so stays 64-bit, though a 4-byte buffer still gets the low half.
    case HW_MEMSIZE: return sysctlbyname("hw.memsize", oldp, oldlenp, newp, newlen);
    default: errno = ENOENT; return -1;
    }
}

OSErr Gestalt(OSType selector, SInt32* response)
{
    if (!response)
        return paramErr;
    switch (selector) {
    // One hex digit each for minor and bug-fix: 0x1068 is 10.6.8, and must agree with the three
    // answers below.
    case gestaltSystemVersion: *response = 0x1068; return noErr;
    case gestaltSystemVersionMajor: *response = 10; return noErr;
    case gestaltSystemVersionMinor: *response = 6; return noErr;
    case gestaltSystemVersionBugFix: *response = 8; return noErr;
    case gestaltQuickTimeVersion: *response = 0x07738000; return noErr;
    // The shift turns bytes into megabytes: 8 GiB gives 8192.
    case gestaltPhysicalRAMSizeInMegabytes: *response = SInt32(MemorySize() >> 20); return noErr;
    case gestaltLogicalRAMSize: {
        // The response is a signed 32-bit count of bytes, so 2 GiB and above is reported as
        // 0x7FFFFFFF rather than turning negative.
        uint64_t size = MemorySize();
        *response = size > 0x7FFFFFFF ? 0x7FFFFFFF : SInt32(size);
        return noErr;
    }
    // The response is left as the caller had it.
    default: return gestaltUndefSelectorErr;
    }
}
