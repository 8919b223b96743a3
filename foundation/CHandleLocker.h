#pragma once
// Keeps a handle locked for a scope (unlocking only what it locked), and restores a handle's state flags.

#include <CarbonCore/MacMemory.h>
#include <MacTypes.h>

class CHandleLocker {
public:
    explicit CHandleLocker(Handle handle = nullptr) : mHandle(nullptr), mLockedHere(false) { Set(handle); }
    CHandleLocker(const CHandleLocker&) = delete;
    CHandleLocker& operator=(const CHandleLocker&) = delete;
    ~CHandleLocker() { Unlock(); }

    /// Undoes its own lock; takes the new handle and locks it unless it is locked already (MemError thrown).
    void Set(Handle handle);
    /// Undoes its own lock, clears the holder and returns the handle.
    Handle Detach();
    Handle Get() const { return mHandle; }

private:
    void Unlock();
    Handle mHandle;
    bool mLockedHere;
};

class CHandleStateSaver {
public:
    /// Saves HGetState (MemError thrown).
    explicit CHandleStateSaver(Handle handle);
    CHandleStateSaver(const CHandleStateSaver&) = delete;
    CHandleStateSaver& operator=(const CHandleStateSaver&) = delete;
    ~CHandleStateSaver() { HSetState(mHandle, mState); }

private:
    Handle mHandle;
    SInt8 mState;
};
