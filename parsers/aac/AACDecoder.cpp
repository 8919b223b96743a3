/*
 * Turns single ADTS or LOAS access units into stereo PCM and builds the MPEG-4 configuration
 * records the decoders are set up with. Both Decode methods go through PrepareUnit, which parses
 * the header, calls the virtual Init and locates the payload; they then run their codec, mix to
 * stereo and, for low rates, may double the frames with Upsample2x. The component path hands over
 * one packet and pulls one result, while the framework path loops and keeps unread input in a
 * carry buffer. Configuration, last frame, LATM state and carry live on between calls, so units
 * must arrive in stream order.
 */
#include "AACDecoder.h"

#include "MCDecoderFrameworkLoader.h"

#include <QuickTime/Components.h>

#include <algorithm>
#include <cstring>

namespace {

// Decode tests n * channels * 4 against this size; eight channels of 1024 float frames need 32768
// bytes.
constexpr int32_t kDecodeBufferBytes = 69632;
// Holds one unit before doubling: 1024 stereo float frames take 8192 bytes.
constexpr int32_t kUpsampleBufferBytes = 20480;
constexpr int32_t kPayloadBufferBytes = 65536;
constexpr int32_t kCarryBufferBytes = 65536;
// The framework writes into decodeBuffer, so this must not exceed kDecodeBufferBytes.
constexpr int32_t kMCOutputBytes = 65536;
constexpr OSType kAudioDecoderType = 0x61646563;   // 'adec'
constexpr OSType kAACSubType = 0x61616320;         // 'aac '
constexpr OSType kLinearPCM = 0x6C70636D;          // 'lpcm'
constexpr OSStatus kNoDecoderObject = -2003;

// Rows for 1 to 8 channels in AAC order: centre, front pair, then surrounds and LFE.
const StereoMixMatrix kMixRows[8] = {
    {{{256, 256}}},
    {{{256, 0}, {0, 256}}},
    {{{224, 224}, {256, 0}, {0, 256}}},
    {{{224, 224}, {256, 0}, {0, 256}, {128, 128}}},
    {{{224, 224}, {256, 0}, {0, 256}, {160, 0}, {0, 160}}},
    {{{224, 224}, {256, 0}, {0, 256}, {160, 0}, {0, 160}, {64, 64}}},
    {{{224, 224}, {256, 0}, {0, 256}, {256, 0}, {0, 256}, {160, 0}, {0, 160}}},
    {{{224, 224}, {256, 0}, {0, 256}, {256, 0}, {0, 256}, {160, 0}, {0, 160}, {64, 64}}},
};

// Finds the 4-bit frequency index for a rate, for example 4 for 44100. A rate outside the table is
// written as index 3, which stands for 48000.
int32_t SampleRateIndex(int32_t rate)
{
    // Stops at 13 because the remaining table entries are 0 and a rate of 0 would otherwise match
    // one of them.
    for (int32_t i = 0; i < 13; i++)
        if (GetAACSamplingFrequency(i) == rate)
            return i;
    return 3;
}

// Inverse of GetAACChannelCount. Eight channels sit at position 6 and give configuration 7; a
// count without an entry, such as 7, falls back to stereo.
int32_t ChannelConfiguration(int32_t channels)
{
    static const int32_t kCounts[] = {1, 2, 3, 4, 5, 6, 8};
    for (int32_t i = 0; i < 7; i++)
        if (kCounts[i] == channels)
            return i + 1;
    return 2;
}

// Writes the tag and a length stretched to four bytes: three continuation bytes carrying zero,
// then the value. Only the last byte holds length bits, so the length must stay below 128.
uint8_t* PutDescriptorHeader(uint8_t* p, uint8_t tag, int32_t length)
{
    *p++ = tag;
    *p++ = 0x80;
    *p++ = 0x80;
    *p++ = 0x80;
    *p++ = uint8_t(length);
    return p;
}

uint8_t* PutBE32(uint8_t* p, uint32_t v)
{
    *p++ = uint8_t(v >> 24);
    *p++ = uint8_t(v >> 16);
    *p++ = uint8_t(v >> 8);
    *p++ = uint8_t(v);
    return p;
}

// The record is built on the first call, so loading, path lookup and Init all work on the same
// instance.
MCDecoderFramework& AACFramework()
{
    static MCDecoderFramework framework{"mc_dec_aac.framework", "open_AACin_Audio_stream"};
    return framework;
}

}   // namespace

