// The AAC decoders' own logic, over a fake 'adec'/'aac ' component that records its calls: configuration
// records, upsampling, mixing, re-initialisation and the refusals that give silence.
#include "parsers/aac/AACDecoder.h"

#include "foundation/BitStream.h"

#include <QuickTimeTesting/TFakeComponent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Fields not set here stay zero. The default bit rate matters to the descriptor tests: 128000 is
// 0x0001F400, the four bytes that appear twice in the expected descriptor.
AACFrameInfo Info(int32_t rate, int32_t channels, int32_t objectType, int32_t bitRate = 128000)
{
    AACFrameInfo info{};
    info.format = kAACFrameFormatADTS;
    info.sampleRate = rate;
    info.channels = channels;
    info.audioObjectType = objectType;
    info.bitRate = bitRate;
    info.samplesPerFrame = 1024;
    return info;
}

// Expected bytes follow the configuration's bit layout; the parser reads back what they signal.
TEST(AACConfigTest, AudioSpecificConfigs)
{
    // In sbr and ps, -1 means that the configuration doesn't signal the extension at all.
    // extensionRate is compared only where sbr is 1, so the zeros in the other rows are just
    // fillers.
    struct Case {
        int32_t rate, channels, objectType;
        Bytes expected;
        int32_t sbr, ps, extensionRate;
    } cases[] = {
        {44100, 2, 2, {0x12, 0x10}, -1, -1, 0},
        {48000, 6, 2, {0x11, 0xB0}, -1, -1, 0},
        {22050, 2, 5, {0x13, 0x90, 0x56, 0xE5, 0xA0}, 1, -1, 44100},
        {24000, 1, 29, {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80}, 1, 1, 48000},
        {44100, 1, 29, {0x12, 0x08}, -1, -1, 0},   // the extension forms stop at 31999 Hz
        {12345, 7, 2, {0x11, 0x90}, -1, -1, 0},    // unknown rate: index 3; unknown count: 2 channels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, object " << c.objectType);
        uint8_t out[16] = {};
        const int32_t n = MakeAACAudioSpecificConfig(out, Info(c.rate, c.channels, c.objectType));
        // Comparing whole vectors checks the returned length along with the bytes.
        ASSERT_EQ(Bytes(out, out + n), c.expected);
        auto asc = std::make_unique<AudioSpecificConfig>();
        BitStream reader(out, n);
        // The parser takes its length in bits, the reader in bytes. The bit length matters because
        // the extension follows the basic configuration, and the parser must know whether anything
        // is left to read.
        ParseAudioSpecificConfig(asc.get(), reader, n * 8);
        // The object type reads back as 2 even for input types 5 and 29: the basic configuration
        // describes plain LC, and the extension data behind it tells of the rest. A decoder that
        // doesn't know the extension can still play the LC part.
        EXPECT_EQ(asc->audioObjectType, 2);
        EXPECT_EQ(asc->sbrPresentFlag, c.sbr);
        EXPECT_EQ(asc->psPresentFlag, c.ps);
        if (c.sbr == 1) {
            EXPECT_EQ(asc->extensionSamplingFrequency, c.extensionRate);
        }
    }
}

TEST(AACConfigTest, ElementaryStreamDescriptor)
{
    // Each part is a tag, a length spread over four bytes, and its content, and the lengths nest.
    // The outer 0x22 is 34, which with its own 5 bytes makes 39. The decoder config's 0x14 is 20:
    // 13 bytes of fields plus the 7 of the specific info inside it.
    const Bytes body = {0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00, 0x00,                    // ES, id 0, flags 0
                        0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0x00, 0x18, 0x00,        // decoder config
                        0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00,                    // max, avg bit rate
                        0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10,                          // specific info
                        0x06, 0x80, 0x80, 0x80, 0x01, 0x02};                               // SL config
    uint8_t out[80];
    ASSERT_EQ(MakeAACESDescriptor(out, Info(44100, 2, 2), false), 39);
    EXPECT_EQ(Bytes(out, out + 39), body);
    ASSERT_EQ(MakeAACESDescriptor(out, Info(44100, 2, 2), true), 51);
    // The atom header adds 12 bytes: a big-endian size that counts itself (39 + 12 = 51), the
    // type, and four zero bytes.
    Bytes withHeader = {0, 0, 0, 51, 'e', 's', 'd', 's', 0, 0, 0, 0};
    withHeader.insert(withHeader.end(), body.begin(), body.end());
    EXPECT_EQ(Bytes(out, out + 51), withHeader);
    // A 7-byte configuration grows every enclosing length by 5.
    ASSERT_EQ(MakeAACESDescriptor(out, Info(24000, 1, 29), false), 44);
    // The configuration grows from 2 to 7 bytes, so the two lengths around it and the total, 39 to
    // 44, all rise by 5. The SL config stands beside it, not around it, and keeps its length.
    EXPECT_EQ(out[4], 0x22 + 5);
    EXPECT_EQ(out[12], 0x14 + 5);
    EXPECT_EQ(out[30], 7);
}

