/*
 * Answers questions about loaded Mach-O images, the processor, mapped memory and the I/O registry.
 * The image look-ups are templates over the header type: MachO supplies the matching structures,
 * FindCommand walks the load commands, and the segment, section, slide and symbol searches build
 * on it, so its magic check covers them too. The public overloads for the two header widths only
 * forward to these templates. Registry and Core Foundation objects are mostly held in small owning
 * structs, so that early returns release them. No state is kept between calls.
 */
#include "foundation/SystemQueries.h"

#include <CoreFoundation/CoreFoundation.h>
#include <HIToolbox/Appearance.h>
#include <mach-o/dyld.h>
#include <mach/mach_init.h>
#include <mach/mach_vm.h>
#include <mach/vm_region.h>
#include <sys/sysctl.h>

#include <cpuid.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Width-dependent Mach-O types, so that each query is written once for both widths.
template <class Header> struct MachO;
// Only the two header types below have a specialisation, so using a look-up with any other header
// type fails to compile.
template <> struct MachO<mach_header> {
    using Segment = segment_command;
    using Section = section;
    using Symbol = nlist;
    // The magic is compared in the machine's own byte order, so an image of the opposite byte
    // order is refused like one of the other width.
    static constexpr uint32_t kMagic = MH_MAGIC;
    static constexpr uint32_t kSegment = LC_SEGMENT;
    static constexpr uint32_t kPointerSize = 4;
};
template <> struct MachO<mach_header_64> {
    using Segment = segment_command_64;
    using Section = section_64;
    using Symbol = nlist_64;
    static constexpr uint32_t kMagic = MH_MAGIC_64;
    static constexpr uint32_t kSegment = LC_SEGMENT_64;
    static constexpr uint32_t kPointerSize = 8;
};

// Clears the LC_REQ_DYLD bit, so LC_MAIN (0x80000028) reads as 0x28. A type handed to FindCommand
// must have that bit clear to match.
uint32_t CommandType(const load_command* c) { return c->cmd & ~LC_REQ_DYLD; }

// Returns a pointer into the image itself, so it is valid only while the image stays loaded. The
// header must be followed in memory by its load commands, as in a mapped image.
template <class Header> const load_command* FindCommand(const Header* header, uint32_t type, uint32_t index)
{
    if (!header || header->magic != MachO<Header>::kMagic)
        return nullptr;
    // The commands start right after the header, whose size depends on the width: 28 bytes for
    // mach_header, 32 for mach_header_64.
    const auto* at = reinterpret_cast<const uint8_t*>(header + 1);
    for (uint32_t i = 0; i < header->ncmds; ++i) {
        const auto* c = reinterpret_cast<const load_command*>(at);
        if (type == 0 || CommandType(c) == type) {
            // index counts down over matching commands only: with index 2, the first two matches
            // lower it to 0 and the third is returned.
            if (index == 0)
                return c;
            --index;
        }
        if (c->cmdsize < sizeof(load_command))
            return nullptr;   // a command that cannot be stepped over ends the walk
        at += c->cmdsize;
    }
    return nullptr;
}

template <class Header> const typename MachO<Header>::Segment* FindNamedSegment(const Header* header, const char* name)
{
    if (!name)
        return nullptr;
    // Each pass restarts the walk from the first command, and the null after the last command is
    // what ends the loop.
    for (uint32_t i = 0;; ++i) {
        const load_command* c = FindCommand(header, 0, i);
        if (!c)
            return nullptr;
        // The segment name directly follows cmd and cmdsize in both segment structures. It is a
        // fixed field of 16 bytes without a terminator when full, hence the bounded comparison;
        // the size test keeps it inside the command.
        if (c->cmdsize >= sizeof(load_command) + 16 &&
            std::strncmp(reinterpret_cast<const char*>(c + 1), name, 16) == 0)
            return reinterpret_cast<const typename MachO<Header>::Segment*>(c);
    }
}

