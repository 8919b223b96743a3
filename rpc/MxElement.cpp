/*
 * Builds, copies, grows and walks tagged elements, and moves them in and out of reply blocks.
 * MxElement keeps header and payload in one buffer that is inline, on the C heap, from the
 * installed large storage or adopted; mRelease records how a buffer outside the C heap is freed.
 * Assign and Append get space through SetStorage and fill it through CopyIn, and growth builds a
 * second element that is then moved in. MxElementReader hands out pointers into a container, which
 * must stay alive and unchanged meanwhile.
 */
#include "rpc/MxElement.h"

#include "rpc/MxErrors.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// Indexed by type number: a type 8 element must have a payload of 4 bytes and a type 9 element one
// of 8. Strings, type 48, lie past the end and have no fixed size.
const int32_t kMxTypedSizes[48] = {
    0,                                      // 0: invalid
    1, 1, 1, 1,                             // 1 void, 2 bool, 3-4 bytes
    2, 2,                                   // 5-6 16-bit
    4, 4,                                   // 7-8 32-bit
    8, 8,                                   // 9-10 64-bit
    4,                                      // 11
    8,                                      // 12 double
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,  // 13-26
    4, 4, 4,                                // 27-29
    2,                                      // 30
    1,                                      // 31
    8,                                      // 32
    1,                                      // 33
    8, 8, 8, 8, 8, 8, 8,                    // 34-40
    16, 16,                                 // 41-42
    32, 32,                                 // 43-44
    4, 4,                                   // 45-46
    2,                                      // 47
};

namespace {
std::atomic<const MxLargeStorage*> sLargeStorage{nullptr};

/// A block for the given size; release is set to how it is freed (null: the C heap). copied: the bytes
/// come in through CopyIn.
uint8_t* HeapBlock(uint32_t size, MxStorageRelease& release, bool copied)
{
    release = nullptr;
    // The acquire load pairs with the release store in MxSetLargeStorage, so the fields of the
    // installed object are visible here.
    if (const MxLargeStorage* large = sLargeStorage.load(std::memory_order_acquire); large && size >= large->threshold) {
        if (uint8_t* block = large->allocate(size, copied)) {
            release = large->release;
            return block;
        }
    }
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}
}   // namespace

void MxSetLargeStorage(const MxLargeStorage* storage) { sLargeStorage.store(storage, std::memory_order_release); }

MxElement MxElement::CopyOf(const uint8_t* element)
{
    MxElement e;
    if (element)
        e.Assign(MxTagOf(element), MxLengthOf(element), MxPayloadOf(element));
    return e;
}

MxElement::MxElement(const MxElement& other)
{
    // The copy keeps the spare room too. Assign adds the 8 header bytes again, hence the
    // subtraction: capacity 64 gives a reserve of 56 and so 64 once more.
    if (other.mBuffer)
        Assign(other.Tag(), other.Length(), other.Payload(), uint32_t(std::max<int32_t>(other.mCapacity - 8, 0)));
}

MxElement& MxElement::operator=(const MxElement& other)
{
    if (this != &other) {
        if (!other.mBuffer)
            Clear();
        else {
            // The copy is made aside first, so this element keeps its old value if the allocation
            // throws.
            MxElement copy(other);
            *this = std::move(copy);
        }
    }
    return *this;
}

MxElement::MxElement(MxElement&& other) noexcept { *this = std::move(other); }

MxElement& MxElement::operator=(MxElement&& other) noexcept
{
    if (this == &other)
        return *this;
    Clear();
    // An inline buffer is part of the other object, so its bytes are copied and the pointer is set
    // to our own array; taking over the pointer would leave it aimed at the other object.
    if (other.mBuffer == other.mInline) {
        std::memcpy(mInline, other.mInline, sizeof mInline);
        mBuffer = mInline;
    } else {
        mBuffer = other.mBuffer;
        mRelease = other.mRelease;
    }
    mCapacity = other.mCapacity;
    other.mBuffer = nullptr;
    other.mCapacity = 0;
    other.mRelease = nullptr;
    return *this;
}

