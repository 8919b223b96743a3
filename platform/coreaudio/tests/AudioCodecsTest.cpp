// The audio codec components after EnterMovies: what is registered, the format properties, linear PCM both
// ways with exact expected bytes, the output conversions and rate changes, and the refusals.

#include <AudioUnit/AudioCodec.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <QuickTime/Movies.h>

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

// Registration happens once, before the first test of the suite, and the tests then share nothing
// but the registered components. Each opens its own instances, so an instance left in an error
// state does not reach the next test.
class AudioCodecs : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The libav log level is one setting for the whole process, so it also holds for the
        // codecs that InstancesOnSeveralThreadsAtOnce runs on its own threads.
        av_log_set_level(AV_LOG_ERROR);   // the encoders' statistics
        ASSERT_EQ(EnterMovies(), noErr);
    }
};

// Owns one open component instance for the length of a scope, so it is closed even when an ASSERT
// leaves the test early. The implicit copy would leave two owners closing the same instance, so
// keep it as a plain local.
struct Open {
    AudioCodec ci = nullptr;
    // The result code is dropped here. Tests look at ci instead, which starts out null.
    Open(OSType type, OSType subtype) { OpenADefaultComponent(type, subtype, &ci); }
    ~Open()
    {
        if (ci)
            CloseComponent(ci);
    }
};

// Describes interleaved PCM. The caller picks byte order and sample kind through flags; format
// lets the same layout be described under a QuickTime type such as 'twos'.
AudioStreamBasicDescription PCM(double rate, UInt32 channels, UInt32 bits, UInt32 flags, OSType format = kAudioFormatLinearPCM)
{
    AudioStreamBasicDescription a{};
    a.mSampleRate = rate;
    a.mFormatID = format;
    a.mFormatFlags = flags;
    a.mBitsPerChannel = bits;
    a.mChannelsPerFrame = channels;
    // One frame per packet makes packet counts and frame counts the same number for PCM, which the
    // tests rely on when they pass frame counts as packet counts.
    a.mFramesPerPacket = 1;
    // The division comes first and drops a remainder: 24 bits with three channels gives 9 bytes,
    // 16 bits stereo gives 4, and the 12-bit stereo format in Refusals gives 2.
    a.mBytesPerFrame = a.mBytesPerPacket = bits / 8 * channels;
    return a;
}
constexpr UInt32 kInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
constexpr UInt32 kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
// Or-ed onto the two sets above. Without it a format is little-endian.
constexpr UInt32 kBig = kAudioFormatFlagIsBigEndian;

// Component names come back as Pascal strings: a length byte, then the characters. The text is
// copied into the std::string before the handle that holds it is disposed of.
std::string PascalName(Component c)
{
    Handle name = NewHandle(0);
    GetComponentInfo(c, nullptr, name, nullptr, nullptr);
    // The size check keeps the length byte from being read out of an empty handle. The UInt8 cast
    // keeps a length above 127 from turning negative where char is signed.
    std::string s = GetHandleSize(name) > 0 ? std::string(reinterpret_cast<const char*>(*name) + 1, UInt8((*name)[0])) : "";
    DisposeHandle(name);
    return s;
}

// Each row must be found by type and subtype, carry the given maker and name, be registered
// exactly once, and open. The second half checks the types that must not be found.
TEST_F(AudioCodecs, RegistryAfterEnterMovies)
{
    const OSType apple = FourCC("appl"), ours = FourCC("KNPT");
    const struct {
        OSType type, subtype, maker;
        const char* name;
    } rows[] = {
        {kAudioDecoderComponentType, FourCC("aac "), apple, "MPEG-4 AAC Decoder"},
        {kAudioDecoderComponentType, FourCC("ac-3"), apple, "AC-3 Decoder"},
        {kAudioDecoderComponentType, 0x6D732000, apple, "AC-3 Decoder"},
        {kAudioDecoderComponentType, FourCC("ec-3"), apple, "Enhanced AC-3 Decoder"},
        {kAudioDecoderComponentType, FourCC("dts "), ours, "DTS Decoder"},
        {kAudioDecoderComponentType, FourCC(".mp3"), apple, "MPEG Layer 3 Decoder"},
        {kAudioDecoderComponentType, FourCC(".mp2"), apple, "MPEG Layer 2 Decoder"},
        {kAudioDecoderComponentType, 0x6D730050, apple, "MPEG Layer 2 Decoder"},
        {kAudioDecoderComponentType, FourCC("alac"), apple, "Apple Lossless Decoder"},
        {kAudioDecoderComponentType, 0x6D730160, ours, "WMA 1 Decoder"},
        {kAudioDecoderComponentType, 0x6D730161, ours, "WMA 2 Decoder"},
        {kAudioDecoderComponentType, FourCC("lpcm"), apple, "Linear PCM Decoder"},
        {kAudioDecoderComponentType, FourCC("twos"), apple, "16-bit Big Endian Decoder"},
        {kAudioDecoderComponentType, FourCC("ima4"), apple, "IMA 4:1 Decoder"},
        {kAudioEncoderComponentType, FourCC("aac "), apple, "MPEG-4 AAC Encoder"},
        {kAudioEncoderComponentType, FourCC("ac-3"), apple, "AC-3 Encoder"},
        {kAudioEncoderComponentType, FourCC("alac"), apple, "Apple Lossless Encoder"},
        {kAudioEncoderComponentType, FourCC("lpcm"), apple, "Linear PCM Encoder"},
        {kAudioEncoderComponentType, FourCC("sowt"), apple, "16-bit Little Endian Encoder"},
    };
    for (const auto& r : rows) {
        // Zero for manufacturer, flags and mask matches anything, so only type and subtype select.
        // That way a second registration by another maker would be found as well.
        ComponentDescription looking{r.type, r.subtype, 0, 0, 0};
        const Component c = FindNextComponent(nullptr, &looking);
        // Fatal, because the calls below pass c on. A null there would start a new search instead
        // of continuing one.
        ASSERT_NE(c, nullptr) << std::hex << r.subtype;
        ComponentDescription cd{};
        ASSERT_EQ(GetComponentInfo(c, &cd, nullptr, nullptr, nullptr), noErr);
        EXPECT_EQ(cd.componentManufacturer, r.maker) << r.name;
        EXPECT_EQ(PascalName(c), r.name);
        // The search goes on behind c with the same description, so a null result means that c was
        // the only match.
        EXPECT_EQ(FindNextComponent(c, &looking), nullptr) << r.name << " registered twice";
        Open codec(r.type, r.subtype);
        ASSERT_NE(codec.ci, nullptr) << r.name;
        // The version has 1 in its high half and 0 in its low half.
        EXPECT_EQ(GetComponentVersion(codec.ci), 0x00010000) << r.name;
    }
    // DTS only as 'dts ': the subtypes a DTS reader tries first find nothing; nor is there any 'sdec'/'scom'.
    for (OSType subtype : {FourCC("DTS1"), FourCC("dtsl"), FourCC("DTS "), OSType(0x6D732001)}) {
        ComponentDescription looking{kAudioDecoderComponentType, subtype, 0, 0, 0};
        EXPECT_EQ(FindNextComponent(nullptr, &looking), nullptr) << std::hex << subtype;
    }
    for (OSType type : {FourCC("sdec"), FourCC("scom")}) {
        // Subtype 0 matches any subtype, so one search covers the whole component type.
        ComponentDescription looking{type, 0, 0, 0, 0};
        EXPECT_EQ(FindNextComponent(nullptr, &looking), nullptr);
    }
}