// Ordinals run on across segments. With segments of 0, 5 and 3 sections, ordinal 7 passes the
// first two (seen becomes 5), then 7 - 5 = 2 fits in the third and index 7 - 5 - 1 = 1 picks its
// second section.
template <class Header>
const typename MachO<Header>::Section* FindSection(const Header* header, uint32_t ordinal)
{
    using Segment = typename MachO<Header>::Segment;
    using Section = typename MachO<Header>::Section;
    // A symbol's n_sect is a single byte in which 0 means no section, so a symbol without one gets
    // null here.
    if (ordinal < 1 || ordinal > 255)
        return nullptr;
    uint32_t seen = 0;
    for (uint32_t i = 0;; ++i) {
        const auto* seg = reinterpret_cast<const Segment*>(FindCommand(header, MachO<Header>::kSegment, i));
        if (!seg)
            return nullptr;
        // seen grows only when the remainder exceeds nsects, so it stays below ordinal and the
        // unsigned subtraction cannot wrap.
        if (ordinal - seen <= seg->nsects)
            return reinterpret_cast<const Section*>(seg + 1) + (ordinal - seen - 1);
        seen += seg->nsects;
    }
}

// header - the load address of the first segment with file contents.
template <class Header> bool Slide(const Header* header, intptr_t& slide)
{
    using Segment = typename MachO<Header>::Segment;
    const load_command* first = FindCommand(header, 0, 0);
    if (!first || CommandType(first) != MachO<Header>::kSegment)
        return false;
    const auto* seg = reinterpret_cast<const Segment*>(first);
    // A main executable usually opens with __PAGEZERO, which reserves addresses but has no bytes
    // in the file. The header is mapped with the segment after it, so that segment's address is
    // the one to compare.
    if (seg->filesize == 0) {
        const load_command* second = FindCommand(header, 0, 1);
        if (!second || CommandType(second) != MachO<Header>::kSegment)
            return false;
        seg = reinterpret_cast<const Segment*>(second);
    }
    // An image linked at 0x100000000 and loaded at 0x104A3C000 has a slide of 0x4A3C000. An image
    // loaded below its linked address gets a negative slide, which still works when added back as
    // uintptr_t.
    slide = intptr_t(reinterpret_cast<uintptr_t>(header) - uintptr_t(seg->vmaddr));
    return true;
}

template <class Header>
uintptr_t SectionRange(const Header* header, uint32_t ordinal, uint64_t& size)
{
    // Cleared first, so that every failure leaves size 0 beside the returned 0.
    size = 0;
    intptr_t slide = 0;
    if (!Slide(header, slide))
        return 0;
    const auto* s = FindSection(header, ordinal);
    if (!s)
        return 0;
    size = s->size;
    // The section records its linked address; only the slide turns it into the address in this
    // process.
    return uintptr_t(s->addr) + uintptr_t(slide);
}

// The symbol and string tables and the indirect-symbol table, located through the link-edit segment.
template <class Header> struct LinkEdit {
    // These pointers refer to the mapped image and are not owned, so a LinkEdit must not outlive
    // the image.
    const typename MachO<Header>::Symbol* symbols = nullptr;
    uint32_t symbolCount = 0;
    const char* strings = nullptr;
    uint32_t stringSize = 0;
    // Stays null, with a count of 0, unless Load was asked for the indirect table.
    const uint32_t* indirect = nullptr;
    uint32_t indirectCount = 0;
    intptr_t slide = 0;

    // On false some members may already be filled, for instance the symbol table when only
    // LC_DYSYMTAB is lacking, so a caller must then drop the object.
    bool Load(const Header* header, bool wantIndirect)
    {
        const auto* symtab = reinterpret_cast<const symtab_command*>(FindCommand(header, LC_SYMTAB, 0));
        const auto* linkedit = FindNamedSegment(header, SEG_LINKEDIT);
        if (!symtab || !linkedit || !Slide(header, slide))
            return false;
        // The table offsets count from the start of the file, so base is where file offset 0 would
        // lie if the file were mapped as the link-edit segment is. With slide 0, vmaddr 0x8000 and
        // fileoff 0x6000, base is 0x2000, and a symoff of 0x6400 lands at 0x8400.
        const uintptr_t base = uintptr_t(slide) + uintptr_t(linkedit->vmaddr) - uintptr_t(linkedit->fileoff);
        symbols = reinterpret_cast<const typename MachO<Header>::Symbol*>(base + symtab->symoff);
        symbolCount = symtab->nsyms;
        strings = reinterpret_cast<const char*>(base + symtab->stroff);
        stringSize = symtab->strsize;
        if (wantIndirect) {
            const auto* dysymtab = reinterpret_cast<const dysymtab_command*>(FindCommand(header, LC_DYSYMTAB, 0));
            if (!dysymtab)
                return false;
            indirect = reinterpret_cast<const uint32_t*>(base + dysymtab->indirectsymoff);
            indirectCount = dysymtab->nindirectsyms;
        }
        return true;
    }

    // symbol must be below symbolCount, which the callers ensure. The name is compared as stored,
    // so a C function needs its leading underscore.
    bool NameIs(uint32_t symbol, const char* name) const
    {
        const uint32_t strx = symbols[symbol].n_strx;
        if (strx >= stringSize)
            return false;
        const size_t room = stringSize - strx;
        const size_t n = std::strlen(name);
        // Comparing n + 1 bytes takes in the terminator, so "_open" does not match "_open64".
        // Requiring n < room keeps that extra byte inside the string table.
        return n < room && std::memcmp(strings + strx, name, n + 1) == 0;
    }
};