// Leaves mBuffer pointing at the freed block; SetStorage and Clear reset it straight afterwards.
void MxElement::FreeHeap()
{
    if (mBuffer && mBuffer != mInline) {
        if (mRelease)
            mRelease(mBuffer, mCapacity);
        else
            std::free(mBuffer);
    }
    mRelease = nullptr;
}

// Drops the old content and writes no header, so the caller must fill in tag and length. A
// capacity of 24 still fits inline, which means a payload of up to 16 bytes.
void MxElement::SetStorage(uint32_t capacity, bool copied)
{
    FreeHeap();
    mBuffer = nullptr;   // nothing dangles if the allocation throws
    mCapacity = 0;
    MxStorageRelease release = nullptr;
    mBuffer = capacity <= uint32_t(kMxInlineSize) ? mInline : HeapBlock(capacity, release, copied);
    mRelease = release;
    mCapacity = int32_t(capacity);
}

void MxElement::CopyIn(uint32_t offset, const void* source, uint32_t size)
{
    const auto* from = static_cast<const uint8_t*>(source);
    // A block of the large storage is filled through it, unless the bytes come from the block itself.
    if (const MxLargeStorage* large = sLargeStorage.load(std::memory_order_acquire);
        mRelease && large && mRelease == large->release && large->write &&
        (from + size <= mBuffer || from >= mBuffer + mCapacity) && large->write(mBuffer, offset, from, size))
        return;
    // memmove, because the source may lie in this same buffer.
    std::memmove(mBuffer + offset, from, size);
}

void MxElement::Assign(uint32_t tag, uint32_t length, const void* source, uint32_t reserve)
{
    // A length of 16 without reserve gives 24 and stays inline; 17 gives 25 and needs a heap
    // block.
    const uint32_t capacity = std::max(length, reserve) + kMxHeaderSize;
    if (!source || static_cast<const uint8_t*>(source) < mBuffer || static_cast<const uint8_t*>(source) >= mBuffer + mCapacity)
        SetStorage(capacity, source && length);
    else {
        // The source lies in our own storage: build the new value aside first.
        MxElement fresh(tag, length, source, reserve);
        *this = std::move(fresh);
        return;
    }
    // Without a source the payload stays uninitialised for the caller to write, as MxMakeString
    // does for a std::string.
    MxStore32(mBuffer, tag);
    MxStore32(mBuffer + 4, length);
    if (source && length)
        CopyIn(kMxHeaderSize, source, length);
}

void MxElement::Append(const uint8_t* child)
{
    if (!child)
        return;
    const uint32_t childSize = kMxHeaderSize + MxLengthOf(child);
    const uint32_t length = Length();
    // Computed in 64 bits so that the sum cannot wrap; the limit below is the largest value the
    // signed mCapacity can hold.
    const uint64_t needed = uint64_t(length) + childSize + kMxHeaderSize;
    if (needed > 0x7FFFFFFF)
        throw std::bad_alloc();
    if (uint64_t(mCapacity) < needed) {
        // Doubling keeps repeated appends from reallocating each time. With capacity 24, length 16
        // and a 20-byte child, 44 bytes are needed and 48 are taken.
        const uint32_t capacity = uint32_t(std::max<uint64_t>(needed, std::min<uint64_t>(uint64_t(mCapacity) * 2, 0x7FFFFFFF)));
        // The child may live in our own storage (appending an element to itself): copy it out first.
        MxElement saved;
        if (mBuffer && child >= mBuffer && child < mBuffer + mCapacity) {
            saved = CopyOf(child);
            child = saved.Bytes();
        }
        MxElement grown;
        grown.SetStorage(capacity, true);
        // A value without storage becomes a container with tag 0 and length 0 before the child
        // goes in.
        if (mBuffer)
            grown.CopyIn(0, mBuffer, kMxHeaderSize + length);
        else
            std::memset(grown.mBuffer, 0, kMxHeaderSize);
        *this = std::move(grown);
    }
    // When there is room, the child may be this very element: its bytes end where the copy starts,
    // and its size was taken before the length changes.
    CopyIn(kMxHeaderSize + length, child, childSize);
    MxStore32(mBuffer + 4, length + childSize);
}

void MxElement::Clear()
{
    FreeHeap();
    mBuffer = nullptr;
    mCapacity = 0;
}

