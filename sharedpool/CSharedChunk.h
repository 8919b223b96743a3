#pragma once
// The proxy of a chunk that the pool's owner created: made from the owner's reference, it asks the owner
// for the chunk's identifier and size once, maps the chunk, and unmaps it when the proxy goes.

#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/SharedChunkMapping.h"

#include "rpc/MxMethod.h"
#include "rpc/MxShadow.h"

#include <cstdint>

class CSharedChunk : public MxShadow<CSharedChunk>, public SharedChunkAttachment {
public:
    /// Attaches at once (one CSharedChunk::GetUIDAndSize to the owner); its failure passes on.
    explicit CSharedChunk(const MxShadowArgs& args);
    /// A new chunk of the given size in the owner, attached here; this proxy owns it.
    explicit CSharedChunk(unsigned long long size);
    /// Detaches; a proxy that created its remote chunk also destroys it.
    ~CSharedChunk() override;

    /// The owner's answers for this chunk.
    MxUID GetUID() const;
    uint64_t GetSize() const;
    MxUID GetUIDAndSize(unsigned long long& size) const;

    /// The attached chunk proxy whose mapping holds the address, or null.
    static CSharedChunk* FindByAddress(const void* address);
    /// The proxy for the owner's reference: the registered one, or a new one (attached).
    static CSharedChunk* ForReference(uint64_t reference);
};

/// 'ShRP' as the wire form of a typed pool pointer.
template <>
struct MxWire<CSharedRawPointer> {
    using Local = CSharedRawPointer;
    static CSharedRawPointer Read(const uint8_t* element) { return ReadSharedRawPointer(element); }
    static void Write(MxElement& container, const CSharedRawPointer& value)
    {
        container.Append(WriteSharedRawPointer(value));
    }
};
