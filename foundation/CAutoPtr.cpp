/*
 * Manages Memory Manager pointer blocks with an ownership flag, copying them deeply through
 * DuplicatePtr, and compares raw bytes. Allocation failures go through one helper that turns
 * MemError into an exception.
 */
#include "foundation/CAutoPtr.h"

#include "foundation/LException.h"

#include <cstring>

namespace {
[[noreturn]] void ThrowMemError()
{
    // MemError reports on the latest Memory Manager call, so this must run directly after the
    // failed allocation.
    OSErr e = MemError();
    ThrowLException(e ? e : OSErr(memFullErr));
}
} // namespace

CAutoPtr::CAutoPtr(Ptr pointer) : mPointer(pointer), mOwned(pointer != nullptr) {}
CAutoPtr::CAutoPtr(Ptr pointer, bool owned) : mPointer(pointer), mOwned(owned && pointer != nullptr) {}

CAutoPtr::CAutoPtr(SInt32 size, bool throwOnFailure) : mPointer(NewPtrClear(size)), mOwned(mPointer != nullptr)
{
    if (!mPointer && throwOnFailure)
        ThrowMemError();
}

// The flag is computed from mPointer, which works because mPointer is declared first and so
// initialised first.
CAutoPtr::CAutoPtr(SInt32 size, bool throwOnFailure, bool clear)
    : mPointer(clear ? NewPtrClear(size) : NewPtr(size)), mOwned(mPointer != nullptr)
{
    if (!mPointer && throwOnFailure)
        ThrowMemError();
}

CAutoPtr::CAutoPtr(const CAutoPtr& other) : mPointer(DuplicatePtr(other.mPointer)), mOwned(mPointer != nullptr) {}

CAutoPtr& CAutoPtr::operator=(const CAutoPtr& other)
{
    // Skips self-assignment; otherwise the duplicate exists before the old block is freed, so a
    // throw changes nothing.
    if (this != &other)
        Reset(DuplicatePtr(other.mPointer));
    return *this;
}

void CAutoPtr::Reset(Ptr pointer)
{
    if (pointer != mPointer) {
        if (mOwned && mPointer)
            DisposePtr(mPointer);
        mPointer = nullptr;
        mOwned = false;
    }
    mPointer = pointer;
    mOwned = pointer != nullptr;
}

Ptr CAutoPtr::Detach()
{
    mOwned = false;
    return mPointer;
}

void CAutoPtr::Dispose()
{
    if (mOwned && mPointer) {
        DisposePtr(mPointer);
        mPointer = nullptr;
    }
}

Ptr DuplicatePtr(Ptr pointer)
{
    if (!pointer)
        return nullptr;
    Size size = GetPtrSize(pointer);
    // A size of 0 may be genuine, so only MemError tells a failed size query.
    if (OSErr e = MemError())
        ThrowLException(e);
    Ptr copy = NewPtr(size);
    if (!copy)
        ThrowMemError();
    std::memcpy(copy, pointer, size_t(size));
    return copy;
}

bool MemoryEqual(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

int MemoryCompare(const void* a, const void* b, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    // Bytes count as unsigned: 0xFF against 0x01 gives 254, not a negative number.
    for (size_t i = 0; i < n; ++i)
        if (p[i] != q[i])
            return int(p[i]) - int(q[i]);
    return 0;
}

long MemoryCompareLengths(const void* a, const void* b, size_t lengthA, size_t lengthB)
{
    int r = MemoryCompare(a, b, lengthA < lengthB ? lengthA : lengthB);
    // A common prefix puts the shorter block first: "ab" against "abc" gives 2 - 3 = -1.
    return r ? long(r) : long(lengthA) - long(lengthB);
}
