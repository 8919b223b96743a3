/*
 * Checks lookups in Mach-O images, the way from a code address to its image and bundle, memory
 * range queries, processor features and hardware identifiers. The Mach-O lookups mostly run on
 * images built by hand: Image64 writes headers, load commands and symbol tables into an
 * ImageBuffer, and expected addresses are the linked address plus the slide. The feature table
 * test replaces CPUID with FakeCPUID, which reads its answers from two globals that must be set
 * before each GetCPUFeatures call. The other tests question the running process and its Linux
 * host, so they rely on /proc, libc and the place of the test program in the build tree.
 */
#include "foundation/SystemQueries.h"

#include <mach-o/dyld.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An image laid out in memory as the loader maps it: file offsets equal offsets from the header.
class ImageBuffer {
public:
    // Rounding up to whole 8-byte words aligns the 64-bit structures read from the start of the
    // buffer. The vector zeroes its elements, so a byte nobody writes reads as 0.
    explicit ImageBuffer(size_t size) : mBytes(size / 8 + 1) {}
    uint8_t* Base() { return reinterpret_cast<uint8_t*>(mBytes.data()); }
    uintptr_t Address() { return reinterpret_cast<uintptr_t>(Base()); }
    // memcpy makes it unimportant whether offset is aligned for T. The caller has to keep offset
    // plus size within the buffer, and the same holds for PutBytes.
    template <class T> void Put(size_t offset, const T& value) { std::memcpy(Base() + offset, &value, sizeof value); }
    void PutBytes(size_t offset, const void* p, size_t n) { std::memcpy(Base() + offset, p, n); }

private:
    std::vector<uint64_t> mBytes;   // 8-byte aligned
};

// The struct starts out zeroed, so a field the test does not set is 0. segname is a fixed field of
// 16 bytes that strncpy pads with NULs; a name that fills it has no terminator.
template <class T> T Named(const char* name)
{
    T t{};
    std::strncpy(t.segname, name, sizeof t.segname);
    return t;
}

// For stub and symbol pointer sections r1 is the index of the section's first entry in the
// indirect symbol table. For stubs r2 is also the size of one stub in bytes.
section_64 Section64(const char* name, uint64_t addr, uint64_t size, uint32_t offset, uint32_t flags, uint32_t r1,
                     uint32_t r2)
{
    section_64 s{};
    std::strncpy(s.sectname, name, sizeof s.sectname);
    s.addr = addr;
    s.size = size;
    s.offset = offset;
    s.flags = flags;
    s.reserved1 = r1;
    s.reserved2 = r2;
    return s;
}

constexpr uint64_t kVM = 0x100000000;   // where the image was linked to load

// Five commands: __TEXT (__text, __stubs), __DATA (__la_symbol_ptr), __LINKEDIT, the symbol table and the
// dynamic symbol table (flagged as required by the loader).
struct Image64 {
    // Layout by offset: load commands from 0, __text at 0x400, __stubs at 0x440, the lazy pointers
    // at 0x500, symbols at 0x600, strings at 0x640, the indirect table at 0x680. File offsets and
    // offsets from kVM agree throughout, as a loaded image needs.
    ImageBuffer buf{0x700};
    // Points into buf, so an Image64 must not be copied: the copy's header would still lead to the
    // original's bytes.
    const mach_header_64* header;
    intptr_t slide;