// Asks for the size of the format list first, then reads the list and scans it for a 16-bit linear
// PCM entry that is not float. Byte order and signedness are not looked at. A failing call counts
// as not offered.
bool Has16BitIntegerPCM(AudioCodec ci, AudioCodecPropertyID id)
{
    UInt32 size = 0;
    Boolean writable;
    // 40 is the size of one AudioStreamBasicDescription: an 8-byte double and eight 4-byte fields.
    // An empty list or one with a partial entry is rejected before the division below.
    if (AudioCodecGetPropertyInfo(ci, id, &size, &writable) != noErr || size == 0 || size % 40)
        return false;
    std::vector<AudioStreamBasicDescription> v(size / 40);
    // size still holds the full list size from the first call and tells this one how much room v
    // has.
    if (AudioCodecGetProperty(ci, id, &size, v.data()) != noErr)
        return false;
    for (const auto& a : v)
        if (a.mFormatID == kAudioFormatLinearPCM && a.mBitsPerChannel == 16 && !(a.mFormatFlags & kAudioFormatFlagIsFloat))
            return true;
    return false;
}

// PCM sits on opposite sides of the two kinds: encoders take it in, so their input list is
// checked, while decoders give it out, so their output list is.
TEST_F(AudioCodecs, FormatListsOffer16BitIntegerPCM)
{
    for (OSType subtype : {FourCC("aac "), FourCC("ac-3"), FourCC("alac"), FourCC("lpcm")}) {
        Open enc(kAudioEncoderComponentType, subtype);
        ASSERT_NE(enc.ci, nullptr);
        EXPECT_TRUE(Has16BitIntegerPCM(enc.ci, kAudioCodecPropertySupportedInputFormats)) << std::hex << subtype;
    }
    for (OSType subtype : {FourCC("aac "), FourCC("ac-3"), FourCC("ec-3"), FourCC("dts "), FourCC(".mp3"),
                           FourCC(".mp2"), FourCC("alac"), FourCC("twos")}) {
        Open dec(kAudioDecoderComponentType, subtype);
        ASSERT_NE(dec.ci, nullptr);
        EXPECT_TRUE(Has16BitIntegerPCM(dec.ci, kAudioCodecPropertySupportedOutputFormats)) << std::hex << subtype;
        // The input list names the codec's own format.
        AudioStreamBasicDescription in{};
        // Room for exactly one description, so the call must succeed with that much and only the
        // first entry is compared.
        UInt32 size = sizeof in;
        ASSERT_EQ(AudioCodecGetProperty(dec.ci, kAudioCodecPropertySupportedInputFormats, &size, &in), noErr);
        EXPECT_EQ(in.mFormatID, subtype);
    }
    // A buffer too small for one description is refused, not overrun.
    Open enc(kAudioEncoderComponentType, FourCC("aac "));
    // One byte less than the 40 that a single description takes.
    UInt8 small[39];
    UInt32 size = sizeof small;
    EXPECT_EQ(AudioCodecGetProperty(enc.ci, kAudioCodecPropertySupportedInputFormats, &size, small),
              kAudioCodecBadPropertySizeError);
}

TEST_F(AudioCodecs, SettingsAreACFArrayOfDictionaries)
{
    Open enc(kAudioEncoderComponentType, FourCC("aac "));
    UInt32 size = 0;
    Boolean writable;
    ASSERT_EQ(AudioCodecGetPropertyInfo(enc.ci, kAudioCodecPropertySettings, &size, &writable), noErr);
    // The property value is the array reference itself, not the array's contents, so its size is
    // that of a pointer.
    ASSERT_EQ(size, sizeof(CFArrayRef));
    CFArrayRef array = nullptr;
    ASSERT_EQ(AudioCodecGetProperty(enc.ci, kAudioCodecPropertySettings, &size, &array), noErr);
    // Fatal, since the Core Foundation calls below must not be given a null reference.
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
    ASSERT_GE(CFArrayGetCount(array), 3);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
        EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(array, i)), CFDictionaryGetTypeID());
    // The caller owns the array it got from the property and has to release it. The dictionaries
    // taken from it are only borrowed and must not be released.
    CFRelease(array);
}

