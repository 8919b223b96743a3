// DTS decoding through decoder components: 'adec' doubles that give channel-tagged PCM stand in for the
// makers' decoders, so the subtype order, the formats asked for, the channel orders and the stereo mixes
// are checked exactly; and the header rewriting, the CRC and the channel-order tables.

#include "components/rawaudio/DTSDecoderState.h"

#include "DTSTestFrames.h"

#include <AudioUnit/AudioCodec.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace dtstest;

// Output channel j of sample i: (j + 1) / 16 + (i % 64) / 4096 as float, x 32767 truncated as 16-bit.
double Tagged(SInt32 j, SInt32 i) { return double(j + 1) / 16 + double(i % 64) / 4096; }

// Registers a decoder component under a chosen subtype, maker and version and answers the codec
// calls the way DTSDecoderState makes them. Initialise stores both formats, append stores the
// packet, and produce writes tagged samples in the stored output format. Tests set frames and
// produceResult between calls to make it deliver too little or fail. The handlers hold this, so
// the object must not move.
struct FakeDTSDecoder {
    // The formats of the last initialise call, both zero until one arrives. Produce depends on
    // out, so it needs an initialise call first.
    AudioStreamBasicDescription in{}, out{};
    std::vector<Bytes> packets;
    // The addresses are kept for comparison alone. They show whether the decoder wrote straight
    // into the caller's output or into a buffer that was mixed afterwards.
    std::vector<void*> producedInto;
    int inits = 0, uninits = 0;
    SInt32 frames = -1;   // frames to give; -1: all that were asked for
    ComponentResult produceResult = 0;
    std::unique_ptr<TFakeComponent> component;

    // The version is returned as the component's answer to the version call; 3.0.4 is written
    // 0x30004.
    explicit FakeDTSDecoder(OSType subtype, OSType maker = FourCC("TEST"), SInt32 version = 0x10000)
    {
        FakeComponentTable table;
        table.description = {kAudioDecoderComponentType, subtype, maker, 0, 0};
        table.name = "Fake DTS decoder";
        table.answers.push_back({kComponentVersionSelect, version, nullptr});
        table.answers.push_back(
            {kAudioCodecInitializeSelect, 0, [this](ComponentParameters* cp, Handle) {
                 in = *reinterpret_cast<const AudioStreamBasicDescription*>(ComponentParameter(cp, 0));
                 out = *reinterpret_cast<const AudioStreamBasicDescription*>(ComponentParameter(cp, 1));
                 ++inits;
                 return ComponentResult(0);
             }});
        table.answers.push_back({kAudioCodecUninitializeSelect, 0, [this](ComponentParameters*, Handle) {
                                     ++uninits;
                                     return ComponentResult(0);
                                 }});
        table.answers.push_back({kAudioCodecAppendInputDataSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     const auto* data = reinterpret_cast<const UInt8*>(ComponentParameter(cp, 0));
                                     const auto* bytes = reinterpret_cast<const UInt32*>(ComponentParameter(cp, 1));
                                     // Copied during the call, so a change made to the frame for
                                     // the decoder and undone later stays visible here.
                                     packets.emplace_back(data, data + *bytes);
                                     return ComponentResult(0);
                                 }});
        table.answers.push_back({kAudioCodecProduceOutputDataSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     // Fails before anything is touched: no samples are written,
                                     // the byte and frame counts stay as passed in, and no address
                                     // is recorded.
                                     if (produceResult)
                                         return produceResult;
                                     void* data = reinterpret_cast<void*>(ComponentParameter(cp, 0));
                                     auto* bytes = reinterpret_cast<UInt32*>(ComponentParameter(cp, 1));
                                     auto* count = reinterpret_cast<UInt32*>(ComponentParameter(cp, 2));
                                     producedInto.push_back(data);
                                     // The sample type follows the flags of the format asked for,
                                     // not the subtype, so a wrong request shows up as wrong
                                     // samples.
                                     const bool isFloat = out.mFormatFlags & kAudioFormatFlagIsFloat;
                                     const SInt32 channels = SInt32(out.mChannelsPerFrame);
                                     const SInt32 e = isFloat ? 4 : 2;
                                     // Limited by both the count and the buffer: 6144 bytes of six
                                     // 16-bit channels hold 6144 / 12 = 512 frames.
                                     SInt32 n = std::min<SInt32>(SInt32(*count), SInt32(*bytes) / (channels * e));
                                     // A limit set by the test makes a short delivery, which the
                                     // counts written back then report truthfully.
                                     if (frames >= 0)
                                         n = std::min(n, frames);
                                     for (SInt32 i = 0; i < n; ++i)
                                         for (SInt32 j = 0; j < channels; ++j) {
                                             // Channels lie 1/16 apart while the ramp within a
                                             // channel rises by at most 63/4096, so a value
                                             // belongs to one channel only. The six channels used
                                             // here stay below 1, so the 16-bit form does not
                                             // overflow.
                                             if (isFloat)
                                                 static_cast<float*>(data)[i * channels + j] = float(Tagged(j, i));
                                             else
                                                 static_cast<SInt16*>(data)[i * channels + j] =
                                                     SInt16(Tagged(j, i) * 32767);
                                         }
                                     *bytes = UInt32(n * channels * e);
                                     *count = UInt32(n);
                                     return ComponentResult(0);
                                 }});
        component = std::make_unique<TFakeComponent>(table);
        // If registration failed, the tests would run as if no decoder were present, so that is
        // reported here.
        EXPECT_NE(component->Component(), nullptr);
    }
};

