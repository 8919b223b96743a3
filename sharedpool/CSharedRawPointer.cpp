#include "sharedpool/CSharedRawPointer.h"

#include "sharedpool/CSharedRegionRef.h"

#include "foundation/LXMutex.h"
#include "rpc/MxErrors.h"

#include <atomic>
#include <map>

namespace {

struct ChunkTable {
    LXRecursiveMutex mutex;
    std::map<uint64_t, SharedChunkAttachment*> chunks;
};

// Never destroyed, like the mutex below: inbound threads may unmarshal pointers until the process has gone.
ChunkTable& Chunks()
{
    static ChunkTable* table = new ChunkTable;
    return *table;
}

// Serialises the making of new proxies, so that one reference never gets two. It is held across the
// owner's answer: a thread that serves a re-entrant request meanwhile takes it again (it is recursive).
LXRecursiveMutex& MakerMutex()
{
    static LXRecursiveMutex* mutex = new LXRecursiveMutex;
    return *mutex;
}

std::atomic<SharedChunkMaker> sMaker{nullptr};

uint64_t ReadChunkReference(MxElementReader& reader)
{
    uint64_t reference = 0;
    MxReadTypedValue(reader.Next(), kMxChunkReferenceType, &reference, sizeof reference);
    return reference;
}

MxElement NullForm()
{
    const uint8_t zero = 0;
    return MxMakeTyped(kMxNullPointerType, &zero, 1);
}

// Our own region named by the peer we are reading from: only one we sent to that peer becomes an
// address again, and one that has gone since is null. Any other is the peer reaching for memory it was
// never given.
void* OwnAddress(const CSharedRegionRef& ref)
{
    const MxUID* peer = MxCurrentMarshalPeer();
    if (!peer)
        MxThrowProtocolError();
    if (!WasRegionOffered(ref.GetRegion(), *peer)) {
        if (FindLocalRegion(reinterpret_cast<const void*>(uintptr_t(ref.GetRegion().base)), true) == ref.GetRegion())
            MxThrowProtocolError();
        return nullptr;
    }
    return reinterpret_cast<void*>(uintptr_t(ref.GetRegion().base + ref.GetOffset()));
}

} // namespace

void* CSharedRawPointer::LocalAddress() const
{
    if (!chunk)
        return reinterpret_cast<void*>(uintptr_t(offset));
    if (!chunk->IsMapped() || offset >= chunk->GetLength())
        return nullptr;
    return chunk->GetAddress() + offset;
}

void* CSharedRawPointer::PeerAddress(uint64_t count) const
{
    if (!chunk) {
        if (offset != 0)
            MxThrowProtocolError();
        return nullptr;
    }
    if (!chunk->IsMapped())
        return nullptr;
    const uint64_t length = chunk->GetLength();
    if (offset >= length || count > length - offset)
        MxThrowProtocolError();
    return chunk->GetAddress() + offset;
}

MxElement MarshalRawPointer(const void* address)
{
    if (!address)
        return NullForm();
    if (SharedChunkAttachment* chunk = SharedChunkAttachment::FindByAddress(address))
        return WriteSharedRawPointer({chunk, uint64_t(static_cast<const uint8_t*>(address) - chunk->GetAddress())});
    // Memory a peer lent us goes back as the owner's reference, so the owner reads its own address.
    const CSharedRegionRef lent = FindImportedReference(address);
    if (!lent.IsNull())
        return lent.Write();
    const CSharedRegionRef ref(address, true);
    if (ref.IsNull())
        return NullForm();
    NoteRegionOffered(ref.GetRegion());
    return ref.Write();
}

void* UnmarshalRawPointer(const uint8_t* element)
{
    if (!element)
        return nullptr;
    const uint32_t tag = MxTagOf(element);
    if (tag == kSharedRawPointerTag) {
        const CSharedRawPointer pointer = ReadSharedRawPointer(element);
        if (!pointer.chunk) {
            // A plain address from a peer is never taken as a pointer into our memory.
            if (pointer.offset != 0)
                MxThrowProtocolError();
            return nullptr;
        }
        if (!pointer.chunk->IsMapped())
            return nullptr;
        if (pointer.offset >= pointer.chunk->GetLength())
            MxThrowProtocolError();
        return pointer.chunk->GetAddress() + pointer.offset;
    }
    if (tag == kSharedRegionRefTag) {
        const CSharedRegionRef ref = CSharedRegionRef::Read(element);
        if (ref.GetRegion().size != 0 && ref.GetOffset() >= ref.GetRegion().size)
            MxThrowProtocolError();
        if (ref.GetRegion().owner == MxMakeProcessUID())
            return OwnAddress(ref);
        return ref.Resolve(true);
    }
    return nullptr;
}

MxElement WriteSharedRawPointer(const CSharedRawPointer& pointer)
{
    MxElement e(kSharedRawPointerTag, 0, nullptr, 32);
    const uint64_t reference = pointer.chunk ? pointer.chunk->GetReference() : 0;
    e.Append(MxMakeTyped(kMxChunkReferenceType, reference));
    MxAppendType9(e, pointer.chunk ? pointer.offset : 0);
    return e;
}

CSharedRawPointer ReadSharedRawPointer(const uint8_t* element)
{
    if (!element || MxTagOf(element) != kSharedRawPointerTag)
        MxThrowProtocolError();
    MxElementReader reader(element);
    const uint64_t reference = ReadChunkReference(reader);
    const uint64_t offset = MxReadType9(reader);
    CSharedRawPointer pointer;
    pointer.offset = offset;
    if (reference != 0)
        pointer.chunk = SharedChunkForReference(reference);
    return pointer;
}

SharedChunkMaker SetSharedChunkMaker(SharedChunkMaker maker) { return sMaker.exchange(maker); }

SharedChunkAttachment* FindSharedChunk(uint64_t reference)
{
    ChunkTable& t = Chunks();
    LXRecursiveMutexHolder hold(t.mutex);
    const auto it = t.chunks.find(reference);
    return it == t.chunks.end() ? nullptr : it->second;
}

SharedChunkAttachment* SharedChunkForReference(uint64_t reference)
{
    if (SharedChunkAttachment* chunk = FindSharedChunk(reference))
        return chunk;
    LXRecursiveMutexHolder making(MakerMutex());
    if (SharedChunkAttachment* chunk = FindSharedChunk(reference))
        return chunk; // another thread made it while we waited
    const SharedChunkMaker maker = sMaker.load();
    SharedChunkAttachment* chunk = maker ? maker(reference) : nullptr;
    if (!chunk)
        MxThrowError(kMxErrForeignModule);
    if (FindSharedChunk(reference) != chunk && !RegisterSharedChunk(chunk))
        MxThrowProtocolError();
    return chunk;
}

bool RegisterSharedChunk(SharedChunkAttachment* chunk)
{
    ChunkTable& t = Chunks();
    LXRecursiveMutexHolder hold(t.mutex);
    return t.chunks.emplace(chunk->GetReference(), chunk).second;
}

void UnregisterSharedChunk(SharedChunkAttachment* chunk)
{
    ChunkTable& t = Chunks();
    LXRecursiveMutexHolder hold(t.mutex);
    const auto it = t.chunks.find(chunk->GetReference());
    if (it != t.chunks.end() && it->second == chunk)
        t.chunks.erase(it);
}
