#pragma once
// RPC message elements: {32-bit tag, 32-bit length, payload}, every integer least significant byte first.
// A container's payload is a run of complete child elements; a typed element has the tag 0x44000000 plus
// a type number.

#include "foundation/MxUID.h"

#include <MacTypes.h>

#include <cstdint>
#include <cstring>
#include <string>

constexpr uint32_t kMxTypedTag = 0x44000000;
constexpr uint32_t kMxTypedMask = 0xFF000000;
constexpr uint32_t kMxStringType = 48;
constexpr uint32_t kMxStringTag = kMxTypedTag + kMxStringType;
constexpr uint32_t kMxHeaderSize = 8;
constexpr int32_t kMxInlineSize = 24;

/// Payload size of typed elements 0..47 (entry 0 is 0); types above 47 are not size-checked.
extern const int32_t kMxTypedSizes[48];

constexpr uint32_t MxTypedTag(uint32_t type) { return kMxTypedTag + type; }

inline uint32_t MxLoad32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void MxStore32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
/// Header fields and payload of an element in a buffer (header + payload).
inline uint32_t MxTagOf(const uint8_t* element) { return MxLoad32(element); }
inline uint32_t MxLengthOf(const uint8_t* element) { return MxLoad32(element + 4); }
inline const uint8_t* MxPayloadOf(const uint8_t* element) { return element + kMxHeaderSize; }

/// Frees storage that an element took over with AdoptExternal (block and capacity as adopted).
using MxStorageRelease = void (*)(uint8_t* block, int32_t capacity);

/// Where the storage of large elements comes from (a transport that can pass such storage on without a
/// copy installs it): blocks of at least threshold bytes are taken from allocate (null falls back to the
/// C heap) and given back through release. allocate is told whether the element copies its bytes in
/// through write (copied) or leaves them to be written in place. write, when there is one, copies bytes
/// into such a block at an offset and answers false when it could not (the element then copies itself).
struct MxLargeStorage {
    uint32_t threshold;
    uint8_t* (*allocate)(uint32_t size, bool copied);
    MxStorageRelease release;
    bool (*write)(uint8_t* block, uint32_t offset, const void* source, uint32_t size) = nullptr;
};
/// Installs the source of large blocks for the whole process (null: the C heap for every size). The
/// object must outlive every element made from it.
void MxSetLargeStorage(const MxLargeStorage* storage);

/// An element value that owns its storage: inline up to 24 bytes (header included), else a heap block,
/// or storage taken over with its own release (a received region, kept without a copy).
class MxElement {
public:
    MxElement() = default;
    MxElement(uint32_t tag, uint32_t length, const void* source = nullptr, uint32_t reserve = 0)
    {
        Assign(tag, length, source, reserve);
    }
    /// A copy of the element stored at bytes (header + payload); null gives an empty value.
    static MxElement CopyOf(const uint8_t* element);
    MxElement(const MxElement& other);
    MxElement& operator=(const MxElement& other);
    MxElement(MxElement&& other) noexcept;
    MxElement& operator=(MxElement&& other) noexcept;
    ~MxElement() { Clear(); }

    /// Capacity = max(length, reserve) + 8; the payload is copied when a source is given.
    void Assign(uint32_t tag, uint32_t length, const void* source = nullptr, uint32_t reserve = 0);
    /// Appends a copy of the whole child (header + payload) to this container; null appends nothing.
    void Append(const uint8_t* child);
    void Append(const MxElement& child) { Append(child.Bytes()); }
    void Clear();
    /// Keeps the storage, sets the tag and length 0 (storage is made when there is none).
    void Reset(uint32_t tag);
    /// Takes over a malloc'ed block (header + payload) of the given capacity.
    void Adopt(uint8_t* block, int32_t capacity);
    /// Takes over storage (header + payload) of the given capacity that release frees when the element
    /// lets go of it; the element may write into it.
    void AdoptExternal(uint8_t* block, int32_t capacity, MxStorageRelease release);
    /// Makes sure the storage holds 8 + length bytes (the old bytes kept) and sets the length.
    void Resize(uint32_t length);