// Opens the state on construction and closes it at the end of the scope. Opening looks for
// installed components, so a double has to be declared before it; being declared later, the state
// is also closed before the double goes away.
struct Decoder {
    DTSDecoderState state{};
    Decoder() { OpenDTSDecoder(&state); }
    ~Decoder() { CloseDTSDecoder(&state); }
};

// The decoder's channel j as the test double gave it, scaled to -1..1 (16-bit output as it was stored).
double Channel(SInt32 j, SInt32 i, bool shorts)
{
    // Repeats the truncation of the double's 16-bit output: channel 0 at sample 0 is 1/16 x 32767
    // = 2047.94, stored as 2047.
    return shorts ? double(SInt16(Tagged(j, i) * 32767)) / 32767 : Tagged(j, i);
}

// Interleaved stereo of `samples` frames from per-channel weights {left, right} of the decoder's channels.
std::vector<float> Expected(const std::vector<std::pair<double, double>>& weights, SInt32 samples, bool shorts)
{
    std::vector<float> v;
    for (SInt32 i = 0; i < samples; ++i) {
        double l = 0, r = 0;
        // Entry j of the weights belongs to the decoder's channel j, in the order the decoder
        // delivers them. A wrong channel order therefore changes the sums.
        for (size_t j = 0; j < weights.size(); ++j) {
            l += weights[j].first * Channel(SInt32(j), i, shorts);
            r += weights[j].second * Channel(SInt32(j), i, shorts);
        }
        // The sums are clamped to -1..1, the range the mix has to keep.
        v.push_back(float(std::clamp(l, -1.0, 1.0)));
        v.push_back(float(std::clamp(r, -1.0, 1.0)));
    }
    return v;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, const char* name)
{
    // The sizes have to agree before the loop, which uses one index for both vectors.
    ASSERT_EQ(got.size(), want.size()) << name;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(double(got[i]) - double(want[i])));
    // Allows about six steps of 1/32767 for truncated 16-bit channels. Channels are 1/16 apart, so
    // a swapped pair with different weights misses by far more.
    EXPECT_LT(worst, 2e-4) << name;
}

// Arrangement 9 has five channels and the LFE flag adds the sixth.
const CoreHeader kFiveOne{.fsize = 1005, .amode = 9, .rate = 11, .lff = 1};