// Stores 32-bit samples the way a PCM kind holds them.
Bytes Store(const std::vector<SInt32>& s, UInt32 bytes, bool big, bool offset8 = false)
{
    Bytes v;
    for (SInt32 x : s) {
        UInt8 b[4];
        // Samples are left-aligned in 32 bits, so the top bytes are the ones kept. With 2 bytes,
        // 0x12345678 shifts by 16 to 0x1234, stored as 12 34 big-endian or 34 12 little-endian.
        // Going through UInt32 keeps sign bits from being shifted in.
        const UInt32 u = UInt32(x) >> (32 - 8 * bytes);
        for (UInt32 i = 0; i < bytes; ++i)
            b[i] = UInt8(u >> (8 * (big ? bytes - 1 - i : i)));
        // Flipping the top bit turns signed into offset-binary: silence 0 becomes 0x80 and -128
        // becomes 0. Only b[0] is touched, which suits the one-byte samples this is used for.
        if (offset8)
            b[0] ^= 0x80;
        v.insert(v.end(), b, b + bytes);
    }
    return v;
}
// Scales samples by 1 / 2^31 into the range from -1 up to but not including 1, and stores them as
// floats or doubles. With the big flag the bytes are swapped, which presumes a little-endian host.
Bytes StoreFloats(const std::vector<SInt32>& s, bool big, bool dbl)
{
    Bytes v;
    for (SInt32 x : s) {
        UInt8 b[8];
        if (dbl) {
            // A double has 53 bits of precision, so each 32-bit sample survives exactly.
            const double d = x / 2147483648.0;
            std::memcpy(b, &d, 8);
        } else {
            // A float has only 24 bits of precision. The result is exact just for samples whose
            // low 8 bits are clear, which is why the fl32 case is fed from s24 and not s32.
            const float f = float(x / 2147483648.0);
            std::memcpy(b, &f, 4);
        }
        const size_t n = dbl ? 8 : 4;
        if (big)
            std::reverse(b, b + n);
        v.insert(v.end(), b, b + n);
    }
    return v;
}

// Decodes all of in (one append, then produce until nothing comes) into frames of out's format.
Bytes Decode(AudioCodec ci, const Bytes& in, const AudioStreamBasicDescription& outFormat, UInt32 chunkFrames = 4096)
{
    // bytes goes in as the amount offered and comes back as the amount taken. The check below
    // demands that one append takes the whole input, since nothing here offers a remainder again.
    UInt32 bytes = UInt32(in.size()), packets = 0;
    EXPECT_EQ(AudioCodecAppendInputData(ci, in.data(), &bytes, &packets, nullptr), noErr);
    EXPECT_EQ(bytes, in.size());
    Bytes out;
    for (;;) {
        // chunkFrames limits one call, not the total. A small value makes the decoder hand out its
        // output over several calls, which tests that it keeps its place between them.
        Bytes chunk(chunkFrames * outFormat.mBytesPerFrame);
        UInt32 size = UInt32(chunk.size()), n = chunkFrames, status = 0;
        EXPECT_EQ(AudioCodecProduceOutputPackets(ci, chunk.data(), &size, &n, nullptr, &status), noErr);
        // Only the size bytes the call reports are kept; the rest of the chunk is filler.
        out.insert(out.end(), chunk.begin(), chunk.begin() + size);
        // Stops on an empty result or when the status no longer says that more is waiting. The
        // bytes were already appended above, so the last partial chunk is not lost.
        if (n == 0 || status != kAudioCodecProduceOutputPacketSuccessHasMore)
            break;
    }
    return out;
}

std::vector<SInt32> Ramp(size_t n, int shift)
{
    // Values with only the top bits set, so every kind holds them exactly.
    std::vector<SInt32> v;
    // The samples jump about over the whole range, both signs included, rather than rising. For i
    // = 1 the product is 0x9E3779B1: shift 16 gives 0x9E370000, shift 24 gives 0x9E000000 and
    // shift 0 keeps it whole.
    for (size_t i = 0; i < n; ++i)
        v.push_back(SInt32(UInt32((i * 2654435761u) >> shift) << shift));
    return v;
}