// Configuration records.

int32_t MakeAACAudioSpecificConfig(uint8_t* output, const AACFrameInfo& info)
{
    const uint32_t index = uint32_t(SampleRateIndex(info.sampleRate));
    const uint32_t configuration = uint32_t(ChannelConfiguration(info.channels));
    // Five bits of object type, four of frequency index and four of channel configuration. 44100
    // Hz stereo gives 0x1000 | 0x200 | 0x10 = 0x1210, written as 12 10.
    const uint32_t head = 2u << 11 | index << 7 | configuration << 3;
    output[0] = uint8_t(head >> 8);
    output[1] = uint8_t(head);
    // The head names AAC LC whatever the object type is; types 5 and 29 are signalled by the
    // extension that follows it, and only for rates whose double is meant to be played.
    if ((info.audioObjectType != 5 && info.audioObjectType != 29) || info.sampleRate > 31999)
        return 2;
    const int64_t twice = int64_t(info.sampleRate) * 2;
    const uint32_t extension = twice <= INT32_MAX ? uint32_t(SampleRateIndex(int32_t(twice))) : 3u;
    // The 11-bit sync value 0x2B7 followed by object type 5 in five bits makes 0x56E5.
    // ParseAudioSpecificConfig looks for the same value.
    output[2] = 0x56;
    output[3] = 0xE5;
    // The top bit says SBR is present and the next four carry the index of the doubled rate: 22050
    // doubles to 44100, index 4, giving 0xA0.
    output[4] = uint8_t(0x80 + 8 * extension);
    if (info.audioObjectType != 29 || info.channels != 1)
        return 5;
    // The second sync value 0x548 straddles two bytes: its top three bits (101) fill the low end
    // of this byte and the other eight are 0x48. The present flag is the top bit of the last byte.
    output[4] = uint8_t((output[4] & ~7u) | 5u);
    output[5] = 0x48;
    output[6] = 0x80;
    return 7;
}

int32_t MakeAACESDescriptor(uint8_t* output, const AACFrameInfo& info, bool withAtomHeader)
{
    // MakeAACAudioSpecificConfig writes at most 7 bytes.
    uint8_t config[8];
    const int32_t configBytes = MakeAACAudioSpecificConfig(config, info);
    // Sizes are worked out from the innermost descriptor outwards because each header is written
    // before its content. A 2-byte configuration gives 7 here, 25 for the decoder configuration
    // and 39 for the whole.
    const int32_t specific = 5 + configBytes;
    const int32_t decoderConfig = 5 + 13 + specific;
    const int32_t sl = 6;
    const int32_t es = 5 + 3 + decoderConfig + sl;
    const int32_t total = es + (withAtomHeader ? 12 : 0);
    uint8_t* p = output;
    if (withAtomHeader) {
        // The atom size counts its own 12 bytes of size, type and version.
        p = PutBE32(p, uint32_t(total));
        p = PutBE32(p, 0x65736473);   // 'esds'
        p = PutBE32(p, 0);
    }
    // Descriptor lengths leave out their own five header bytes, hence the subtraction here and
    // below.
    p = PutDescriptorHeader(p, 0x03, es - 5);
    *p++ = 0;
    *p++ = 0;
    *p++ = 0;
    p = PutDescriptorHeader(p, 0x04, decoderConfig - 5);
    *p++ = 0x40;   // MPEG-4 audio
    *p++ = 0x15;   // audio stream
    *p++ = 0x00;   // bufferSizeDB 6144
    *p++ = 0x18;
    *p++ = 0x00;
    // The peak and the average bit rate take the same value.
    p = PutBE32(p, uint32_t(info.bitRate));
    p = PutBE32(p, uint32_t(info.bitRate));
    p = PutDescriptorHeader(p, 0x05, configBytes);
    std::memcpy(p, config, size_t(configBytes));
    p += configBytes;
    p = PutDescriptorHeader(p, 0x06, 1);
    *p++ = 0x02;
    return int32_t(p - output);
}

const StereoMixMatrix& GetAACStereoMixMatrix(int32_t channels)
{
    // Clamping keeps the row inside the table: 0 channels use the mono row, 12 use the
    // eight-channel row.
    return kMixRows[std::clamp(channels, 1, 8) - 1];
}

// The framework.

