// Sound data rates of hand-built settings containers and of the movie exporter's own settings, MPEG-4
// decompression parameters walked inside their handle, the audio names with and without the string list,
// CoreFoundation numbers, and the layer's own codecs after EnterMovies.

#include "qtutils/audio/UQTUtilsAudioCodecs.h"

#include "foundation/CFStringUtils.h"

#include <AudioUnit/AudioCodec.h>
#include <ByteOrder.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QuickTimeComponents.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Text(const TCFString& s)
{
    std::string out;
    EXPECT_TRUE(CFStringToStdString(s, out, kCFStringEncodingUTF8));
    return out;
}

// An atom {size, type, data}.
Bytes Atom(OSType type, const Bytes& data)
{
    // The size is big-endian and includes the 8 header bytes, so four bytes of data make an atom
    // of 12.
    Bytes b;
    AppendBE32(b, uint32_t(8 + data.size()));
    AppendBE32(b, type);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// An 'esds' atom: ES descriptor with the flags byte, a decoder configuration with the bit rates, a
// decoder-specific info and an SL configuration. Long lengths use the four-byte expandable form.
struct Esds {
    // With the defaults the atom has 39 bytes: 8 of header, 4 of version and flags, the ES tag and
    // its length byte, and 25 bytes of ES content, of which 17 are the decoder configuration.
    uint32_t avg = 128000;
    uint8_t esFlags = 0;
    uint8_t esTag = 3, configTag = 4;
    uint32_t version = 0;
    bool longLengths = false;
    // Added to the lengths written but not to the bytes, so a test can make a descriptor claim
    // more or less than it has.
    int esLengthDelta = 0, configLengthDelta = 0;

    // This and the methods after it change a copy and return it, so calls can be chained from a
    // default and the object they start from stays as it was.
    Esds Avg(uint32_t v) const
    {
        Esds e = *this;
        e.avg = v;
        return e;
    }
    Esds Flags(uint8_t v) const
    {
        Esds e = *this;
        e.esFlags = v;
        return e;
    }
    Esds Tags(uint8_t es, uint8_t config) const
    {
        Esds e = *this;
        e.esTag = es;
        e.configTag = config;
        return e;
    }
    Esds Version(uint32_t v) const
    {
        Esds e = *this;
        e.version = v;
        return e;
    }
    Esds Long() const
    {
        Esds e = *this;
        e.longLengths = true;
        return e;
    }
    Esds Deltas(int es, int config) const
    {
        Esds e = *this;
        e.esLengthDelta = es;
        e.configLengthDelta = config;
        return e;
    }

    // Both forms hold the value in one byte of seven bits, so n has to stay below 128. In the long
    // form the three 0x80 bytes say that more follows and add nothing to the value.
    Bytes Length(size_t n) const
    {
        if (longLengths)
            return {0x80, 0x80, 0x80, uint8_t(n)};
        return {uint8_t(n)};
    }
    Bytes Build() const
    {
        // These five bytes and the two rates make the 13 fixed bytes that a configuration needs at
        // least.
        Bytes config = {0x40, 0x15, 0, 0x18, 0};
        // Deliberately different from the average: a reader that took this field would return
        // 129000 for the default 128000.
        AppendBE32(config, avg + 1000);   // maxBitrate
        AppendBE32(config, avg);
        config.insert(config.end(), {5, 2, 0x12, 0x10});
        Bytes es = {0, 1, esFlags, configTag};
        // The delta goes in here, after the content is complete, so the bytes that follow keep
        // their true layout.
        const Bytes configLength = Length(size_t(int(config.size()) + configLengthDelta));
        es.insert(es.end(), configLength.begin(), configLength.end());
        es.insert(es.end(), config.begin(), config.end());
        es.insert(es.end(), {6, 1, 2});
        Bytes data;
        AppendBE32(data, version);
        data.push_back(esTag);
        const Bytes esLength = Length(size_t(int(es.size()) + esLengthDelta));
        data.insert(data.end(), esLength.begin(), esLength.end());
        data.insert(data.end(), es.begin(), es.end());
        return Atom(FourCC("esds"), data);
    }
};

// The format code is written with its highest byte first, like the other fields of these atoms.
Bytes Frma(OSType format = FourCC("mp4a"))
{
    return Atom(FourCC("frma"), {uint8_t(format >> 24), uint8_t(format >> 16), uint8_t(format >> 8), uint8_t(format)});
}
Bytes Mp4a() { return Atom(FourCC("mp4a"), {0, 0, 0, 0}); }
Bytes Terminator() { return Atom(0, {}); }

// The handle is made with exactly the size of the bytes, which gives the walk its outer limit.
int RateOf(const Bytes& parameters)
{
    Handle h = nullptr;
    EXPECT_EQ(PtrToHand(parameters.data(), &h, Size(parameters.size())), noErr);
    const int rate = UQTUtils::GetMPEG4AudioDataRate(h);
    DisposeHandle(h);
    return rate;
}

TEST(UQTUtilsAudioCodecsTest, MPEG4DataRateWalksTheAtomsInsideTheHandle)
{
    const Bytes good = Esds().Build();
    // The size goes from 12 to 16 and four bytes are added to match, so the next atom still begins
    // where the size says. The 0 expected therefore comes from the unusual size of the 'frma' and
    // not from a walk that lost its place.
    Bytes fourByteFrma = Frma();
    fourByteFrma[3] = 16;   // declares 16 bytes
    fourByteFrma.insert(fourByteFrma.end(), 4, 0);
    // A size of 7 is less than the header itself; stepping by it would land inside the same atom.
    Bytes small = Mp4a();
    small[3] = 7;
    const struct {
        // The low five flag bits (0x1F) are priority and change nothing, while each of the top
        // three bits (0x80, 0x40, 0x20) makes the result 0.
        const char* what;
        // The lengths sit on the limits. The ES content is 25 bytes, so +1 runs one past the atom
        // and -10 leaves 15, under the 16 needed. The configuration is 17 bytes, so +8 claims 25
        // where 20 remain in the ES, and -5 leaves 12, under 13.
        Bytes bytes;
        // The rate is handed back as the same 32 bits, so 0x80000001 is expected as a negative int
        // and is neither clamped nor refused.
        int rate;
    } kCases[] = {
        {"frma, mp4a, esds, end", Cat({Frma(), Mp4a(), good, Terminator()}), 128000},
        {"esds alone", good, 128000},
        {"an unknown atom first", Cat({Atom(FourCC("xxxx"), Bytes(20, 9)), good}), 128000},
        {"four-byte lengths", Esds().Avg(96000).Long().Build(), 96000},
        {"priority bits in the flags", Esds().Flags(0x1F).Build(), 128000},
        {"top bit of the rate", Esds().Avg(0x80000001u).Build(), int(0x80000001u)},
        {"frma of another format", Cat({Frma(FourCC("aac ")), good}), 0},
        {"frma of 16 bytes", Cat({fourByteFrma, good}), 0},
        {"an atom under 8 bytes", Cat({small, good}), 0},
        {"the terminator first", Cat({Terminator(), good}), 0},
        {"no esds", Cat({Frma(), Mp4a(), Terminator()}), 0},
        {"stream dependence", Esds().Flags(0x80).Build(), 0},
        {"URL bit", Esds().Flags(0x40).Build(), 0},
        {"OCR stream", Esds().Flags(0x20).Build(), 0},
        {"esds version 1", Esds().Version(0x01000000).Build(), 0},
        {"esds flags", Esds().Version(1).Build(), 0},
        {"not an ES descriptor", Esds().Tags(5, 4).Build(), 0},
        {"not a decoder configuration", Esds().Tags(3, 5).Build(), 0},
        {"ES longer than the atom", Esds().Deltas(1, 0).Build(), 0},
        {"ES under 16 bytes", Esds().Deltas(-10, 0).Build(), 0},
        {"configuration past the ES", Esds().Deltas(0, 8).Build(), 0},
        {"configuration under 13 bytes", Esds().Deltas(0, -5).Build(), 0},
        {"7 bytes", Bytes(7, 0), 0},
        {"esds under 32 bytes", Atom(FourCC("esds"), Bytes(20, 0)), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RateOf(c.bytes), c.rate);
    }
    EXPECT_EQ(UQTUtils::GetMPEG4AudioDataRate(nullptr), 0);
}

TEST(UQTUtilsAudioCodecsTest, MPEG4DataRateOfAnAtomLongerThanItsHandleIsZero)
{
    // The 'esds' claims 200 bytes more than the handle holds; its descriptors claim them too. Each byte
    // cut from the end must give 0 without a read past the handle.
    Esds big = Esds().Avg(64000);
    Bytes atom = big.Build();
    const size_t full = atom.size();
    // From the bare 8-byte header up to one byte short of the whole atom. The size field still
    // claims the full 39 bytes in each round.
    for (size_t keep = 8; keep < full; ++keep) {
        Bytes cut(atom.begin(), atom.begin() + ptrdiff_t(keep));
        Handle h = NewHandle(Size(keep));   // exactly the bytes, so a sanitizer sees any read beyond
        ASSERT_NE(h, nullptr);
        std::memcpy(*h, cut.data(), keep);
        // A partial atom counts as none, even when the cut falls after the bit rate and the number
        // itself is still there.
        EXPECT_EQ(UQTUtils::GetMPEG4AudioDataRate(h), 0) << keep;
        DisposeHandle(h);
    }
    // The third size byte is worth 256, so the 39 bytes now claim to be 295 in a handle of 39.
    atom[2] = 1;   // size + 256
    EXPECT_EQ(RateOf(atom), 0);
    // The same atom unharmed gives its rate, so the zeros above come from the lengths and not from
    // the content.
    EXPECT_EQ(RateOf(Esds().Avg(64000).Build()), 64000);
}

// A settings container with the four atoms (each left out when its size is 0) under the parent.
struct Settings {
    OSType format = FourCC("twos");
    // A 16.16 fixed-point number: the whole hertz are in the upper 16 bits and the fraction is in
    // the lower.
    uint32_t rate = 44100u << 16;
    int16_t channels = 2, bits = 16;
    // A parent of 0 puts the atoms directly at the root of the container.
    OSType parent = FourCC("soun");
    int formatSize = 4, rateSize = 4, channelsSize = 2, bitsSize = 2;
    Bytes cdec;

    Settings Format(OSType v) const
    {
        Settings s = *this;
        s.format = v;
        return s;
    }
    // Takes whole hertz, at most 65535, because the shift leaves 16 bits for them.
    Settings Hertz(uint32_t v) const
    {
        Settings s = *this;
        s.rate = v << 16;
        return s;
    }
    // Takes the fixed-point value as it is stored, for a rate with a fraction.
    Settings RawRate(uint32_t v) const
    {
        Settings s = *this;
        s.rate = v;
        return s;
    }
    Settings Channels(int16_t v) const
    {
        Settings s = *this;
        s.channels = v;
        return s;
    }
    Settings Bits(int16_t v) const
    {
        Settings s = *this;
        s.bits = v;
        return s;
    }
    Settings Parent(OSType v) const
    {
        Settings s = *this;
        s.parent = v;
        return s;
    }
    // Changes only how many bytes are written. A size other than the usual one makes an atom that
    // is present but malformed, and 0 leaves it out.
    Settings Sizes(int f, int r, int c, int b) const
    {
        Settings s = *this;
        s.formatSize = f, s.rateSize = r, s.channelsSize = c, s.bitsSize = b;
        return s;
    }
    Settings Cdec(Bytes v) const
    {
        Settings s = *this;
        s.cdec = std::move(v);
        return s;
    }

    // The caller owns the container and has to dispose of it.
    QTAtomContainer Build() const
    {
        QTAtomContainer c = nullptr;
        EXPECT_EQ(QTNewAtomContainer(&c), noErr);
        // Stays at the root unless a parent atom is inserted, in which case the insertion stores
        // the new atom's offset here.
        QTAtom under = kParentAtomIsContainer;
        if (parent) {
            EXPECT_EQ(QTInsertChild(c, kParentAtomIsContainer, parent, 1, 0, 0, nullptr, &under), noErr);
        }
        auto add = [&](OSType type, uint64_t value, int size) {
            if (size == 0)
                return;
            Bytes b;
            // Writes the lowest size bytes of the value, highest first. A rate of 44100 cut to 2
            // bytes therefore gives 0, 0, and a channel count of 2 widened to 4 bytes gives 0, 0,
            // 0, 2.
            for (int i = size - 1; i >= 0; --i)
                b.push_back(uint8_t(value >> (8 * i)));
            EXPECT_EQ(QTInsertChild(c, under, type, 1, 0, size, b.data(), nullptr), noErr);
        };
        add(FourCC("ssct"), format, formatSize);
        add(FourCC("ssrt"), rate, rateSize);
        // The cast to 16 bits keeps a negative count from being sign-extended into the wider
        // value: -2 is stored as FF FE.
        add(FourCC("sscc"), uint16_t(channels), channelsSize);
        add(FourCC("ssss"), uint16_t(bits), bitsSize);
        if (!cdec.empty()) {
            EXPECT_EQ(QTInsertChild(c, under, FourCC("cdec"), 1, 0, SInt32(cdec.size()),
                                    const_cast<uint8_t*>(cdec.data()), nullptr),
                      noErr);
        }
        return c;
    }
};

// Builds a fresh container for each case and disposes of it, so no atoms carry over from one case
// to the next.
int RateOf(const Settings& s, OSType parent)
{
    QTAtomContainer c = s.Build();
    const int rate = UQTUtils::GetSoundDataRate(c, parent);
    QTDisposeAtomContainer(c);
    return rate;
}

TEST(UQTUtilsAudioCodecsTest, SoundDataRateByFormat)
{
    const OSType soun = FourCC("soun");
    const Bytes parameters = Cat({Frma(), Mp4a(), Esds().Build(), Terminator()});
    const Settings S;
    // 65535 Hz x 8 x (4096 x 32767 bytes per frame), cut to 32 bits.
    const int kWrapped = int32_t(uint32_t(uint64_t(65535) * 8 * 4096 * 32767));
    // The plain PCM cases expect hertz x 8 x bytes per sample x channels, with the bits rounded up
    // to whole bytes: 44100 x 8 x 2 x 2 = 1411200, and 12 bits count as 2 bytes, so 8000 x 8 x 2 x
    // 1 = 128000.
    const struct {
        const char* what;
        // '42ni' and 'alaw' are counted with 4 in place of 8: 44100 x 4 x 3 x 2 = 1058400 for
        // 24-bit stereo. 'ima4' comes to a quarter of the PCM rate, 1411200 / 4 = 352800.
        Settings settings;
        // The other compressed formats divide the PCM rate by 3, 6 or 9 and drop the remainder, so
        // Qclp gives 128000 / 9 = 14222. QDM2, QDMC and samr have fixed rates, and mp4a takes its
        // rate from the 'cdec' parameters. A missing or wrongly sized atom gives 0.
        int rate;
    } kCases[] = {
        {"twos 44.1 kHz stereo 16", S, 1411200},
        {"ima4 44.1 kHz stereo 16", S.Format(FourCC("ima4")), 352800},
        {"IMA tag", S.Format(0x6D730011), 352800},
        {"MAC3 22.05 kHz mono 8", S.Format(FourCC("MAC3")).Hertz(22050).Channels(1).Bits(8), 22050 * 8 / 3},
        {"MAC6 22.05 kHz mono 8", S.Format(FourCC("MAC6")).Hertz(22050).Channels(1).Bits(8), 22050 * 8 / 6},
        {"Qclp 8 kHz mono 16", S.Format(FourCC("Qclp")).Hertz(8000).Channels(1), 8000 * 16 / 9},
        {"QDM2 whatever the rest", S.Format(FourCC("QDM2")).Hertz(0).Channels(-4).Bits(0), 48000},
        {"QDMC", S.Format(FourCC("QDMC")), 48000},
        {"samr", S.Format(FourCC("samr")), 12200},
        {"12 bits count as 2 bytes", S.Format(FourCC("sowt")).Hertz(8000).Channels(1).Bits(12), 128000},
        {"24-bit in24", S.Format(FourCC("in24")).Hertz(48000).Bits(24), 2304000},
        {"fl64 5.1", S.Format(FourCC("fl64")).Hertz(48000).Channels(6).Bits(64), 18432000},
        {"23ni counted as PCM", S.Format(FourCC("23ni")).Bits(32), 2822400},
        {"NONE counted as PCM", S.Format(FourCC("NONE")).Channels(1).Bits(8), 352800},
        {"raw counted as PCM", S.Format(FourCC("raw ")).Channels(1).Bits(8), 352800},
        {"42ni counted by four", S.Format(FourCC("42ni")).Bits(24), 1058400},
        {"alaw counted by four", S.Format(FourCC("alaw")).Bits(8), 352800},
        {"the rate's fraction dropped", S.RawRate((44100u << 16) | 0x8000), 1411200},
        {"negative channel count", S.Hertz(8000).Channels(-2), -256000},
        {"32-bit wrap", S.Hertz(65535).Channels(32767).Bits(32767), kWrapped},
        {"MAC3 after the wrap", S.Format(FourCC("MAC3")).Hertz(65535).Channels(32767).Bits(32767), kWrapped / 3},
        {"mp4a with parameters", S.Format(FourCC("mp4a")).Cdec(parameters), 128000},
        {"mp4a with the URL bit", S.Format(FourCC("mp4a")).Cdec(Cat({Frma(), Esds().Flags(0x40).Build()})), 0},
        {"mp4a without parameters", S.Format(FourCC("mp4a")), 0},
        {"no ssss", S.Sizes(4, 4, 2, 0), 0},
        {"no ssct", S.Sizes(0, 4, 2, 2), 0},
        {"ssrt of 2 bytes", S.Sizes(4, 2, 2, 2), 0},
        {"sscc of 4 bytes", S.Sizes(4, 4, 4, 2), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RateOf(c.settings, soun), c.rate);
    }
    // The parent decides where the atoms are looked for.
    const Settings atRoot = S.Parent(0);
    EXPECT_EQ(RateOf(atRoot, 0), 1411200);
    // The atoms exist but not under a 'soun' parent, and the lookup must not fall back to the
    // root. The next line tries the reverse.
    EXPECT_EQ(RateOf(atRoot, soun), 0);
    EXPECT_EQ(RateOf(Settings{}, 0), 0);
    EXPECT_EQ(RateOf(Settings{}, FourCC("vide")), 0);
    // The 'cdec' atom has to be looked up under the same parent as the other four.
    const Settings mp4aAtRoot = S.Format(FourCC("mp4a")).Parent(0).Cdec(parameters);
    EXPECT_EQ(RateOf(mp4aAtRoot, 0), 128000);
    EXPECT_EQ(UQTUtils::GetSoundDataRate(nullptr, soun), 0);
}

// For the tests that need the layer's own components, which are registered by EnterMovies; the
// tests above work on bytes and containers alone.
class UQTUtilsAudioMoviesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};