// Decodes each PCM kind to native 32-bit integers. Since that form is left-aligned like the Ramp
// values, the output must equal the samples the input was stored from, with no tolerance.
TEST_F(AudioCodecs, PCMKindsDecodeExactly)
{
    // The shift clears the bits that a kind cannot hold: 24 for 8-bit, 16 for 16-bit and 8 for
    // 24-bit samples. 600 divides evenly into both stereo and three-channel frames.
    const std::vector<SInt32> s8 = Ramp(600, 24), s16 = Ramp(600, 16), s24 = Ramp(600, 8);
    const std::vector<SInt32> s32 = Ramp(600, 0);
    const struct {
        const char* name;
        AudioStreamBasicDescription in;
        Bytes bytes;
        // Points at the vectors above, which therefore have to outlive the table.
        const std::vector<SInt32>* expected;
    } cases[] = {
        {"twos", PCM(44100, 2, 16, kInt | kBig, FourCC("twos")), Store(s16, 2, true), &s16},
        {"sowt", PCM(44100, 2, 16, kInt, FourCC("sowt")), Store(s16, 2, false), &s16},
        {"in24", PCM(44100, 2, 24, kInt | kBig, FourCC("in24")), Store(s24, 3, true), &s24},
        {"in32 little (enda)", PCM(44100, 2, 32, kInt, FourCC("in32")), Store(s32, 4, false), &s32},
        {"raw ", PCM(44100, 2, 8, 0, FourCC("raw ")), Store(s8, 1, false, true), &s8},
        {"lpcm 16 big", PCM(44100, 2, 16, kInt | kBig), Store(s16, 2, true), &s16},
        {"lpcm 24 little", PCM(44100, 3, 24, kInt), Store(s24, 3, false), &s24},
        {"lpcm 8 signed", PCM(44100, 2, 8, kInt), Store(s8, 1, false), &s8},
        {"fl32", PCM(44100, 2, 32, kFloat | kBig, FourCC("fl32")), StoreFloats(s24, true, false), &s24},
        {"fl64", PCM(44100, 2, 64, kFloat | kBig, FourCC("fl64")), StoreFloats(s32, true, true), &s32},
    };
    for (const auto& c : cases) {
        Open dec(kAudioDecoderComponentType, c.in.mFormatID);
        ASSERT_NE(dec.ci, nullptr) << c.name;
        const AudioStreamBasicDescription out = PCM(44100, c.in.mChannelsPerFrame, 32, kInt);
        ASSERT_EQ(AudioCodecInitialize(dec.ci, &c.in, &out, nullptr, 0), noErr) << c.name;
        // 128 frames per call splits the output: 300 stereo frames need at least three calls, and
        // the 200 three-channel frames at least two.
        const Bytes got = Decode(dec.ci, c.bytes, out, 128);
        // Dividing and multiplying by the channel count rounds down to whole frames. With 600
        // samples nothing is lost, so 2400 bytes are expected in each case.
        ASSERT_EQ(got.size(), c.expected->size() / c.in.mChannelsPerFrame * c.in.mChannelsPerFrame * 4) << c.name;
        std::vector<SInt32> values(got.size() / 4);
        std::memcpy(values.data(), got.data(), got.size());
        // The size was asserted above, so the index stays inside both vectors. ASSERT stops at the
        // first wrong sample instead of reporting hundreds.
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], (*c.expected)[i]) << c.name << " sample " << i;
    }
}

// Feeds the same mono floats to a linear PCM decoder once per output form and compares whole byte
// strings, so width, byte order, offset and rounding are all checked at once.
TEST_F(AudioCodecs, OutputTakesEveryAskedForm)
{
    // Floats k / 32768 convert exactly to every integer width.
    std::vector<float> in;
    // Runs from -1.0 to 32707 / 32768 in steps of 97, giving 676 values. Full scale +1.0 is never
    // reached, so scaling by 2^31 below cannot overflow an SInt32.
    for (int k = -32768; k < 32768; k += 97)
        in.push_back(float(k) / 32768.0f);
    in.push_back(0.5f);
    Bytes inBytes(in.size() * 4);
    std::memcpy(inBytes.data(), in.data(), inBytes.size());
    const AudioStreamBasicDescription inFormat = PCM(48000, 1, 32, kFloat);
    const struct {
        const char* name;
        AudioStreamBasicDescription out;
        UInt32 bytes;
        bool big;
        bool offset8;
    } cases[] = {
        {"16-bit", PCM(48000, 1, 16, kInt), 2, false, false},
        {"16-bit big-endian", PCM(48000, 1, 16, kInt | kBig), 2, true, false},
        {"24-bit packed", PCM(48000, 1, 24, kInt), 3, false, false},
        {"24-bit big-endian", PCM(48000, 1, 24, kInt | kBig), 3, true, false},
        {"32-bit", PCM(48000, 1, 32, kInt), 4, false, false},
        {"8-bit offset", PCM(48000, 1, 8, 0), 1, false, true},
    };
    for (const auto& c : cases) {
        Open dec(kAudioDecoderComponentType, kAudioFormatLinearPCM);
        ASSERT_EQ(AudioCodecInitialize(dec.ci, &inFormat, &c.out, nullptr, 0), noErr) << c.name;
        const Bytes got = Decode(dec.ci, inBytes, c.out);
        std::vector<SInt32> expected;
        for (float f : in) {
            // For k = -20352 the product is -79.5, which rounds to the even -80. For the last k,
            // 32707, it is about 127.8 and rounds to 128, which does not fit and is clipped to
            // 127. The shift then puts the value in the top byte, where Store looks for it.
            if (c.bytes == 1)   // 8 bits round to the nearest step (ties to even), clipped at the top
                expected.push_back(SInt32(UInt32(std::min(SInt32(std::nearbyint(double(f) * 128.0)), 127)) << 24));
            else
                expected.push_back(SInt32(std::lround(double(f) * 2147483648.0)));
        }
        // In the wider cases the scaled value is k times 65536, so its low 16 bits are zero and
        // the truncation in Store loses nothing.
        const Bytes want = Store(expected, c.bytes, c.big, c.offset8);
        EXPECT_EQ(got, want) << c.name;
    }
    // Float out, big-endian: the same floats byte-reversed.
    Open dec(kAudioDecoderComponentType, kAudioFormatLinearPCM);
    const AudioStreamBasicDescription outBig = PCM(48000, 1, 32, kFloat | kBig);
    ASSERT_EQ(AudioCodecInitialize(dec.ci, &inFormat, &outBig, nullptr, 0), noErr);
    // inBytes are the native little-endian floats, so reversing each group of four bytes gives the
    // expected big-endian output without any arithmetic.
    Bytes reversed = inBytes;
    for (size_t i = 0; i < reversed.size(); i += 4)
        std::reverse(reversed.begin() + std::ptrdiff_t(i), reversed.begin() + std::ptrdiff_t(i + 4));
    EXPECT_EQ(Decode(dec.ci, inBytes, outBig), reversed);
}

