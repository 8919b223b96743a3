/*
 * Implements relocatable handles and fixed pointer blocks on top of carbon::AllocateBlock and the
 * low arena. A handle is the address of a small master block that points to the data, so the data
 * can move while the handle stays the same; a pointer block has a header just before the caller's
 * bytes. Both kinds are entered in one locked registry, which is consulted before a block is
 * touched. Results go through a per-thread error code, and callers that get 0 or null back read
 * MemError to tell an error from a real value.
 */
#include <CarbonCore/MacMemory.h>

#include "CarbonInternal.h"
#include "MemoryBlocks.h"

#include <LiveObjectRegistry.h>
#include <LowArena.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Kept per thread so that a call on one thread cannot overwrite the result another is about to
// read. Successful calls store noErr too, so it describes the latest call that sets it, not the
// first failure.
thread_local OSErr tMemError = noErr;

// The master block: its first field is the master pointer, so the Handle is the block's address.
struct MasterBlock {
    Ptr data;
    Size size;
    Size capacity;
    UInt8 flags;
    UInt32 magic;
};
constexpr UInt32 kMasterMagic = 0x48616E64;   // 'Hand'
constexpr UInt32 kDeadMagic = 0x64656164;

// Pointer blocks carry their size in front of the caller's bytes.
struct PtrHeader {
    Size size;
    UInt32 magic;
    UInt32 pad[2];
};
// Callers receive the address just past the header, so its size fixes their offset from the
// block's start, and 16 bytes preserves 16-byte alignment where the block has it.
static_assert(sizeof(PtrHeader) == 16);
constexpr UInt32 kPtrMagic = 0x50747221;   // 'Ptr!'

// Live handles and pointers: a handle that was never ours, or was disposed, is refused (-109) instead
// of being dereferenced.
struct Live {
    std::mutex lock;
    std::unordered_set<const void*> handles;
    std::unordered_set<const void*> ptrs;
};
Live& Lives()
{
    static Live* live = new Live;   // never destroyed: handles may be released during exit
    return *live;
}

// Returns its argument so that a function can record an error and return it in one statement.
OSErr Set(OSErr e)
{
    tMemError = e;
    return e;
}

// Looks the address up in the registry without reading through it, so even a stale or foreign
// handle can be tested. It leaves the error code alone; callers choose which error to set.
MasterBlock* Block(Handle h)
{
    if (!h)
        return nullptr;
    Live& live = Lives();
    std::lock_guard<std::mutex> g(live.lock);
    if (!live.handles.count(h))
        return nullptr;
    return reinterpret_cast<MasterBlock*>(h);
}

bool ValidSize(Size s) { return s >= 0; }

// Handle data and pointer blocks lie in shareable memory below 4 GiB (see MemoryBlocks.h).
Ptr AllocateData(Size size, Size* capacity)
{
    size_t cap = 0;
    // The 16-byte minimum gives a zero-length handle a real data block, which keeps it distinct
    // from an empty handle, whose data is null.
    void* p = carbon::AllocateBlock(size_t(size < 16 ? 16 : size), &cap);
    if (!p)
        return nullptr;
    *capacity = cap > size_t(0x7FFFFFFF) ? Size(0x7FFFFFFF) : Size(cap);
    return static_cast<Ptr>(p);
}

// Common path for the handle constructors. The master block comes first and is given back if the
// data allocation fails, and the handle is registered last, so the registry never holds a
// half-built one. Clearing covers the requested size, not any spare capacity.
Handle MakeHandle(Size size, bool clear, bool withBlock)
{
    if (!ValidSize(size)) {
        Set(memFullErr);
        return nullptr;
    }
    void* raw = LowArenaAllocate(sizeof(MasterBlock));
    if (!raw) {
        Set(memFullErr);
        return nullptr;
    }
    MasterBlock* b = new (raw) MasterBlock{nullptr, 0, 0, 0, kMasterMagic};
    if (withBlock) {
        b->data = AllocateData(size, &b->capacity);
        if (!b->data) {
            LowArenaFree(raw);
            Set(memFullErr);
            return nullptr;
        }
        b->size = size;
        if (clear)
            std::memset(b->data, 0, size_t(size));
    }
    Handle h = reinterpret_cast<Handle>(b);
    {
        Live& live = Lives();
        std::lock_guard<std::mutex> g(live.lock);
        live.handles.insert(h);
    }
    Set(noErr);
    return h;
}

} // namespace

OSErr MemError(void) { return tMemError; }
void SetMemError(OSErr e) { tMemError = e; }

