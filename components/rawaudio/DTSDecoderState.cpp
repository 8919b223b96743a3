/*
 * Decodes DTS frames through a system audio codec and mixes their channels down to stereo, as
 * floats or 16-bit integers. OpenDTSDecoder picks the codec and allocates the output buffer,
 * DecodeDTSFrame handles one frame per call, and CloseDTSDecoder releases both. DecodeDTSFrame
 * calls ConfigureDTSDecoder itself, which sets up the codec and derives the mix matrix from the
 * tables when the format changes. The codec, its configured format, the matrix and the LBR data
 * live in DTSDecoderState and carry over from frame to frame.
 */
#include "DTSDecoderState.h"

#include <AudioUnit/AudioCodec.h>
#include <CoreAudio/CoreAudioTypes.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace DTSDecoderTables {

#define Z                                                                                                              \
    {                                                                                                                  \
        0, 0                                                                                                           \
    }
// Left and right gains for each arrangement, where 256 is full level. The column comes from the
// order tables below, and the last nonzero column of a row is the one used for the LFE channel.
const StereoMixCoefficients kMix[16][9] = {
    {{256, 256}, {64, 64}, Z, Z, Z, Z, Z, Z, Z},
    {{256, 0}, {0, 256}, {64, 64}, Z, Z, Z, Z, Z, Z},
    {{256, 0}, {0, 256}, {64, 64}, Z, Z, Z, Z, Z, Z},
    {{256, 0}, {0, 256}, {64, 64}, Z, Z, Z, Z, Z, Z},
    {{256, 0}, {0, 256}, {64, 64}, Z, Z, Z, Z, Z, Z},
    {{224, 224}, {256, 0}, {0, 256}, {64, 64}, Z, Z, Z, Z, Z},
    {{256, 0}, {0, 256}, {128, 128}, {64, 64}, Z, Z, Z, Z, Z},
    {{224, 224}, {256, 0}, {0, 256}, {128, 128}, {64, 64}, Z, Z, Z, Z},
    {{256, 0}, {0, 256}, {0, 160}, {160, 0}, {64, 64}, Z, Z, Z, Z},
    {{224, 224}, {256, 0}, {0, 256}, {0, 160}, {160, 0}, {64, 64}, Z, Z, Z},
    {{256, 0}, {0, 256}, {256, 0}, {0, 256}, {0, 160}, {160, 0}, {64, 64}, Z, Z},
    {{224, 224}, {256, 0}, {0, 256}, {0, 160}, {160, 0}, {128, 128}, {64, 64}, Z, Z},
    {{256, 0}, {0, 256}, {256, 0}, {0, 256}, {0, 160}, {160, 0}, {64, 64}, Z, Z},
    {{256, 0}, {224, 224}, {0, 256}, {256, 0}, {0, 256}, {0, 160}, {160, 0}, {64, 64}, Z},
    {{256, 0}, {0, 256}, {256, 0}, {0, 256}, {0, 160}, {160, 0}, {0, 160}, {160, 0}, {64, 64}},
    {{256, 0}, {224, 224}, {0, 256}, {256, 0}, {0, 256}, {0, 160}, {128, 128}, {160, 0}, {64, 64}},
};
#undef Z

