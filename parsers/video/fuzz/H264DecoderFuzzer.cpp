// Fuzz target over H264DecoderDecode with the real decoder framework: the input's first byte picks the pixel
// format and the number of cuts, the next bytes give the cut lengths, the rest is cut into access units
// (each in its own allocation, so a read past one shows) and fed one per call, then drained.
#include "parsers/video/H264Decoder.h"

#include "foundation/LException.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kWidth = 64, kHeight = 48, kRowBytes = 2 * kWidth + 16;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 16))
        return 0;
    static const bool loaded = [] {
        H264DecoderContext probe;
        return H264DecoderInit(&probe) == noErr;
    }();
    if (!loaded)
        std::abort();   // the framework must load, or nothing here is exercised

    const OSType formats[] = {kVideoPixelFormat2vuy, kVideoPixelFormatYuvs, kVideoPixelFormatY420};
    const OSType format = formats[data[0] % 3];
    const size_t cuts = size_t(data[0] / 3) % 16 + 1;
    size_t at = 1;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < cuts && at + 1 < size; ++i, at += 2)
        lengths.push_back(size_t(data[at]) << 8 | data[at + 1]);

    H264DecoderContext context;
    if (H264DecoderInit(&context) != noErr)
        return 0;
    VideoCodecSettings settings{};
    settings.magic = kVideoDecoderMagicH264;
    settings.pixelFormat = format;
    settings.width = kWidth;
    settings.height = kHeight;   // packed output never writes more rows than this
    settings.rowBytes = kRowBytes;
    if (H264DecoderOpen(&context, &settings) != noErr)
        std::abort();
    std::vector<uint8_t> picture(size_t(kRowBytes) * kHeight);
    PlanarPicture planes{};
    void* destination = format == kVideoPixelFormatY420 ? static_cast<void*>(&planes) : picture.data();
    auto check = [&](int32_t got) {
        if (format != kVideoPixelFormatY420 && got > int32_t(picture.size()))
            std::abort();
        if (format == kVideoPixelFormatY420 && got > 0) {
            // The planes must be readable for the size the decoder reports.
            volatile uint8_t sink = planes.y[0] ^ planes.cb[0] ^ planes.cr[0];
            (void)sink;
        }
    };
    try {
        size_t k = 0;
        while (at < size) {
            const size_t length = k < lengths.size() ? std::min(lengths[k++], size - at) : size - at;
            if (length == 0) {
                ++k;
                continue;
            }
            std::vector<uint8_t> unit(data + at, data + at + length);
            at += length;
            check(H264DecoderDecode(&context, unit.data(), int32_t(unit.size()), destination));
        }
        for (int i = 0; i < 64; ++i) {
            const int32_t got = H264DecoderDecode(&context, nullptr, 0, destination);
            check(got);
            if (got <= 0)
                break;
        }
    } catch (const LException&) {
        // pool growth may refuse; the context stays usable for dispose
    }
    H264DecoderDispose(&context);
    return 0;
}
