/*
 * Forwards handle and CoreFoundation requests to the system functions of the same names; the
 * leading :: selects those, as a plain call would find the wrapper itself. The block variants
 * unpack bytes and length and pass them to the pointer-and-length forms, so the copying rules live
 * in one place.
 */
#include "qt64/QT64Handles.h"

#include <CoreFoundation/CFBase.h>

#include <cstring>

namespace QT64 {

QT64Handle NewHandle(int size) { return ::NewHandle(size); }

QT64Handle NewHandleClear(int size) { return ::NewHandleClear(size); }

QT64Handle NewHandleFromData(const MxAtomRef& data) { return NewHandleFromData(data.Bytes(), int(data.Length())); }

QT64Handle NewHandleFromData(const void* data, int length)
{
    Handle h = ::NewHandle(length);
    if (h && length > 0 && data)
        std::memcpy(*h, data, size_t(length));
    return h;
}

void DisposeHandle(QT64Handle h) { ::DisposeHandle(h); }

char* DerefHandle(QT64Handle h)
{
    if (!IsHandleValid(h))
        return nullptr;
    return *h.Get();
}

OSErr SetHandleSize(QT64Handle h, int size)
{
    ::SetHandleSize(h, size);
    return MemError();
}

int GetHandleSize(QT64Handle h) { return int(::GetHandleSize(h)); }

OSErr HGetState(QT64Handle h, char& state)
{
    const SInt8 got = ::HGetState(h);
    // MemError reports on the latest Memory Manager call, so it is read before anything else can
    // replace it. On failure the caller's state keeps its old value.
    const OSErr status = MemError();
    if (status == noErr)
        state = char(got);
    return status;
}

OSErr HSetState(QT64Handle h, char state)
{
    ::HSetState(h, SInt8(state));
    return MemError();
}

OSErr HLock(QT64Handle h)
{
    ::HLock(h);
    return MemError();
}

OSErr HUnlock(QT64Handle h)
{
    ::HUnlock(h);
    return MemError();
}

OSErr SetHandleData(QT64Handle h, const MxAtomRef& data) { return SetHandleData(h, data.Bytes(), int(data.Length())); }

OSErr SetHandleData(QT64Handle h, const void* data, int length)
{
    // Resizing can move the block, so the master pointer is read only after it has succeeded.
    const OSErr status = SetHandleSize(h, length);
    if (status == noErr && length > 0 && data)
        std::memcpy(*h.Get(), data, size_t(length));
    return status;
}

MxAtom GetHandleData(QT64Handle h)
{
    const int size = h ? GetHandleSize(h) : 0;
    if (size <= 0)
        return MxAtom(MxElement(kQT64RawDataTag, 0));
    return MxAtom(MxElement(kQT64RawDataTag, uint32_t(size), *h.Get()));
}

int GetHandleData(QT64Handle h, const CRawPointerArg& destination, int count)
{
    const int size = h ? GetHandleSize(h) : 0;
    if (count < 0)
        return 0;
    // With a 10-byte handle, a count of 4 gives 4 and a count of 64 gives 10. A null destination
    // gets the same answer without a copy. The copy uses memmove because the destination may
    // overlap the handle's own bytes.
    const int n = count < size ? count : size;
    if (n > 0 && !destination.IsNull()) {
        // Resolved for exactly the bytes about to be written: a place near the end of a chunk is refused.
        if (void* to = destination.Resolve(uint64_t(n)))
            std::memmove(to, *h.Get(), size_t(n));
    }
    return n;
}

QT64CFArrayRef CFRetain(QT64CFArrayRef array)
{
    if (array)
        (void)::CFRetain(array.Get());   // the same reference comes back
    return array;
}

void CFRelease(QT64CFArrayRef array)
{
    // ::CFRelease crashes on null, so 0 is stopped here.
    if (array)
        ::CFRelease(array.Get());
}

QT64Handle HandToHand(QT64Handle h)
{
    // ::HandToHand overwrites the variable it is given with the new handle, so it works on a local
    // and h still names the original.
    Handle copy = h;
    if (::HandToHand(&copy) != noErr)
        return QT64Handle();
    return copy;
}

}   // namespace QT64