TEST(AACDecoderTest, UpsampleCarriesTheLastFrameAcrossCalls)
{
    CAACDecoder decoder;
    // Each input frame becomes two output frames: the previous input frame, then the midpoint
    // between it and the current one. The first call starts from silence, giving 0 and (0 + 1) / 2
    // = 0.5 on the left. The second gives the held 1.0, then (1.0 + 0.5) / 2 = 0.75. Output thus
    // runs one input frame late.
    const float in1[2] = {1.0f, -0.5f}, in2[2] = {0.5f, 0.5f};
    float out[4];
    decoder.Upsample2x(in1, out, 1, true);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 0, 0.5f, -0.25f}));
    decoder.Upsample2x(in2, out, 1, true);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1.0f, -0.5f, 0.75f, 0}));

    // A second decoder, because the first still holds the last float frame as its history.
    CAACDecoder shorts;
    const int16_t s1[2] = {-3, 7}, s2[2] = {5, -8};
    int16_t so[4];
    shorts.Upsample2x(s1, so, 1, false);
    EXPECT_EQ(std::vector<int16_t>(so, so + 4), (std::vector<int16_t>{0, 0, -1, 3}));   // toward zero
    shorts.Upsample2x(s2, so, 1, false);
    // The midpoints are (-3 + 5) / 2 = 1 and (7 - 8) / 2 = -0.5, which is cut to 0, not rounded
    // down to -1.
    EXPECT_EQ(std::vector<int16_t>(so, so + 4), (std::vector<int16_t>{-3, 7, 1, 0}));
}

TEST(AACDecoderTest, MixingRowsByChannelCount)
{
    const StereoMixMatrix& six = GetAACStereoMixMatrix(6);
    // Weights are in 256ths, one left and right pair for each input channel in AAC order. The
    // three places past the sixth channel must be zero.
    const int32_t expected6[9][2] = {{224, 224}, {256, 0}, {0, 256}, {160, 0}, {0, 160}, {64, 64}, {0, 0}, {0, 0}, {0, 0}};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(six.entry[i].l, expected6[i][0]) << i;
        EXPECT_EQ(six.entry[i].r, expected6[i][1]) << i;
    }
    // Addresses are compared, not contents: a count below 1 or above 8 must give the very row of
    // the nearest valid count, so no count reads outside the table.
    EXPECT_EQ(&GetAACStereoMixMatrix(0), &GetAACStereoMixMatrix(1));
    EXPECT_EQ(&GetAACStereoMixMatrix(9), &GetAACStereoMixMatrix(8));
    EXPECT_EQ(GetAACStereoMixMatrix(1).entry[0].r, 256);
    EXPECT_EQ(GetAACStereoMixMatrix(8).entry[7].l, 64);
    EXPECT_EQ(GetAACStereoMixMatrix(8).entry[8].l, 0);
}

// An ADTS frame of LC (profile 1 by default) with a payload of payloadBytes.
Bytes ADTSFrame(int32_t rateIndex, int32_t channelConfig, int32_t payloadBytes, int32_t profile = 1)
{
    // The length covers the 7 header bytes and is split over three of them. For a payload of 100
    // it is 107: f[3] gets 107 >> 11 = 0, f[4] gets 107 >> 3 = 13, and the top three bits of f[5]
    // get 107 & 7 = 3.
    const int32_t length = 7 + payloadBytes;
    Bytes f(size_t(length), 0x5A);
    f[0] = 0xFF;
    f[1] = 0xF1;   // MPEG-4, layer 0, no CRC
    // The channel configuration straddles two bytes. For 6, its top bit goes here (6 >> 2 = 1) and
    // the low two bits (6 & 3 = 2) go to the top of f[3]. The profile is the object type minus
    // one, so 1 is LC.
    f[2] = uint8_t(profile << 6 | rateIndex << 2 | channelConfig >> 2);
    f[3] = uint8_t((channelConfig & 3) << 6 | length >> 11);
    f[4] = uint8_t(length >> 3);
    f[5] = uint8_t((length & 7) << 5 | 0x1F);
    f[6] = 0xFC;
    return f;
}

