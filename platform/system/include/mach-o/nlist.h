/*
 * Lays out 32-bit and 64-bit symbol entries, with the masks that split n_type.
 */
#pragma once
// Mach-O symbol table entries.

#include <cstdint>

// If one of these bits is set, the entry is a debugging one and N_TYPE does not apply.
#define N_STAB 0xE0
#define N_PEXT 0x10
#define N_TYPE 0x0E
#define N_EXT 0x01
#define N_UNDF 0x0
#define N_ABS 0x2
#define N_SECT 0xE
#define NO_SECT 0

struct nlist {
    uint32_t n_strx;
    uint8_t n_type;
    uint8_t n_sect;
    int16_t n_desc;
    uint32_t n_value;
};

struct nlist_64 {
    uint32_t n_strx;
    uint8_t n_type;
    uint8_t n_sect;
    uint16_t n_desc;
    uint64_t n_value;
};

static_assert(sizeof(nlist) == 12 && sizeof(nlist_64) == 16);