TEST(DTSDecoderState, DecodersMixTheirChannelsByTheirOwnOrder)
{
    // Arrangement 9 with LFE: C, L, R, Sr, Sl, LFE in mix-table order.
    using W = std::vector<std::pair<double, double>>;
    // Each pair is the weight to the left and to the right output. Sample 0 of the left is 0.875 x
    // 1/16 + 2/16 + 0.625 x 5/16 + 0.25 x 6/16 = 0.46875.
    const W plain = {{0.875, 0.875}, {1, 0}, {0, 1}, {0, 0.625}, {0.625, 0}, {0.25, 0.25}};
    // Entry j of the row is the mix-table position of decoder channel j, so these are the plain
    // weights picked by 2, 0, 1, 4, 5, 3. Channel 0 takes the weights of position 2, the right,
    // and channel 5 those of position 3. Sample 0 of the left becomes 0.53125 instead of 0.46875.
    const W ordered = {{0, 1}, {0.875, 0.875}, {1, 0}, {0.625, 0}, {0.25, 0.25}, {0, 0.625}};   // row 2, 0, 1, 4, 5, 3
    const struct {
        const char* name;
        OSType subtype, maker;
        SInt32 version;
        bool shorts;
        W weights;
    } cases[] = {
        {"'dts ' of another maker: 16-bit, own order", FourCC("dts "), FourCC("TEST"), 0x10000, true, plain},
        {"'DTS1': float, through the channel-order row", FourCC("DTS1"), FourCC("TEST"), 0x10000, false, ordered},
        {"'dtsl': float, through the channel-order row", FourCC("dtsl"), FourCC("TEST"), 0x10000, false, ordered},
        {"'DTS ' of 'Peri' 3.0.4: 16-bit, the row unremapped", FourCC("DTS "), FourCC("Peri"), 0x30004, true, ordered},
        {"'DTS ' of 'Peri' 3.0.5: 16-bit, remapped to the table's order", FourCC("DTS "), FourCC("Peri"), 0x30005, true,
         plain},
        {"'DTS ' of another maker: 16-bit, own order", FourCC("DTS "), FourCC("TEST"), 0x30005, true, plain},
        {"the subtype ms 0x01", OSType(0x6D732001), FourCC("TEST"), 0x10000, true, plain},
    };
    for (const auto& c : cases) {
        // Lives for one round of the loop, so the state opened next finds this subtype and not the
        // one of the case before.
        FakeDTSDecoder fake(c.subtype, c.maker, c.version);
        Decoder d;
        ASSERT_EQ(d.state.codec != nullptr, true) << c.name;
        EXPECT_EQ(d.state.subtype, c.subtype) << c.name;
        EXPECT_EQ(d.state.manufacturer, c.maker) << c.name;
        EXPECT_EQ(d.state.version, c.version) << c.name;
        Bytes frame = CoreFrame(kFiveOne, 0x3C);
        // -9 lies outside the output range, so a sample that was not written stands out.
        std::vector<float> out(512 * 2, -9);
        // The result is the number of output bytes: 512 frames of two floats.
        ASSERT_EQ(DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), true, out.data()), 512 * 8) << c.name;
        ASSERT_EQ(fake.inits, 1) << c.name;
        EXPECT_EQ(fake.in.mFormatID, c.subtype) << c.name;
        EXPECT_EQ(fake.in.mSampleRate, 48000) << c.name;
        EXPECT_EQ(fake.in.mFramesPerPacket, 512u) << c.name;
        EXPECT_EQ(fake.in.mChannelsPerFrame, 6u) << c.name;
        // Zero means that the packets vary in size, so the frame size is not fixed in the format.
        EXPECT_EQ(fake.in.mBytesPerPacket, 0u) << c.name;
        EXPECT_EQ(fake.out.mFormatID, kAudioFormatLinearPCM) << c.name;
        // 12 is signed integer (4) plus packed (8), and 9 is float (1) plus packed (8).
        EXPECT_EQ(fake.out.mFormatFlags, c.shorts ? 12u : 9u) << c.name;
        EXPECT_EQ(fake.out.mBitsPerChannel, c.shorts ? 16u : 32u) << c.name;
        // Six channels of 2 or of 4 bytes.
        EXPECT_EQ(fake.out.mBytesPerFrame, c.shorts ? 12u : 24u) << c.name;
        EXPECT_EQ(fake.out.mBytesPerPacket, fake.out.mBytesPerFrame) << c.name;
        EXPECT_EQ(fake.out.mFramesPerPacket, 1u) << c.name;
        ASSERT_EQ(fake.packets.size(), 1u) << c.name;
        EXPECT_EQ(fake.packets[0], frame) << c.name;
        // Six channels of 512 frames take 6144 or 12288 bytes, more than the 4096 of the stereo
        // output, so the decoder cannot be pointed at it.
        EXPECT_NE(fake.producedInto[0], static_cast<void*>(out.data())) << c.name << ": mixed from the buffer";
        ExpectNear(out, Expected(c.weights, 512, c.shorts), c.name);
    }
}