OSErr LoadMCAACDecoderFramework() { return LoadMCDecoderFramework(AACFramework()); }

OSErr GetMCAACDecoderFrameworkPath(char* path)
{
    return GetMCDecoderFrameworkPath(AACFramework().frameworkName, path);
}

// Answers by actually loading the framework, so asking has the same side effects as
// LoadMCAACDecoderFramework.
bool IsMCAACDecoderAvailable() { return LoadMCAACDecoderFramework() == noErr; }

// CAACDecoder.

CAACDecoder::CAACDecoder()
    : decodeBuffer(new uint8_t[kDecodeBufferBytes]()),
      upsampleBuffer(new uint8_t[kUpsampleBufferBytes]()),
      payloadBuffer(new uint8_t[kPayloadBufferBytes]()),
      latm(new LATMState())
{
    // The stereo row passes left and right straight through until Init picks the row for the real
    // channel count.
    mixMatrix = kMixRows[1];
}

CAACDecoder::~CAACDecoder()
{
    // Also runs for CAACDecoderMC, whose Init leaves codec null; CloseCodec then closes nothing.
    CloseCodec();
    delete[] decodeBuffer;
    delete[] upsampleBuffer;
    delete[] payloadBuffer;
    delete latm;
}

// Takes effect with the next unit. In CAACDecoderMC a changed setting also makes Init reconfigure
// the framework, which receives it as a parameter.
void CAACDecoder::SetUpsample2x(bool upsample) { upsample2x = upsample ? 1 : 0; }

bool CAACDecoder::GetUpsample2x() const { return upsample2x != 0; }

// Gives 0 until a unit has been configured, because current starts zeroed.
int32_t CAACDecoder::GetOutputSampleRate() const
{
    return UpsamplingApplies(current.sampleRate) ? current.sampleRate * 2 : current.sampleRate;
}

// The output trails the input by one frame, and lastFrame carries over to the next call so that
// units join without a step. After a last value of 0, inputs 100 and 200 give 0, 50, 100, 150.
// Input and output must not overlap, since four values are written for every two read.
void CAACDecoder::Upsample2x(const void* input, void* output, int32_t frames, bool floats)
{
    if (floats) {
        const float* in = static_cast<const float*>(input);
        float* out = static_cast<float*>(output);
        for (int32_t i = 0; i < frames; i++, in += 2, out += 4) {
            out[0] = lastFrame.f[0];
            out[1] = lastFrame.f[1];
            out[2] = (lastFrame.f[0] + in[0]) * 0.5f;
            out[3] = (lastFrame.f[1] + in[1]) * 0.5f;
            lastFrame.f[0] = in[0];
            lastFrame.f[1] = in[1];
        }
    } else {
        const int16_t* in = static_cast<const int16_t*>(input);
        int16_t* out = static_cast<int16_t*>(output);
        for (int32_t i = 0; i < frames; i++, in += 2, out += 4) {
            out[0] = lastFrame.s[0];
            out[1] = lastFrame.s[1];
            // The sum needs 32 bits: 32767 + 32767 would not fit in a sample. The division rounds
            // towards zero.
            out[2] = int16_t((int32_t(lastFrame.s[0]) + in[0]) / 2);
            out[3] = int16_t((int32_t(lastFrame.s[1]) + in[1]) / 2);
            lastFrame.s[0] = in[0];
            lastFrame.s[1] = in[1];
        }
    }
}

OSErr CAACDecoder::OpenCodec()
{
    OSErr result = noErr;
    // A component that is already open is kept, so repeated calls do not leak one.
    if (!codec)
        result = OpenADefaultComponent(kAudioDecoderType, kAACSubType, &codec);
    codecSubType = kAACSubType;
    return result;
}

void CAACDecoder::CloseCodec()
{
    if (codec)
        CloseComponent(codec);
    // Clearing the pointer lets OpenCodec open again and keeps the destructor from closing the
    // component twice.
    codec = nullptr;
}

void CAACDecoder::LoadMixMatrix(int32_t channels) { mixMatrix = GetAACStereoMixMatrix(channels); }

