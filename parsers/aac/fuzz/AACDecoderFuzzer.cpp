// Fuzz target over both AAC decoders (the codec component and the real framework): units cut from the
// input by two-byte lengths, each decoded as ADTS or LOAS into a buffer of exactly the promised size.
#include "parsers/aac/AACDecoder.h"

#include <QuickTime/Movies.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = [] {
        av_log_set_level(AV_LOG_QUIET);   // the decoder's complaints about garbage would drown the run
        return EnterMovies() == noErr;
    }();
    static auto* codec = new CAACDecoder;
    static auto* framework = new CAACDecoderMC;
    (void)entered;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    codec->SetUpsample2x(control & 4);
    framework->SetUpsample2x(control & 8);
    size_t at = 1;
    while (size - at >= 2) {
        const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
        std::vector<uint8_t> unit(data + at, data + at + length);   // exact size, so a read past it shows
        at += length;
        const uint32_t format = (control & 1) ? kAACFrameFormatLOAS : kAACFrameFormatADTS;
        const bool floats = control & 2;
        std::vector<uint8_t> out(2 * (floats ? 4 : 2) * 1024 * 2);
        for (CAACDecoder* d : {codec, static_cast<CAACDecoder*>(framework)}) {
            const int32_t written = d->Decode(unit.data(), int32_t(unit.size()), floats, out.data(), format);
            if (written < 0 || size_t(written) > out.size())
                __builtin_trap();
        }
    }
    return 0;
}