TEST(DTSDecoderState, StereoGoesStraightOutOnlyWhenTheDecoderDeliversFloat)
{
    const struct {
        OSType subtype;
        bool straight;
    } cases[] = {{FourCC("dts "), false}, {FourCC("dtsl"), true}, {FourCC("DTS1"), true}};
    for (const auto& c : cases) {
        FakeDTSDecoder fake(c.subtype);
        Decoder d;
        Bytes frame = CoreFrame({});
        std::vector<float> out(512 * 2, -9);
        ASSERT_EQ(DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), true, out.data()), 4096);
        ASSERT_EQ(fake.producedInto.size(), 1u);
        // Two float channels already have the layout of the output, so no mix is needed. 16-bit
        // samples still have to be converted and go through the buffer.
        EXPECT_EQ(fake.producedInto[0] == out.data(), c.straight);
        // Identity weights: the left is channel 0 and the right is channel 1, whichever way the
        // samples went.
        ExpectNear(out, Expected({{1, 0}, {0, 1}}, 512, !c.straight), "stereo");
    }
    // 16-bit output asked for: straight out of a 16-bit decoder too.
    FakeDTSDecoder fake(FourCC("dts "));
    Decoder d;
    Bytes frame = CoreFrame({});
    std::vector<SInt16> shorts(1024, -9);
    // 512 frames x 2 channels x 2 bytes. No conversion is left to do, so the same decoder that
    // needed the buffer for float output now writes directly.
    ASSERT_EQ(DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), false, shorts.data()), 2048);
    EXPECT_EQ(fake.producedInto.back(), static_cast<void*>(shorts.data()));
    EXPECT_EQ(shorts[0], SInt16(Tagged(0, 0) * 32767));
    // Index 1023 is the right channel of sample 511, the last one, so the whole frame was
    // delivered.
    EXPECT_EQ(shorts[1023], SInt16(Tagged(1, 511) * 32767));
}

TEST(DTSDecoderState, CodecIsInitialisedAgainOnlyWhenChannelsRateOrFormatChange)
{
    FakeDTSDecoder fake(FourCC("dts "));
    Decoder d;
    std::vector<float> out(16384 * 2);
    // Builds a new frame for each call while the decoder state carries over, which is what the
    // counts below measure.
    auto decode = [&](const CoreHeader& h, bool asFloat) {
        Bytes frame = CoreFrame(h);
        return DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), asFloat, out.data());
    };
    decode({}, true);
    decode({.fsize = 1500, .rate = 3}, true);   // other size and bit rate, same channels and rate
    // The frame size and bit rate are not part of the configuration, so the second frame reuses
    // it.
    EXPECT_EQ(fake.inits, 1);
    EXPECT_EQ(fake.uninits, 0);
    decode(kFiveOne, true);
    EXPECT_EQ(fake.inits, 2);
    // Uninitialise runs before each later initialise but not before the first, so its count stays
    // one behind.
    EXPECT_EQ(fake.uninits, 1);
    // Same stream format, but 16-bit output is asked for instead of float, and that alone is
    // enough to configure again.
    decode(kFiveOne, false);
    EXPECT_EQ(fake.inits, 3);
    decode({.sfreq = 12}, false);
    EXPECT_EQ(fake.inits, 4);
    EXPECT_EQ(fake.in.mSampleRate, 48000) << "a 24 kHz core at the decoder's rate";
    // 512 samples at 24 kHz last as long as 1024 at 48 kHz, so the packet length doubles with the
    // rate.
    EXPECT_EQ(fake.in.mFramesPerPacket, 1024u);
    EXPECT_EQ(fake.uninits, 3);
    // The state keeps the frame information it last configured for, and this is now that of the 24
    // kHz frame.
    EXPECT_EQ(d.state.configured.samplesPerFrame, 1024);
}