// A fake decoder whose output for channel c of frame i is (c + 1) / 16 + i / 65536.
struct FakeAAC {
    // Must agree with the channel configuration of the frames fed in, as it sets how the output is
    // interleaved. Tests that use another count set it before the first decode.
    int32_t channels = 2;
    // The most frames one call gives. Setting it to 0 plays a codec that accepts input but
    // produces nothing.
    int32_t producedFrames = 1024;
    std::vector<Bytes> packets;
    Bytes cookie;
    AudioStreamBasicDescription outFormat{};
    // Declared last so that it is destroyed first, while the fields its answers write to still
    // exist. The answers capture this, so a FakeAAC must stay where it was built and not be moved.
    std::unique_ptr<TFakeComponent> component;

    FakeAAC()
    {
        FakeComponentTable table;
        table.description = {0x61646563, 0x61616320, 0x54455354, 0, 0};   // 'adec' 'aac ' 'TEST'
        table.name = "Fake AAC decoder";
        // Parameters are numbered in the order of AudioCodecInitialize's arguments: 1 is the
        // output format, 2 the cookie and 3 its size. The cookie is copied, so tests can look at
        // it after the call.
        table.answers.push_back({kAudioCodecInitializeSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     outFormat = *reinterpret_cast<const AudioStreamBasicDescription*>(ComponentParameter(cp, 1));
                                     const auto* c = reinterpret_cast<const uint8_t*>(ComponentParameter(cp, 2));
                                     cookie.assign(c, c + ComponentParameter(cp, 3));
                                     return ComponentResult(0);
                                 }});
        table.answers.push_back({kAudioCodecUninitializeSelect, 0, nullptr});
        table.answers.push_back({kAudioCodecAppendInputDataSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     const auto* data = reinterpret_cast<const uint8_t*>(ComponentParameter(cp, 0));
                                     // The byte count is passed by pointer and left unchanged,
                                     // which tells the caller that the whole packet was taken.
                                     const auto* bytes = reinterpret_cast<UInt32*>(ComponentParameter(cp, 1));
                                     packets.emplace_back(data, data + *bytes);
                                     return ComponentResult(0);
                                 }});
        table.answers.push_back({kAudioCodecProduceOutputDataSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     auto* out = reinterpret_cast<float*>(ComponentParameter(cp, 0));
                                     auto* bytes = reinterpret_cast<UInt32*>(ComponentParameter(cp, 1));
                                     // The caller's buffer size limits the output: 8192 bytes hold
                                     // 8192 / (4 * 2) = 1024 stereo frames. The sizes written back
                                     // below are what was really produced, which may be less than
                                     // asked for.
                                     const int32_t frames = std::min<int32_t>(producedFrames, int32_t(*bytes) / (4 * channels));
                                     for (int32_t i = 0; i < frames; i++)
                                         for (int32_t c = 0; c < channels; c++)
                                             out[i * channels + c] = float(c + 1) / 16 + float(i) / 65536;
                                     *bytes = UInt32(frames * channels * 4);
                                     *reinterpret_cast<UInt32*>(ComponentParameter(cp, 2)) = UInt32(frames);
                                     return ComponentResult(0);
                                 }});
        component = std::make_unique<TFakeComponent>(table);
    }
    size_t Count(SInt16 selector) const { return component->CallsOf(selector).size(); }
};