// Feeds six packets of a 1 kHz tone one at a time and demands the full output for each straight
// away. Afterwards it checks the reported priming and measures how close the resampled tone is to
// an ideal one.
TEST_F(AudioCodecs, RateChangeGivesEveryPacketItsFramesAtTheOutputRate)
{
    // 24 kHz in, 48 kHz out: each 512-frame packet gives exactly 1024 frames, the first ones led by the
    // resampler's delay as silence, reported as priming.
    Open dec(kAudioDecoderComponentType, kAudioFormatLinearPCM);
    const AudioStreamBasicDescription in = PCM(24000, 2, 16, kInt), out = PCM(48000, 2, 16, kInt);
    ASSERT_EQ(AudioCodecInitialize(dec.ci, &in, &out, nullptr, 0), noErr);
    std::vector<SInt16> tone(512 * 2);
    Bytes all;
    for (int packet = 0; packet < 6; ++packet) {
        // The phase counts from the start of the first packet, so the tone runs on without a jump
        // at packet borders. A jump would add error to the comparison at the end. Both channels
        // get the same value.
        for (size_t i = 0; i < 512; ++i)
            tone[2 * i] = tone[2 * i + 1] = SInt16(12000 * std::sin(2 * M_PI * 1000.0 * double(packet * 512 + int(i)) / 24000.0));
        // To the codec each PCM frame is a packet of its own, so the 512-frame block is announced
        // as 512 packets of 4 bytes.
        UInt32 bytes = 512 * 4, packets = 512;
        ASSERT_EQ(AudioCodecAppendInputData(dec.ci, tone.data(), &bytes, &packets, nullptr), noErr);
        Bytes got(1024 * 4);
        UInt32 size = UInt32(got.size()), n = 1024, status = 0;
        ASSERT_EQ(AudioCodecProduceOutputPackets(dec.ci, got.data(), &size, &n, nullptr, &status), noErr);
        // Both counts must be exact even for the first packet, where the delay is filled with
        // silence instead of being held back: 512 frames at twice the rate are 1024 frames, or
        // 4096 bytes.
        EXPECT_EQ(n, 1024u) << "packet " << packet;
        EXPECT_EQ(size, 4096u);
        all.insert(all.end(), got.begin(), got.begin() + size);
    }
    AudioCodecPrimeInfo prime{};
    UInt32 size = sizeof prime;
    ASSERT_EQ(AudioCodecGetProperty(dec.ci, kAudioCodecPropertyPrimeInfo, &size, &prime), noErr);
    // There must be some delay, but a bounded one. The upper limit also keeps the range compared
    // below well within the 6144 frames collected.
    EXPECT_GT(prime.leadingFrames, 0u);
    EXPECT_LT(prime.leadingFrames, 200u);
    std::vector<SInt16> s(all.size() / 2);
    std::memcpy(s.data(), all.data(), all.size());
    // Only the first half of the priming has to be exactly zero; the frames nearer the start of
    // the signal are not checked. The index is doubled to read the left channel of interleaved
    // stereo.
    for (UInt32 i = 0; i < prime.leadingFrames / 2; ++i)
        EXPECT_EQ(s[2 * i], 0) << i;
    // After the delay the signal is the 1 kHz tone at 48 kHz: compare with the ideal one.
    double err = 0, power = 0;
    // Output frame leadingFrames corresponds to input time zero, hence the subtraction in the
    // ideal phase. Another 200 frames are skipped so that the onset of the tone is not counted as
    // error.
    for (size_t i = prime.leadingFrames + 200; i < s.size() / 2; ++i) {
        const double ideal = 12000 * std::sin(2 * M_PI * 1000.0 * double(i - prime.leadingFrames) / 48000.0);
        err += (s[2 * i] - ideal) * (s[2 * i] - ideal);
        power += ideal * ideal;
    }
    // 40 dB means the error power is below one ten-thousandth of the signal power, an error of
    // about 1 percent in amplitude.
    EXPECT_GT(10 * std::log10(power / err), 40.0);
}