TEST(DTSDecoderState, FailuresGiveSilenceOfTheFrameLength)
{
    // Without any decoder: silence, and the state is still usable.
    {
        Decoder d;
        EXPECT_EQ(d.state.codec, nullptr);
        EXPECT_EQ(d.state.subtype, FourCC("dts ")) << "the last subtype tried";
        // Configuring without a codec returns an error rather than calling through the null one.
        EXPECT_EQ(ConfigureDTSDecoder(&d.state, DTSFrameInfo{}, true), -50);
        // The header is read even without a decoder, so the silence is 1024 samples for this 24
        // kHz core and not the 512 used when a header does not parse.
        Bytes frame = CoreFrame({.sfreq = 12});
        std::vector<float> out(1024 * 2, -9);
        EXPECT_EQ(DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), true, out.data()), 1024 * 8);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float f) { return f == 0; }));
    }
    FakeDTSDecoder fake(FourCC("dts "));
    Decoder d;
    std::vector<float> out(4096 * 2, -9);
    // n counts floats, two for each sample frame.
    auto zeros = [&](size_t n) {
        return std::all_of(out.begin(), out.begin() + long(n), [](float f) { return f == 0; });
    };
    // A header that does not parse: 512 samples of silence.
    Bytes junk(2013, 0x55);
    // No frame length can be read from these bytes, so 512 samples x 8 = 4096 bytes are reported.
    EXPECT_EQ(DecodeDTSFrame(&d.state, junk.data(), 2013, true, out.data()), 4096);
    EXPECT_TRUE(zeros(1024));
    // Float 1024 is the first behind the 512 stereo frames, and it must be untouched.
    EXPECT_EQ(out[1024], -9.0f);
    // A frame longer than the bytes given.
    std::fill(out.begin(), out.end(), -9);
    Bytes frame = CoreFrame({.nblks = 31});
    // 32 blocks of 32 samples make 1024. The header is complete and gives the length of the
    // silence, although the 2000 bytes passed do not hold the whole frame.
    EXPECT_EQ(DecodeDTSFrame(&d.state, frame.data(), 2000, true, out.data()), 1024 * 8);
    EXPECT_TRUE(zeros(2048));
    // Neither the unparsable bytes nor the cut frame reached the decoder.
    EXPECT_TRUE(fake.packets.empty());
    // The decoder failing to produce, or producing too little.
    std::fill(out.begin(), out.end(), -9);
    fake.produceResult = -50;
    // The whole frame is passed this time, so the silence comes from the failing produce call.
    EXPECT_EQ(DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), true, out.data()), 1024 * 8);
    EXPECT_TRUE(zeros(2048));
    fake.produceResult = 0;
    // The decoder gives 100 of the 1024 frames, which is 200 floats. The rest of the output must
    // be zero, and not the -9 put there before the call.
    fake.frames = 100;
    std::fill(out.begin(), out.end(), -9);
    EXPECT_EQ(DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), true, out.data()), 1024 * 8);
    EXPECT_NEAR(out[0], Tagged(0, 0), 1e-4);
    EXPECT_TRUE(std::all_of(out.begin() + 200, out.begin() + 2048, [](float f) { return f == 0; }))
        << "no stale samples behind what the decoder gave";
}

TEST(DTSDecoderState, PeriDecoderIsNotFedExtensionSubstreams)
{
    FakeDTSDecoder fake(FourCC("DTS "), FourCC("Peri"), 0x30005);
    Decoder d;
    Bytes lbrInit = Substream(600, 20, false, LBRHeader(2));
    std::vector<float> out(4096 * 2, -9);
    // The full frame length is still reported, 4096 samples x 8 bytes, so the output keeps its
    // timing although the decoder is not called.
    EXPECT_EQ(DecodeDTSFrame(&d.state, lbrInit.data(), SInt32(lbrInit.size()), true, out.data()), 4096 * 8);
    EXPECT_TRUE(fake.packets.empty());
    EXPECT_EQ(d.state.lbrData.headerType, 2) << "its initialisation is kept for the frames after it";
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float f) { return f == 0; }));

    // Another maker's decoder takes the LBR substream as it is.
    FakeDTSDecoder other(FourCC("DTS1"));
    Decoder hd;
    EXPECT_EQ(DecodeDTSFrame(&hd.state, lbrInit.data(), SInt32(lbrInit.size()), true, out.data()), 4096 * 8);
    ASSERT_EQ(other.packets.size(), 1u);
    EXPECT_EQ(other.packets[0], lbrInit);
    EXPECT_EQ(other.in.mChannelsPerFrame, 5u);
    EXPECT_EQ(other.in.mFramesPerPacket, 4096u);
}

TEST(DTSDecoderState, CoreExtensionsAreStrippedOnTheWayInAndTheFrameIsRestored)
{
    FakeDTSDecoder fake(FourCC("dts "));
    Decoder d;
    // Sets the fields the rewrite has to handle: an extension, an odd PCM code, and a stored CRC
    // that does not belong to the header.
    Bytes frame = CoreFrame({.cpf = true, .extAudioId = 2, .extAudio = 1, .pcmr = 5, .hcrc = 0xBEEF});
    // The frame is passed as writable memory, so a copy is needed to prove that it comes back as
    // it was.
    const Bytes original = frame;
    std::vector<float> out(1024);
    DecodeDTSFrame(&d.state, frame.data(), SInt32(frame.size()), true, out.data());
    EXPECT_EQ(frame, original) << "the caller's bytes are unchanged";
    ASSERT_EQ(fake.packets.size(), 1u);
    const Bytes& fed = fake.packets[0];
    // The high four bits of byte 10 hold the extension id and flag, and they are cleared. The low
    // four belong to other fields and have to stay.
    EXPECT_EQ(fed[10] & 0xF0, 0);
    EXPECT_EQ(fed[10] & 0x0F, original[10] & 0x0F);
    // The CRC covers the first 11 bytes as rewritten, starts from 0xFFFF and is stored high byte
    // first in bytes 11 and 12.
    const UInt16 crc = DTSCRC16(fed.data(), 11, 0xFFFF);
    EXPECT_EQ(fed[11], UInt8(crc >> 8));
    EXPECT_EQ(fed[12], UInt8(crc));
    EXPECT_NE(crc, 0xBEEF);
    // The PCM code is three bits, the low bit of byte 13 and the top two of byte 14. 5 is 1|01 and
    // 6 is 1|10, so only byte 14 changes.
    EXPECT_EQ(((fed[13] & 1) << 2) | (fed[14] >> 6), 6) << "PCMR 5 passed on as 6";
    // Nothing behind the header fields differs, so the packet keeps its length and its audio data.
    EXPECT_EQ(Bytes(fed.begin() + 15, fed.end()), Bytes(original.begin() + 15, original.end()));
}

