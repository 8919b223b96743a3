#include "PatternDataRef.h"

#include <CarbonCore/MacMemory.h>

namespace {

void PutBE32(UInt8* p, UInt32 v)
{
    p[0] = UInt8(v >> 24);
    p[1] = UInt8(v >> 16);
    p[2] = UInt8(v >> 8);
    p[3] = UInt8(v);
}

UInt32 GetBE32(const UInt8* p) { return UInt32(p[0]) << 24 | UInt32(p[1]) << 16 | UInt32(p[2]) << 8 | p[3]; }

}   // namespace

void PatternDataRef::Write(UInt8* out) const
{
    PutBE32(out, kType);
    PutBE32(out + 4, pattern);
    PutBE32(out + 8, UInt32(UInt64(size) >> 32));
    PutBE32(out + 12, UInt32(UInt64(size)));
}

bool PatternDataRef::Read(const UInt8* bytes, Size length, PatternDataRef* out)
{
    if (!bytes || length != kSize || GetBE32(bytes) != kType)
        return false;
    if (out) {
        out->pattern = GetBE32(bytes + 4);
        out->size = SInt64(UInt64(GetBE32(bytes + 8)) << 32 | GetBE32(bytes + 12));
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
