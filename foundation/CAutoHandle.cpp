/*
 * Manages Memory Manager handles together with a flag telling whether the holder must free them.
 * Constructors and the New methods set that flag from the outcome of the allocation, and Dispose,
 * Reset and the destructor act on it through ReleaseHandle, which picks the Resource Manager or
 * the Memory Manager. Copies are deep, so two holders do not share a block.
 */
#include "foundation/CAutoHandle.h"

#include "foundation/CAutoResource.h"
#include "foundation/LException.h"

#include <CarbonCore/Resources.h>

void ReleaseHandle(Handle handle)
{
    if (!handle)
        return;
    // A resource handle also belongs to a resource map, so DisposeHandle would leave that map with
    // a dangling entry.
    if (IsResourceHandle(handle))
        ReleaseResource(handle);
    else
        DisposeHandle(handle);
}

Handle CopyHandle(Handle handle)
{
    if (!handle)
        return nullptr;
    Handle copy = handle;
    // HandToHand replaces the handle it is given with the duplicate, so the variable starts as the
    // original.
    if (OSErr e = HandToHand(&copy))
        ThrowLException(e);
    return copy;
}

CAutoHandle::CAutoHandle(Handle handle) : mHandle(handle), mOwned(handle != nullptr) {}

CAutoHandle::CAutoHandle(Handle handle, bool owned) : mHandle(handle), mOwned(owned && handle != nullptr) {}

CAutoHandle::CAutoHandle(SInt32 size, bool throwOnFailure, bool tryTemporary) : mHandle(nullptr), mOwned(false)
{
    mHandle = NewHandle(size);
    OSErr e = mHandle ? OSErr(noErr) : MemError();
    if (!mHandle && tryTemporary) {
        OSErr tempResult = noErr;
        mHandle = TempNewHandle(size, &tempResult);
        e = tempResult;
    }
    mOwned = mHandle != nullptr;
    if (!mHandle && throwOnFailure)
        ThrowLException(e ? e : OSErr(memFullErr));
}

CAutoHandle::CAutoHandle(const CAutoHandle& other) : mHandle(nullptr), mOwned(false)
{
    mHandle = CopyHandle(other.mHandle);
    mOwned = mHandle != nullptr;
}

CAutoHandle& CAutoHandle::operator=(const CAutoHandle& other)
{
    // The copy is made before Reset frees the old handle, so a throw leaves this holder unchanged.
    if (this != &other)
        Reset(CopyHandle(other.mHandle));
    return *this;
}

Handle CAutoHandle::NewTemp(SInt32 size, bool throwOnFailure)
{
    // A holder that already has a handle returns it unchanged, whatever its size.
    if (!mHandle) {
        OSErr result = noErr;
        mHandle = TempNewHandle(size, &result);
        mOwned = mHandle != nullptr;
        if (!mHandle && throwOnFailure)
            ThrowLException(result ? result : OSErr(memFullErr));
    }
    return mHandle;
}

Handle CAutoHandle::NewClear(SInt32 size, bool throwOnFailure)
{
    if (!mHandle) {
        mHandle = NewHandleClear(size);
        mOwned = mHandle != nullptr;
        if (!mHandle && throwOnFailure) {
            OSErr e = MemError();
            ThrowLException(e ? e : OSErr(memFullErr));
        }
    }
    return mHandle;
}

void CAutoHandle::Reset(Handle handle)
{
    // Resetting to the handle already held must not free it; it only becomes owned.
    if (handle != mHandle)
        Dispose();
    mHandle = handle;
    mOwned = handle != nullptr;
}

Handle CAutoHandle::Detach()
{
    // The handle stays readable through Get, but the destructor no longer frees it.
    mOwned = false;
    return mHandle;
}

void CAutoHandle::Dispose()
{
    if (mOwned && mHandle) {
        ReleaseHandle(mHandle);
        mHandle = nullptr;
        mOwned = false;
    }
}