// Encodes native 16-bit stereo into several PCM kinds and compares the complete output. Wider
// kinds must hold the sample in their top bytes with zeros below: 0x9E37 becomes 9E 37 00 in
// 'in24'.
TEST_F(AudioCodecs, PCMEncodersStoreTheirKind)
{
    const std::vector<SInt32> s16 = Ramp(1000, 16);
    Bytes native(s16.size() * 2);
    for (size_t i = 0; i < s16.size(); ++i) {
        // Brings the left-aligned sample back down to 16 bits. Ramp cleared the low half, so
        // nothing is lost.
        const SInt16 v = SInt16(s16[i] >> 16);
        std::memcpy(&native[2 * i], &v, 2);
    }
    const AudioStreamBasicDescription in = PCM(44100, 2, 16, kInt);
    const struct {
        OSType format;
        AudioStreamBasicDescription out;
        Bytes expected;
    } cases[] = {
        {FourCC("twos"), PCM(44100, 2, 16, kInt | kBig, FourCC("twos")), Store(s16, 2, true)},
        {FourCC("sowt"), PCM(44100, 2, 16, kInt, FourCC("sowt")), Store(s16, 2, false)},
        {FourCC("in24"), PCM(44100, 2, 24, kInt | kBig, FourCC("in24")), Store(s16, 3, true)},
        {kAudioFormatLinearPCM, PCM(44100, 2, 32, kInt | kBig), Store(s16, 4, true)},
    };
    for (const auto& c : cases) {
        Open enc(kAudioEncoderComponentType, c.format);
        ASSERT_EQ(AudioCodecInitialize(enc.ci, &in, &c.out, nullptr, 0), noErr) << std::hex << c.format;
        UInt32 bytes = UInt32(native.size()), packets = 0;
        ASSERT_EQ(AudioCodecAppendInputData(enc.ci, native.data(), &bytes, &packets, nullptr), noErr);
        ASSERT_EQ(bytes, native.size());
        // Reset because the previous call left the number of bytes taken in it. The append of zero
        // bytes that follows tells the encoder that the input is over.
        bytes = 0;
        ASSERT_EQ(AudioCodecAppendInputData(enc.ci, nullptr, &bytes, &packets, nullptr), noErr);
        Bytes out;
        for (;;) {
            Bytes chunk(4096);
            // One description for each packet that may come back, so the length has to match n.
            // The 500 frames exceed 333, so more than one call is needed, while 4096 bytes hold
            // 333 frames of even the 8-byte kind.
            std::vector<AudioStreamPacketDescription> d(333);
            UInt32 size = UInt32(chunk.size()), n = 333, status = 0;
            ASSERT_EQ(AudioCodecProduceOutputPackets(enc.ci, chunk.data(), &size, &n, d.data(), &status), noErr);
            out.insert(out.end(), chunk.begin(), chunk.begin() + size);
            // Here only an empty result ends the loop; the status is not consulted. Leaving at
            // this point also keeps n - 1 below from wrapping around.
            if (n == 0)
                break;
            // The last packet has to end exactly where the reported bytes end.
            EXPECT_EQ(d[n - 1].mStartOffset + d[n - 1].mDataByteSize, size);
        }
        EXPECT_EQ(out, c.expected) << std::hex << c.format;
    }
}

// Each block opens its own decoder and drives it into calls that must fail. Where the result code
// is part of the contract it is compared exactly; elsewhere any error will do.
TEST_F(AudioCodecs, Refusals)
{
    AudioStreamBasicDescription aac{};
    aac.mSampleRate = 44100;
    aac.mFormatID = kAudioFormatMPEG4AAC;
    aac.mFramesPerPacket = 1024;
    aac.mChannelsPerFrame = 2;
    const AudioStreamBasicDescription out = PCM(44100, 2, 32, kFloat);
    {
        Open dec(kAudioDecoderComponentType, FourCC("aac "));
        // The decoder has not been initialized yet, so even a well-formed append has to fail with
        // a state error.
        UInt32 bytes = 4, packets = 1;
        const UInt8 four[4] = {};
        EXPECT_EQ(AudioCodecAppendInputData(dec.ci, four, &bytes, &packets, nullptr), kAudioCodecStateError);
        // The outer descriptor announces 34 bytes, but only four follow its length field.
        const UInt8 truncated[] = {0x03, 0x80, 0x80, 0x80, 34, 0, 0, 0, 0x04};
        EXPECT_NE(AudioCodecInitialize(dec.ci, &aac, &out, truncated, sizeof truncated), noErr);
        // The wrong format for the component.
        AudioStreamBasicDescription ac3 = aac;
        ac3.mFormatID = kAudioFormatAC3;
        EXPECT_EQ(AudioCodecInitialize(dec.ci, &ac3, &out, nullptr, 0), kAudioCodecUnsupportedFormatError);
        // A packet description reaching past the bytes given.
        ASSERT_EQ(AudioCodecInitialize(dec.ci, &aac, &out, nullptr, 0), noErr);
        // Starts at byte 2 and is 4 bytes long, so it would end at byte 6 of the 4 supplied.
        AudioStreamPacketDescription d{2, 0, 4};
        bytes = 4;
        packets = 1;
        EXPECT_EQ(AudioCodecAppendInputData(dec.ci, four, &bytes, &packets, &d), paramErr);
        // An initialized codec must refuse a second Initialize until AudioCodecUninitialize has
        // been called; the two calls after this one show that the pair then works.
        EXPECT_EQ(AudioCodecInitialize(dec.ci, &aac, &out, nullptr, 0), kAudioCodecStateError);
        AudioCodecUninitialize(dec.ci);
        EXPECT_EQ(AudioCodecInitialize(dec.ci, &aac, &out, nullptr, 0), noErr);
    }
    {
        // Apple Lossless needs its cookie; a cookie whose atom is cut short is refused.
        Open dec(kAudioDecoderComponentType, FourCC("alac"));
        AudioStreamBasicDescription alac = aac;
        alac.mFormatID = kAudioFormatAppleLossless;
        alac.mFramesPerPacket = 4096;
        EXPECT_NE(AudioCodecInitialize(dec.ci, &alac, &out, nullptr, 0), noErr);
        // The 'frma' atom is complete, but the 'alac' atom claims 36 bytes and only 10 of them are
        // present.
        const UInt8 cut[] = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c', 0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0};
        EXPECT_NE(AudioCodecInitialize(dec.ci, &alac, &out, cut, sizeof cut), noErr);
    }
    {
        // Output that is not packed linear PCM.
        Open dec(kAudioDecoderComponentType, FourCC("aac "));
        AudioStreamBasicDescription planar = out;
        // The format is otherwise the one accepted in the first block, so this flag alone has to
        // cause the refusal.
        planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
        EXPECT_EQ(AudioCodecInitialize(dec.ci, &aac, &planar, nullptr, 0), kAudioCodecUnsupportedFormatError);
        // 12 bits do not fill whole bytes, so the samples cannot be packed.
        AudioStreamBasicDescription odd = PCM(44100, 2, 12, kInt);
        EXPECT_EQ(AudioCodecInitialize(dec.ci, &aac, &odd, nullptr, 0), kAudioCodecUnsupportedFormatError);
    }
}

