/*
 * Describes a Mach-O image as a reader walks it: a header, then ncmds load commands laid end to
 * end, each opening with its type and size. The type selects the record to read, and segment
 * commands are followed by their own section records. The symbol table commands give file offsets
 * and counts for tables that lie elsewhere in the image. The header, segment and section records
 * come in 32-bit and 64-bit forms, and the header's magic tells which to use.
 */
#pragma once
// Mach-O image layout: headers, load commands, segments and sections, as they lie in memory.

#include <cstdint>

#define MH_MAGIC 0xFEEDFACEu
#define MH_MAGIC_64 0xFEEDFACFu

// Set on load commands the loader must understand.
#define LC_REQ_DYLD 0x80000000u
#define LC_SEGMENT 0x1u
#define LC_SYMTAB 0x2u
#define LC_DYSYMTAB 0xBu
#define LC_SEGMENT_64 0x19u

// The section type is the low byte of the section's flags; the other bits are attributes. Flags of
// 0x80000408 masked with this give 0x8, S_SYMBOL_STUBS.
#define SECTION_TYPE 0x000000FFu
#define S_NON_LAZY_SYMBOL_POINTERS 0x6u
#define S_LAZY_SYMBOL_POINTERS 0x7u
#define S_SYMBOL_STUBS 0x8u

// These bits stand in an indirect table entry in place of a symbol index, so test for them before
// using the entry as an index.
#define INDIRECT_SYMBOL_LOCAL 0x80000000u
#define INDIRECT_SYMBOL_ABS 0x40000000u

#define SEG_LINKEDIT "__LINKEDIT"

struct mach_header {
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
};

// The trailing reserved word brings the size to 32, so the load commands after it start at a
// multiple of 8.
struct mach_header_64 {
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};

// The common start of every command: read it first, cast by cmd, and advance by cmdsize rather
// than by the size of a struct.
struct load_command {
    uint32_t cmd;
    uint32_t cmdsize;
};

struct segment_command {
    uint32_t cmd;
    uint32_t cmdsize;
    // A name of 16 characters fills the field and has no terminating zero, so comparisons must be
    // bounded.
    char segname[16];
    uint32_t vmaddr;
    uint32_t vmsize;
    uint32_t fileoff;
    uint32_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};

// Its nsects section_64 records follow directly and count towards cmdsize: two sections make 72 +
// 2 * 80 = 232.
struct segment_command_64 {
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};

struct section {
    char sectname[16];
    char segname[16];
    uint32_t addr;
    uint32_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
};

struct section_64 {
    char sectname[16];
    char segname[16];
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
};

struct symtab_command {
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t symoff;
    uint32_t nsyms;
    uint32_t stroff;
    uint32_t strsize;
};

struct dysymtab_command {
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t ilocalsym;
    uint32_t nlocalsym;
    uint32_t iextdefsym;
    uint32_t nextdefsym;
    uint32_t iundefsym;
    uint32_t nundefsym;
    uint32_t tocoff;
    uint32_t ntoc;
    uint32_t modtaboff;
    uint32_t nmodtab;
    uint32_t extrefsymoff;
    uint32_t nextrefsyms;
    uint32_t indirectsymoff;
    uint32_t nindirectsyms;
    uint32_t extreloff;
    uint32_t nextrel;
    uint32_t locreloff;
    uint32_t nlocrel;
};

// The structs are laid over raw image bytes, so a changed field or unexpected padding must stop
// the build.
static_assert(sizeof(mach_header) == 28 && sizeof(mach_header_64) == 32);
static_assert(sizeof(segment_command) == 56 && sizeof(segment_command_64) == 72);
static_assert(sizeof(section) == 68 && sizeof(section_64) == 80);
static_assert(sizeof(symtab_command) == 24 && sizeof(dysymtab_command) == 80);
