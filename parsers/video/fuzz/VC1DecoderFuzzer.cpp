// Fuzz target over MakeVC1DecoderImageDescription and VC1DecoderDecode with the stand-in's installed
// decompressor: any frame bytes, in each output layout, twice (the second call reuses or rebuilds the chain).
#include "parsers/video/VC1Decoder.h"

#include "foundation/LException.h"

#include <QuickTime/Movies.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 16))
        return 0;
    static const bool entered = EnterMovies() == noErr && IsVC1DecompressorAvailable();
    if (!entered)
        std::abort();
    const std::vector<uint8_t> frame(data + 1, data + size);   // a copy, so that a read past it shows
    const int32_t length = int32_t(frame.size());

    VC1DecoderContext context;
    VC1DecoderInit(&context);
    try {
        (void)MakeVC1DecoderImageDescription(&context, 64, 48, frame.data(), length);
    } catch (const LException&) {
    }
    VC1DecoderClose(&context);

    const OSType formats[] = {FourCC("2vuy"), FourCC("yuvs"), FourCC("y420")};
    VideoCodecSettings settings{};
    settings.pixelFormat = formats[data[0] % 3];
    settings.rowBytes = 64;   // rows are cut to it: 8192 rows, the largest picture, fit below
    if (VC1DecoderOpen(&context, &settings) != noErr)
        std::abort();
    PlanarPicture planes{};
    std::vector<uint8_t> picture(size_t(settings.rowBytes) * 8192);
    for (int pass = 0; pass < 2; ++pass) {
        try {
            void* destination = settings.pixelFormat == FourCC("y420") ? static_cast<void*>(&planes) : picture.data();
            const int32_t got = VC1DecoderDecode(&context, frame.data(), length, destination);
            if (settings.pixelFormat != FourCC("y420") && got > int32_t(picture.size()))
                std::abort();
        } catch (const LException&) {
        }
    }
    VC1DecoderClose(&context);
    return 0;
}
