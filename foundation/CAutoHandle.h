#pragma once
// Scoped owner of a Memory Manager handle, released on every path (a resource through the Resource Manager).

#include <CarbonCore/MacMemory.h>
#include <MacTypes.h>

class CAutoHandle {
public:
    /// Owned when not null.
    explicit CAutoHandle(Handle handle = nullptr);
    /// Owned when `owned` is set and the handle is not null.
    CAutoHandle(Handle handle, bool owned);
    /// NewHandle(size); on failure TempNewHandle when `tryTemporary`; a remaining failure throws when asked.
    CAutoHandle(SInt32 size, bool throwOnFailure, bool tryTemporary);
    /// A deep copy (HandToHand; its error is thrown).
    CAutoHandle(const CAutoHandle& other);
    CAutoHandle& operator=(const CAutoHandle& other);
    ~CAutoHandle() { Dispose(); }

    /// On an empty holder: TempNewHandle(size); a failure throws its result code when asked.
    Handle NewTemp(SInt32 size, bool throwOnFailure);
    /// On an empty holder: NewHandleClear(size); a failure throws MemError (-108 when it is 0) when asked.
    Handle NewClear(SInt32 size, bool throwOnFailure);
    /// Disposes of a different current handle first; holds the new one, owned when not null.
    void Reset(Handle handle);
    /// Gives up ownership and returns the handle.
    Handle Detach();
    /// Releases an owned handle (ReleaseResource for a resource, else DisposeHandle).
    void Dispose();

    Handle Get() const { return mHandle; }
    operator Handle() const { return mHandle; }
    bool IsOwned() const { return mOwned; }

private:
    Handle mHandle;
    bool mOwned;
};

/// A HandToHand copy of a non-null handle (its error is thrown); null stays null.
Handle CopyHandle(Handle handle);
/// Releases a handle: ReleaseResource when it is a resource, else DisposeHandle.
void ReleaseHandle(Handle handle);