    Image64()
    {
        size_t at = 0;
        mach_header_64 h{};
        h.magic = MH_MAGIC_64;
        h.ncmds = 5;
        buf.Put(at, h);
        at += sizeof h;

        auto text = Named<segment_command_64>("__TEXT");
        text.cmd = LC_SEGMENT_64;
        // cmdsize has to include the section headers that follow the segment, because it is the
        // distance to the next load command.
        text.cmdsize = sizeof text + 2 * sizeof(section_64);
        text.vmaddr = kVM;
        text.vmsize = 0x500;
        text.filesize = 0x500;
        text.nsects = 2;
        buf.Put(at, text);
        at += sizeof text;
        buf.Put(at, Section64("__text", kVM + 0x400, 0x40, 0x400, 0, 0, 0));
        at += sizeof(section_64);
        // 12 bytes at 6 bytes per stub make two stubs, which use indirect entries 0 and 1.
        buf.Put(at, Section64("__stubs", kVM + 0x440, 12, 0x440, S_SYMBOL_STUBS, 0, 6));
        at += sizeof(section_64);

        auto data = Named<segment_command_64>("__DATA");
        data.cmd = LC_SEGMENT_64;
        data.cmdsize = sizeof data + sizeof(section_64);
        data.vmaddr = kVM + 0x500;
        data.fileoff = 0x500;
        data.filesize = 0x100;
        data.nsects = 1;
        buf.Put(at, data);
        at += sizeof data;
        // 16 bytes hold two 8-byte pointers. Their indirect entries start at 2, after those of
        // __stubs.
        buf.Put(at, Section64("__la_symbol_ptr", kVM + 0x500, 16, 0x500, S_LAZY_SYMBOL_POINTERS, 2, 0));
        at += sizeof(section_64);

        auto linkedit = Named<segment_command_64>(SEG_LINKEDIT);
        linkedit.cmd = LC_SEGMENT_64;
        linkedit.cmdsize = sizeof linkedit;
        linkedit.vmaddr = kVM + 0x600;
        linkedit.fileoff = 0x600;
        linkedit.filesize = 0x100;
        buf.Put(at, linkedit);
        at += sizeof linkedit;

        // Four symbols at 0x600 and 0x20 bytes of strings at 0x640. An nlist_64 takes 16 bytes, so
        // the symbols end just where the strings begin.
        symtab_command st{LC_SYMTAB, sizeof(symtab_command), 0x600, 4, 0x640, 0x20};
        buf.Put(at, st);
        at += sizeof st;
        dysymtab_command dst{};
        dst.cmd = LC_DYSYMTAB | LC_REQ_DYLD;
        dst.cmdsize = sizeof dst;
        // A file offset. In the loaded image it becomes an address through __LINKEDIT: 0x680 less
        // its fileoff of 0x600, plus its vmaddr and the slide.
        dst.indirectsymoff = 0x680;
        dst.nindirectsyms = 4;
        buf.Put(at, dst);

        const char strings[] = "\0_main\0_printf\0_puts\0_debug";   // offsets 1, 7, 15, 21
        buf.PutBytes(0x640, strings, sizeof strings);
        // The order gives the numbers used by the indirect table below: 0 is _main, 1 _printf, 2
        // _puts, 3 _debug. The type 0x24 of the last has a bit of the N_STAB mask set, which marks
        // a debugging entry although its section and value look like a definition.
        const nlist_64 symbols[] = {
            {1, N_SECT | N_EXT, 1, 0, kVM + 0x410},   // defined in __text, value as linked
            {7, N_EXT, NO_SECT, 0, 0},                 // imported
            {15, N_EXT, NO_SECT, 0, 0},                // imported
            {21, 0x24, 1, 0, kVM + 0x420},             // a debugging entry
        };
        buf.PutBytes(0x600, symbols, sizeof symbols);
        // __stubs: printf, puts; __la_symbol_ptr: a local entry, puts.
        const uint32_t indirect[] = {1, 2, INDIRECT_SYMBOL_LOCAL, 2};
        // INDIRECT_SYMBOL_LOCAL is a flag and not a symbol number. A lookup has to test for it
        // first, since used as an index it would lead far outside the four symbols.
        buf.PutBytes(0x680, indirect, sizeof indirect);

        header = reinterpret_cast<const mach_header_64*>(buf.Base());
        // Added to a linked address this gives the place in the buffer: kVM + 0x410 + slide is
        // Base() + 0x410. If the buffer lies below kVM the subtraction wraps, and the later
        // addition wraps back.
        slide = intptr_t(buf.Address() - kVM);
    }
};