OSStatus CAACDecoder::Init(const AACFrameInfo& info, bool wantFloat)
{
    if (!codec) {
        const OSErr opened = OpenCodec();
        if (opened != noErr)
            return opened;
    }
    // Unchanged settings must leave the codec alone: AAC frames overlap their neighbours, and a
    // restart would drop the history the next frame needs.
    if (info.channels == current.channels && info.sampleRate == current.sampleRate &&
        info.audioObjectType == current.audioObjectType && (floatOutput != 0) == wantFloat)
        return noErr;
    // A codec has to be uninitialised before it can take new formats. The channel count is still 0
    // on the first pass, when there is nothing to undo.
    if (current.channels > 0)
        AudioCodecUninitialize(codec);
    // Without the atom header the descriptor takes at most 44 bytes.
    uint8_t cookie[64];
    const int32_t cookieBytes = MakeAACESDescriptor(cookie, info, false);
    current = info;
    floatOutput = wantFloat ? 1 : 0;
    AudioStreamBasicDescription in{};
    in.mSampleRate = info.sampleRate;
    in.mFormatID = codecSubType;
    in.mFramesPerPacket = 1024;
    in.mChannelsPerFrame = UInt32(info.channels);
    // The codec is asked for interleaved floats at the source rate and channel count, 24 bytes a
    // frame for six channels. Mixing and doubling happen later in Decode.
    AudioStreamBasicDescription out{};
    out.mSampleRate = info.sampleRate;
    out.mFormatID = kLinearPCM;
    out.mFormatFlags = 9;   // float, packed
    out.mBytesPerPacket = UInt32(4 * info.channels);
    out.mFramesPerPacket = 1;
    out.mBytesPerFrame = UInt32(4 * info.channels);
    out.mChannelsPerFrame = UInt32(info.channels);
    out.mBitsPerChannel = 32;
    const OSStatus result = AudioCodecInitialize(codec, &in, &out, cookie, UInt32(cookieBytes));
    LoadMixMatrix(info.channels);
    return result;
}

// The leading 2 is the stereo pair: 1024 float frames with factor 2 clear 2 * 4 * 1024 * 2 = 16384
// bytes. Zero frames write nothing and return 0.
int32_t CAACDecoder::Silence(void* output, bool wantFloat, int32_t frames, int32_t factor)
{
    const int32_t bytes = 2 * (wantFloat ? 4 : 2) * frames * factor;
    if (bytes > 0)
        std::memset(output, 0, size_t(bytes));
    return bytes;
}

bool CAACDecoder::PrepareUnit(const uint8_t* unit, int32_t size, bool wantFloat, void* output, uint32_t format,
                              Unit* u, int32_t* written)
{
    // A unit whose header cannot be read takes its length from the last configured one. Before any
    // unit was configured this is 0, so a bad first unit yields no bytes.
    const int32_t frames = current.samplesPerFrame;
    const int32_t factor = UpsamplingApplies(current.sampleRate) ? 2 : 1;
    // Returns false so that an exit can fill the output and report failure in one statement.
    auto silence = [&](int32_t n, int32_t f) {
        *written = Silence(output, wantFloat, n, f);
        return false;
    };
    AACFrameInfo info{};
    // This value stays for a null or empty unit and for an unknown format, which then end as
    // silence like a parse error.
    OSStatus described = -50;
    if (unit && size > 0) {
        if (format == kAACFrameFormatADTS)
            described = GetADTSFrameInfo(unit, size, &info);
        else if (format == kAACFrameFormatLOAS)
            described = GetLOASFrameInfo(unit, size, &info, latm);
    }
    if (described != noErr)
        return silence(frames, factor);
    u->info = info;
    u->frames = info.samplesPerFrame;
    u->factor = UpsamplingApplies(info.sampleRate) ? 2 : 1;
    // Runs ahead of Init, so a unit of another object type leaves the codec's configuration as it
    // was. The silence has this unit's own length.
    if (info.audioObjectType != 2)
        return silence(u->frames, u->factor);
    (void)Init(info, wantFloat);
    // The payload, never read past the access unit.
    if (format == kAACFrameFormatLOAS) {
        // Only stream 0 is decoded. Positions are in bits because a LATM payload need not start on
        // a byte boundary.
        const int64_t startBit = latm->payloadStartBit[0];
        const int64_t bits = latm->payloadLengthBits[0];
        const int64_t bytes = (bits + 7) / 8;
        // The end is tested against the unit's size here, which also keeps unit[first + i] below
        // in range.
        if (startBit <= 0 || bits <= 0 || bytes > kPayloadBufferBytes || startBit + bits > int64_t(size) * 8)
            return silence(u->frames, u->factor);
        const int64_t first = startBit / 8;
        const int shift = int(startBit % 8);
        // Shifts the payload to a byte boundary by joining neighbouring bytes: with shift 4, bytes
        // 12 34 give 23. Past the unit's end, zero bits are filled in.
        for (int64_t i = 0; i < bytes; i++) {
            const uint32_t hi = unit[first + i];
            const uint32_t lo = shift && first + i + 1 < size ? unit[first + i + 1] : 0;
            payloadBuffer[i] = uint8_t(shift ? (hi << shift | lo >> (8 - shift)) : hi);
        }
        u->payload = payloadBuffer;
        u->payloadBytes = int32_t(bytes);
    } else {
        // At least one payload byte must remain after the header. The payload then points into the
        // caller's unit without a copy, so it is usable only during this call.
        if (info.frameBytes > size || info.payloadOffset >= info.frameBytes || info.payloadOffset < 0)
            return silence(u->frames, u->factor);
        u->payload = unit + info.payloadOffset;
        u->payloadBytes = info.frameBytes - info.payloadOffset;
    }
    return true;
}

