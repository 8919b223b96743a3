/*
 * Builds the raw-data blocks that calls write into, in two steps around the call: prepare zeroed
 * storage for the capacity, then finish with the size reported. Both steps share one allocation
 * helper and one size limit, and both leave a valid empty block when they fail.
 */
#include "qt64/QT64Blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The most an element can hold, header included.
constexpr uint64_t kMaxWhole = 0x7FFFFFFF;

void MakeEmpty(MxElement& block) { block.Assign(kQT64RawDataTag, 0); }

/// Zeroed storage of exactly whole bytes with the header; the bytes of a large block come from fresh
/// zero pages, never written here.
bool ZeroedStorage(MxElement& into, uint64_t whole, uint32_t length)
{
    // With the 8-byte header, 16 bytes of capacity make 24 and stay inline; 17 make 25 and go to
    // the heap.
    if (whole <= uint64_t(kMxInlineSize)) {
        into.Assign(kQT64RawDataTag, uint32_t(whole - kMxHeaderSize));
        std::memset(into.Payload(), 0, size_t(whole - kMxHeaderSize));
    } else {
        auto* bytes = static_cast<uint8_t*>(std::calloc(size_t(whole), 1));
        if (!bytes)
            return false;
        MxStore32(bytes, kQT64RawDataTag);
        into.Adopt(bytes, int32_t(whole));
    }
    MxStore32(into.Bytes() + 4, length);
    return true;
}

}   // namespace

bool QT64PrepareBlock(MxElement& block, uint64_t capacity)
{
    block.Clear();
    // Summed in 64 bits: a capacity of 0xFFFFFFFF gives 0x100000007 and is refused, where 32 bits
    // would wrap to 7.
    const uint64_t whole = kMxHeaderSize + capacity;
    if (whole > kMaxWhole || !ZeroedStorage(block, whole, uint32_t(capacity))) {
        MakeEmpty(block);
        return false;
    }
    return true;
}

bool QT64FinishBlock(MxElement& block, uint32_t size)
{
    const uint64_t whole = kMxHeaderSize + uint64_t(size);
    const uint64_t storage = uint64_t(std::max<int32_t>(block.Capacity(), 0));
    if (whole > storage) {
        MxElement grown;
        if (whole > kMaxWhole || !ZeroedStorage(grown, whole, size)) {
            MakeEmpty(block);
            return false;
        }
        // Only the payload is carried over, since the new header already holds the new length;
        // storage of 24 keeps 16 bytes.
        const uint64_t kept = storage > kMxHeaderSize ? storage - kMxHeaderSize : 0;
        if (kept > 0)
            std::memcpy(grown.Payload(), block.Payload(), size_t(kept));
        block = std::move(grown);
        return true;
    }
    // A smaller size changes only the length field; the storage stays as it is.
    MxStore32(block.Bytes() + 4, size);
    return true;
}