TEST(MachOLookupTest, LoadCommandsSegmentsAndSections)
{
    Image64 img;
    // With 0 as the command the first one is returned whatever its kind, and it lies directly
    // behind the header.
    const load_command* first = FindLoadCommand(img.header, 0, 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(first), img.buf.Base() + sizeof(mach_header_64));
    // The index counts matching commands from 0, so 2 passes over __TEXT and __DATA. Index 3 below
    // finds nothing.
    EXPECT_EQ(FindLoadCommand(img.header, LC_SEGMENT_64, 2), reinterpret_cast<const load_command*>(FindSegment(img.header, SEG_LINKEDIT)));
    // The stored command has LC_REQ_DYLD set and the one asked for has not, so the comparison must
    // leave that bit out.
    const load_command* dysymtab = FindLoadCommand(img.header, LC_DYSYMTAB, 0);
    ASSERT_NE(dysymtab, nullptr);
    EXPECT_EQ(dysymtab->cmd, LC_DYSYMTAB | LC_REQ_DYLD);
    EXPECT_EQ(FindLoadCommand(img.header, LC_SEGMENT_64, 3), nullptr);
    EXPECT_EQ(FindSegment(img.header, "__OBJC"), nullptr);

    struct Case { uint32_t ordinal; const char* name; };
    // Ordinals start at 1 and run on across segments, so the only section of __DATA is number 3. 0
    // means no section, and 256 is more than the one byte a symbol has for its section.
    const Case kCases[] = {{0, nullptr}, {1, "__text"}, {2, "__stubs"}, {3, "__la_symbol_ptr"}, {4, nullptr}, {256, nullptr}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ordinal);
        const section_64* s = FindSectionByOrdinal(img.header, c.ordinal);
        if (!c.name)
            EXPECT_EQ(s, nullptr);
        else
            EXPECT_STREQ(s ? s->sectname : "", c.name);
    }
    uint64_t size = 0;
    EXPECT_EQ(GetSectionRange(img.header, 2, &size), uintptr_t(kVM + 0x440 + img.slide));
    EXPECT_EQ(size, 12u);
}

TEST(MachOLookupTest, SymbolsAndImports)
{
    Image64 img;
    EXPECT_EQ(FindSymbolAddress(img.header, "_main"), uintptr_t(kVM + 0x410 + img.slide));
    EXPECT_EQ(FindSymbolAddress(img.header, "_debug"), 0u);   // debugging entries never count
    EXPECT_EQ(FindSymbolAddress(img.header, "_printf"), 0u);  // not defined here
    // A mere prefix of "_main": the names have to agree to their end.
    EXPECT_EQ(FindSymbolAddress(img.header, "_mai"), 0u);

    // The second lazy pointer (8 bytes each in a 64-bit image) and the second 6-byte stub.
    EXPECT_EQ(FindImportPointer(img.header, "_puts", false), uintptr_t(kVM + 0x500 + 8 + img.slide));
    EXPECT_EQ(FindImportPointer(img.header, "_puts", true), uintptr_t(kVM + 0x440 + 6 + img.slide));
    EXPECT_EQ(FindImportPointer(img.header, "_printf", true), uintptr_t(kVM + 0x440 + img.slide));
    EXPECT_EQ(FindImportPointer(img.header, "_printf", false), 0u);   // its slot there is a local entry
    // _main is defined in this image and no indirect entry refers to it, so it has no slot.
    EXPECT_EQ(FindImportPointer(img.header, "_main", false), 0u);
}

TEST(MachOLookupTest, FirstSegmentWithoutContentsIsSkippedForTheSlide)
{
    ImageBuffer buf(0x200);
    mach_header h{};
    h.magic = MH_MAGIC;
    h.ncmds = 2;
    buf.Put(0, h);
    // __PAGEZERO has address 0 and no file contents. A slide taken from it would be the buffer's
    // address itself, and the section found below would come out 0x1000 too high.
    auto zero = Named<segment_command>("__PAGEZERO");
    zero.cmd = LC_SEGMENT;
    zero.cmdsize = sizeof zero;
    zero.vmsize = 0x1000;
    buf.Put(sizeof h, zero);
    auto text = Named<segment_command>("__TEXT");
    text.cmd = LC_SEGMENT;
    text.cmdsize = sizeof text + sizeof(section);
    text.vmaddr = 0x1000;
    text.filesize = 0x200;
    text.nsects = 1;
    buf.Put(sizeof h + sizeof zero, text);
    section s{};
    std::strncpy(s.sectname, "__text", sizeof s.sectname);
    s.addr = 0x1100;
    s.size = 0x10;
    buf.Put(sizeof h + sizeof zero + sizeof text, s);
    const auto* header = reinterpret_cast<const mach_header*>(buf.Base());
    uint32_t size = 0;
    // __text is linked 0x100 above __TEXT, so it has to be found 0x100 into the buffer.
    EXPECT_EQ(GetSectionRange(header, 1, &size), 0x1100 + buf.Address() - 0x1000);
    EXPECT_EQ(size, 0x10u);
    EXPECT_EQ(FindSymbolAddress(header, "_main"), 0u);   // no symbol table

    // The same bytes read as the other width have the wrong magic.
    const auto* as64 = reinterpret_cast<const mach_header_64*>(buf.Base());
    // Without a check of the magic, 64-bit structures would be read over 32-bit ones and the
    // command sizes would be taken from unrelated fields.
    EXPECT_EQ(FindLoadCommand(as64, 0, 0), nullptr);
    EXPECT_EQ(FindSectionByOrdinal(as64, 1), nullptr);
}