int32_t CAACDecoder::Decode(const uint8_t* unit, int32_t size, bool wantFloat, void* output, uint32_t format)
{
    Unit u{};
    int32_t written = 0;
    if (!PrepareUnit(unit, size, wantFloat, output, format, &u, &written))
        return written;
    const int32_t n = u.frames, f = u.factor, channels = current.channels;
    const int32_t sampleSize = wantFloat ? 4 : 2;
    auto silence = [&] { return Silence(output, wantFloat, n, f); };
    // PrepareUnit ignores what Init returns, so a component that failed to open shows up here as a
    // null codec.
    if (!codec || channels <= 0 || int64_t(n) * channels * 4 > kDecodeBufferBytes)
        return silence();
    // Upsample2x cannot work in place, so a unit to be doubled is gathered in upsampleBuffer
    // first.
    void* target = f == 2 ? static_cast<void*>(upsampleBuffer) : output;
    // AAC packets vary in size, so the codec needs a description giving start offset 0, the frame
    // count and the byte count.
    AudioStreamPacketDescription packet{0, UInt32(n), UInt32(u.payloadBytes)};
    UInt32 inBytes = UInt32(u.payloadBytes), inPackets = 1;
    if (AudioCodecAppendInputData(codec, u.payload, &inBytes, &inPackets, &packet) != noErr)
        return silence();
    // Stereo floats need no mixing and are decoded directly into their target.
    const bool straight = wantFloat && channels == 2;
    UInt32 outBytes = UInt32(n * channels * 4), outPackets = UInt32(n), status = 0;
    void* into = straight ? target : static_cast<void*>(decodeBuffer);
    if (AudioCodecProduceOutputPackets(codec, into, &outBytes, &outPackets, nullptr, &status) != noErr ||
        outBytes == 0)
        return silence();
    // Counts what was really produced: 24576 bytes at six channels are 24576 / 24 = 1024 frames.
    // The cap keeps the mix inside the target.
    const int32_t frames = std::min<int32_t>(int32_t(outBytes / UInt32(channels * 4)), n);
    if (!wantFloat)
        UQTUtils::MixFloatsToStereoShorts(reinterpret_cast<const float*>(decodeBuffer), static_cast<int16_t*>(target),
                                          frames, channels, &mixMatrix);
    else if (!straight)
        UQTUtils::MixFloatsToStereoFloats(reinterpret_cast<const float*>(decodeBuffer), static_cast<float*>(target),
                                          frames, channels, &mixMatrix);
    // Zeroes fill a short result so that each unit keeps its length on the timeline.
    if (frames < n)
        std::memset(static_cast<uint8_t*>(target) + 2 * sampleSize * frames, 0, size_t(2 * sampleSize * (n - frames)));
    if (f == 2) {
        Upsample2x(upsampleBuffer, output, n, wantFloat);
        return 2 * sampleSize * n * 2;
    }
    return 2 * sampleSize * n;
}

// CAACDecoderMC.

CAACDecoderMC::CAACDecoderMC() : carryBuffer(new uint8_t[kCarryBufferBytes]())
{
    // As -1 is neither 0 nor 1, the upsampling comparison in Init cannot match before parameters
    // were set.
    std::fill_n(params, 32, -1);
    (void)LoadMCAACDecoderFramework();
}