// A WAVEFORMATEX (little-endian): tag, channels, rate, bytes per second, block align, bits, extra data.
Bytes WaveFormatEx(UInt16 tag, UInt16 channels, UInt32 rate, UInt32 bytesPerSecond, UInt16 blockAlign,
                   const Bytes& extra, int cbSizeDelta = 0)
{
    Bytes b;
    // Appends the low n bytes of x, lowest first: 44100 is 0xAC44, so with n = 4 it becomes 44 AC
    // 00 00.
    auto le = [&](UInt32 x, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(UInt8(x >> (8 * i)));
    };
    // The comma operator runs these from left to right, so the order written is the byte order of
    // the structure. With the size field on the next line the fixed part is 18 bytes.
    le(tag, 2), le(channels, 2), le(rate, 4), le(bytesPerSecond, 4), le(blockAlign, 2), le(16, 2);
    // cbSizeDelta makes the stated size disagree with the data: ten extra bytes and a delta of 1
    // claim eleven.
    le(UInt32(int(extra.size()) + cbSizeDelta), 2);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}
// The 'wave' body of the generic importer's WMA descriptions.
Bytes WaveBody(UInt16 tag, const Bytes& wfex)
{
    // The data format is the low byte of the tag behind 'm', 's', 0x01, so tag 0x161 gives the
    // type 0x6D730161. Only tags 0x100 to 0x1FF come out right.
    Bytes b{0, 0, 0, 12, 'f', 'r', 'm', 'a', 'm', 's', 0x01, UInt8(tag)};
    // An atom's size counts its own 8-byte header, so the 28 bytes of mono2 give 36. Unlike the
    // wave format inside, it is written big-endian.
    const UInt32 n = UInt32(8 + wfex.size());
    b.insert(b.end(), {UInt8(n >> 24), UInt8(n >> 16), UInt8(n >> 8), UInt8(n), 'w', 'f', 'e', 'x'});
    b.insert(b.end(), wfex.begin(), wfex.end());
    // The terminator, an atom of 8 bytes with type zero.
    b.insert(b.end(), {0, 0, 0, 8, 0, 0, 0, 0});
    return b;
}

