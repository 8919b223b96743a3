#pragma once
// Pointers across processes: 'ShRP' {type 14 chunk reference, type 9 offset} for an address in an attached
// chunk, 'vmAd' for one in other shareable memory, and the null form (type 33, one zero byte) otherwise.

#include "rpc/MxElement.h"
#include "sharedpool/SharedChunkMapping.h"

#include <cstdint>

constexpr uint32_t kSharedRawPointerTag = FourCC("ShRP");
constexpr uint32_t kMxChunkReferenceType = 14;
constexpr uint32_t kMxNullPointerType = 33;

/// A pointer into pool memory: its chunk (none outside a chunk) and the offset from the chunk's start.
struct CSharedRawPointer {
    SharedChunkAttachment* chunk = nullptr;
    uint64_t offset = 0;

    /// The chunk's mapping address + offset; null when the chunk is not mapped or the offset lies outside
    /// it; without a chunk, the offset itself.
    void* LocalAddress() const;
    /// The local address of count bytes that a peer named: null for the null pointer {none, 0} and for a
    /// chunk that is attached but not mapped. A plain address from a peer ({none, offset}) and bytes that
    /// run past the chunk throw "MxError": a peer's say-so never becomes a pointer into other memory.
    void* PeerAddress(uint64_t count) const;
};

/// Builds the element for a local address; never fails.
MxElement MarshalRawPointer(const void* address);
/// The local address of a received element: null for no element, the null form and any other tag. A
/// malformed 'ShRP' or 'vmAd', an offset past its chunk, or chunk 0 with an address throws "MxError".
void* UnmarshalRawPointer(const uint8_t* element);

/// 'ShRP' of a typed pointer: {chunk reference or 0, offset or 0}.
MxElement WriteSharedRawPointer(const CSharedRawPointer& pointer);
/// Reads a 'ShRP' into a typed pointer, attaching its chunk when it is new; throws "MxError" on any other shape.
CSharedRawPointer ReadSharedRawPointer(const uint8_t* element);

/// Makes (and attaches) the proxy of a chunk reference that no proxy holds yet; null when it cannot.
using SharedChunkMaker = SharedChunkAttachment* (*)(uint64_t reference);
/// Installs the maker; returns the previous one.
SharedChunkMaker SetSharedChunkMaker(SharedChunkMaker maker);

/// The proxy registered under the reference, or one made for it. Two threads that meet the same new
/// reference at once get one proxy. Throws "MxError" when no proxy can be had.
SharedChunkAttachment* SharedChunkForReference(uint64_t reference);
/// The proxy registered under the reference, or null.
SharedChunkAttachment* FindSharedChunk(uint64_t reference);
/// Registers a proxy under its reference (false when another holds it) and withdraws it again; a proxy
/// withdraws itself before it is destroyed.
bool RegisterSharedChunk(SharedChunkAttachment* chunk);
void UnregisterSharedChunk(SharedChunkAttachment* chunk);