// Reads a big-endian value of up to 8 bytes, the size of the buffer. The buffer starts as zeros,
// so a failed copy is recorded and does not put stray bytes into the value.
uint64_t ReadAtom(QTAtomContainer c, QTAtom parent, OSType type, int size)
{
    const QTAtom atom = QTFindChildByID(c, parent, type, 1, nullptr);
    EXPECT_NE(atom, 0) << type;
    uint8_t b[8] = {};
    SInt32 copied = 0;
    EXPECT_EQ(QTCopyAtomDataToPtr(c, atom, false, size, b, &copied), noErr);
    uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v = v << 8 | b[i];
    return v;
}

TEST_F(UQTUtilsAudioMoviesTest, SoundDataRateOfTheMovieExportersOwnSettings)
{
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    QTAtomContainer settings = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(exporter, &settings), noErr);
    // The settings container belongs to the test and not to the exporter, so it remains usable
    // after the instance is closed.
    CloseComponent(exporter);
    ASSERT_NE(settings, nullptr);
    const QTAtom sound = QTFindChildByID(settings, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
    ASSERT_NE(sound, 0);
    const OSType format = OSType(ReadAtom(settings, sound, FourCC("ssct"), 4));
    // Shifts out the 16 fraction bits and leaves whole hertz.
    const int64_t hertz = int64_t(ReadAtom(settings, sound, FourCC("ssrt"), 4) >> 16);
    // The cast to 16 bits brings back the sign that ReadAtom's unsigned value does not show.
    const int64_t channels = int16_t(ReadAtom(settings, sound, FourCC("sscc"), 2));
    const int64_t bits = int16_t(ReadAtom(settings, sound, FourCC("ssss"), 2));
    ASSERT_GT(hertz, 0);
    // The exporter's default is one of the integer PCM formats, counted at 8 bits per byte.
    EXPECT_TRUE(format == FourCC("twos") || format == FourCC("sowt") || format == FourCC("raw ") ||
                format == FourCC("in24") || format == FourCC("in32"))
        << format;
    // The expected rate is worked out from the atoms just read and not from a constant, so the
    // test holds for whichever PCM default the exporter has.
    EXPECT_EQ(UQTUtils::GetSoundDataRate(settings, FourCC("soun")), int(hertz * 8 * ((bits + 7) / 8) * channels));
    EXPECT_EQ(UQTUtils::GetSoundDataRate(settings, 0), 0);   // the atoms are not at the root
    QTDisposeAtomContainer(settings);
}

