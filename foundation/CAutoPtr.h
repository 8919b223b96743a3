#pragma once
// Scoped owner of a Memory Manager pointer block, and byte-block comparisons.

#include <CarbonCore/MacMemory.h>
#include <MacTypes.h>

#include <cstddef>

class CAutoPtr {
public:
    /// Owned when not null.
    explicit CAutoPtr(Ptr pointer = nullptr);
    CAutoPtr(Ptr pointer, bool owned);
    /// NewPtrClear(size); a failure throws MemError (-108 when it is 0) when asked.
    CAutoPtr(SInt32 size, bool throwOnFailure);
    /// NewPtrClear or NewPtr; a failure throws when asked.
    CAutoPtr(SInt32 size, bool throwOnFailure, bool clear);
    /// A deep copy through DuplicatePtr.
    CAutoPtr(const CAutoPtr& other);
    CAutoPtr& operator=(const CAutoPtr& other);
    ~CAutoPtr() { Dispose(); }

    /// A different pointer: the current one is disposed when owned; then holds the new one.
    void Reset(Ptr pointer);
    Ptr Detach();
    /// DisposePtr when owned and not null; the pointer becomes null (the owned flag stays).
    void Dispose();

    Ptr Get() const { return mPointer; }
    operator Ptr() const { return mPointer; }
    bool IsOwned() const { return mOwned; }

private:
    Ptr mPointer;
    bool mOwned;
};

/// A NewPtr copy of GetPtrSize bytes; null gives null; errors are thrown.
Ptr DuplicatePtr(Ptr pointer);

bool MemoryEqual(const void* a, const void* b, size_t n);
/// 0, or the difference of the first differing pair of bytes taken as unsigned.
int MemoryCompare(const void* a, const void* b, size_t n);
/// MemoryCompare over the shorter length; when equal, lengthA - lengthB.
long MemoryCompareLengths(const void* a, const void* b, size_t lengthA, size_t lengthB);