TEST(DTSDecoderState, ExtendedSurroundPCMCodesAndHeaderRewrites)
{
    // The odd codes 1, 3, 5 and 7 become 0, 2, 6 and 6, while even codes stay. The later rows
    // repeat some of them with a CRC or an extension present, neither of which may alter the
    // mapping.
    const struct {
        bool cpf;
        UInt32 extAudio, pcmr, expectedPcmr;
    } cases[] = {
        {false, 0, 0, 0}, {false, 0, 1, 0}, {false, 0, 2, 2}, {false, 0, 3, 2}, {false, 0, 4, 4},
        {false, 0, 5, 6}, {false, 0, 6, 6}, {false, 0, 7, 6}, {true, 0, 1, 0},  {true, 1, 3, 2},
        {true, 1, 7, 6},  {true, 0, 6, 6},  {false, 1, 5, 6},
    };
    for (const auto& c : cases) {
        Bytes frame = CoreFrame(
            {.cpf = c.cpf, .extAudioId = c.extAudio ? 5u : 0u, .extAudio = c.extAudio, .pcmr = c.pcmr, .hcrc = 0x1234});
        const Bytes before = frame;
        StripDTSCoreExtensions(frame.data(), SInt32(frame.size()));
        // The two CRC bytes sit in front of the PCM code when present and move it from byte 11 to
        // byte 13.
        const size_t at = c.cpf ? 13 : 11;
        EXPECT_EQ(UInt32((frame[at] & 1) << 2 | frame[at + 1] >> 6), c.expectedPcmr) << c.pcmr << " " << c.cpf;
        // The other bits of the two bytes that hold the code belong to neighbouring fields and
        // must survive the rewrite.
        EXPECT_EQ(frame[at] & 0xFE, before[at] & 0xFE);
        EXPECT_EQ(frame[at + 1] & 0x3F, before[at + 1] & 0x3F);
        EXPECT_EQ(frame[10] & 0xF0, 0);
        if (c.cpf) {
            // The PCM code lies behind the 11 bytes the CRC covers, so changing it alone leaves
            // the stored CRC at 0x1234.
            const UInt16 crc = c.extAudio ? DTSCRC16(frame.data(), 11, 0xFFFF) : 0x1234;
            EXPECT_EQ(UInt32(frame[11] << 8 | frame[12]), crc) << "a CRC is renewed only when bits were cleared";
        }
    }
    // Frames it does not touch: too short, or not a core frame.
    Bytes frame = CoreFrame({.extAudio = 1, .pcmr = 1});
    const Bytes before = frame;
    // The frame is longer, but the length passed says 15 bytes. Its extension flag and PCM code 1
    // would both have been changed otherwise.
    StripDTSCoreExtensions(frame.data(), 15);
    EXPECT_EQ(frame, before);
    Bytes sub = Substream(100, 16, false);
    const Bytes subBefore = sub;
    StripDTSCoreExtensions(sub.data(), 100);
    EXPECT_EQ(sub, subBefore);
}