    bool IsEmpty() const { return mBuffer == nullptr; }
    const uint8_t* Bytes() const { return mBuffer; }
    uint8_t* Bytes() { return mBuffer; }
    uint32_t Tag() const { return mBuffer ? MxTagOf(mBuffer) : 0; }
    uint32_t Length() const { return mBuffer ? MxLengthOf(mBuffer) : 0; }
    uint32_t WholeSize() const { return mBuffer ? kMxHeaderSize + Length() : 0; }
    const uint8_t* Payload() const { return mBuffer ? mBuffer + kMxHeaderSize : nullptr; }
    uint8_t* Payload() { return mBuffer ? mBuffer + kMxHeaderSize : nullptr; }
    int32_t Capacity() const { return mCapacity; }
    bool IsInline() const { return mBuffer == mInline; }

private:
    void SetStorage(uint32_t capacity, bool copied);
    void CopyIn(uint32_t offset, const void* source, uint32_t size);
    void FreeHeap();

    uint8_t* mBuffer = nullptr;
    int32_t mCapacity = 0;
    MxStorageRelease mRelease = nullptr;   // null: the C heap
    alignas(8) uint8_t mInline[kMxInlineSize];
};

/// Cursor over one container's children; it does not own the container.
class MxElementReader {
public:
    MxElementReader() = default;
    explicit MxElementReader(const uint8_t* container, uint32_t offset = 0) : mContainer(container), mOffset(offset) {}
    explicit MxElementReader(const MxElement& container, uint32_t offset = 0) : mContainer(container.Bytes()), mOffset(offset) {}

    /// The next child that fits wholly in what remains, or null (which ends the iteration for good).
    const uint8_t* Next(bool advance = true);
    uint32_t Offset() const { return mOffset; }
    const uint8_t* Container() const { return mContainer; }

private:
    const uint8_t* mContainer = nullptr;
    uint32_t mOffset = 0;
};

/// Copies the child into out and checks it as a typed element (tag, type, size for types 1 to 47);
/// throws the protocol error otherwise. The caller compares the type it expects.
void MxReadTypedElement(MxElement& out, const uint8_t* child);
/// The type of a typed element, checked as above and compared with the expected type; copies its
/// payload (exactly size bytes) into value.
void MxReadTypedValue(const uint8_t* child, uint32_t expectedType, void* value, uint32_t size);

/// Builds a typed element of the given type holding size bytes of value.
MxElement MxMakeTyped(uint32_t type, const void* value, uint32_t size);
template <class T>
MxElement MxMakeTyped(uint32_t type, T value)
{
    return MxMakeTyped(type, &value, sizeof value);
}
/// A type-48 string element: the bytes and one NUL; a null text has length 0.
MxElement MxMakeString(const char* text);
MxElement MxMakeString(const std::string& text);
/// The text by the string rule: a length of 0 or a last byte that is not NUL reads as "".
std::string MxStringOf(const uint8_t* element);

// Typed-value readers and writers of the framework's own messages; every read advances the reader and
// throws the protocol error on a missing child, a wrong type or a wrong size.
uint64_t MxReadType9(MxElementReader& reader);
int32_t MxReadType8(MxElementReader& reader);
/// The next child must be tagged exactly 0x44000030.
std::string MxReadString(MxElementReader& reader);
/// The next child must be 'MuID' of 16 bytes.
MxUID MxReadMxUID(MxElementReader& reader);
MxUID MxMxUIDOf(const uint8_t* element);
void MxAppendType8(MxElement& container, int32_t value);
void MxAppendType9(MxElement& container, uint64_t value);
void MxAppendString(MxElement& container, const char* text);
void MxAppendMxUID(MxElement& container, const MxUID& uid);

/// An element held in storage that caller-supplied callbacks own.
struct MxReplyBlock {
    using AllocateProc = void* (*)(void* context, uint32_t size);
    using FreeProc = void (*)(void* context, void* storage);

    /// Installs the C-heap allocator; allocates initialSize bytes when above 0.
    explicit MxReplyBlock(uint32_t initialSize = 0);
    MxReplyBlock(const MxReplyBlock&) = delete;
    MxReplyBlock& operator=(const MxReplyBlock&) = delete;
    /// Frees what it holds through its own free callback.
    ~MxReplyBlock() { Release(); }

    /// Initialises the block and keeps a copy of the element (header + payload), if any. Never throws.
    void Store(const uint8_t* element) noexcept;
    void Store(const MxElement& element) noexcept { Store(element.Bytes()); }
    /// Frees the held storage through the free callback and clears the element pointer.
    void Release() noexcept;
    bool UsesDefaultAllocator() const;
    /// Hands the held storage to the element (copy when the allocator is not the C heap) and empties the block.
    void MoveTo(MxElement& element);

    uint8_t* element = nullptr;
    void* context = nullptr;
    AllocateProc allocate = nullptr;
    FreeProc free = nullptr;
    uint32_t size = 0;
};