// Scans the symbol table in order and answers with the first entry that passes the type test,
// bears the name and belongs to a section that can be found.
template <class Header> uintptr_t SymbolAddress(const Header* header, const char* name)
{
    LinkEdit<Header> le;
    if (!name || !le.Load(header, false))
        return 0;
    for (uint32_t i = 0; i < le.symbolCount; ++i) {
        const auto& sym = le.symbols[i];
        // The mask ignores bits 0x01 and 0x10, so types 0x0E, 0x0F, 0x1E and 0x1F all qualify,
        // while 0x01 yields 0 and is passed over. Testing the type first also spares most string
        // comparisons.
        if ((sym.n_type & 0xEE) != 0x0E || !le.NameIs(i, name))
            continue;
        const auto* s = FindSection(header, sym.n_sect);
        if (!s)
            continue;
        const uintptr_t start = uintptr_t(s->addr) + uintptr_t(le.slide);
        const uintptr_t value = uintptr_t(sym.n_value);
        // Subtracting only after a >= start avoids computing start + size, which could overflow.
        auto inside = [&](uintptr_t a) { return a >= start && a - start < uintptr_t(s->size); };
        // The value may already be slid or may still be the linked address, and the section's
        // range decides which. For a section linked at 0x1000 with size 0x200 and slide 0x5000,
        // the range is 0x6000 to 0x6200: 0x6080 is returned as it is, 0x1080 becomes 0x6080.
        if (inside(value))
            return value;
        if (inside(value + uintptr_t(le.slide)))
            return value + uintptr_t(le.slide);
        // Neither reading falls inside the section, so the table's value is returned without the
        // slide.
        return value;
    }
    return 0;
}

// Pointer and stub sections hold no names. Slot j of such a section corresponds to entry reserved1
// + j of the indirect table, and that entry is an index into the symbol table. With reserved1 10
// and 8-byte pointers, a match at entry 12 is slot 2, at the section's start plus 16.
template <class Header> uintptr_t ImportPointer(const Header* header, const char* name, bool stubs)
{
    using Segment = typename MachO<Header>::Segment;
    using Section = typename MachO<Header>::Section;
    LinkEdit<Header> le;
    if (!name || !le.Load(header, true))
        return 0;
    for (uint32_t i = 0;; ++i) {
        const auto* seg = reinterpret_cast<const Segment*>(FindCommand(header, MachO<Header>::kSegment, i));
        if (!seg)
            return 0;
        const auto* sections = reinterpret_cast<const Section*>(seg + 1);
        for (uint32_t k = 0; k < seg->nsects; ++k) {
            const Section& s = sections[k];
            const uint32_t type = s.flags & SECTION_TYPE;
            uint32_t elementSize = 0;
            // Stub sizes vary by architecture, so the section itself records them in reserved2.
            if (stubs && type == S_SYMBOL_STUBS)
                elementSize = s.reserved2;
            else if (!stubs && (type == S_NON_LAZY_SYMBOL_POINTERS || type == S_LAZY_SYMBOL_POINTERS))
                elementSize = MachO<Header>::kPointerSize;
            // An elementSize of 0 marks a section of another kind, or stubs with no recorded size,
            // and would be a division by zero below.
            if (elementSize == 0 || s.offset == 0)
                continue;
            const uint64_t slots = uint64_t(s.size) / elementSize;
            for (uint64_t j = 0; j < slots; ++j) {
                // Added in 64 bits, so that a large reserved1 cannot wrap round to a small,
                // seemingly valid index.
                const uint64_t entryIndex = uint64_t(s.reserved1) + j;
                if (entryIndex >= le.indirectCount)
                    break;
                const uint32_t entry = le.indirect[entryIndex];
                // Local and absolute entries carry no symbol index.
                if (entry & (INDIRECT_SYMBOL_LOCAL | INDIRECT_SYMBOL_ABS) || entry >= le.symbolCount)
                    continue;
                if (le.NameIs(entry, name))
                    return uintptr_t(s.addr) + uintptr_t(le.slide) + uintptr_t(j * elementSize);
            }
        }
    }
}

