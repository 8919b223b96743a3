#pragma once
// Shared chunks: POSIX shared-memory objects named after the chunk's MxUID, their mapping records and the
// process-wide list of attached chunks, by which an address is traced back to the chunk that holds it.

#include "foundation/MxUID.h"

#include <cstddef>
#include <cstdint>

/// Size of the name buffers callers keep on their stacks.
constexpr int32_t kSharedChunkNameBufferSize = 255;
/// Smallest buffer the name builder accepts: "/cshc." + 2 x 11 characters + NUL.
constexpr int32_t kSharedChunkNameMinBuffer = 32;

/// Writes value as 11 characters, 6 bits each, least significant first, then a NUL; returns the NUL's position.
char* EncodeUID64(char* out, uint64_t value);
/// "/cshc." + the encodings of bytes 0-7 and 8-15 of uid (each little-endian); false and "" when size < 32.
bool MakeSharedChunkName(char* buffer, int32_t size, const MxUID& uid);

/// The mapping of one chunk. Not locked: it belongs to one chunk, written only while it is built or torn down.
struct SharedChunkMapping {
    MxUID uid{};
    int32_t fd = -1;
    void* address = nullptr;
    uint64_t length = ~uint64_t(0);
    bool created = false;

    /// Opens (or, with create, creates exclusively and sizes) the object named after uid and maps length
    /// bytes read-write, shared. False on any failure, with uid, address, length and created unchanged.
    bool Map(const MxUID& chunkUID, uint64_t chunkLength, bool create);
    /// Unmaps and closes; the creator also unlinks the name. Nothing happens when not mapped.
    void Unmap();
    bool IsMapped() const { return address != nullptr; }
    /// True when address lies in [address, address + length) of a mapping.
    bool Holds(const void* where) const;
};

class SharedChunkAttachment;

/// Link of one attachment in the process-wide list; owner points back at the attachment.
struct SharedChunkListNode {
    SharedChunkAttachment* owner = nullptr;
    SharedChunkListNode* previous = nullptr;
    SharedChunkListNode* next = nullptr;
    bool listed = false;
};

/// The part of a chunk proxy that this process maps: the owner's reference to the chunk (the 64-bit id
/// under which the owner knows it), the mapping and the list node.
class SharedChunkAttachment {
public:
    explicit SharedChunkAttachment(uint64_t reference = 0) : mReference(reference) { mNode.owner = this; }
    SharedChunkAttachment(const SharedChunkAttachment&) = delete;
    SharedChunkAttachment& operator=(const SharedChunkAttachment&) = delete;
    /// Detaches (unlists and unmaps).
    virtual ~SharedChunkAttachment();

    /// Appends this chunk to the list, then maps it; a failed mapping leaves it listed but unmapped.
    /// Returns whether it is mapped.
    bool Attach(const MxUID& uid, uint64_t size, bool create = false);
    /// Unlists and unmaps; safe to repeat.
    void Detach();

    uint64_t GetReference() const { return mReference; }
    void SetReference(uint64_t reference) { mReference = reference; }
    const SharedChunkMapping& GetMapping() const { return mMapping; }
    bool IsMapped() const { return mMapping.IsMapped(); }
    uint8_t* GetAddress() const { return static_cast<uint8_t*>(mMapping.address); }
    uint64_t GetLength() const { return mMapping.IsMapped() ? mMapping.length : 0; }

    /// The attached, mapped chunk that holds the address, or null. No hold is taken on it.
    static SharedChunkAttachment* FindByAddress(const void* address);
    /// Number of listed chunks, mapped or not.
    static size_t CountAttached();

private:
    uint64_t mReference;
    SharedChunkMapping mMapping;
    SharedChunkListNode mNode;
};
