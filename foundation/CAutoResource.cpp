/*
 * Fetches resources by ID, name or index through the Resource Manager and holds the resulting
 * handle until it is released or replaced. The three loaders follow one path: release the old
 * handle, look up the new one, then let Finish store it and decide whether a null result throws. A
 * failed load therefore leaves the holder empty, not with its former handle.
 */
#include "foundation/CAutoResource.h"

#include "foundation/CAutoHandle.h"
#include "foundation/LException.h"

bool IsResourceHandle(Handle handle)
{
    (void)GetResAttrs(handle);   // only the error it leaves matters
    return ResError() != resNotFound;
}

CAutoResource::CAutoResource(ResType type, ResID id, bool throwIfMissing, bool currentFileOnly) : mHandle(nullptr)
{
    Load(type, id, throwIfMissing, currentFileOnly);
}

CAutoResource::CAutoResource(ResType type, ConstStr255Param name, bool throwIfMissing, bool currentFileOnly)
    : mHandle(nullptr)
{
    LoadNamed(type, name, throwIfMissing, currentFileOnly);
}

Handle CAutoResource::Finish(Handle h, bool throwIfMissing)
{
    mHandle = h;
    if (!h && throwIfMissing) {
        OSErr e = ResError();
        // A lookup can return null while ResError is 0, so resNotFound stands in and the exception
        // never carries noErr.
        ThrowLException(e ? e : OSErr(resNotFound));
    }
    return h;
}

Handle CAutoResource::Load(ResType type, ResID id, bool throwIfMissing, bool currentFileOnly)
{
    Release();
    return Finish(currentFileOnly ? Get1Resource(type, id) : GetResource(type, id), throwIfMissing);
}

Handle CAutoResource::LoadNamed(ResType type, ConstStr255Param name, bool throwIfMissing, bool currentFileOnly)
{
    Release();
    return Finish(currentFileOnly ? Get1NamedResource(type, name) : GetNamedResource(type, name), throwIfMissing);
}

Handle CAutoResource::LoadIndexed(ResType type, ResourceIndex index, bool throwIfMissing, bool currentFileOnly)
{
    Release();
    return Finish(currentFileOnly ? Get1IndResource(type, index) : GetIndResource(type, index), throwIfMissing);
}

void CAutoResource::Reset(Handle handle)
{
    // Resetting to the handle already held must not release it, or the holder would keep a dead
    // handle.
    if (handle != mHandle)
        Release();
    mHandle = handle;
}

void CAutoResource::DetachResource()
{
    if (mHandle)
        ::DetachResource(mHandle);
}

void CAutoResource::Release()
{
    if (mHandle) {
        ReleaseHandle(mHandle);
        mHandle = nullptr;
    }
}