CAACDecoderMC::~CAACDecoderMC()
{
    // Runs before the base destructor, so the framework object is gone before the decodeBuffer it
    // was given is freed.
    if (decoder) {
        decoder->table->close(decoder, closeArgument);
        decoder->table->release(decoder);
    }
    delete[] carryBuffer;
}

// Requires an open decoder; Init and Decode both test for null before they call this.
int32_t CAACDecoderMC::Control(int32_t command, void* data, int32_t size)
{
    return decoder->table->control(decoder, 0, command, data, size);
}

OSStatus CAACDecoderMC::Init(const AACFrameInfo& info, bool wantFloat)
{
    const bool upsample = UpsamplingApplies(info.sampleRate);
    // Opened on the first unit. If that fails the pointer stays null and the next unit tries
    // again. A fresh decoder skips the comparison below and is always configured.
    if (!decoder) {
        auto open = reinterpret_cast<MCOpenAACStreamFunction>(GetMCDecoderFrameworkEntry(AACFramework()));
        decoder = open ? open() : nullptr;
        if (!decoder)
            return kNoDecoderObject;
    } else if (info.channels == current.channels && info.sampleRate == current.sampleRate &&
               info.audioObjectType == current.audioObjectType && (floatOutput != 0) == wantFloat &&
               params[kMCParamUpsample2x] == (upsample ? 1 : 0)) {
        return noErr;
    }
    // Held bytes belong to the old configuration and must not reach the reconfigured decoder.
    carryLength = carryPosition = 0;
    uint8_t config[8];
    // The configuration record goes in through decode, as the first input after the reset; the
    // parameters follow it.
    const int32_t configBytes = MakeAACAudioSpecificConfig(config, info);
    (void)Control(kMCDecoderReset, nullptr, 0);
    (void)decoder->table->decode(decoder, config, configBytes);
    // Slots not assigned below go to the framework as -1.
    std::fill_n(params, 32, -1);
    params[0] = 2;
    params[kMCParamObjectType] = info.audioObjectType;
    params[kMCParamSampleRate] = info.sampleRate;
    params[kMCParamChannels] = info.channels;
    params[16] = 2;
    params[17] = 2;
    params[kMCParamUpsample2x] = upsample ? 1 : 0;
    params[19] = 1;
    (void)Control(kMCDecoderSetParameters, params, int32_t(sizeof params));
    current = info;
    floatOutput = wantFloat ? 1 : 0;
    LoadMixMatrix(info.channels);
    return noErr;
}

// Input a frame left unfed waits in the carry for the next call. What the carry still holds is kept in
// front of the unit's rest; when both do not fit, the carry stays and the unit is refused (false).
bool CAACDecoderMC::KeepUnfed(const Unit& u, int32_t consumed)
{
    if (consumed >= u.payloadBytes)
        return true;
    // Bytes still held imply that the unit was not touched, because Decode drains the carry first.
    // With 100 held and 300 left over, the 100 move to the front and the 300 follow, giving length
    // 400 and position 0.
    const int32_t rest = u.payloadBytes - consumed;
    if (carryPosition < carryLength) {
        const int32_t held = carryLength - carryPosition;
        if (int64_t(held) + rest > kCarryBufferBytes)
            return false;
        // Source and destination can overlap, hence memmove.
        std::memmove(carryBuffer, carryBuffer + carryPosition, size_t(held));
        std::memcpy(carryBuffer + held, u.payload + consumed, size_t(rest));
        carryLength = held + rest;
        carryPosition = 0;
        return true;
    }
    // The whole payload, fed from where the decoder stopped.
    std::memcpy(carryBuffer, u.payload, size_t(u.payloadBytes));
    // The payload fits: LOAS payloads are capped at kPayloadBufferBytes and ADTS lengths have 13
    // bits. For 400 bytes with 150 consumed, position 150 leaves 250 waiting.
    carryLength = u.payloadBytes;
    carryPosition = consumed;
    return true;
}