Handle NewHandle(Size byteCount) { return MakeHandle(byteCount, false, true); }
Handle NewHandleClear(Size byteCount) { return MakeHandle(byteCount, true, true); }
Handle NewEmptyHandle(void) { return MakeHandle(0, false, false); }

// The code is read straight after NewHandle, before another call on this thread can replace it.
Handle TempNewHandle(Size byteCount, OSErr* resultCode)
{
    Handle h = NewHandle(byteCount);
    if (resultCode)
        *resultCode = MemError();
    return h;
}

bool IsHandleValid(Handle h) { return Block(h) != nullptr; }

void DisposeHandle(Handle h)
{
    if (!h) {
        Set(nilHandleErr);
        return;
    }
    if (IsResourceHandle_Internal(h)) {
        // A resource's handle belongs to its resource map: ReleaseResource or DetachResource first.
        Set(nilHandleErr);
        return;
    }
    MasterBlock* b = nullptr;
    {
        Live& live = Lives();
        std::lock_guard<std::mutex> g(live.lock);
        // Erasing under the lock decides who owns the block: if two threads dispose of the same
        // handle, only one gets it and the other sees nilHandleErr.
        if (live.handles.erase(h))
            b = reinterpret_cast<MasterBlock*>(h);
    }
    if (!b) {
        Set(nilHandleErr);
        return;
    }
    carbon::FreeBlock(b->data);
    b->data = nullptr;
    b->magic = kDeadMagic;
    LowArenaFree(b);
    Set(noErr);
}

// Frees the data but keeps the master block registered, so the handle stays valid and can be
// filled again by ReallocateHandle or SetHandleSize.
void EmptyHandle(Handle h)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return;
    }
    if (b->flags & kHandleLockedMask) {
        Set(memLockedErr);
        return;
    }
    carbon::FreeBlock(b->data);
    b->data = nullptr;
    b->size = b->capacity = 0;
    Set(noErr);
}

void ReallocateHandle(Handle h, Size byteCount)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return;
    }
    if (b->flags & kHandleLockedMask) {
        Set(memLockedErr);
        return;
    }
    if (!ValidSize(byteCount)) {
        Set(memFullErr);
        return;
    }
    Size cap = 0;
    // The new block is obtained before the old one is freed, so on failure the handle keeps its
    // contents. On success the old contents are dropped, not copied.
    Ptr p = AllocateData(byteCount, &cap);
    if (!p) {
        Set(memFullErr);
        return;
    }
    carbon::FreeBlock(b->data);
    b->data = p;
    b->size = byteCount;
    b->capacity = cap;
    Set(noErr);
}

// Changes the size and keeps the contents, moving the data only when it has to. Any pointer taken
// from the handle is stale after a move, and bytes gained by growing are not cleared.
void SetHandleSize(Handle h, Size newSize)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return;
    }
    if (!ValidSize(newSize)) {
        Set(memFullErr);
        return;
    }
    // A resize within the capacity changes only the recorded size, so it works on a locked handle
    // too. Shrinking gives no memory back. An empty handle has no data and goes on to the
    // allocation even for size 0.
    if (newSize <= b->capacity && b->data) {
        b->size = newSize;
        Set(noErr);
        return;
    }
    if (b->flags & kHandleLockedMask) {
        // A locked block cannot move, and it cannot grow in place.
        Set(memFullErr);
        return;
    }
    // Grow with some slack so that repeated appends stay cheap.
    Size cap = newSize;
    // With capacity 100, growing to 120 requests 150 bytes, while growing to 200 requests exactly
    // 200 because the extra half would not be enough.
    if (b->capacity > 0 && newSize < b->capacity + b->capacity / 2 && b->capacity < (0x7FFFFFFF / 3) * 2)
        cap = b->capacity + b->capacity / 2;
    Size got = 0;
    Ptr p = AllocateData(cap, &got);
    if (!p) {
        Set(memFullErr);
        return;
    }
    if (b->data) {
        std::memcpy(p, b->data, size_t(b->size));
        carbon::FreeBlock(b->data);
    }
    b->data = p;
    b->size = newSize;
    b->capacity = got;
    Set(noErr);
}

// Returns 0 both for a bad handle and for one with no bytes; MemError tells them apart, and
// PtrAndHand relies on that.
Size GetHandleSize(Handle h)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return 0;
    }
    Set(noErr);
    return b->data ? b->size : 0;
}

namespace {
void ChangeFlags(Handle h, UInt8 set, UInt8 clear)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return;
    }
    // Clearing comes after setting, so a bit present in both masks ends up cleared.
    b->flags = UInt8((b->flags | set) & ~clear);
    Set(noErr);
}
} // namespace