TEST(AACDecoderTest, StereoFloatAndShortOutputThroughTheCodec)
{
    // Stands before the decoder in the test, so it is registered when the decoder looks for a
    // codec and outlives it when both are destroyed in reverse order.
    FakeAAC fake;
    ASSERT_NE(fake.component->Component(), nullptr);
    CAACDecoder decoder;
    const Bytes frame = ADTSFrame(3, 2, 100);   // 48 kHz stereo
    std::vector<float> out(4096, -1);
    ASSERT_EQ(decoder.Decode(frame.data(), int32_t(frame.size()), true, out.data(), kAACFrameFormatADTS), 8192);
    EXPECT_EQ(fake.packets.back(), Bytes(frame.begin() + 7, frame.end())) << "the raw payload, header left out";
    EXPECT_FLOAT_EQ(out[0], 1.0f / 16);
    // The last right sample, channel 1 of frame 1023. Together with out[0] it shows that both ends
    // of the buffer were filled in the right order.
    EXPECT_FLOAT_EQ(out[2047], 2.0f / 16 + 1023.0f / 65536);
    EXPECT_EQ(decoder.GetOutputSampleRate(), 48000);
    // The cookie is the descriptor without its atom header.
    ASSERT_EQ(fake.Count(kAudioCodecInitializeSelect), 1u);
    uint8_t descriptor[64];
    // Info's default bit rate of 128000 is part of this comparison, along with the rate, channels
    // and object type.
    const int32_t n = MakeAACESDescriptor(descriptor, Info(48000, 2, 2), false);
    EXPECT_EQ(fake.cookie, Bytes(descriptor, descriptor + n));
    // 9 is the float flag (1) plus the packed flag (8). Two channels of 4 bytes give the 8 bytes
    // per frame.
    EXPECT_EQ(fake.outFormat.mFormatFlags, 9u);
    EXPECT_EQ(fake.outFormat.mBitsPerChannel, 32u);
    EXPECT_EQ(fake.outFormat.mBytesPerFrame, 8u);

    // 16-bit output re-initialises the codec once; the floats become saturated, truncated shorts.
    std::vector<int16_t> shorts(2048);
    ASSERT_EQ(decoder.Decode(frame.data(), int32_t(frame.size()), false, shorts.data(), kAACFrameFormatADTS), 4096);
    EXPECT_EQ(fake.Count(kAudioCodecUninitializeSelect), 1u);
    EXPECT_EQ(fake.Count(kAudioCodecInitializeSelect), 2u);
    EXPECT_NEAR(shorts[0], 32767.0 / 16, 1);
    ASSERT_EQ(decoder.Decode(frame.data(), int32_t(frame.size()), false, shorts.data(), kAACFrameFormatADTS), 4096);
    EXPECT_EQ(fake.Count(kAudioCodecInitializeSelect), 2u) << "same form, no new initialisation";
}

TEST(AACDecoderTest, SurroundIsMixedAndLowRatesUpsample)
{
    FakeAAC fake;
    // With this row the left side of frame 0 comes to (224 + 512 + 640 + 384) / 256 / 16 = 6.875 /
    // 16, about 0.43. The right side comes to 8.5 / 16, as its own front and surround channels are
    // louder.
    fake.channels = 6;
    CAACDecoder decoder;
    const Bytes frame = ADTSFrame(3, 6, 64);
    std::vector<float> out(2048);
    ASSERT_EQ(decoder.Decode(frame.data(), int32_t(frame.size()), true, out.data(), kAACFrameFormatADTS), 8192);
    // Frame 0: C 1/16, L 2/16, R 3/16, Ls 4/16, Rs 5/16, LFE 6/16 through the 6-channel row.
    EXPECT_NEAR(out[0], (224 * 1 + 256 * 2 + 160 * 4 + 64 * 6) / 256.0 / 16, 1e-6);
    EXPECT_NEAR(out[1], (224 * 1 + 256 * 3 + 160 * 5 + 64 * 6) / 256.0 / 16, 1e-6);

    FakeAAC stereo;
    CAACDecoder low;
    low.SetUpsample2x(true);
    const Bytes lowFrame = ADTSFrame(6, 2, 64);   // 24 kHz
    std::vector<float> up(4096, -1);
    ASSERT_EQ(low.Decode(lowFrame.data(), int32_t(lowFrame.size()), true, up.data(), kAACFrameFormatADTS), 16384);
    EXPECT_EQ(low.GetOutputSampleRate(), 48000);
    EXPECT_EQ(up[0], 0.0f) << "the upsampler starts from silence";
    // The first input frame holds 1/16 on the left, so the output runs 0, then the midpoint 1/32,
    // then 1/16 itself at up[4], one input frame late.
    EXPECT_FLOAT_EQ(up[2], 1.0f / 32);
    EXPECT_FLOAT_EQ(up[4], 1.0f / 16);
    CAACDecoder high;
    // Asking for upsampling is not enough: at 48 kHz the size and the rate stay as they are
    // without it.
    high.SetUpsample2x(true);
    const Bytes highFrame = ADTSFrame(3, 2, 64);
    EXPECT_EQ(high.Decode(highFrame.data(), int32_t(highFrame.size()), true, up.data(), kAACFrameFormatADTS), 8192);
    EXPECT_EQ(high.GetOutputSampleRate(), 48000);
}