int32_t CAACDecoderMC::Decode(const uint8_t* unit, int32_t size, bool wantFloat, void* output, uint32_t format)
{
    Unit u{};
    int32_t written = 0;
    if (!PrepareUnit(unit, size, wantFloat, output, format, &u, &written))
        return written;
    const int32_t n = u.frames, f = u.factor;
    const int32_t sampleSize = wantFloat ? 4 : 2;
    auto silence = [&] { return Silence(output, wantFloat, n, f); };
    if (!decoder)
        return silence();
    int32_t consumed = 0;
    const int32_t* description = nullptr;
    // Feeds until the decoder reports a frame and has written output. The carry goes first,
    // because its bytes precede this unit in the stream.
    for (;;) {
        const uint8_t* feed;
        int32_t feedBytes;
        const bool fromCarry = carryPosition < carryLength;
        if (fromCarry) {
            feed = carryBuffer + carryPosition;
            feedBytes = carryLength - carryPosition;
        } else if (consumed < u.payloadBytes) {
            feed = u.payload + consumed;
            feedBytes = u.payloadBytes - consumed;
        } else {
            return silence();
        }
        // Set again before each decode call because size works both ways: it goes in as the
        // capacity and is read back as the bytes written.
        outputBuffer = {decodeBuffer, kMCOutputBytes};
        (void)Control(kMCDecoderSetOutputBuffer, &outputBuffer, int32_t(sizeof outputBuffer));
        // A negative result counts as nothing taken, and an oversized one cannot push the position
        // past the feed.
        const int32_t used = std::clamp(decoder->table->decode(decoder, feed, feedBytes), 0, feedBytes);
        if (fromCarry)
            carryPosition += used;
        else
            consumed += used;
        description = nullptr;
        int32_t* words = nullptr;
        // The description is requested only once the status reports a frame.
        if ((uint32_t(Control(kMCDecoderGetStatus, nullptr, 0)) & kMCDecoderFrameReady) &&
            Control(kMCDecoderGetFrameDescription, &words, 64) == 0)
            description = words;
        if (description && outputBuffer.size > 0)
            break;
        if (used == 0)
            return silence();   // nothing taken, nothing given: the decoder is stuck
    }
    const int32_t r = u.info.sampleRate;
    const int32_t rate = description[kMCFrameSampleRate];
    const int32_t channels = description[kMCFrameChannels];
    int32_t frames = description[kMCFrameCount];
    void* target;
    int32_t room;   // frames the target holds
    // The framework may have doubled the rate itself. For a 24000 Hz unit with upsampling, output
    // at 48000 goes straight to the caller with room for 2048 frames, while output at 24000 goes
    // through upsampleBuffer with room for 1024.
    if (int64_t(rate) == int64_t(f) * r) {
        target = output;
        room = n * f;
    } else if (2 * int64_t(rate) == int64_t(f) * r) {
        target = upsampleBuffer;
        room = n;
    } else {
        (void)KeepUnfed(u, consumed);
        return silence();
    }
    // The decoder's counts are checked against what it wrote and what the target holds.
    if (channels <= 0 || frames <= 0 || int64_t(frames) * channels * 2 > outputBuffer.size) {
        (void)KeepUnfed(u, consumed);
        return silence();
    }
    frames = std::min(frames, room);
    // The framework delivers 16-bit samples, unlike the component path with its floats.
    const int16_t* pcm = reinterpret_cast<const int16_t*>(decodeBuffer);
    if (channels == 2 && wantFloat)
        UQTUtils::ConvertShortSamplesToFloats(pcm, static_cast<float*>(target), frames * 2);
    else if (channels == 2)
        std::memcpy(target, pcm, size_t(frames) * 4);
    else if (wantFloat)
        UQTUtils::MixShortsToStereoFloats(pcm, static_cast<float*>(target), frames, channels, &mixMatrix);
    else
        UQTUtils::MixShortsToStereoShorts(pcm, static_cast<int16_t*>(target), frames, channels, &mixMatrix);
    if (frames < room)
        std::memset(static_cast<uint8_t*>(target) + 2 * sampleSize * frames, 0, size_t(2 * sampleSize * (room - frames)));
    if (target == upsampleBuffer) {
        // Only real frames are doubled, so lastFrame keeps the last decoded frame and not a
        // padding zero. The rest of the output is cleared separately, two stereo frames for each
        // missing one.
        Upsample2x(upsampleBuffer, output, frames, wantFloat);
        if (frames < n)
            std::memset(static_cast<uint8_t*>(output) + 4 * sampleSize * frames, 0, size_t(4 * sampleSize * (n - frames)));
    }
    // A refused unit replaces the frame already converted with silence.
    if (!KeepUnfed(u, consumed))
        return silence();
    return 2 * sampleSize * n * f;
}