TEST(MachOLookupTest, LoadedImagesOfThisHostAreNotMachO)
{
    // The host's own images are ELF. A caller may still pass such a header, and each lookup has to
    // answer that nothing was found instead of walking it as load commands.
    const auto* header = reinterpret_cast<const mach_header*>(_dyld_get_image_header(0));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(FindLoadCommand(header, 0, 0), nullptr);
    EXPECT_EQ(FindSymbolAddress(header, "main"), 0u);
    EXPECT_EQ(FindImportPointer(header, "malloc", false), 0u);
}

// An empty result means that the path could not be resolved.
std::string RealPath(const char* p)
{
    char buf[PATH_MAX];
    return realpath(p, buf) ? std::string(buf) : std::string();
}

// Takes ownership of a malloc'ed string and frees it after copying. Null gives an empty string,
// and free accepts null.
std::string Take(char* p)
{
    std::string s = p ? p : "";
    std::free(p);
    return s;
}

// Used for its address, which lies in the test program's own image.
int FunctionOfTheTest() { return 1; }

TEST(ImageQueriesTest, NameTheProgramAndALibraryItLoads)
{
    EXPECT_EQ(Take(CopyImagePathOfFunction(reinterpret_cast<void*>(&FunctionOfTheTest))), RealPath("/proc/self/exe"));
    // Looked up through the library's own handle, so that the address is libc's and not a stub of ours.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void* getpidInLibc = dlsym(libc, "getpid");
    // RTLD_NOLOAD only added a reference to a library already in the process, so libc stays loaded
    // and the address stays valid.
    dlclose(libc);
    const std::string path = Take(CopyImagePathOfFunction(getpidInLibc));
    // An empty path would pass here, since RealPath gives an empty string for it too. The search
    // on the next line rules that out.
    EXPECT_EQ(path, RealPath(path.c_str()));
    EXPECT_NE(path.find("/libc.so"), std::string::npos) << path;
    // An address on the stack belongs to no image.
    int local = 0;
    EXPECT_EQ(CopyImagePathOfFunction(&local), nullptr);
}

TEST(ImageQueriesTest, BundleOfAFunctionIsThreeLevelsUp)
{
    // The test program lies at <build>/foundation/foundation_tests: its bundle is <build>'s parent.
    CFBundleRef bundle = CopyBundleOfFunction(reinterpret_cast<void*>(&FunctionOfTheTest));
    ASSERT_NE(bundle, nullptr);
    CFURLRef url = CFBundleCopyBundleURL(bundle);
    char path[PATH_MAX];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path));
    // Both objects come from functions with Copy in their names, so the test owns a reference to
    // each and has to release it.
    CFRelease(url);
    CFRelease(bundle);
    std::string exe = RealPath("/proc/self/exe");
    // Each round cuts one name: /p/build/foundation/foundation_tests becomes /p/build/foundation,
    // then /p/build, then /p.
    for (int i = 0; i < 3; ++i)
        exe = exe.substr(0, exe.rfind('/'));
    EXPECT_EQ(std::string(path), exe);
    EXPECT_EQ(CopyBundleOfFunction(nullptr), nullptr);
}

TEST(ImageQueriesTest, MissingSystemFrameworkGivesNull)
{
    EXPECT_EQ(LoadSystemFramework("NoSuchKit", false), nullptr);
    EXPECT_EQ(LoadSystemFramework("NoSuchKit", true), nullptr);
    // 600 characters are more than a single path component can have; such a name has to end in
    // null like the others.
    EXPECT_EQ(LoadSystemFramework(std::string(600, 'a').c_str(), false), nullptr);
}

