// The settings readers on atom containers made from the input; the stand-in refuses malformed containers.
#include "parsers/asf/WMSettings.h"

#include <CarbonCore/MacMemory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies the input into a new handle, runs the video, audio and size readers on it as a settings
// container, then writes back each older record that could be read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Handle h = NewHandle(Size(size));
    if (!h)
        return 0;
    // An empty input may come with a null pointer, which memcpy must not be given.
    if (size)
        std::memcpy(*h, data, size);
    QTAtomContainer c = h;
    if (QTAtomContainer v = UQTShims::GetWMVideoSettings(c))
        (void)QTDisposeAtomContainer(v);
    if (QTAtomContainer a = UQTShims::GetWMAudioSettings(c))
        (void)QTDisposeAtomContainer(a);
    int width, height;
    (void)UQTShims::GetWMVideoDimensions(c, width, height);
    WMVLegacySettings v;
    WMALegacySettings a;
    if (ReadWMVLegacySettings(c, v) == 0)
        (void)WriteWMVLegacySettings(c, v);
    if (ReadWMALegacySettings(c, a) == 0)
        (void)WriteWMALegacySettings(c, a);
    DisposeHandle(h);
    return 0;
}
