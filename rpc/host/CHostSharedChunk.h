#pragma once
// The pool owner's side of a shared chunk, as the test parent keeps it: it creates the shared-memory
// object (mode 0600, exclusively), answers the chunk's remote methods for Kinoport, and deletes
// Kinoport's proxies of it ("CSharedChunk::$sd") when it goes, which unmaps the chunk there.

#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/SharedChunkMapping.h"

#include "rpc/MxPeer.h"

#include <cstdint>

class CHostSharedChunk;
template <>
struct MxClassNameOf<CHostSharedChunk> {
    static const char* Get() { return "CSharedChunk"; }
};

class CHostSharedChunk : public MxPeer<CHostSharedChunk> {
public:
    /// Creates and maps a new object of the size, named after a fresh MxUID; see IsMapped.
    explicit CHostSharedChunk(uint64_t size);
    /// Deletes the proxies that registered with it, then unmaps and unlinks the object.
    ~CHostSharedChunk();

    /// The chunk's remote methods.
    MxUID GetUIDAndSize(unsigned long long& size) const;
    MxUID GetUID() const;
    unsigned long long GetSize() const;

    bool IsMapped() const { return mMemory.IsMapped(); }
    uint8_t* Bytes() const { return mMemory.GetAddress(); }
    uint64_t Size() const { return mMemory.GetLength(); }
    const MxUID& UID() const { return mMemory.GetMapping().uid; }
    /// A pointer into the chunk as the pool's methods pass it.
    CSharedRawPointer PointerAt(uint64_t offset) { return {&mMemory, offset}; }

    /// How often any chunk of this process was asked GetUIDAndSize.
    static int CountUIDAndSizeQueries();

private:
    SharedChunkAttachment mMemory;
};