// Maps four adjacent pages for each test, which may then protect or unmap single pages without
// touching memory of the rest of the process.
class MemoryRangeTest : public testing::Test {
protected:
    void SetUp() override
    {
        mPage = size_t(sysconf(_SC_PAGESIZE));
        mBase = static_cast<uint8_t*>(mmap(nullptr, 4 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(mBase, MAP_FAILED);
    }
    // munmap accepts a range with holes in it, so a test may already have unmapped some of the
    // pages.
    void TearDown() override { munmap(mBase, 4 * mPage); }
    uint64_t At(size_t page) const { return reinterpret_cast<uintptr_t>(mBase) + page * mPage; }

    size_t mPage = 0;
    uint8_t* mBase = nullptr;
};

TEST_F(MemoryRangeTest, HolesGapsAndRightsBreakTheRange)
{
    // Page 1 becomes read-only and executable, so pages 0-1 are two adjacent regions that both read.
    ASSERT_EQ(mprotect(mBase + mPage, mPage, PROT_READ | PROT_EXEC), 0);
    // The rights change in the middle of the range, so the query has to go on from the first
    // region to the next and check both.
    EXPECT_TRUE(IsMemoryRangeMapped(At(0), 2 * mPage, VM_PROT_READ));
    EXPECT_FALSE(IsMemoryRangeMapped(At(0), 2 * mPage, VM_PROT_READ | VM_PROT_WRITE));
    // A single byte at an unaligned address. It lies in page 0, which still has both rights.
    EXPECT_TRUE(IsMemoryRangeMapped(At(0) + 1, 1, VM_PROT_READ | VM_PROT_WRITE));

    // A PROT_NONE hole in page 2.
    ASSERT_EQ(mprotect(mBase + 2 * mPage, mPage, PROT_NONE), 0);
    // Pages 0, 1 and 3 are readable, so page 2 alone makes the range fail. The next line shows
    // that the page behind the hole still passes.
    EXPECT_FALSE(IsMemoryRangeMapped(At(0), 4 * mPage, VM_PROT_READ));
    EXPECT_TRUE(IsMemoryRangeMapped(At(3), mPage, VM_PROT_READ));

    // An unmapped page.
    ASSERT_EQ(munmap(mBase + 3 * mPage, mPage), 0);
    EXPECT_FALSE(IsMemoryRangeMapped(At(3), 1, VM_PROT_NONE));
    // Pages 1 and 2 are mapped and no rights are asked for, so it is the missing page 3 that
    // breaks the range.
    EXPECT_FALSE(IsMemoryRangeMapped(At(1), 3 * mPage, VM_PROT_NONE));
}

TEST_F(MemoryRangeTest, EmptyIsMappedAndWrappingIsNot)
{
    // An empty range has no byte that could be unmapped, so even address 0 passes.
    EXPECT_TRUE(IsMemoryRangeMapped(0, 0, VM_PROT_READ));
    EXPECT_TRUE(IsMemoryRangeMapped(At(0), 0, VM_PROT_READ));
    // Start plus size overflows 64 bits. An end computed without regard to that would lie below
    // the start and the range could pass for an empty one.
    EXPECT_FALSE(IsMemoryRangeMapped(At(0), UINT64_MAX, VM_PROT_NONE));
    // The start is 0xFFFFFFFFFFFFF000; adding 0x2000 wraps to 0x1000.
    EXPECT_FALSE(IsMemoryRangeMapped(UINT64_MAX - 0xFFF, 0x2000, VM_PROT_NONE));
    EXPECT_FALSE(IsMemoryRangeMapped(UINT64_MAX - 0xFFF, 0x1000, VM_PROT_NONE));   // ends exactly at 2^64
}

// A processor described by a table of leaves; unlisted leaves answer zeros.
struct FakeLeaf { UInt32 leaf; CPUIDRegisters r; };
// The table that FakeCPUID answers from. GetCPUFeatures hands its callback nothing but a leaf
// number, so the table has to be reached through globals. It points into the current test case and
// is valid only as long as that case.
const FakeLeaf* sLeaves = nullptr;
size_t sLeafCount = 0;
CPUIDRegisters FakeCPUID(UInt32 leaf)
{
    for (size_t i = 0; i < sLeafCount; ++i)
        if (sLeaves[i].leaf == leaf)
            return sLeaves[i].r;
    return {};
}

// "GenuineIntel" / "AuthenticAMD" in EBX, EDX, ECX.
constexpr CPUIDRegisters kIntel{1, 0x756E6547, 0x6C65746E, 0x49656E69};
// The first field, EAX, is the highest basic leaf. The fields run EAX, EBX, ECX, EDX while the
// name reads EBX, EDX, ECX, so its last two words stand swapped here.
constexpr CPUIDRegisters kAMD{1, 0x68747541, 0x444D4163, 0x69746E65};

TEST(CPUFeaturesTest, BitsByVendorAndLeaves)
{
    struct Case { const char* name; std::vector<FakeLeaf> leaves; int mmx, amd3DNow, sse, sse2, sse3; };
    // Leaf 1 gives MMX, SSE and SSE2 in EDX bits 23, 25 and 26 and SSE3 in ECX bit 0, but counts
    // only if leaf 0 reports at least 1. Likewise leaf 0x80000001 counts only if 0x80000000
    // reports it: in "no extended leaf" its bit 31 for 3DNow! is set and yet ignored. Bit 22 there
    // means SSE for the AMD vendor name alone.
    const Case kCases[] = {
        {"intel leaf 1", {{0, kIntel}, {1, {0, 0, 1, (1u << 23) | (1u << 25) | (1u << 26)}}}, 1, 0, 1, 1, 1},
        {"no leaf above 0", {{0, {0, kIntel.ebx, kIntel.ecx, kIntel.edx}}, {1, {0, 0, 1, ~0u}}}, 0, 0, 0, 0, 0},
        {"no extended leaf", {{0, kIntel}, {1, {0, 0, 0, 1u << 23}}, {0x80000001, {0, 0, 0, 1u << 31}}}, 1, 0, 0, 0, 0},
        {"3dnow", {{0, kIntel}, {1, {}}, {0x80000000, {0x80000001, 0, 0, 0}}, {0x80000001, {0, 0, 0, 1u << 31}}},
         0, 1, 0, 0, 0},
        {"amd sse from extended leaf",
         {{0, kAMD}, {1, {}}, {0x80000000, {0x80000008, 0, 0, 0}}, {0x80000001, {0, 0, 0, 1u << 22}}}, 0, 0, 1, 0, 0},
        {"intel ignores extended sse",
         {{0, kIntel}, {1, {}}, {0x80000000, {0x80000008, 0, 0, 0}}, {0x80000001, {0, 0, 0, 1u << 22}}}, 0, 0, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        sLeaves = c.leaves.data();
        sLeafCount = c.leaves.size();
        // 9 is neither of the possible answers, so an output left unwritten shows up.
        int mmx = 9, amd3DNow = 9, sse = 9, sse2 = 9, sse3 = 9;
        GetCPUFeatures(&FakeCPUID, &mmx, &amd3DNow, &sse, &sse2, &sse3);
        EXPECT_EQ(mmx, c.mmx);
        EXPECT_EQ(amd3DNow, c.amd3DNow);
        EXPECT_EQ(sse, c.sse);
        EXPECT_EQ(sse2, c.sse2);
        EXPECT_EQ(sse3, c.sse3);
    }
}

TEST(CPUFeaturesTest, ThisProcessorAndHost)
{
    UInt32 eax = 0;
    CPUID(0, &eax, nullptr, nullptr, nullptr);
    EXPECT_GE(eax, 1u);
    int sse2 = 0;
    // This form takes no CPUID function and asks the real processor. Outputs that are not wanted
    // may be null.
    GetCPUFeatures(nullptr, nullptr, nullptr, &sse2, nullptr);
    EXPECT_EQ(sse2, 1);   // every x86-64 processor has it
    EXPECT_FALSE(IsPowerPCHost());
    EXPECT_TRUE(Is64BitCapable(true));
    EXPECT_FALSE(IsGraphiteAppearance());
}

TEST(HardwareIdentifiersTest, NoRegistryEntriesMeansNotFound)
{
    // A stale value: on failure the output has to be cleared as well, so that an old identifier
    // cannot be taken for a new one.
    UInt64 guid = 5;
    // The result is a signed 32-bit code and this one is negative; the cast lets it be compared
    // with the hexadecimal constant.
    EXPECT_EQ(uint32_t(GetFireWireGUID(&guid)), 0xE00002F0u);
    EXPECT_EQ(guid, 0u);
    guid = 5;
    EXPECT_EQ(uint32_t(GetFireWireNubGUID(IORegistryGetRootEntry(kIOMasterPortDefault), &guid)), 0xE00002F0u);
    EXPECT_EQ(guid, 0u);
    char serial[256] = "x";
    EXPECT_EQ(uint32_t(GetPlatformSerialNumber(serial)), 0xE00002F0u);
    EXPECT_STREQ(serial, "");
    UInt8 mac[6] = {};
    EXPECT_EQ(uint32_t(GetPrimaryMACAddress(mac)), 0xE00002F0u);
}

}   // namespace
