// Sound resources on a host without sound output.

#include <CarbonSound/Sound.h>
#include <CarbonCore/MacMemory.h>

// Nothing is played: the handle is only checked for a resource whose big-endian first word is 1 or
// 2, so bytes 00 01 give noErr and 00 03 badFormatErr.
OSErr SndPlay(SndChannelPtr, SndListHandle sndHandle, Boolean)
{
    if (!sndHandle || !*sndHandle)
        return paramErr;
    const Size size = GetHandleSize(sndHandle);
    if (size < 2)
        return badFormatErr;
    const auto* p = reinterpret_cast<const UInt8*>(*sndHandle);
    const UInt16 format = UInt16(p[0] << 8 | p[1]);
    return format == 1 || format == 2 ? OSErr(noErr) : OSErr(badFormatErr);
}
