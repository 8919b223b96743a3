/*
 * Converts between the struct and its byte record; the handle methods deal only with allocation
 * and validity and leave the layout to Write and Read.
 */
#include "PatternDataRef.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

void PatternDataRef::Write(UInt8* out) const
{
    StoreBE32(out, kType);
    StoreBE32(out + 4, pattern);
    StoreBE32(out + 8, UInt32(UInt64(size) >> 32));
    StoreBE32(out + 12, UInt32(UInt64(size)));
}

bool PatternDataRef::Read(const UInt8* bytes, Size length, PatternDataRef* out)
{
    if (!bytes || length != kSize || LoadBE32(bytes) != kType)
        return false;
    // With a null out the call is only a check of length and tag.
    if (out) {
        out->pattern = LoadBE32(bytes + 4);
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
        out->size = SInt64(UInt64(LoadBE32(bytes + 8)) << 32 | LoadBE32(bytes + 12));
    }
    return true;
}

Handle PatternDataRef::NewHandle() const
{
    Handle h = NewHandleClear(kSize);
    if (h && *h)
        Write(reinterpret_cast<UInt8*>(*h));
    return h;
}

bool PatternDataRef::FromHandle(Handle h, PatternDataRef* out)
{
    if (!h || !IsHandleValid(h) || !*h)
        return false;
    return Read(reinterpret_cast<const UInt8*>(*h), GetHandleSize(h), out);
}
