// The 'ddec'/'zlib' data codec over zlib: compressed movie atoms are inflated through it.

#include "private/BuiltIns.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <cstring>
#include <zlib.h>

namespace {

// Inflates exactly into the destination: output that would not fit, a truncated or a corrupt stream is
// an error, and nothing is written past dstBufferSize.
ComponentResult Decompress(const void* src, UInt32 srcSize, void* dst, UInt32 dstBufferSize)
{
    if ((!src && srcSize) || (!dst && dstBufferSize))
        return paramErr;
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    if (inflateInit(&z) != Z_OK)
        return memFullErr;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    z.avail_in = srcSize;
    z.next_out = static_cast<Bytef*>(dst);
    z.avail_out = dstBufferSize;
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? ComponentResult(noErr) : ComponentResult(paramErr);
}

ComponentResult Entry(ComponentParameters* cp, Handle)
{
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
        return noErr;
    case kComponentCanDoSelect:
        return ComponentParameter(cp, 0) == kDataCodecDecompressSelect;
    case kComponentVersionSelect:
        return 0x00010000;
    case kDataCodecDecompressSelect:
        if (cp->paramSize != 16)
            return paramErr;
        return ComponentEntryGuard([&] {
            return Decompress(reinterpret_cast<const void*>(ComponentParameter(cp, 0)), UInt32(ComponentParameter(cp, 1)),
                              reinterpret_cast<void*>(ComponentParameter(cp, 2)), UInt32(ComponentParameter(cp, 3)));
        });
    default:
        return badComponentSelector;
    }
}

}   // namespace

OSErr QTRegisterBuiltInDataCodecs()
{
    ComponentDescription cd{DataDecompressorComponentType, FourCC("zlib"), FourCC("appl"), 0, 0};
    const char text[] = "\x04zlib";
    Handle name = nullptr;
    PtrToHand(text, &name, 5);
    const Component c = RegisterComponent(&cd, Entry, 0, name, nullptr, nullptr);
    DisposeHandle(name);
    return c ? noErr : -1;
}