// Looks at bytes, so one check serves shorts and floats. For floats it is stricter than comparing
// with 0, since -0.0 has a bit set.
bool AllZero(const void* p, size_t bytes)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + bytes, [](uint8_t x) { return x == 0; });
}

TEST(AACDecoderTest, RefusalsGiveSilenceOfTheExpectedLength)
{
    FakeAAC fake;
    CAACDecoder decoder;
    std::vector<uint8_t> out(16384, 0xAA);
    const Bytes good = ADTSFrame(3, 2, 50);
    // Nothing has been decoded yet, so no output length is known and the answer is 0 bytes. The
    // same format after a good unit, in the table below, gives 8192 bytes of silence.
    EXPECT_EQ(decoder.Decode(good.data(), int32_t(good.size()), true, out.data(), 0x6D703461), 0)
        << "an unknown format before any initialisation";
    ASSERT_EQ(decoder.Decode(good.data(), int32_t(good.size()), true, out.data(), kAACFrameFormatADTS), 8192);
    const size_t packets = fake.packets.size();
    struct Refusal {
        const char* what;
        Bytes unit;
        // The number of bytes handed over, which may be less than the unit holds: a full frame
        // here is 7 + 50 = 57, and the cut one passes 40 while its header still says 57.
        int32_t size;
        uint32_t format;
    } refusals[] = {
        {"profile 3 (object type 4)", ADTSFrame(3, 2, 50, 3), 57, kAACFrameFormatADTS},
        {"another format", good, 57, 0x6D703461},
        {"frame cut short of its length", good, 40, kAACFrameFormatADTS},
        {"bytes that are no header", Bytes(57, 0x11), 57, kAACFrameFormatADTS},
        {"LOAS bytes without a frame", Bytes(57, 0x11), 57, kAACFrameFormatLOAS},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // Filled again for each case, so the zeros found afterwards were written by this call and
        // not left over from an earlier one.
        std::fill(out.begin(), out.end(), 0xAA);
        // The cut frame lives in a buffer of exactly its bytes, so a read past them is caught.
        std::vector<uint8_t> exact(r.unit.begin(), r.unit.begin() + r.size);
        EXPECT_EQ(decoder.Decode(exact.data(), r.size, true, out.data(), r.format), 8192);
        EXPECT_TRUE(AllZero(out.data(), 8192));
        // The first byte after the silence must be untouched: the decoder clears what it reports
        // and no more.
        EXPECT_EQ(out[8192], 0xAA);
    }
    EXPECT_EQ(fake.packets.size(), packets) << "nothing refused reaches the codec";
    // Here the unit itself is good and the codec gives no frames. The call also asks for 16-bit
    // output, so the silence is 1024 * 2 * 2 = 4096 bytes long.
    fake.producedFrames = 0;
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(decoder.Decode(good.data(), int32_t(good.size()), false, out.data(), kAACFrameFormatADTS), 4096);
    EXPECT_TRUE(AllZero(out.data(), 4096)) << "nothing produced";
}

TEST(AACDecoderTest, WithoutACodecEveryUnitIsSilent)
{
    // No FakeAAC is built in this test, so there is no codec to find. The header alone is enough
    // to tell the length of the silence.
    CAACDecoder decoder;
    std::vector<uint8_t> out(8192, 0xAA);
    const Bytes good = ADTSFrame(3, 2, 50);
    EXPECT_EQ(decoder.Decode(good.data(), int32_t(good.size()), true, out.data(), kAACFrameFormatADTS), 8192);
    EXPECT_TRUE(AllZero(out.data(), 8192));
    // Init reports the failure that Decode turns into silence, so a caller who needs to know the
    // reason has to call Init.
    EXPECT_NE(decoder.Init(Info(48000, 2, 2), true), noErr);
}

}   // namespace