void HLock(Handle h) { ChangeFlags(h, kHandleLockedMask, 0); }
void HLockHi(Handle h) { ChangeFlags(h, kHandleLockedMask, 0); }
void HUnlock(Handle h) { ChangeFlags(h, 0, kHandleLockedMask); }
void HPurge(Handle h) { ChangeFlags(h, kHandlePurgeableMask, 0); }
void HNoPurge(Handle h) { ChangeFlags(h, 0, kHandlePurgeableMask); }
// With both masks zero this only checks the handle and sets the error code; the data stays where
// it is.
void MoveHHi(Handle h) { ChangeFlags(h, 0, 0); }

// Pairs with HSetState to save and restore the lock and purge bits. The resource bit is asked of
// the Resource Manager each time, not stored in the master block.
SInt8 HGetState(Handle h)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return 0;
    }
    UInt8 state = b->flags & (kHandleLockedMask | kHandlePurgeableMask);
    if (IsResourceHandle_Internal(h))
        state |= kHandleIsResourceMask;
    Set(noErr);
    return SInt8(state);
}

void HSetState(Handle h, SInt8 flags)
{
    MasterBlock* b = Block(h);
    if (!b) {
        Set(nilHandleErr);
        return;
    }
    // The resource bit is the Resource Manager's; only the lock and purge bits are taken.
    b->flags = UInt8(flags) & (kHandleLockedMask | kHandlePurgeableMask);
    Set(noErr);
}

// Replaces the caller's handle with a copy; the original stays alive and remains the caller's to
// dispose of. The copy starts unlocked and unpurgeable, an empty handle yields an empty copy, and
// on failure the variable is unchanged.
OSErr HandToHand(Handle* theHndl)
{
    if (!theHndl)
        return Set(paramErr);
    MasterBlock* b = Block(*theHndl);
    if (!b)
        return Set(nilHandleErr);
    Handle copy = b->data ? NewHandle(b->size) : NewEmptyHandle();
    if (!copy)
        return Set(memFullErr);
    if (b->data && b->size)
        std::memcpy(*copy, b->data, size_t(b->size));
    *theHndl = copy;
    return Set(noErr);
}

OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, Size size)
{
    if (!dstHndl || size < 0 || (!srcPtr && size > 0))
        return Set(paramErr);
    Handle h = NewHandle(size);
    if (!h)
        return Set(memFullErr);
    if (size)
        std::memcpy(*h, srcPtr, size_t(size));
    *dstHndl = h;
    return Set(noErr);
}

// Overwrites an existing handle, resizing it to exactly this many bytes. SetHandleSize reports
// only through MemError, hence the check before the copy.
OSErr PtrToXHand(const void* srcPtr, Handle dstHndl, Size size)
{
    if (size < 0 || (!srcPtr && size > 0))
        return Set(paramErr);
    SetHandleSize(dstHndl, size);
    if (MemError())
        return MemError();
    if (size)
        std::memmove(*dstHndl, srcPtr, size_t(size));
    return Set(noErr);
}

OSErr PtrAndHand(const void* ptr1, Handle hand2, Size size)
{
    if (size < 0 || (!ptr1 && size > 0))
        return Set(paramErr);
    Size old = GetHandleSize(hand2);
    if (MemError())
        return MemError();
    // The test subtracts so that the sum cannot overflow: with old at 0x7FFFFFF0, 15 more bytes
    // pass and 16 are refused.
    if (size > 0x7FFFFFFF - old)
        return Set(memFullErr);
    SetHandleSize(hand2, old + size);
    if (MemError())
        return MemError();
    if (size)
        std::memmove(*hand2 + old, ptr1, size_t(size));
    return Set(noErr);
}

OSErr HandAndHand(Handle hand1, Handle hand2)
{
    MasterBlock* a = Block(hand1);
    if (!a)
        return Set(nilHandleErr);
    if (hand1 == hand2) {
        // Appending a handle to itself needs a separate source, because growing it may free the
        // very block being read.
        Handle copy = hand1;
        if (OSErr e = HandToHand(&copy))
            return e;
        OSErr e = PtrAndHand(*copy, hand2, GetHandleSize(copy));
        DisposeHandle(copy);
        // DisposeHandle has just set its own error code, so the result of the append is recorded
        // again.
        return Set(e);
    }
    // An empty source appends nothing, yet an empty destination still gains a data block through
    // SetHandleSize.
    return PtrAndHand(a->data, hand2, a->data ? a->size : 0);
}

