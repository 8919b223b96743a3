#pragma once
// 16-byte identifier of a process (an RPC module) or of a shared object.

#include <cstdint>
#include <cstring>

struct MxUID {
    uint32_t words[4];

    /// Words 0-1 (half 0) or 2-3 (half 1) read as one little-endian 64-bit number.
    uint64_t Half(int index) const
    {
        return uint64_t(words[2 * index]) | (uint64_t(words[2 * index + 1]) << 32);
    }
    friend bool operator==(const MxUID& a, const MxUID& b) { return std::memcmp(a.words, b.words, 16) == 0; }
    friend bool operator!=(const MxUID& a, const MxUID& b) { return !(a == b); }
};
static_assert(sizeof(MxUID) == 16);

/// This process's identifier: {time XOR random, 0x7F000001, a per-process address, pid}; made on the first
/// call (during static initialisation) and the same ever after.
const MxUID& MxMakeProcessUID();
