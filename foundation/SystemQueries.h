#pragma once
// Questions to the operating system about the running process and the machine: loaded images and their
// bundles, symbols inside Mach-O images in memory, processor features, mapped memory, appearance and
// hardware identifiers. None throws: failures answer null, 0, false or the I/O registry's code.

#include <CoreFoundation/CFBundle.h>
#include <IOKit/IOKitLib.h>
#include <MacTypes.h>
#include <mach-o/loader.h>
#include <mach-o/nlist.h>
#include <mach/mach_types.h>

#include <cstdint>

// Loaded images and bundles

/// The real path of the loaded image holding the address, in a malloc'ed buffer the caller frees; null when
/// no image holds it or its name is not absolute.
char* CopyImagePathOfFunction(const void* function);
/// The bundle three levels above the image holding the address (X.app for X.app/Contents/MacOS/exe); null
/// when the path is shorter or no bundle can be made. The caller releases it.
CFBundleRef CopyBundleOfFunction(const void* function);
/// Loads a system framework's executable by name; its image header, or null.
const mach_header* LoadSystemFramework(const char* name, bool isPrivate);

// Mach-O look-ups in images mapped in memory. Each answers null or 0 when the header's magic is not the
// one of its width.

/// The index-th (from 0) load command of that type; type 0 matches any.
const load_command* FindLoadCommand(const mach_header* header, uint32_t type, uint32_t index);
const load_command* FindLoadCommand(const mach_header_64* header, uint32_t type, uint32_t index);
/// The segment command of that name (16 characters compared).
const segment_command* FindSegment(const mach_header* header, const char* name);
const segment_command_64* FindSegment(const mach_header_64* header, const char* name);
/// The section with the 1-based ordinal (1 to 255) counted through all segments in load order.
const section* FindSectionByOrdinal(const mach_header* header, uint32_t ordinal);
const section_64* FindSectionByOrdinal(const mach_header_64* header, uint32_t ordinal);
/// The slid start address of that section and its size; 0 when the first load command is not a segment.
uintptr_t GetSectionRange(const mach_header* header, uint32_t ordinal, uint32_t* size);
uintptr_t GetSectionRange(const mach_header_64* header, uint32_t ordinal, uint64_t* size);
/// The address of the defined symbol of exactly that name; 0 when none qualifies.
uintptr_t FindSymbolAddress(const mach_header* header, const char* name);
uintptr_t FindSymbolAddress(const mach_header_64* header, const char* name);
/// The address of the pointer slot (or, with stubs, of the stub) through which the image reaches the
/// imported symbol of that name; 0 when none.
uintptr_t FindImportPointer(const mach_header* header, const char* name, bool stubs);
uintptr_t FindImportPointer(const mach_header_64* header, const char* name, bool stubs);

// Processor and memory

/// The processor's register answer to a CPUID leaf (subleaf 0).
struct CPUIDRegisters {
    UInt32 eax, ebx, ecx, edx;
};
/// Runs CPUID for a leaf; the features query takes one so that other processors can be described.
typedef CPUIDRegisters (*CPUIDFunction)(UInt32 leaf);

/// MMX, 3DNow!, SSE, SSE2 and SSE3 support, 0 or 1 each.
void GetCPUFeatures(int* mmx, int* amd3DNow, int* sse, int* sse2, int* sse3);
/// The same answers for the processor that cpuid describes.
void GetCPUFeatures(CPUIDFunction cpuid, int* mmx, int* amd3DNow, int* sse, int* sse2, int* sse3);
/// Executes CPUID; null outs are skipped.
void CPUID(UInt32 leaf, UInt32* eax, UInt32* ebx, UInt32* ecx, UInt32* edx);
bool IsPowerPCHost();
bool Is64BitCapable(bool intelOnly);
/// Whether every byte of [address, address + size) is mapped with at least the required protection. An
/// empty range is; a range whose end wraps around the address space is not.
bool IsMemoryRangeMapped(uint64_t address, uint64_t size, vm_prot_t requiredProtection);
bool IsGraphiteAppearance();

// Hardware identifiers. 0xE00002F0 (not found) when the entry, the property or its conversion is missing.

IOReturn GetFireWireGUID(UInt64* guid);
IOReturn GetFireWireNubGUID(io_registry_entry_t entry, UInt64* guid);
/// serial holds 256 bytes; it is left empty on failure.
IOReturn GetPlatformSerialNumber(char* serial);
IOReturn GetPrimaryMACAddress(UInt8* address);