// Row by arrangement; the value at j picks the kMix column for channel j of the codec's output,
// and -1 fills the places past the last channel.
const SInt8 kOrderWithLFE[16][9] = {
    {0, 1, -1, -1, -1, -1, -1, -1, -1}, {0, 1, 2, -1, -1, -1, -1, -1, -1}, {0, 1, 2, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, -1, -1, -1, -1, -1, -1},  {0, 1, 2, -1, -1, -1, -1, -1, -1}, {2, 0, 1, 3, -1, -1, -1, -1, -1},
    {0, 1, 3, 2, -1, -1, -1, -1, -1},   {2, 0, 1, 4, 3, -1, -1, -1, -1},   {0, 1, 3, 4, 2, -1, -1, -1, -1},
    {2, 0, 1, 4, 5, 3, -1, -1, -1},     {3, 4, 0, 1, 5, 6, 2, -1, -1},     {2, 0, 1, 4, 5, 6, 3, -1, -1},
    {0, 6, 4, 5, 2, 3, 1, -1, -1},      {4, 2, 5, 0, 1, 6, 7, 3, -1},      {5, 6, 0, 1, 7, 3, 8, 4, 2},
    {4, 2, 5, 0, 1, 6, 8, 7, 3},
};
const SInt8 kOrderWithoutLFE[16][9] = {
    {0, -1, -1, -1, -1, -1, -1, -1, -1}, {0, 1, -1, -1, -1, -1, -1, -1, -1}, {0, 1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, -1, -1, -1, -1, -1, -1, -1},  {0, 1, -1, -1, -1, -1, -1, -1, -1}, {2, 0, 1, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, -1, -1, -1, -1, -1, -1},   {2, 0, 1, 3, -1, -1, -1, -1, -1},   {0, 1, 2, 3, -1, -1, -1, -1, -1},
    {2, 0, 1, 3, 4, -1, -1, -1, -1},     {2, 3, 0, 1, 4, 5, -1, -1, -1},     {2, 0, 1, 3, 4, 5, -1, -1, -1},
    {0, 5, 3, 4, 1, 2, -1, -1, -1},      {3, 2, 4, 0, 1, 5, 6, -1, -1},      {4, 5, 0, 1, 6, 2, 7, 3, -1},
    {3, 2, 4, 0, 1, 5, 7, 6, -1},
};
const SInt8 kRemap36[9] = {1, 2, 0, 5, 3, 4, -1, -1, -1};
const SInt8 kRemap45[9] = {1, 2, 0, 3, 4, 5, -1, -1, -1};

}   // namespace DTSDecoderTables

namespace {

using namespace DTSDecoderTables;

// Tried in this order, and the first one that opens is used. When none opens, the state keeps the
// last subtype and no codec.
constexpr OSType kDecoderSubtypes[] = {FourCC("DTS1"), FourCC("dtsl"), FourCC("DTS "), OSType(0x6D732001),
                                       FourCC("dts ")};

SInt32 ChannelCount(SInt32 arrangement, bool lfe)
{
    return DTSTables::kChannelsPerArrangement[arrangement & 15] + (lfe ? 1 : 0);
}

const SInt8* BaseRow(SInt32 arrangement, bool lfe)
{
    return lfe ? kOrderWithLFE[arrangement & 15] : kOrderWithoutLFE[arrangement & 15];
}

const SInt8* RemapFor(SInt32 count)
{
    if (count == 3 || count == 6)
        return kRemap36;
    if (count == 4 || count == 5)
        return kRemap45;
    return nullptr;
}

// The count covers all nine entries and is taken before the unused ones are cleared, so the
// clearing itself does not add to it.
SInt32 CountMovedAndClear(SInt32 values[9], SInt32 count)
{
    SInt32 moved = 0;
    for (SInt32 k = 0; k < 9; ++k)
        if (values[k] != k)
            ++moved;
    for (SInt32 k = std::max<SInt32>(count, 0); k < 9; ++k)
        values[k] = -1;
    return moved;
}

// Looks at the first two entries only, so the caller must also check that there are exactly two
// channels.
bool IsIdentityStereo(const StereoMixMatrix& m)
{
    return m.entry[0].l == 256 && m.entry[0].r == 0 && m.entry[1].l == 0 && m.entry[1].r == 256;
}

// The bytes per packet stay 0, which tells Core Audio that packets vary in size; the packet
// description passed with each frame gives the actual size.
AudioStreamBasicDescription InputFormat(const DTSDecoderState& s, const DTSFrameInfo& f)
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = double(f.sampleRate);
    d.mFormatID = s.subtype;
    d.mFramesPerPacket = UInt32(f.samplesPerFrame);
    d.mChannelsPerFrame = UInt32(f.channels);
    return d;
}

AudioStreamBasicDescription OutputFormat(const DTSFrameInfo& f, bool deliversFloat)
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = double(f.sampleRate);
    d.mFormatID = kAudioFormatLinearPCM;
    // Samples are interleaved, so a frame holds one sample of every channel: 6 channels take 24
    // bytes as float and 12 as 16-bit integers.
    const UInt32 bytes = deliversFloat ? 4 : 2;
    d.mFormatFlags = (deliversFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     kAudioFormatFlagIsPacked | kAudioFormatFlagsNativeEndian;
    d.mBytesPerPacket = d.mBytesPerFrame = bytes * UInt32(f.channels);
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = UInt32(f.channels);
    d.mBitsPerChannel = 8 * bytes;
    return d;
}