TEST(DTSDecoderState, CRCOfTheCheckString)
{
    const char* text = "123456789";
    // 0x29B1 is the published check value for these nine digits with polynomial 0x1021 and a start
    // value of 0xFFFF.
    EXPECT_EQ(DTSCRC16(reinterpret_cast<const UInt8*>(text), 9, 0xFFFF), 0x29B1);
    // With no bytes the start value comes back unchanged, so nothing is inverted at the end.
    EXPECT_EQ(DTSCRC16(reinterpret_cast<const UInt8*>(text), 0, 0xABCD), 0xABCD);
    // Continuing from a partial CRC equals one pass.
    const UInt16 half = DTSCRC16(reinterpret_cast<const UInt8*>(text), 4, 0xFFFF);
    // The returned value is the complete running state: four digits first, then five more starting
    // from that result.
    EXPECT_EQ(DTSCRC16(reinterpret_cast<const UInt8*>(text) + 4, 5, half), 0x29B1);
}

TEST(DTSDecoderState, HDDecoderSubtypes)
{
    for (OSType s : {FourCC("DTS1"), FourCC("DTS2"), FourCC("DTS3"), FourCC("DTS4"), FourCC("DTS5"), FourCC("DTS6"),
                     FourCC("DTS7"), FourCC("dtsc"), FourCC("dtsh"), FourCC("dtsl"), FourCC("dtse"), FourCC("dtsd")})
        EXPECT_TRUE(IsDTSHDDecoderSubtype(s)) << std::hex << s;
    // 'DTS0' and 'DTS8' sit on either side of the accepted digits, and 'DTS ' and 'dts ' show that
    // the first three letters are not enough.
    for (OSType s : {FourCC("DTS "), FourCC("dts "), FourCC("DTS8"), FourCC("DTS0"), FourCC("dtsx"), FourCC("ac-3")})
        EXPECT_FALSE(IsDTSHDDecoderSubtype(s)) << std::hex << s;
    EXPECT_FALSE(IsDTSHDDecoderSubtype(0x6D732001));
}

// The channel-order rows, written out again here: {with LFE}, {without LFE}.
const std::vector<SInt32> kWith[16] = {{0, 1},
                                       {0, 1, 2},
                                       {0, 1, 2},
                                       {0, 1, 2},
                                       {0, 1, 2},
                                       {2, 0, 1, 3},
                                       {0, 1, 3, 2},
                                       {2, 0, 1, 4, 3},
                                       {0, 1, 3, 4, 2},
                                       {2, 0, 1, 4, 5, 3},
                                       {3, 4, 0, 1, 5, 6, 2},
                                       {2, 0, 1, 4, 5, 6, 3},
                                       {0, 6, 4, 5, 2, 3, 1},
                                       {4, 2, 5, 0, 1, 6, 7, 3},
                                       {5, 6, 0, 1, 7, 3, 8, 4, 2},
                                       {4, 2, 5, 0, 1, 6, 8, 7, 3}};
// Indexed by arrangement. A row's length is its channel count, one less than in the table with
// LFE. The rows are kept apart because the order of the other channels can differ too: arrangement
// 9 ends in 3, 4 here and in 4, 5, 3 there.
const std::vector<SInt32> kWithout[16] = {{0},
                                          {0, 1},
                                          {0, 1},
                                          {0, 1},
                                          {0, 1},
                                          {2, 0, 1},
                                          {0, 1, 2},
                                          {2, 0, 1, 3},
                                          {0, 1, 2, 3},
                                          {2, 0, 1, 3, 4},
                                          {2, 3, 0, 1, 4, 5},
                                          {2, 0, 1, 3, 4, 5},
                                          {0, 5, 3, 4, 1, 2},
                                          {3, 2, 4, 0, 1, 5, 6},
                                          {4, 5, 0, 1, 6, 2, 7, 3},
                                          {3, 2, 4, 0, 1, 5, 7, 6}};