CPUIDRegisters HardwareCPUID(UInt32 leaf)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The macro does not check that the processor supports the leaf, so callers have to ask for
    // the highest leaf first, as GetCPUFeatures does.
    __cpuid_count(leaf, 0, a, b, c, d);
    return {a, b, c, d};
}

template <class T> struct Released {   // releases a CF object on every path
    // Must be a reference the code owns, as from a Create or Copy call. Copying the struct would
    // release it twice.
    T ref;
    ~Released()
    {
        if (ref)
            CFRelease(ref);
    }
};

struct ReleasedObject {   // releases an I/O registry object on every path
    // Callers pass the address of this member as an out parameter; when the call fails and it
    // stays null, the destructor does nothing.
    io_object_t object = IO_OBJECT_NULL;
    ~ReleasedObject()
    {
        if (object)
            (void)IOObjectRelease(object);   // nothing to do about a failed release
    }
};

// Reads the number as signed 64 bits and keeps the bit pattern, so a value with the top bit set
// arrives intact: -1 becomes 0xFFFFFFFFFFFFFFFF. On failure *out is not written, which is why the
// callers clear it beforehand.
IOReturn SignedNumberProperty(io_registry_entry_t entry, CFStringRef key, UInt64* out)
{
    Released<CFTypeRef> v{IORegistryEntryCreateCFProperty(entry, key, nullptr, 0)};
    SInt64 n = 0;
    // The null test has to come first, because CFGetTypeID needs a real object, and the type test
    // before the cast.
    if (!v.ref || CFGetTypeID(v.ref) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(v.ref), kCFNumberSInt64Type, &n))
        return kIOReturnNotFound;
    *out = UInt64(n);
    return kIOReturnSuccess;
}

}   // namespace

char* CopyImagePathOfFunction(const void* function)
{
    const mach_header* header = _dyld_get_image_header_containing_address(function);
    if (!header)
        return nullptr;
    // dyld gives names by image index only, so the list is searched for the index whose header is
    // the one found.
    const uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; ++i) {
        if (_dyld_get_image_header(i) != header)
            continue;
        const char* name = _dyld_get_image_name(i);
        if (!name || name[0] != '/')
            return nullptr;
        // realpath may need PATH_MAX bytes and the fallback needs the whole name, so the buffer
        // takes the larger of the two.
        const size_t size = std::max(std::strlen(name) + 1, size_t(PATH_MAX + 1));
        char* out = static_cast<char*>(std::malloc(size));
        if (!out)
            return nullptr;
        // realpath fails when, say, the file has been moved since it was loaded; dyld's own name
        // is then returned unresolved.
        if (!realpath(name, out))
            std::memcpy(out, name, std::strlen(name) + 1);
        return out;
    }
    return nullptr;
}

CFBundleRef CopyBundleOfFunction(const void* function)
{
    char* path = CopyImagePathOfFunction(function);
    if (!path)
        return nullptr;
    size_t cut = std::strlen(path);
    int slashes = 0;
    // Walks back over three slashes. For "/A/X.app/Contents/MacOS/exe" they precede exe, MacOS and
    // Contents, which leaves cut at 8, the length of "/A/X.app". A framework's
    // X.framework/Versions/A/X ends at X.framework in the same way.
    while (cut > 0 && slashes < 3)
        if (path[--cut] == '/')
            ++slashes;
    CFBundleRef bundle = nullptr;
    if (slashes == 3) {
        Released<CFURLRef> url{
            CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path), CFIndex(cut), true)};
        if (url.ref)
            bundle = CFBundleCreate(nullptr, url.ref);
    }
    std::free(path);
    return bundle;
}