TEST_F(UQTUtilsAudioMoviesTest, TheLayersCodecsGiveAndTakeSixteenBitPCM)
{
    EXPECT_TRUE(UQTUtils::AudioCodecSupports16BitPCM(kAudioEncoderComponentType, kAudioFormatMPEG4AAC));
    EXPECT_TRUE(UQTUtils::AudioCodecSupports16BitPCM(kAudioDecoderComponentType, kAudioFormatAC3));
    EXPECT_FALSE(UQTUtils::AudioCodecSupports16BitPCM(kAudioDecoderComponentType, FourCC("zzzz")));
    // The subtype belongs to a real audio codec, so the type alone makes this false.
    EXPECT_FALSE(UQTUtils::AudioCodecSupports16BitPCM(FourCC("imco"), kAudioFormatMPEG4AAC));

    // The layer has a decoder under the tag code too; 'dts ' has its own decoder here.
    const Component ac3 = UQTUtils::FindDecoderForCoreAudioFormat(kAudioFormatAC3);
    // The component is passed to GetComponentInfo below, so the test has to stop here if none was
    // found.
    ASSERT_NE(ac3, nullptr);
    ComponentDescription found = {};
    ASSERT_EQ(GetComponentInfo(ac3, &found, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(found.componentType, kAudioDecoderComponentType);
    // The decoder registered under the format's own code is preferred to the one under the tag
    // code.
    EXPECT_EQ(found.componentSubType, kAudioFormatAC3);
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(FourCC("zzzz")), nullptr);
}

TEST_F(UQTUtilsAudioMoviesTest, CapabilitiesPrintedToStandardError)
{
    testing::internal::CaptureStderr();
    UQTUtils::PrintAudioCodecCapabilities(kAudioEncoderComponentType, kAudioFormatMPEG4AAC);
    const std::string printed = testing::internal::GetCapturedStderr();
    // Looks for two headings only, because the values between them depend on the codec.
    EXPECT_NE(printed.find("Format"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Bit Rate"), std::string::npos) << printed;

    // Two ways to have nothing to print: a type that is not an audio codec with a subtype that is,
    // and a decoder type with a subtype nobody has. Both must stay silent and not print an error.
    for (const OSType type : {FourCC("imco"), OSType(kAudioDecoderComponentType)}) {
        testing::internal::CaptureStderr();
        UQTUtils::PrintAudioCodecCapabilities(type, type == FourCC("imco") ? kAudioFormatMPEG4AAC : FourCC("zzzz"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// A resource file holding the test's string list, made current while it lives.
class NamesResourceFile {
public:
    // Each step that fails returns early with mOk still false, and the destructor then cleans up
    // just what was reached.
    NamesResourceFile()
    {
        // A writable array, because mkdtemp puts the chosen name over the X characters.
        char folder[] = "/tmp/qtutils-audio-names-XXXXXX";
        if (!mkdtemp(folder))
            return;
        mFolder = folder;
        FSRef parent, file;
        if (FSPathMakeRef(reinterpret_cast<const UInt8*>(folder), &parent, nullptr) != noErr)
            return;
        const UniChar name[] = {'n', '.', 'r', 's', 'r', 'c'};
        FSCreateResFile(&parent, 6, name, 0, nullptr, &file, nullptr);
        if (ResError() != noErr)
            return;
        mRef = FSOpenResFile(&file, fsRdWrPerm);
        if (mRef <= 0)
            return;
        // AddResource puts the resource into the current file, so this has to come first.
        UseResFile(mRef);
        // The position in the list is what counts, starting from 1, so entries must not be moved
        // or removed; 'unused' holds the fourth place. The ^0 is replaced by a number: entry 5
        // with 16 gives '16-bit PCM'.
        const char* entries[] = {"Mono", "Stereo", "^0 channels", "unused",      "^0-bit PCM", "Float",
                                 "5.1",  "7.1",    "Commentary",  "Descriptive", "Other"};
        // A string list starts with its count as a big-endian 16-bit number, here the 11 entries
        // above, and then has each string after a length byte.
        Bytes list = {0, 11};
        for (const char* e : entries) {
            list.push_back(uint8_t(std::strlen(e)));
            list.insert(list.end(), e, e + std::strlen(e));
        }
        Handle h = nullptr;
        if (PtrToHand(list.data(), &h, Size(list.size())) != noErr)
            return;
        // From here on the handle belongs to the resource file, which is why nothing disposes of
        // it in this class.
        AddResource(h, FourCC("STR#"), UQTUtils::kAudioNamesStringList, reinterpret_cast<ConstStr255Param>("\0"));
        mOk = ResError() == noErr;
    }
    ~NamesResourceFile()
    {
        // The file is closed before its folder is removed, and closing it also takes the string
        // list out of later lookups.
        if (mRef > 0)
            CloseResFile(mRef);
        // The name is empty when no folder was made, and then there is nothing to remove.
        if (!mFolder.empty())
            std::system(("rm -rf " + mFolder).c_str());
    }
    bool Ok() const { return mOk; }

private:
    std::string mFolder;
    ResFileRefNum mRef = -1;
    bool mOk = false;
};

// The names first without the string list (the fallbacks Kinoport shows), then with a test list opened
// after those lookups missed.
TEST(UQTUtilsAudioNamesTest, NamesWithoutAndWithTheStringList)
{
    const struct {
        // 0 and 'NONE' are named like 'twos'. A code without a name of its own is shown in
        // capitals without its trailing spaces, while a space inside stays: 'xyz ' gives XYZ and
        // 'ab d' gives AB D. A zero byte ends the name, so 'a', 0, 'b', 'c' gives A.
        OSType format;
        const char* without;
        // Only the PCM names change with the list. They are put together from the bit-count entry
        // and, for the float formats, the 'Float' entry, as in '32-bit PCM Float'.
        const char* with;
    } kNames[] = {
        {0, "TWOS", "16-bit PCM"},
        {FourCC("NONE"), "TWOS", "16-bit PCM"},
        {FourCC("twos"), "TWOS", "16-bit PCM"},
        {FourCC("sowt"), "SOWT", "16-bit PCM"},
        {FourCC("raw "), "RAW", "8-bit PCM"},
        {FourCC("in24"), "IN24", "24-bit PCM"},
        {FourCC("42ni"), "42NI", "24-bit PCM"},
        {FourCC("in32"), "IN32", "32-bit PCM"},
        {FourCC("23ni"), "23NI", "32-bit PCM"},
        {FourCC("fl32"), "FL32", "32-bit PCM Float"},
        {FourCC("23lf"), "23LF", "32-bit PCM Float"},
        {FourCC("fl64"), "FL64", "64-bit PCM Float"},
        {FourCC("46lf"), "46LF", "64-bit PCM Float"},
        {FourCC("lpcm"), "PCM", "PCM"},
        {FourCC("aac "), "AAC", "AAC"},
        {FourCC("loas"), "AAC", "AAC"},
        {FourCC("mp4a"), "MPEG-4 Audio", "MPEG-4 Audio"},
        {FourCC("alac"), "Apple Lossless", "Apple Lossless"},
        {FourCC("MPEG"), "MPEG", "MPEG"},
        {FourCC("mpa "), "MPEG", "MPEG"},
        {FourCC(".mp1"), "MPEG", "MPEG"},
        {FourCC(".mp2"), "MPEG", "MPEG"},
        {0x6D730050, "MPEG", "MPEG"},
        {FourCC("m1a "), "MPEG-1", "MPEG-1"},
        {FourCC("m2a "), "MPEG-2", "MPEG-2"},
        {FourCC("ac-3"), "Dolby Digital", "Dolby Digital"},
        {0x6D732000, "Dolby Digital", "Dolby Digital"},
        {FourCC("ec-3"), "Dolby Digital Plus", "Dolby Digital Plus"},
        {FourCC("dts "), "DTS", "DTS"},
        {FourCC("mlp "), "Dolby Lossless", "Dolby Lossless"},
        {FourCC("sdds"), "SDDS", "SDDS"},
        {FourCC("xyz "), "XYZ", "XYZ"},
        {FourCC("ab d"), "AB D", "AB D"},
        {FourCC("a\0bc"), "A", "A"},
    };
    const struct {
        // Of the counts above two, 6 and 8 have names of their own; the others, zero and negative
        // ones included, go through the numbered entry.
        SInt16 channels;
        const char* with;
    } kChannels[] = {{1, "Mono"},         {2, "Stereo"},     {5, "5 channels"},
                     {6, "5.1"},          {8, "7.1"},        {0, "0 channels"},
                     {-3, "-3 channels"}, {3, "3 channels"}, {32767, "32767 channels"}};
    const struct {
        // Kinds 0 and 1 give an empty string even with the list, 3 and 4 share one entry, and from
        // 5 up to 255 the answer is 'Other'.
        UInt8 kind;
        const char* with;
    } kKinds[] = {{0, ""},      {1, ""},        {2, "Commentary"}, {3, "Descriptive"}, {4, "Descriptive"},
                  {5, "Other"}, {200, "Other"}, {255, "Other"}};

    // This pass has to run before the list is opened. The second pass asks the same questions, so
    // a lookup that remembered its miss would fail there.
    for (const auto& n : kNames)
        EXPECT_EQ(Text(UQTUtils::GetAudioCodecName(n.format)), n.without) << n.format;
    // Channel and language texts have no built-in fallback, so they are empty without the list,
    // unlike the codec names.
    for (const auto& c : kChannels)
        EXPECT_EQ(Text(UQTUtils::GetNumChannelsDescription(c.channels)), "") << c.channels;
    for (const auto& k : kKinds)
        EXPECT_EQ(Text(UQTUtils::GetLanguageExtensionString(k.kind)), "") << int(k.kind);

    NamesResourceFile file;
    ASSERT_TRUE(file.Ok());
    for (const auto& n : kNames)
        EXPECT_EQ(Text(UQTUtils::GetAudioCodecName(n.format)), n.with) << n.format;
    for (const auto& c : kChannels)
        EXPECT_EQ(Text(UQTUtils::GetNumChannelsDescription(c.channels)), c.with) << c.channels;
    for (const auto& k : kKinds)
        EXPECT_EQ(Text(UQTUtils::GetLanguageExtensionString(k.kind)), k.with) << int(k.kind);
}

// Compares the value even when the call fails. The variable starts at zero, so an expected 0
// beside a false result means that a failed reading left nothing in it.
template <class T> bool Read(CFTypeRef value, CFNumberType type, T expected)
{
    T got{};
    const bool ok = UQTUtils::GetNumberFromCFValue(value, type, &got);
    EXPECT_EQ(got, expected) << type;
    return ok;
}

template <class T> void NumberRoundTrip(CFNumberType type, T value)
{
    SCOPED_TRACE(type);
    CFNumberRef number = CFNumberCreate(nullptr, type, &value);
    ASSERT_NE(number, nullptr);
    EXPECT_TRUE(Read<T>(number, type, value));
    // Reads the same number as a double too, so the requested type may differ from the stored one.
    // The values used below are all exact in a double, which lets the comparison be an equality.
    EXPECT_TRUE(Read<double>(number, kCFNumberFloat64Type, double(value)));
    CFRelease(number);
}

TEST(UQTUtilsAudioNumbersTest, NumbersFromCFNumbersAndStrings)
{
    NumberRoundTrip<SInt8>(kCFNumberSInt8Type, -12);
    NumberRoundTrip<SInt16>(kCFNumberSInt16Type, -1234);
    NumberRoundTrip<SInt32>(kCFNumberSInt32Type, 123456789);
    NumberRoundTrip<SInt64>(kCFNumberSInt64Type, 1234567890123LL);
    NumberRoundTrip<Float32>(kCFNumberFloat32Type, 1.5f);
    NumberRoundTrip<Float64>(kCFNumberFloat64Type, -2.25);
    NumberRoundTrip<char>(kCFNumberCharType, 'a');
    NumberRoundTrip<short>(kCFNumberShortType, 300);
    NumberRoundTrip<int>(kCFNumberIntType, -7);
    NumberRoundTrip<long>(kCFNumberLongType, 99999L);
    NumberRoundTrip<long long>(kCFNumberLongLongType, -5LL);
    NumberRoundTrip<float>(kCFNumberFloatType, 0.25f);
    NumberRoundTrip<double>(kCFNumberDoubleType, 1e10);
    NumberRoundTrip<CFIndex>(kCFNumberCFIndexType, 42);

    // Reading stops at the first character that does not belong to the number and keeps what came
    // before; 'abc' has no number at its start and fails.
    const TCFString mixed("12abc");
    EXPECT_TRUE(Read<SInt32>(mixed, kCFNumberSInt32Type, 12));
    EXPECT_TRUE(Read<int>(mixed, kCFNumberIntType, 12));
    EXPECT_FALSE(Read<SInt32>(TCFString("abc"), kCFNumberSInt32Type, 0));
    EXPECT_TRUE(Read<SInt8>(TCFString("-100"), kCFNumberSInt8Type, -100));
    EXPECT_TRUE(Read<signed char>(TCFString("7"), kCFNumberCharType, 7));
    EXPECT_TRUE(Read<SInt16>(TCFString("-300"), kCFNumberShortType, -300));
    // Too large for 32 bits, so it shows that the text is read at the full width of the type.
    EXPECT_TRUE(Read<SInt64>(TCFString("9000000000"), kCFNumberLongLongType, 9000000000LL));
    EXPECT_TRUE(Read<Float32>(TCFString("1.5"), kCFNumberFloatType, 1.5f));
    // A space before the number is accepted.
    EXPECT_TRUE(Read<Float64>(TCFString(" 2.25"), kCFNumberDoubleType, 2.25));
    EXPECT_TRUE(Read<long>(TCFString("77"), kCFNumberCFIndexType, 77));
    EXPECT_TRUE(Read<long>(TCFString("-77"), kCFNumberLongType, -77));
    EXPECT_FALSE(Read<long>(TCFString("77"), kCFNumberNSIntegerType, 0));   // a type without a reading
    EXPECT_FALSE(Read<SInt32>(TCFString(""), kCFNumberSInt32Type, 0));
    EXPECT_FALSE(Read<SInt32>(TCFString("caf\xC3\xA9"), kCFNumberSInt32Type, 0));   // not ASCII
    // All digits, so the length alone is the reason for the failure.
    std::string longText(300, '1');
    EXPECT_FALSE(Read<SInt32>(TCFString(longText.c_str()), kCFNumberSInt32Type, 0));   // past 256 bytes

    // An array is neither a number nor a string; it must be refused by its type and not be read as
    // one of them.
    CFArrayRef array = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    EXPECT_FALSE(Read<SInt32>(array, kCFNumberSInt32Type, 0));
    CFRelease(array);
    EXPECT_FALSE(Read<SInt32>(nullptr, kCFNumberSInt32Type, 0));
}

}   // namespace