// 'DTS ' by this maker takes the extension substreams neither apart nor whole.
bool IsPeriDecoder(const DTSDecoderState& s) { return s.subtype == FourCC("DTS ") && s.manufacturer == FourCC("Peri"); }

SInt32 Silence(void* out, SInt32 samples, SInt32 bytesPerSample)
{
    const SInt32 bytes = samples * 2 * bytesPerSample;
    std::memset(out, 0, size_t(bytes));
    return bytes;
}

// Produces up to `bytes` bytes into buffer; the bytes produced, 0 on failure.
UInt32 Produce(DTSDecoderState* s, void* buffer, UInt32 bytes, SInt32 samples)
{
    // size goes in as the room in the buffer and comes back as the bytes written. The result is
    // capped at that room, so the frame counts derived from it stay within the buffer.
    UInt32 size = bytes, packets = UInt32(samples), status = 0;
    if (AudioCodecProduceOutputPackets(s->codec, buffer, &size, &packets, nullptr, &status) != noErr)
        return 0;
    return std::min(size, bytes);
}

}   // namespace

bool IsDTSHDDecoderSubtype(OSType subtype)
{
    static constexpr OSType kHD[] = {FourCC("DTS1"), FourCC("DTS2"), FourCC("DTS3"), FourCC("DTS4"),
                                     FourCC("DTS5"), FourCC("DTS6"), FourCC("DTS7"), FourCC("dtsc"),
                                     FourCC("dtsh"), FourCC("dtsl"), FourCC("dtse"), FourCC("dtsd")};
    return std::find(std::begin(kHD), std::end(kHD), subtype) != std::end(kHD);
}

