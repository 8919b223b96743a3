/*
 * Locks a handle only if its state shows it unlocked, and notes that in mLockedHere, so an inner
 * locker leaves an outer lock alone.
 */
#include "foundation/CHandleLocker.h"

#include "foundation/LException.h"

void CHandleLocker::Unlock()
{
    if (mHandle && mLockedHere)
        HUnlock(mHandle);
    mLockedHere = false;
}

void CHandleLocker::Set(Handle handle)
{
    Unlock();
    mHandle = handle;
    if (!handle)
        return;
    SInt8 state = HGetState(handle);
    // HGetState reports failure only through MemError, so this must be read before another Memory
    // Manager call replaces it.
    if (OSErr e = MemError()) {
        mHandle = nullptr;
        ThrowLException(e);
    }
    if (!(UInt8(state) & kHandleLockedMask)) {
        HLock(handle);
        mLockedHere = true;
    }
}

Handle CHandleLocker::Detach()
{
    Unlock();
    Handle h = mHandle;
    mHandle = nullptr;
    return h;
}

CHandleStateSaver::CHandleStateSaver(Handle handle) : mHandle(handle), mState(HGetState(handle))
{
    if (OSErr e = MemError())
        ThrowLException(e);
}