const mach_header* LoadSystemFramework(const char* name, bool isPrivate)
{
    if (!name)
        return nullptr;
    char path[1028];
    const int n = std::snprintf(path, sizeof path,
                                isPrivate ? "/System/Library/PrivateFrameworks/%s.framework/%s"
                                          : "/System/Library/Frameworks/%s.framework/%s",
                                name, name);
    // snprintf returns the length the full text would have had, so a result equal to the buffer
    // size already means that it was cut.
    if (n < 0 || size_t(n) >= sizeof path)
        return nullptr;   // a cut path would name another file
    // With this option a failed load returns null; without it dyld would end the process.
    return NSAddImage(path, NSADDIMAGE_OPTION_RETURN_ON_ERROR);
}

const load_command* FindLoadCommand(const mach_header* header, uint32_t type, uint32_t index)
{
    return FindCommand(header, type, index);
}
const load_command* FindLoadCommand(const mach_header_64* header, uint32_t type, uint32_t index)
{
    return FindCommand(header, type, index);
}
const segment_command* FindSegment(const mach_header* header, const char* name) { return FindNamedSegment(header, name); }
const segment_command_64* FindSegment(const mach_header_64* header, const char* name)
{
    return FindNamedSegment(header, name);
}
const section* FindSectionByOrdinal(const mach_header* header, uint32_t ordinal) { return FindSection(header, ordinal); }
const section_64* FindSectionByOrdinal(const mach_header_64* header, uint32_t ordinal)
{
    return FindSection(header, ordinal);
}

uintptr_t GetSectionRange(const mach_header* header, uint32_t ordinal, uint32_t* size)
{
    uint64_t s = 0;
    const uintptr_t start = SectionRange(header, ordinal, s);
    // A 32-bit section stores its size in 32 bits, so the narrowing loses nothing.
    if (size)
        *size = uint32_t(s);
    return start;
}
uintptr_t GetSectionRange(const mach_header_64* header, uint32_t ordinal, uint64_t* size)
{
    uint64_t s = 0;
    const uintptr_t start = SectionRange(header, ordinal, s);
    if (size)
        *size = s;
    return start;
}

uintptr_t FindSymbolAddress(const mach_header* header, const char* name) { return SymbolAddress(header, name); }
uintptr_t FindSymbolAddress(const mach_header_64* header, const char* name) { return SymbolAddress(header, name); }
uintptr_t FindImportPointer(const mach_header* header, const char* name, bool stubs)
{
    return ImportPointer(header, name, stubs);
}
uintptr_t FindImportPointer(const mach_header_64* header, const char* name, bool stubs)
{
    return ImportPointer(header, name, stubs);
}

void GetCPUFeatures(CPUIDFunction cpuid, int* mmx, int* amd3DNow, int* sse, int* sse2, int* sse3)
{
    // Null outs are bound to this scratch variable, so the assignments below need no tests;
    // several may share it, since it is never read.
    int none = 0;
    int& outMMX = mmx ? *mmx : none;
    int& out3DNow = amd3DNow ? *amd3DNow : none;
    int& outSSE = sse ? *sse : none;
    int& outSSE2 = sse2 ? *sse2 : none;
    int& outSSE3 = sse3 ? *sse3 : none;
    // Cleared before the early returns, so that an absent function or a processor without leaf 1
    // reports no features.
    outMMX = out3DNow = outSSE = outSSE2 = outSSE3 = 0;
    if (!cpuid)
        return;
    const CPUIDRegisters vendor = cpuid(0);
    char text[13];
    // The vendor text is spread over ebx, edx and ecx in that order, not in register order.
    std::memcpy(text, &vendor.ebx, 4);
    std::memcpy(text + 4, &vendor.edx, 4);
    std::memcpy(text + 8, &vendor.ecx, 4);
    text[12] = 0;
    const bool amd = std::strcmp(text, "AuthenticAMD") == 0;
    if (vendor.eax == 0)
        return;
    const CPUIDRegisters leaf1 = cpuid(1);
    outSSE3 = (leaf1.ecx >> 0) & 1;
    outSSE2 = (leaf1.edx >> 26) & 1;
    outSSE = (leaf1.edx >> 25) & 1;
    outMMX = (leaf1.edx >> 23) & 1;
    // Leaf 0x80000000 reports the highest extended leaf, so 0x80000001 is read only when the
    // answer reaches it; 0x80000008 does, for example.
    if (cpuid(0x80000000).eax >= 0x80000001) {
        const CPUIDRegisters ext = cpuid(0x80000001);
        out3DNow = (ext.edx >> 31) & 1;
        // This fallback can only add SSE on an AMD processor, never withdraw what leaf 1 reported.
        if (amd && !outSSE)
            outSSE = (ext.edx >> 22) & 1;
    }
}