// Existing storage and its capacity are kept, so a container can be refilled without a new
// allocation.
void MxElement::Reset(uint32_t tag)
{
    if (!mBuffer)
        SetStorage(kMxHeaderSize, false);
    MxStore32(mBuffer, tag);
    MxStore32(mBuffer + 4, 0);
}

void MxElement::Adopt(uint8_t* block, int32_t capacity)
{
    // Clear also sets mRelease to null, which is why the adopted block is later given to std::free
    // and must come from malloc.
    Clear();
    mBuffer = block;
    mCapacity = capacity;
}

void MxElement::AdoptExternal(uint8_t* block, int32_t capacity, MxStorageRelease release)
{
    Clear();
    mBuffer = block;
    mCapacity = capacity;
    mRelease = block ? release : nullptr;
}

void MxElement::Resize(uint32_t length)
{
    if (!mBuffer)
        Reset(0);
    const uint64_t needed = uint64_t(length) + kMxHeaderSize;
    if (needed > 0x7FFFFFFF)
        throw std::bad_alloc();
    if (uint64_t(mCapacity) < needed) {
        MxElement grown;
        grown.SetStorage(uint32_t(needed), false);   // the caller writes the rest in place
        // Header and old payload are carried over; the bytes between the old and the new length
        // are left unset.
        grown.CopyIn(0, mBuffer, kMxHeaderSize + Length());
        *this = std::move(grown);
    }
    MxStore32(mBuffer + 4, length);
}

const uint8_t* MxElementReader::Next(bool advance)
{
    if (!mContainer)
        return nullptr;
    const uint32_t length = MxLengthOf(mContainer);
    // A null result does not move the offset, so later calls return null as well. The end of the
    // container and a child that does not fit look the same to the caller.
    if (mOffset >= length)
        return nullptr;
    const uint32_t remaining = length - mOffset;
    if (remaining < kMxHeaderSize)
        return nullptr;
    const uint8_t* child = mContainer + kMxHeaderSize + mOffset;
    if (MxTagOf(child) == 0)
        return nullptr;
    const uint32_t childLength = MxLengthOf(child);
    // With length 30 and offset 20, 10 bytes remain, so after the 8-byte header a child may hold
    // at most 2.
    if (childLength > remaining - kMxHeaderSize)   // also covers 8 + length wrapping
        return nullptr;
    if (advance)
        mOffset += kMxHeaderSize + childLength;
    return child;
}

void MxReadTypedElement(MxElement& out, const uint8_t* child)
{
    // The child must not lie in out's own storage, which is freed here before the child is read.
    out.Clear();
    if (!child)
        MxThrowProtocolError();
    const uint32_t tag = MxTagOf(child);
    const uint32_t length = MxLengthOf(child);
    const uint32_t type = tag & ~kMxTypedMask;
    // Lengths from 0xFFFFFFF8 up would wrap when the header size is added. For types above 47 this
    // is the one limit on the length.
    if (length >= 0xFFFFFFF8 || (tag & kMxTypedMask) != kMxTypedTag || type == 0
        || (type <= 47 && length != uint32_t(kMxTypedSizes[type])))
        MxThrowProtocolError();
    out.Assign(tag, length, MxPayloadOf(child));
}

void MxReadTypedValue(const uint8_t* child, uint32_t expectedType, void* value, uint32_t size)
{
    // The same tests as MxReadTypedElement, without the copy: the payload is copied straight into value.
    if (!child)
        MxThrowProtocolError();
    const uint32_t tag = MxTagOf(child);
    const uint32_t length = MxLengthOf(child);
    const uint32_t type = tag & ~kMxTypedMask;
    // Both the type and the caller's size must match, so the copy fills value exactly; on an error
    // value is left untouched.
    if (length >= 0xFFFFFFF8 || (tag & kMxTypedMask) != kMxTypedTag || type == 0
        || (type <= 47 && length != uint32_t(kMxTypedSizes[type])) || type != expectedType || length != size)
        MxThrowProtocolError();
    std::memcpy(value, MxPayloadOf(child), size);
}

MxElement MxMakeTyped(uint32_t type, const void* value, uint32_t size)
{
    return MxElement(MxTypedTag(type), size, value);
}

