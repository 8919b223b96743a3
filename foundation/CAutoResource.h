#pragma once
// Scoped owner of a resource handle (released on every path), and the test of whether a handle is a resource.

#include <CarbonCore/Resources.h>
#include <MacTypes.h>

class CAutoResource {
public:
    explicit CAutoResource(Handle handle = nullptr) : mHandle(handle) {}
    CAutoResource(ResType type, ResID id, bool throwIfMissing, bool currentFileOnly);
    /// The name is length-prefixed.
    CAutoResource(ResType type, ConstStr255Param name, bool throwIfMissing, bool currentFileOnly);
    CAutoResource(const CAutoResource&) = delete;
    CAutoResource& operator=(const CAutoResource&) = delete;
    ~CAutoResource() { Release(); }

    /// Releases the current handle, then Get1Resource or GetResource; a missing resource throws ResError (-192
    /// when it is 0) when asked.
    Handle Load(ResType type, ResID id, bool throwIfMissing, bool currentFileOnly);
    Handle LoadNamed(ResType type, ConstStr255Param name, bool throwIfMissing, bool currentFileOnly);
    Handle LoadIndexed(ResType type, ResourceIndex index, bool throwIfMissing, bool currentFileOnly);
    /// A different handle: the current one is released first.
    void Reset(Handle handle);
    /// The resource becomes a plain handle, still held (and then disposed as one).
    void DetachResource();
    /// Releases a held handle (resource or not) and clears the holder.
    void Release();

    Handle Get() const { return mHandle; }
    operator Handle() const { return mHandle; }

private:
    Handle Finish(Handle h, bool throwIfMissing);
    Handle mHandle;
};

/// False only when GetResAttrs leaves ResError at -192.
bool IsResourceHandle(Handle handle);