void GetCPUFeatures(int* mmx, int* amd3DNow, int* sse, int* sse2, int* sse3)
{
    GetCPUFeatures(&HardwareCPUID, mmx, amd3DNow, sse, sse2, sse3);
}

void CPUID(UInt32 leaf, UInt32* eax, UInt32* ebx, UInt32* ecx, UInt32* edx)
{
    const CPUIDRegisters r = HardwareCPUID(leaf);
    if (eax)
        *eax = r.eax;
    if (ebx)
        *ebx = r.ebx;
    if (ecx)
        *ecx = r.ecx;
    if (edx)
        *edx = r.edx;
}

bool IsPowerPCHost()
{
    int32_t type = 0;
    // sysctlbyname takes the buffer's capacity from size and writes the stored length back, so it
    // must be set before each call.
    size_t size = sizeof type;
    return sysctlbyname("hw.cputype", &type, &size, nullptr, 0) == 0 && type == 18;
}

// The x86_64 key settles the answer whenever it exists, even with the value 0. The more general
// key is asked only when the first is missing and intelOnly is false.
bool Is64BitCapable(bool intelOnly)
{
    int32_t v = 0;
    size_t size = sizeof v;
    if (sysctlbyname("hw.optional.x86_64", &v, &size, nullptr, 0) == 0)
        return v != 0;
    if (intelOnly)
        return false;
    v = 0;
    size = sizeof v;
    return sysctlbyname("hw.optional.64bitops", &v, &size, nullptr, 0) == 0 && v != 0;
}

bool IsMemoryRangeMapped(uint64_t address, uint64_t size, vm_prot_t requiredProtection)
{
    if (size == 0)
        return true;
    // A range reaching exactly the top is refused too: 0xFFFFFFFFFFFFF000 plus 0x1000 gives 0.
    const uint64_t end = address + size;
    if (end <= address)
        return false;   // the range wraps around the address space: its end is no address
    uint64_t current = address;
    // Moves region by region until one reaches end. For 0x1800 to 0x2800, a region ending at
    // 0x2000 moves current there, and a next one of 0x2000 to 0x3000 completes the range. The
    // answer describes only the moment of the call, as mappings can change afterwards.
    while (true) {
        mach_vm_address_t regionStart = current;
        mach_vm_size_t regionSize = 0;
        vm_region_basic_info_data_64_t info{};
        // The kernel may overwrite the count as well as the start, so both are set afresh on each
        // pass.
        mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
        mach_port_t object = MACH_PORT_NULL;
        if (mach_vm_region(mach_task_self(), &regionStart, &regionSize, VM_REGION_BASIC_INFO_64,
                           reinterpret_cast<vm_region_info_t>(&info), &count, &object) != KERN_SUCCESS)
            return false;
        const uint64_t regionEnd = regionStart + regionSize;
        // For an unmapped address the kernel reports the next region above it, so a start beyond
        // current reveals a gap. Requiring regionEnd > current makes each pass advance, so the
        // loop ends.
        if (regionStart > current || regionEnd <= current ||
            (info.protection & requiredProtection) != requiredProtection)
            return false;
        if (regionEnd >= end)
            return true;
        current = regionEnd;
    }
}

bool IsGraphiteAppearance()
{
    CFStringRef id = nullptr;
    if (CopyThemeIdentifier(&id) != noErr || !id)
        return false;
    Released<CFStringRef> held{id};
    return CFEqual(id, CFSTR("com.apple.theme.appearance.aqua.graphite"));
}

