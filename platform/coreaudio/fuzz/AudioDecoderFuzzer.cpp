// A cookie and packets into an 'adec' codec: set-up from the cookie (WMA's WAVEFORMATEX among them),
// packets with descriptions (some of them outside the bytes), bytes without descriptions for the parsers,
// output in several forms and rates, the end of the input.
#include <AudioUnit/AudioCodec.h>
#include <QuickTime/Movies.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// New formats go at the end, so that the committed seeds keep theirs.
const OSType kFormats[] = {FourCC("aac "), FourCC("ac-3"), FourCC("ec-3"), FourCC("dts "), FourCC(".mp3"),
                           FourCC(".mp2"), FourCC("alac"), FourCC("lpcm"), FourCC("twos"), FourCC("in24"),
                           FourCC("ulaw"), FourCC("ima4"), 0x6D730160, 0x6D730161};
const double kRates[] = {8000, 22050, 24000, 32000, 44100, 48000, 96000, 0};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = (av_log_set_level(AV_LOG_QUIET), EnterMovies() == noErr);   // decoders complain a lot
    if (!entered || size < 8)
        return 0;
    // Header: format, channels, input rate, output rate and form, cookie length (16 bits), flags.
    const OSType format = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
    const UInt32 channels = 1 + data[1] % 8;
    const double inRate = kRates[data[2] % 8];
    const double outRate = kRates[(data[3] >> 3) % 8];
    const int form = data[3] & 7;
    const size_t cookieLength = std::min<size_t>(size_t(data[4]) << 8 | data[5], size - 7);
    const UInt8 flags = data[6];
    const uint8_t* cookie = data + 7;
    const uint8_t* rest = cookie + cookieLength;
    size_t restLength = size - 7 - cookieLength;

    AudioCodec ci = nullptr;
    if (OpenADefaultComponent(kAudioDecoderComponentType, format, &ci) != noErr)
        return 0;
    AudioStreamBasicDescription in{};
    in.mSampleRate = inRate;
    in.mFormatID = format;
    in.mChannelsPerFrame = channels;
    in.mBitsPerChannel = format == FourCC("in24") ? 24 : format == FourCC("ulaw") ? 8 : 16;
    in.mFormatFlags = (flags & 1) ? kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsSignedInteger : kAudioFormatFlagIsSignedInteger;
    in.mBytesPerFrame = in.mBitsPerChannel / 8 * channels;
    in.mBytesPerPacket = format == FourCC("ima4") ? 34 * channels : in.mBytesPerFrame;
    in.mFramesPerPacket = format == FourCC("ima4") ? 64 : 1;
    AudioStreamBasicDescription out{};
    out.mSampleRate = outRate;
    out.mFormatID = kAudioFormatLinearPCM;
    out.mChannelsPerFrame = (flags & 2) ? 2 : channels;
    static const UInt32 kBits[] = {16, 32, 24, 32, 8, 16, 64, 32};
    out.mBitsPerChannel = kBits[form];
    out.mFormatFlags = (form == 1 || form == 6) ? kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked
                                                : kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    if (form == 5)
        out.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    out.mFramesPerPacket = 1;
    out.mBytesPerFrame = out.mBytesPerPacket = out.mBitsPerChannel / 8 * out.mChannelsPerFrame;

    std::vector<uint8_t> cookieCopy(cookie, cookie + cookieLength);   // exact size: a read past it is a finding
    if (AudioCodecInitialize(ci, &in, &out, cookieLength ? cookieCopy.data() : nullptr, UInt32(cookieLength)) == noErr) {
        std::vector<uint8_t> buffer(size_t(8192) * out.mBytesPerFrame);
        auto produce = [&] {
            for (int i = 0; i < 8; ++i) {
                UInt32 bytes = UInt32(buffer.size()), packets = 8192, status = 0;
                if (AudioCodecProduceOutputPackets(ci, buffer.data(), &bytes, &packets, nullptr, &status) != noErr ||
                    status != kAudioCodecProduceOutputPacketSuccessHasMore)
                    break;
            }
        };
        // Packets: a 16-bit length each, described one by one; with flag 4 one description points past them.
        while (restLength >= 2) {
            const size_t length = std::min<size_t>(size_t(rest[0]) << 8 | rest[1], restLength - 2);
            std::vector<uint8_t> packet(rest + 2, rest + 2 + length);
            rest += 2 + length;
            restLength -= 2 + length;
            AudioStreamPacketDescription d{0, 0, UInt32(length)};
            if ((flags & 4) && length > 0)
                d.mStartOffset = 1;
            UInt32 bytes = UInt32(length), packets = 1;
            if (flags & 8)
                (void)AudioCodecAppendInputData(ci, packet.data(), &bytes, &packets, nullptr);
            else
                (void)AudioCodecAppendInputData(ci, packet.data(), &bytes, &packets, &d);
            produce();
        }
        UInt32 zero = 0, none = 0;
        (void)AudioCodecAppendInputData(ci, nullptr, &zero, &none, nullptr);
        produce();
        (void)AudioCodecReset(ci);
        (void)AudioCodecUninitialize(ci);
    }
    CloseComponent(ci);
    return 0;
}