// CRC-16 with polynomial 0x1021, highest bit first, from a table built on the first call. Table
// entry 1 is 0x1021, so the single byte 0x01 with start 0 gives 0x1021. Passing an earlier result
// as start continues the checksum over further bytes.
UInt16 DTSCRC16(const UInt8* bytes, SInt32 count, UInt16 start)
{
    static const auto kTable = [] {
        struct Table {
            UInt16 v[256];
        } t{};
        for (UInt32 i = 0; i < 256; ++i) {
            UInt16 c = UInt16(i << 8);
            for (int b = 0; b < 8; ++b)
                c = UInt16((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            t.v[i] = c;
        }
        return t;
    }();
    UInt16 crc = start;
    for (SInt32 i = 0; i < count; ++i)
        crc = UInt16(crc << 8) ^ kTable.v[((crc >> 8) ^ bytes[i]) & 0xFF];
    return crc;
}

SInt32 GetDTSDecoderChannelOrder(SInt32 order[9], SInt32 arrangement, bool lfe, bool remap)
{
    const SInt32 count = ChannelCount(arrangement, lfe);
    const SInt8* base = BaseRow(arrangement, lfe);
    for (SInt32 k = 0; k < 9; ++k)
        order[k] = base[k];
    // With a count of 6 and the base row 2, 0, 1, 4, 5, 3, kRemap36 yields 0, 1, 2, 3, 4, 5.
    // Entries of -1 are skipped because they would index in front of the row.
    if (remap) {
        const SInt8* perm = RemapFor(count);
        if (!perm)
            perm = base;
        for (SInt32 k = 0; k < 9; ++k)
            if (perm[k] >= 0)
                order[k] = base[perm[k]];
    }
    return CountMovedAndClear(order, count);
}

SInt32 GetDTSChannelPositions(SInt32 positions[9], SInt32 arrangement, bool lfe, bool remap)
{
    const SInt32 count = ChannelCount(arrangement, lfe);
    const SInt8* base = BaseRow(arrangement, lfe);
    SInt32 previous[9];
    for (SInt32 k = 0; k < 9; ++k)
        previous[k] = k;
    // previous becomes the inverse of the permutation. For a count of 3 and the base row 2, 0, 1
    // its first three entries are 2, 0, 1, and the positions come out as 1, 2, 0.
    if (remap && count >= 3 && count <= 6) {
        const SInt8* perm = RemapFor(count);
        for (SInt32 k = 0; k < 9; ++k)
            if (perm[k] >= 0)
                previous[perm[k]] = k;
    }
    for (SInt32 k = 0; k < 9; ++k)
        positions[k] = base[k] >= 0 ? previous[base[k]] : previous[k];
    return CountMovedAndClear(positions, count);
}

// Overwrites the state without releasing anything, so a state that is already open must be closed
// first. Neither a missing codec nor a failed allocation is reported; the caller has to look at
// codec and output.
void OpenDTSDecoder(DTSDecoderState* state)
{
    *state = DTSDecoderState{};
    state->subtype = kDecoderSubtypes[0];
    for (OSType subtype : kDecoderSubtypes) {
        state->subtype = subtype;
        ComponentInstance codec = nullptr;
        if (OpenADefaultComponent(kAudioDecoderComponentType, subtype, &codec) == noErr && codec) {
            state->codec = codec;
            break;
        }
    }
    if (state->codec) {
        ComponentDescription description{};
        if (GetComponentInfo(Component(state->codec), &description, nullptr, nullptr, nullptr) == noErr) {
            state->manufacturer = description.componentManufacturer;
            state->version = SInt32(CallComponentVersion(state->codec));
        }
    }
    state->mix.entry[0] = {256, 0};
    state->mix.entry[1] = {0, 256};
    state->hdDecoder = IsDTSHDDecoderSubtype(state->subtype);
    state->output = new (std::nothrow) UInt8[kDTSOutputBufferBytes]();
}

void CloseDTSDecoder(DTSDecoderState* state)
{
    if (state->codec) {
        CloseComponent(state->codec);
        state->codec = nullptr;
    }
    delete[] state->output;
    state->output = nullptr;
}

// Does nothing while channel count, sample rate and requested sample type stay the same, so
// calling it for every frame is cheap. A change uninitialises the codec first, because it takes
// new formats only in that state.
SInt32 ConfigureDTSDecoder(DTSDecoderState* state, const DTSFrameInfo& frameInfo, bool floatOutput)
{
    if (!state->codec)
        return paramErr;
    if (frameInfo.channels == state->configured.channels && frameInfo.sampleRate == state->configured.sampleRate &&
        floatOutput == state->floatRequested)
        return noErr;
    if (state->configured.channels > 0)
        AudioCodecUninitialize(state->codec);
    state->configured = frameInfo;
    state->floatRequested = floatOutput;
    const AudioStreamBasicDescription in = InputFormat(*state, frameInfo);
    // Float is requested only from subtypes on the HD list. The others deliver 16-bit samples,
    // which DecodeDTSFrame turns into floats while mixing.
    const AudioStreamBasicDescription out = OutputFormat(frameInfo, floatOutput && state->hdDecoder);
    const SInt32 result = SInt32(AudioCodecInitialize(state->codec, &in, &out, nullptr, 0));

    const SInt32 a = frameInfo.arrangement & 15;
    const SInt32 channels = std::clamp<SInt32>(frameInfo.channels, 0, 9);
    const bool peri = IsPeriDecoder(*state);
    SInt32 order[9];
    if (peri || state->hdDecoder)
        GetDTSDecoderChannelOrder(order, a, frameInfo.lfe != 0, peri && state->version > 0x30004);
    else
        for (SInt32 j = 0; j < 9; ++j)
            order[j] = j;
    // Outputs past the channel count, or without a column, get zero gain and add nothing to the
    // mix.
    for (SInt32 j = 0; j < 9; ++j)
        state->mix.entry[j] = j < channels && order[j] >= 0 ? kMix[a][order[j]] : StereoMixCoefficients{0, 0};
    return result;
}

// Clears the extension marks in a core frame header, in place; other frames are left alone. The
// highest byte touched is 14, hence the minimum length of 16.
void StripDTSCoreExtensions(UInt8* frame, SInt32 length)
{
    if (length <= 15 || !(frame[0] == 0x7F && frame[1] == 0xFE && frame[2] == 0x80 && frame[3] == 0x01))
        return;
    const bool cpf = (frame[4] >> 1) & 1;
    if (frame[10] & 0xF0) {
        frame[10] &= 0x0F;
        // The header checksum covers bytes 0 to 10, so it is computed after byte 10 has changed.
        // It takes up bytes 11 and 12 and moves the fields behind it by two bytes.
        if (cpf) {
            const UInt16 crc = DTSCRC16(frame, 11, 0xFFFF);
            frame[11] = UInt8(crc >> 8);
            frame[12] = UInt8(crc);
        }
    }
    UInt8& high = frame[cpf ? 13 : 11];
    UInt8& low = frame[cpf ? 14 : 12];
    const UInt32 pcmr = UInt32(high & 1) << 2 | UInt32(low >> 6);
    // Odd values of this 3-bit field become even ones: 5 turns into 6, leaving the bit in high at
    // 1 and changing the two bits in low from 01 to 10. The field lies behind the checksummed
    // bytes, so the checksum still holds.
    if (pcmr & 1) {
        static constexpr UInt8 kWithout[8] = {0, 0, 2, 2, 4, 6, 6, 6};
        const UInt32 v = kWithout[pcmr];
        high = UInt8((high & 0xFE) | (v >> 2));
        low = UInt8((low & 0x3F) | ((v & 3) << 6));
    }
}

// Returns the bytes written to out, silence included, so a codec failure does not show in the
// result. out needs samples x 2 x e bytes; a header that does not parse gives no length, and 512
// samples of silence are written instead.
SInt32 DecodeDTSFrame(DTSDecoderState* state, UInt8* frame, SInt32 length, bool floatOutput, void* out)
{
    const SInt32 e = floatOutput ? 4 : 2;
    DTSFrameInfo info{};
    if (ParseDTSFrameInfo(frame, length, &info, false, &state->lbrData) != 0)
        return Silence(out, 512, e);
    const SInt32 samples = info.samplesPerFrame;
    const bool substream = !(frame[0] == 0x7F && frame[1] == 0xFE && frame[2] == 0x80 && frame[3] == 0x01);
    if (length < info.frameBytes || samples <= 0 || samples > kDTSMaxSamplesPerFrame ||
        (substream && IsPeriDecoder(*state)) || !state->codec || !state->output)
        return Silence(out, std::clamp(samples, 0, kDTSMaxSamplesPerFrame), e);
    ConfigureDTSDecoder(state, info, floatOutput);

    // The stripping edits the caller's buffer, so the first 16 bytes are put back once the codec
    // has taken the frame, whether or not it accepted it.
    UInt8 saved[16];
    std::memcpy(saved, frame, 16);
    StripDTSCoreExtensions(frame, info.frameBytes);
    UInt32 byteCount = UInt32(info.frameBytes), packets = 1;
    const AudioStreamPacketDescription packet{0, UInt32(samples), UInt32(info.frameBytes)};
    const ComponentResult appended = AudioCodecAppendInputData(state->codec, frame, &byteCount, &packets, &packet);
    std::memcpy(frame, saved, 16);
    if (appended != noErr)
        return Silence(out, samples, e);

    const SInt32 channels = std::clamp<SInt32>(info.channels, 1, 9);
    SInt32 frames = 0;
    // This test must come first: a codec off the HD list delivers 16-bit samples even for plain
    // stereo, and writing those straight into a float buffer would garble it. Stereo with an
    // identity mix then skips the intermediate buffer; everything else is decoded into output and
    // mixed from there.
    if (floatOutput && !state->hdDecoder) {
        const UInt32 bytes = Produce(state, state->output, UInt32(samples * channels * 2), samples);
        frames = SInt32(bytes / UInt32(channels * 2));
        UQTUtils::MixShortsToStereoFloats(reinterpret_cast<const int16_t*>(state->output), static_cast<float*>(out),
                                          frames, channels, &state->mix);
    } else if (channels == 2 && IsIdentityStereo(state->mix)) {
        const UInt32 bytes = Produce(state, out, UInt32(samples * 2 * e), samples);
        frames = SInt32(bytes / UInt32(2 * e));
    } else {
        const UInt32 bytes = Produce(state, state->output, UInt32(samples * channels * e), samples);
        frames = SInt32(bytes / UInt32(channels * e));
        if (floatOutput)
            UQTUtils::MixFloatsToStereoFloats(reinterpret_cast<const float*>(state->output), static_cast<float*>(out),
                                              frames, channels, &state->mix);
        else
            UQTUtils::MixShortsToStereoShorts(reinterpret_cast<const int16_t*>(state->output),
                                              static_cast<int16_t*>(out), frames, channels, &state->mix);
    }
    if (frames <= 0)
        return Silence(out, samples, e);
    // A decoder that gives fewer frames than the header announces leaves silence behind them, not stale data.
    if (frames < samples)
        std::memset(static_cast<UInt8*>(out) + size_t(frames) * 2 * e, 0, size_t(samples - frames) * 2 * e);
    // The length follows the header even when the codec gave less: with 500 of 512 float samples,
    // the 96 bytes from offset 4000 are zero and 4096 is returned.
    return samples * 2 * e;
}