namespace {
Ptr MakePtr(Size size, bool clear)
{
    if (!ValidSize(size) || size_t(size) > SIZE_MAX - sizeof(PtrHeader)) {
        Set(memFullErr);
        return nullptr;
    }
    size_t capacity = 0;
    void* raw = carbon::AllocateBlock(sizeof(PtrHeader) + size_t(size), &capacity);
    if (!raw) {
        Set(memFullErr);
        return nullptr;
    }
    if (clear)
        std::memset(static_cast<char*>(raw) + sizeof(PtrHeader), 0, size_t(size));
    auto* hdr = static_cast<PtrHeader*>(raw);
    hdr->size = size;
    hdr->magic = kPtrMagic;
    Ptr p = reinterpret_cast<Ptr>(hdr + 1);
    {
        Live& live = Lives();
        std::lock_guard<std::mutex> g(live.lock);
        live.ptrs.insert(p);
    }
    Set(noErr);
    return p;
}

// Counterpart of Block for pointers: the header is reached only after the address is found in the
// registry.
PtrHeader* Header(Ptr p)
{
    if (!p)
        return nullptr;
    Live& live = Lives();
    std::lock_guard<std::mutex> g(live.lock);
    if (!live.ptrs.count(p))
        return nullptr;
    return reinterpret_cast<PtrHeader*>(p) - 1;
}
} // namespace

Ptr NewPtr(Size byteCount) { return MakePtr(byteCount, false); }
Ptr NewPtrClear(Size byteCount) { return MakePtr(byteCount, true); }
bool IsPointerValid(Ptr p) { return Header(p) != nullptr; }

// Tells whether the whole range lies inside one live pointer block or one handle's data. A range
// that spans two blocks fails, as do null and a count of zero or less.
bool IsLiveMemoryRange(const void* p, Size byteCount)
{
    if (!p || byteCount <= 0)
        return false;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    if (first > UINTPTR_MAX - uintptr_t(byteCount))
        return false;
    const auto inside = [&](const void* block, Size size) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(block);
        // Subtracting instead of adding avoids overflow. In a 64-byte block, a range at offset 40
        // fits with 24 bytes (40 <= 40) but not with 25 (40 <= 39).
        return first >= start && byteCount <= size && first - start <= uintptr_t(size - byteCount);
    };
    Live& live = Lives();
    // Held for the whole scan: disposal removes an entry under this lock before freeing the block,
    // so the headers and master blocks read here still exist.
    std::lock_guard<std::mutex> g(live.lock);
    for (const void* q : live.ptrs)
        if (inside(q, (static_cast<const PtrHeader*>(q) - 1)->size))
            return true;
    for (const void* h : live.handles) {
        const auto* b = static_cast<const MasterBlock*>(h);
        if (b->data && inside(b->data, b->size))
            return true;
    }
    return false;
}

// Null is accepted as a no-op with noErr, unlike in DisposeHandle, where it is an error.
void DisposePtr(Ptr p)
{
    if (!p) {
        Set(noErr);
        return;
    }
    bool known;
    {
        Live& live = Lives();
        std::lock_guard<std::mutex> g(live.lock);
        known = live.ptrs.erase(p) != 0;
    }
    if (!known) {
        Set(memAdrErr);
        return;
    }
    PtrHeader* hdr = reinterpret_cast<PtrHeader*>(p) - 1;
    hdr->magic = kDeadMagic;
    carbon::FreeBlock(hdr);
    Set(noErr);
}

Size GetPtrSize(Ptr p)
{
    PtrHeader* hdr = Header(p);
    if (!hdr) {
        // Null and unknown pointers get different codes here, whereas SetPtrSize answers memAdrErr
        // for both.
        Set(p ? memAdrErr : nilHandleErr);
        return 0;
    }
    Set(noErr);
    return hdr->size;
}

void SetPtrSize(Ptr p, Size newSize)
{
    PtrHeader* hdr = Header(p);
    if (!hdr) {
        Set(memAdrErr);
        return;
    }
    // A pointer block never moves: it may only shrink.
    if (newSize < 0 || newSize > hdr->size) {
        Set(memFullErr);
        return;
    }
    hdr->size = newSize;
    Set(noErr);
}

// Source and destination may overlap. Zero and negative counts do nothing, and the error code is
// left as it was.
void BlockMove(const void* srcPtr, void* destPtr, Size byteCount)
{
    if (byteCount > 0)
        std::memmove(destPtr, srcPtr, size_t(byteCount));
}
void BlockMoveData(const void* srcPtr, void* destPtr, Size byteCount) { BlockMove(srcPtr, destPtr, byteCount); }
void BlockZero(void* destPtr, Size byteCount)
{
    if (byteCount > 0)
        std::memset(destPtr, 0, size_t(byteCount));
}