MxElement MxMakeString(const char* text)
{
    if (!text)
        return MxElement(kMxStringTag, 0);
    return MxElement(kMxStringTag, uint32_t(std::strlen(text) + 1), text);
}

MxElement MxMakeString(const std::string& text)
{
    MxElement e(kMxStringTag, uint32_t(text.size() + 1));
    std::memcpy(e.Payload(), text.c_str(), text.size() + 1);
    return e;
}

std::string MxStringOf(const uint8_t* element)
{
    if (!element)
        return {};
    const uint32_t length = MxLengthOf(element);
    const uint8_t* payload = MxPayloadOf(element);
    // The final NUL guarantees that the string constructor below stops inside the payload.
    if (length == 0 || payload[length - 1] != 0)
        return {};
    return std::string(reinterpret_cast<const char*>(payload));   // stops at the first NUL
}

uint64_t MxReadType9(MxElementReader& reader)
{
    uint64_t v;
    MxReadTypedValue(reader.Next(), 9, &v, 8);
    return v;
}

int32_t MxReadType8(MxElementReader& reader)
{
    int32_t v;
    MxReadTypedValue(reader.Next(), 8, &v, 4);
    return v;
}

std::string MxReadString(MxElementReader& reader)
{
    const uint8_t* child = reader.Next();
    // A wrong tag is an error, but a string payload without its final NUL reads as empty text
    // through MxStringOf.
    if (!child || MxTagOf(child) != kMxStringTag)
        MxThrowProtocolError();
    return MxStringOf(child);
}

MxUID MxMxUIDOf(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("MuID") || MxLengthOf(element) != 16)
        MxThrowProtocolError();
    MxUID uid;
    std::memcpy(uid.words, MxPayloadOf(element), 16);
    return uid;
}

MxUID MxReadMxUID(MxElementReader& reader) { return MxMxUIDOf(reader.Next()); }

void MxAppendType8(MxElement& container, int32_t value) { container.Append(MxMakeTyped(8, value)); }
void MxAppendType9(MxElement& container, uint64_t value) { container.Append(MxMakeTyped(9, value)); }
void MxAppendString(MxElement& container, const char* text) { container.Append(MxMakeString(text)); }
void MxAppendMxUID(MxElement& container, const MxUID& uid)
{
    container.Append(MxElement(FourCC("MuID"), 16, uid.words));
}

namespace {
char sDefaultContext;
void* DefaultAllocate(void*, uint32_t size) { return std::malloc(size ? size : 1); }
void DefaultFree(void*, void* storage) { std::free(storage); }
}   // namespace

MxReplyBlock::MxReplyBlock(uint32_t initialSize)
    : context(&sDefaultContext), allocate(&DefaultAllocate), free(&DefaultFree)
{
    if (initialSize > 0) {
        element = static_cast<uint8_t*>(allocate(context, initialSize));
        size = initialSize;
    }
}

void MxReplyBlock::Store(const uint8_t* source) noexcept
{
    // Runs before the callbacks are replaced, since the old storage must go back through the free
    // callback it came with.
    Release();
    context = &sDefaultContext;
    allocate = &DefaultAllocate;
    free = &DefaultFree;
    size = 0;
    if (!source)
        return;
    const uint32_t whole = kMxHeaderSize + MxLengthOf(source);
    element = static_cast<uint8_t*>(allocate(context, whole));
    // A failed allocation leaves an empty block of size 0 instead of an exception.
    if (!element)
        return;
    std::memcpy(element, source, whole);
    size = whole;
}

void MxReplyBlock::Release() noexcept
{
    if (element && free)
        free(context, element);
    element = nullptr;
}

bool MxReplyBlock::UsesDefaultAllocator() const { return allocate == &DefaultAllocate && free == &DefaultFree; }

void MxReplyBlock::MoveTo(MxElement& target)
{
    if (!element) {
        target.Clear();
        return;
    }
    // Adopting is possible just for C heap storage, because the element will call std::free on it.
    // The pointer is then cleared so that Release does not free the block a second time.
    if (UsesDefaultAllocator() && size >= kMxHeaderSize) {
        target.Adopt(element, int32_t(size));
        element = nullptr;
    } else {
        target = MxElement::CopyOf(element);
        Release();
    }
}