TEST(DTSChannelOrder, EveryRowWithAndWithoutRemap)
{
    // Permutations used by the remap, the first for 3 and 6 channels and the second for 4 and 5.
    // -1 marks positions that are left alone.
    const SInt32 p36[9] = {1, 2, 0, 5, 3, 4, -1, -1, -1}, p45[9] = {1, 2, 0, 3, 4, 5, -1, -1, -1};
    // The count is taken over all nine positions before those past the channels become -1.
    auto finish = [](std::vector<SInt32> v, SInt32 count, SInt32* moved) {
        *moved = 0;
        // A -1 behind the row counts as moved, since it is not equal to its index. For 2, 0, 1, 4,
        // 5, 3 and three times -1 the result is 9, not 6.
        for (SInt32 k = 0; k < 9; ++k)
            *moved += v[k] != k;
        // Done after the count, so clearing these positions does not change it.
        for (SInt32 k = count; k < 9; ++k)
            v[k] = -1;
        return v;
    };
    for (SInt32 a = 0; a < 32; ++a)   // the high bit of AMODE is ignored
        for (bool lfe : {false, true})
            for (bool remap : {false, true}) {
                // Only the low four bits choose the row, so arrangements 16 to 31 repeat 0 to 15.
                std::vector<SInt32> base = lfe ? kWith[a & 15] : kWithout[a & 15];
                const SInt32 count = SInt32(base.size());
                base.resize(9, -1);
                // Other channel counts have no permutation of their own, so the row serves as its
                // own and is applied to itself.
                const SInt32* perm = count == 3 || count == 6 ? p36 : count == 4 || count == 5 ? p45 : base.data();
                std::vector<SInt32> order = base;
                // Position k takes the row's entry at perm[k]. For arrangement 9 with LFE the row
                // 2, 0, 1, 4, 5, 3 read at 1, 2, 0, 5, 3, 4 gives 0, 1, 2, 3, 4, 5, so the remap
                // undoes the row.
                if (remap)
                    for (SInt32 k = 0; k < 9; ++k)
                        if (perm[k] >= 0)
                            order[k] = base[perm[k]];
                SInt32 moved = 0;
                const std::vector<SInt32> want = finish(order, count, &moved);
                SInt32 got[9];
                // 99 is not a possible entry, so a position the function leaves unwritten is
                // noticed.
                std::fill(got, got + 9, 99);
                EXPECT_EQ(GetDTSDecoderChannelOrder(got, a, lfe, remap), moved) << a << " " << lfe << " " << remap;
                EXPECT_EQ(std::vector<SInt32>(got, got + 9), want) << a << " " << lfe << " " << remap;

                // Positions: the identity taken through the inverse permutation (counts 3 to 6), then the row.
                std::vector<SInt32> inverse(9);
                for (SInt32 k = 0; k < 9; ++k)
                    inverse[k] = k;
                // Outside 3 to 6 channels the inverse stays the identity and the remap has no
                // effect on positions, unlike on the order above, where the row is applied to
                // itself.
                if (remap && count >= 3 && count <= 6)
                    for (SInt32 k = 0; k < 9; ++k)
                        if (perm[k] >= 0)
                            inverse[perm[k]] = k;
                std::vector<SInt32> where(9);
                // Positions behind the row keep their own index here, so they do not count as
                // moved. With remap, arrangement 9 with LFE has the inverse 2, 0, 1, 4, 5, 3;
                // taking it at the row's entries gives 1, 2, 0, 5, 3, 4.
                for (SInt32 k = 0; k < 9; ++k)
                    where[k] = base[k] >= 0 ? inverse[base[k]] : inverse[k];
                SInt32 movedPositions = 0;
                const std::vector<SInt32> wantPositions = finish(where, count, &movedPositions);
                SInt32 positions[9];
                EXPECT_EQ(GetDTSChannelPositions(positions, a, lfe, remap), movedPositions) << a << lfe << remap;
                EXPECT_EQ(std::vector<SInt32>(positions, positions + 9), wantPositions)
                    << a << " " << lfe << " " << remap;
            }
}

TEST(DTSChannelOrder, WorkedRows)
{
    SInt32 order[9];
    // Fixed results for single rows, which do not depend on the reference computation in the test
    // above.
    GetDTSDecoderChannelOrder(order, 9, true, true);
    EXPECT_EQ(std::vector<SInt32>(order, order + 9), (std::vector<SInt32>{0, 1, 2, 3, 4, 5, -1, -1, -1}));
    GetDTSDecoderChannelOrder(order, 9, true, false);
    EXPECT_EQ(std::vector<SInt32>(order, order + 9), (std::vector<SInt32>{2, 0, 1, 4, 5, 3, -1, -1, -1}));
    GetDTSDecoderChannelOrder(order, 10, true, true);   // seven channels: the row read through itself
    // The row is 3, 4, 0, 1, 5, 6, 2. Position 0 reads entry 3, which is 1, and position 1 reads
    // entry 4, which is 5.
    EXPECT_EQ(std::vector<SInt32>(order, order + 9), (std::vector<SInt32>{1, 5, 3, 4, 6, 2, 0, -1, -1}));
    SInt32 positions[9];
    // All six channels move and the three positions behind them do not count, so the result is 6.
    EXPECT_EQ(GetDTSChannelPositions(positions, 9, true, true), 6);
    EXPECT_EQ(std::vector<SInt32>(positions, positions + 9), (std::vector<SInt32>{1, 2, 0, 5, 3, 4, -1, -1, -1}));
}

}   // namespace
