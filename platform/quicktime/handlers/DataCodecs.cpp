// The 'ddec'/'zlib' data codec over zlib: compressed movie atoms are inflated through it.

#include "private/BuiltInComponents.h"
#include "private/BuiltIns.h"

#include <QuickTime/QuickTimeComponents.h>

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

// The codec keeps nothing per instance.
struct BuiltInDataCodec {
    struct State {};
    static State* Open(OSType) { return new State; }
    static void Close(State* s) { delete s; }
    static ComponentResult CanDo(ComponentParameters* cp)
    {
        return ComponentParameter(cp, 0) == kDataCodecDecompressSelect;
    }
    static ComponentResult Dispatch(ComponentParameters* cp, State*)
    {
        if (cp->what != kDataCodecDecompressSelect)
            return badComponentSelector;
        if (cp->paramSize != 16)
            return paramErr;
        return Decompress(reinterpret_cast<const void*>(ComponentParameter(cp, 0)), UInt32(ComponentParameter(cp, 1)),
                          reinterpret_cast<void*>(ComponentParameter(cp, 2)), UInt32(ComponentParameter(cp, 3)));
    }
};

}   // namespace

OSErr QTRegisterBuiltInDataCodecs()
{
    const ComponentDescription cd{DataDecompressorComponentType, FourCC("zlib"), FourCC("appl"), 0, 0};
    return RegisterNamedComponent(cd, BuiltInComponentEntry<BuiltInDataCodec>, "zlib") ? noErr : -1;
}