// Runs through accepted and refused cookies, handed over with Initialize or beforehand as a
// property. The refused rows differ from a good one in a missing, damaged or contradictory detail,
// and an accepted cookie has to read back unchanged.
TEST_F(AudioCodecs, WMADecodersTakeTheirSetUpFromTheWaveFormat)
{
    const Bytes extra2{0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, extra1{0, 0, 1, 0};
    const Bytes mono2 = WaveFormatEx(0x161, 1, 44100, 8000, 371, extra2);
    const Bytes stereo1 = WaveFormatEx(0x160, 2, 22050, 6000, 278, extra1);
    // Holds the same ten extra bytes as mono2 but claims eleven, which would run into the
    // terminator that WaveBody puts behind it.
    const Bytes longExtra = WaveFormatEx(0x161, 1, 44100, 8000, 371, extra2, 1);
    const struct {
        const char* name;
        OSType format;
        UInt32 channels;   // of the description; 0 leaves it to the cookie
        double rate;
        Bytes cookie;
        bool asProperty;
        OSStatus expected;
    } cases[] = {
        {"WMA 2, 'wave' body", 0x6D730161, 1, 44100, WaveBody(0x161, mono2), false, noErr},
        {"WMA 2, bare", 0x6D730161, 1, 44100, mono2, false, noErr},
        {"WMA 2, as the cookie property", 0x6D730161, 1, 44100, WaveBody(0x161, mono2), true, noErr},
        {"WMA 2, channels and rate from the cookie", 0x6D730161, 0, 0, mono2, false, noErr},
        {"WMA 1 stereo", 0x6D730160, 2, 22050, WaveBody(0x160, stereo1), false, noErr},
        {"no cookie", 0x6D730161, 1, 44100, {}, false, kAudioCodecUnsupportedFormatError},
        {"WMA 1 cookie for WMA 2", 0x6D730161, 2, 22050, WaveBody(0x160, stereo1), false,
         kAudioCodecUnsupportedFormatError},
        {"cut short", 0x6D730161, 1, 44100, Bytes(mono2.begin(), mono2.begin() + 17), false,
         kAudioCodecUnsupportedFormatError},
        {"cbSize past the end", 0x6D730161, 1, 44100, WaveBody(0x161, longExtra), false,
         kAudioCodecUnsupportedFormatError},
        {"no block size", 0x6D730161, 1, 44100, WaveFormatEx(0x161, 1, 44100, 8000, 0, extra2), false,
         kAudioCodecUnsupportedFormatError},
        {"no bit rate", 0x6D730161, 1, 44100, WaveFormatEx(0x161, 1, 44100, 0, 371, extra2), false,
         kAudioCodecUnsupportedFormatError},
        {"three channels", 0x6D730161, 3, 44100, WaveFormatEx(0x161, 3, 44100, 8000, 371, extra2), false,
         kAudioCodecUnsupportedFormatError},
        {"channels unlike the description", 0x6D730161, 2, 44100, mono2, false, kAudioCodecUnsupportedFormatError},
        {"rate unlike the description", 0x6D730161, 1, 48000, mono2, false, kAudioCodecUnsupportedFormatError},
    };
    for (const auto& c : cases) {
        Open dec(kAudioDecoderComponentType, c.format);
        ASSERT_NE(dec.ci, nullptr) << c.name;
        AudioStreamBasicDescription in{};
        in.mSampleRate = c.rate;
        in.mFormatID = c.format;
        in.mChannelsPerFrame = c.channels;
        // Where the row leaves rate or channels at 0, the output asks for 44100 Hz mono, which is
        // what the cookie of that row says.
        const AudioStreamBasicDescription out = PCM(c.rate ? c.rate : 44100, c.channels ? c.channels : 1, 16, kInt);
        // The property has to be set before Initialize, which then gets no cookie argument and
        // must use the stored one.
        if (c.asProperty) {
            ASSERT_EQ(
                AudioCodecSetProperty(dec.ci, kAudioCodecPropertyMagicCookie, UInt32(c.cookie.size()), c.cookie.data()),
                noErr);
        }
        // False both for the property row and for the row without a cookie, so in either case
        // Initialize is given a null pointer and size 0.
        const bool inline_ = !c.asProperty && !c.cookie.empty();
        EXPECT_EQ(AudioCodecInitialize(dec.ci, &in, &out, inline_ ? c.cookie.data() : nullptr,
                                       inline_ ? UInt32(c.cookie.size()) : 0),
                  c.expected)
            << c.name;
        // A refused row has no accepted set-up to read back.
        if (c.expected != noErr)
            continue;
        // The cookie is kept as it was given.
        Bytes kept(c.cookie.size() + 8);
        UInt32 size = UInt32(kept.size());
        ASSERT_EQ(AudioCodecGetProperty(dec.ci, kAudioCodecPropertyMagicCookie, &size, kept.data()), noErr) << c.name;
        kept.resize(size);
        EXPECT_EQ(kept, c.cookie) << c.name;
    }
}

// The threads do not assert; each counts itself as good only after a complete run, and the main
// thread checks the total. A thread that returns early therefore shows up as a total below 4.
TEST_F(AudioCodecs, InstancesOnSeveralThreadsAtOnce)
{
    // Each thread encodes a tone to AAC with its own encoder and decodes it with its own decoder.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&good, t] {
            Open enc(kAudioEncoderComponentType, kAudioFormatMPEG4AAC);
            Open dec(kAudioDecoderComponentType, kAudioFormatMPEG4AAC);
            const AudioStreamBasicDescription pcm = PCM(44100, 2, 16, kInt);
            AudioStreamBasicDescription aac{};
            aac.mSampleRate = 44100;
            aac.mFormatID = kAudioFormatMPEG4AAC;
            aac.mChannelsPerFrame = 2;
            aac.mFramesPerPacket = 1024;
            if (!enc.ci || !dec.ci || AudioCodecInitialize(enc.ci, &pcm, &aac, nullptr, 0) != noErr)
                return;
            // The order matters: the encoder is initialized first, its cookie is then read, and
            // the decoder is set up from that cookie. size shrinks from 256 to the real cookie
            // length on the way.
            Bytes cookie(256);
            UInt32 size = UInt32(cookie.size());
            if (AudioCodecGetProperty(enc.ci, kAudioCodecPropertyMagicCookie, &size, cookie.data()) != noErr ||
                AudioCodecInitialize(dec.ci, &aac, &pcm, cookie.data(), size) != noErr)
                return;
            // A fifth of a second: 8820 stereo frames, or 17640 samples.
            std::vector<SInt16> tone(44100 / 5 * 2);
            // The threads use 300, 350, 400 and 450 Hz, so their data differ. The integer division
            // i / 2 gives both channels of a frame the same phase.
            for (size_t i = 0; i < tone.size(); ++i)
                tone[i] = SInt16(8000 * std::sin(2 * M_PI * (300.0 + 50 * t) * double(i / 2) / 44100.0));
            UInt32 bytes = UInt32(tone.size() * 2), packets = 0;
            if (AudioCodecAppendInputData(enc.ci, tone.data(), &bytes, &packets, nullptr) != noErr)
                return;
            // An append of zero bytes marks the end of the input, so the loop below can draw out
            // the remaining packets until none come.
            UInt32 zero = 0;
            AudioCodecAppendInputData(enc.ci, nullptr, &zero, &packets, nullptr);
            size_t decodedFrames = 0, units = 0;
            for (;;) {
                Bytes out(8192);
                AudioStreamPacketDescription d[4];
                UInt32 outBytes = UInt32(out.size()), n = 4, status = 0;
                if (AudioCodecProduceOutputPackets(enc.ci, out.data(), &outBytes, &n, d, &status) != noErr || n == 0)
                    break;
                for (UInt32 i = 0; i < n; ++i, ++units) {
                    // Both are updated by the call, so they are set afresh for each packet.
                    UInt32 b = d[i].mDataByteSize, one = 1;
                    // The data pointer passed below already points at this packet, so its offset
                    // here is 0 and not the one the encoder reported.
                    AudioStreamPacketDescription pd{0, 1024, d[i].mDataByteSize};
                    AudioCodecAppendInputData(dec.ci, out.data() + d[i].mStartOffset, &b, &one, &pd);
                    std::vector<SInt16> frames(2048);
                    // 1024 stereo frames of 16 bits are 4096 bytes, the size of frames.
                    UInt32 fb = 4096, fn = 1024, fs = 0;
                    if (AudioCodecProduceOutputPackets(dec.ci, frames.data(), &fb, &fn, nullptr, &fs) == noErr)
                        decodedFrames += fn;
                }
            }
            // Each packet has to yield its full 1024 frames, the first included. The test on units
            // keeps a run that encoded nothing from passing as 0 == 0.
            if (units > 0 && decodedFrames == units * 1024)
                ++good;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 4);
}

}   // namespace