IOReturn GetFireWireGUID(UInt64* guid)
{
    if (!guid)
        return kIOReturnBadArgument;
    *guid = 0;
    mach_port_t master = MACH_PORT_NULL;
    if (IOReturn kr = IOMasterPort(MACH_PORT_NULL, &master); kr != kIOReturnSuccess)
        return kr;
    ReleasedObject root{IORegistryGetRootEntry(master)};
    ReleasedObject child;
    // The second argument names a registry plane, so this takes a child of the root in the
    // IOFireWire plane; a failure there is returned as the registry's own code.
    if (IOReturn kr = IORegistryEntryGetChildEntry(root.object, "IOFireWire", &child.object); kr != kIOReturnSuccess)
        return kr;
    return SignedNumberProperty(child.object, CFSTR("GUID"), guid);
}

IOReturn GetFireWireNubGUID(io_registry_entry_t entry, UInt64* guid)
{
    if (!guid)
        return kIOReturnBadArgument;
    *guid = 0;
    // Searches below the entry first and above it only if no nub was found there.
    for (IOOptionBits direction : {IOOptionBits(kIORegistryIterateRecursively),
                                   IOOptionBits(kIORegistryIterateRecursively | kIORegistryIterateParents)}) {
        ReleasedObject it;
        if (IOReturn kr = IORegistryEntryCreateIterator(entry, kIOServicePlane, direction, &it.object);
            kr != kIOReturnSuccess)
            return kr;
        while (io_object_t o = IOIteratorNext(it.object)) {
            ReleasedObject held{o};
            // The first nub decides: if it has no usable GUID, the search stops with not found
            // instead of trying another.
            if (IOObjectConformsTo(o, "IOFireWireNub"))
                return SignedNumberProperty(o, CFSTR("GUID"), guid);
        }
    }
    return kIOReturnNotFound;
}

IOReturn GetPlatformSerialNumber(char* serial)
{
    if (!serial)
        return kIOReturnBadArgument;
    serial[0] = 0;
    mach_port_t master = MACH_PORT_NULL;
    if (IOReturn kr = IOMasterPort(MACH_PORT_NULL, &master); kr != kIOReturnSuccess)
        return kr;
    ReleasedObject root{IORegistryGetRootEntry(master)};
    ReleasedObject child;
    if (IOReturn kr = IORegistryEntryGetChildEntry(root.object, kIODeviceTreePlane, &child.object);
        kr != kIOReturnSuccess)
        return kr;
    Released<CFTypeRef> v{IORegistryEntryCreateCFProperty(child.object, CFSTR("IOPlatformSerialNumber"), nullptr, 0)};
    if (!v.ref || CFGetTypeID(v.ref) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(v.ref), serial, 256, kCFStringEncodingUTF8)) {
        // A failed conversion can leave partial text in the buffer, so it is emptied again.
        serial[0] = 0;
        return kIOReturnNotFound;
    }
    return kIOReturnSuccess;
}

// Needs room for 6 bytes. Unlike the GUID and serial queries, it leaves the output untouched on
// failure.
IOReturn GetPrimaryMACAddress(UInt8* address)
{
    if (!address)
        return kIOReturnBadArgument;
    mach_port_t master = MACH_PORT_NULL;
    if (IOReturn kr = IOMasterPort(MACH_PORT_NULL, &master); kr != kIOReturnSuccess)
        return kr;
    ReleasedObject it;
    // IOServiceGetMatchingServices consumes the matching dictionary, so releasing it here would be
    // one release too many.
    if (IOReturn kr = IOServiceGetMatchingServices(master, IOBSDNameMatching(master, 0, "en0"), &it.object);
        kr != kIOReturnSuccess)
        return kr;
    while (io_object_t service = IOIteratorNext(it.object)) {
        ReleasedObject held{service};
        ReleasedObject parent;
        // The address is a property of the interface's parent in the service plane, not of the en0
        // entry itself.
        if (IORegistryEntryGetParentEntry(service, kIOServicePlane, &parent.object) != kIOReturnSuccess)
            continue;
        Released<CFTypeRef> v{IORegistryEntryCreateCFProperty(parent.object, CFSTR("IOMACAddress"), nullptr, 0)};
        if (v.ref && CFGetTypeID(v.ref) == CFDataGetTypeID() && CFDataGetLength(static_cast<CFDataRef>(v.ref)) >= 6) {
            std::memcpy(address, CFDataGetBytePtr(static_cast<CFDataRef>(v.ref)), 6);
            return kIOReturnSuccess;
        }
    }
    return kIOReturnNotFound;
}
