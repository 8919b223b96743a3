#pragma once
// Memory Manager: relocatable blocks (handles) and non-relocatable blocks (pointers). A handle's master
// pointer lives below 4 GiB (32-bit fields may name a handle); its data block may live anywhere.
// MemError is kept per thread.

#include <MacErrors.h>
#include <MacTypes.h>

// Handle state flags as HGetState reports them.
enum : SInt8 {
    kHandleIsResourceBit = 5,
    kHandlePurgeableBit = 6,
    kHandleLockedBit = 7,
};
enum : UInt8 {
    kHandleIsResourceMask = 0x20,
    kHandlePurgeableMask = 0x40,
    kHandleLockedMask = 0x80,
};

// The result of the calling thread's last Memory Manager call.
OSErr MemError(void);

Handle NewHandle(Size byteCount);
Handle NewHandleClear(Size byteCount);
// A handle whose master pointer is null (no block).
Handle NewEmptyHandle(void);
// Temporary memory is ordinary memory here; resultCode receives the result.
Handle TempNewHandle(Size byteCount, OSErr* resultCode);
void DisposeHandle(Handle h);
// Frees the block and leaves the master pointer null.
void EmptyHandle(Handle h);
// Gives an emptied (or any unlocked) handle a new block of byteCount bytes; old contents are lost.
void ReallocateHandle(Handle h, Size byteCount);
// Changes the size; the block may move unless the handle is locked. Added bytes are not cleared.
void SetHandleSize(Handle h, Size newSize);
Size GetHandleSize(Handle h);
void HLock(Handle h);
void HLockHi(Handle h);
void HUnlock(Handle h);
void HPurge(Handle h);
void HNoPurge(Handle h);
void MoveHHi(Handle h);
SInt8 HGetState(Handle h);
void HSetState(Handle h, SInt8 flags);
// Replaces *theHndl by a new handle holding a copy of its contents.
OSErr HandToHand(Handle* theHndl);
OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, Size size);
OSErr PtrToXHand(const void* srcPtr, Handle dstHndl, Size size);
OSErr HandAndHand(Handle hand1, Handle hand2);
OSErr PtrAndHand(const void* ptr1, Handle hand2, Size size);
// Whether h is a live handle made by this Memory Manager.
bool IsHandleValid(Handle h);

Ptr NewPtr(Size byteCount);
Ptr NewPtrClear(Size byteCount);
void DisposePtr(Ptr p);
Size GetPtrSize(Ptr p);
void SetPtrSize(Ptr p, Size newSize);
bool IsPointerValid(Ptr p);
// Whether the byteCount bytes from p (byteCount > 0) lie inside one live block: a pointer block, or the
// data of a live handle. Records that name memory by address are checked with it before anything is read.
bool IsLiveMemoryRange(const void* p, Size byteCount);

void BlockMove(const void* srcPtr, void* destPtr, Size byteCount);
void BlockMoveData(const void* srcPtr, void* destPtr, Size byteCount);
void BlockZero(void* destPtr, Size byteCount);
