// The sound recompressors made from settings: which settings are refused before anything opens, the bit
// rate taken from the 'esds' of 'cdec', the descriptions of both forms byte for byte, every PCM kind a
// source delivers converted exactly, resampling and channel mixing, and the timing of what comes out.

#include "SoundEncoderTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace soundtest;

namespace {

// Fixture shared by the tests below. It holds no data of its own, so each test makes its own
// encoders and one test cannot disturb another.
class ExportSoundEncoders : public ::testing::Test {
protected:
    // QuickTime has to be started before its other calls are used. The fatal ASSERT here makes
    // gtest skip the test body when that fails.
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};

// Reads a description field in the host's byte order, in contrast to the atoms that follow the
// fixed fields, which are big-endian and go through LoadBE32. The memcpy allows any alignment.
// There is no bounds check, so the caller must know that at + sizeof(T) lies within d.
template <class T> T HostField(const Bytes& d, size_t at)
{
    T v{};
    std::memcpy(&v, &d[at], sizeof v);
    return v;
}

// The types of the atoms in a run, in order.
std::vector<OSType> AtomTypes(const UInt8* p, size_t n)
{
    std::vector<OSType> types;
    // An atom's size counts its own 8-byte header, so adding it leads to the next atom: a 12-byte
    // 'frma' at 0 puts its neighbour at 12. A tail shorter than a header ends the walk.
    for (size_t at = 0; at + 8 <= n;) {
        const UInt32 size = LoadBE32(p + at);
        // The type is recorded before the size is judged, so a closing atom of type 0 still shows
        // up in the list. A size below 8 then stops the loop, which could otherwise stand still on
        // a size of 0.
        types.push_back(LoadBE32(p + at + 4));
        if (size < 8)
            break;
        at += size;
    }
    return types;
}

// An expandable descriptor: tag, length, and where its body starts.
struct Descriptor {
    UInt8 tag = 0;
    size_t body = 0, length = 0;
};
// Decodes the tag and a length of one to four bytes, each giving 7 bits, with the high bit meaning
// that another follows. 80 80 80 22 and a plain 22 both give 34. Starting past the end returns tag
// 0, which fails the callers' tag tests. The length is not compared with the buffer here; that is
// left to the caller.
Descriptor ReadDescriptor(const Bytes& b, size_t at)
{
    Descriptor d;
    if (at >= b.size())
        return d;
    d.tag = b[at++];
    for (int i = 0; i < 4 && at < b.size(); ++i) {
        const UInt8 c = b[at++];
        d.length = d.length << 7 | (c & 0x7F);
        if (!(c & 0x80))
            break;
    }
    d.body = at;
    return d;
}

// avgBitrate and the decoder-specific info of an 'esds' atom (header included).
struct EsdsContent {
    UInt32 avgBitRate = 0;
    Bytes specific;
};
// Walks the nested descriptors ES (3), decoder config (4) and decoder-specific info (5). A wrong
// tag or a short buffer returns what has been read so far, so an empty or odd atom gives bit rate
// 0 and no specific bytes.
EsdsContent ReadEsds(const Bytes& esds)
{
    EsdsContent c;
    // The body of the atom starts at 12: 8 bytes of header, then 4 of version and flags.
    const Descriptor es = ReadDescriptor(esds, 12);
    if (es.tag != 3)
        return c;
    // Skips the 2-byte ES_ID and the flags byte. This holds only when the flags announce no
    // optional fields; otherwise those would stand here instead of the next descriptor.
    const Descriptor dcd = ReadDescriptor(esds, es.body + 3);
    if (dcd.tag != 4 || dcd.body + 13 > esds.size())
        return c;
    // Before avgBitrate come the object type (1), stream type and buffer size (4) and maxBitrate
    // (4), 9 bytes together. With its own 4 bytes the fixed part is 13 long, which is where the
    // next descriptor starts.
    c.avgBitRate = LoadBE32(&esds[dcd.body + 9]);
    const Descriptor dsi = ReadDescriptor(esds, dcd.body + 13);
    if (dsi.tag == 5 && dsi.body + dsi.length <= esds.size())
        c.specific.assign(esds.begin() + std::ptrdiff_t(dsi.body), esds.begin() + std::ptrdiff_t(dsi.body + dsi.length));
    return c;
}

// The fields of an AC-3 sync frame header, read bit by bit.
struct AC3Header {
    UInt32 fscod, frmsizecod, bsid, bsmod, acmod, lfeon;
};
// Reads the header most significant bit first. The position of lfeon depends on acmod, because up
// to two 2-bit mix fields may precede it: it is bit 51 for mono, 53 for stereo and 55 for acmod 7.
// The frame must therefore hold at least 7 bytes, which is not checked.
AC3Header ParseAC3(const Bytes& f)
{
    size_t bit = 32;   // after the sync word and crc1
    auto read = [&](int n) {
        UInt32 v = 0;
        for (int i = 0; i < n; ++i, ++bit)
            v = v << 1 | ((f[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    AC3Header h{};
    h.fscod = read(2);
    h.frmsizecod = read(6);
    h.bsid = read(5);
    h.bsmod = read(3);
    // The bits of acmod decide what follows: a centre mix level if there is a centre beside other
    // front channels, a surround mix level if bit 2 is set, and a surround mode for plain stereo.
    // They are read just to move past them.
    h.acmod = read(3);
    if ((h.acmod & 1) && h.acmod != 1)
        read(2);
    if (h.acmod & 4)
        read(2);
    if (h.acmod == 2)
        read(2);
    h.lfeon = read(1);
    return h;
}

// Without err, a failure to make the encoder is reported here and a null pointer may still come
// back, so callers check for null before using the result.
std::unique_ptr<CExportEncoder> Make(const ExportSoundSettings& s, ExportSoundInput in, ExportForm form,
                                     OSErr* err = nullptr)
{
    std::unique_ptr<CExportEncoder> e;
    const OSErr got = ExportMakeSoundEncoder(s, in, form, &e);
    if (err)
        *err = got;
    else
        EXPECT_EQ(got, noErr);
    return e;
}

// Feeds a generated 16-bit big-endian signal, at the same rate and channel count the encoder was
// told to expect, through to the end. If no encoder could be made the result is empty, and the
// callers' size checks then stop their test.
Encoded EncodeProgram(const ExportSoundSettings& s, ExportForm form, double rate, UInt32 channels, double seconds,
                      double noise = 0.0)
{
    auto e = Make(s, {rate, channels}, form);
    if (!e)
        return {};
    const std::vector<SInt16> pcm = Program(rate, channels, seconds, noise);
    // The samples are interleaved, so a frame is one sample from each channel: 0.5 s of stereo at
    // 44100 is 44100 samples but 22050 frames.
    const SInt32 frames = SInt32(pcm.size() / channels);
    Encoded out = EncodeAll(*e, PCMDescription(FourCC("twos"), 16, rate, channels), BigEndian16(pcm), frames, 3000);
    // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and so need a
    // void function.
    EXPECT_EQ(out.pushed, noErr);
    EXPECT_EQ(out.finished, noErr);
    return out;
}

// ---- settings checks

TEST_F(ExportSoundEncoders, SettingsOutsideWhatTheCodecTakesAreRefused)
{
    // kNone is not an error: settings that name no sound format give noErr with a null encoder,
    // while a refusal gives paramErr.
    enum Outcome { kNone, kMade, kRefused };
    // The paired cases sit on either side of a limit. For 'mp4a' at 48000 Hz stereo the lowest
    // rate is 2 * 8000 = 16000 bit/s and the highest 2 * 48000 * 6 = 576000, so 15999 and 576001
    // fail. A rate of 0 in the settings is filled from the source by going up to a rate the codec
    // has: 22254 becomes 24000 although 22050 is nearer, and 22050 becomes 32000 for AC-3.
    const struct {
        const char* name;
        ExportSoundSettings settings;
        ExportSoundInput input;
        ExportForm form;
        Outcome outcome;
        TimeScale scale;   // of a made encoder
    } cases[] = {
        {"no sound settings", ExportSoundSettings{}, {44100, 2}, ExportForm::QuickTime, kNone, 0},
        {"no format", Settings(0, 44100, 2, 16), {44100, 2}, ExportForm::QuickTime, kNone, 0},
        {"aac stereo", Settings(FourCC("aac "), 44100, 2, 16), {44100, 2}, ExportForm::QuickTime, kMade, 44100},
        {"mp4a 5.1", Settings(FourCC("mp4a"), 48000, 6, 16), {48000, 6}, ExportForm::ISO, kMade, 48000},
        {"aac 7 channels", Settings(FourCC("aac "), 44100, 7, 16), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"aac odd rate", Settings(FourCC("aac "), 44000, 2, 16), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"aac negative channels", Settings(FourCC("aac "), 44100, -1, 16), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"aac odd sample size", Settings(FourCC("aac "), 44100, 2, 12), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"aac rate from an odd source", Settings(FourCC("aac "), 0, 0, 0), {22254, 1}, ExportForm::QuickTime, kMade, 24000},
        {"mp4a below 8 kbit/s a channel", Settings(FourCC("mp4a"), 48000, 2, 16, MP4ACodecSettings(15999)), {48000, 2},
         ExportForm::QuickTime, kRefused, 0},
        {"mp4a at 8 kbit/s a channel", Settings(FourCC("mp4a"), 48000, 2, 16, MP4ACodecSettings(16000)), {48000, 2},
         ExportForm::QuickTime, kMade, 48000},
        {"mp4a at 6 bits a sample", Settings(FourCC("mp4a"), 48000, 2, 16, MP4ACodecSettings(576000)), {48000, 2},
         ExportForm::QuickTime, kMade, 48000},
        {"mp4a above 6 bits a sample", Settings(FourCC("mp4a"), 48000, 2, 16, MP4ACodecSettings(576001)), {48000, 2},
         ExportForm::QuickTime, kRefused, 0},
        {"ac-3 stereo", Settings(FourCC("ac-3"), 48000, 2, 16), {48000, 2}, ExportForm::ISO, kMade, 48000},
        {"ac-3 at 22.05 kHz", Settings(FourCC("ac-3"), 22050, 2, 16), {48000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"ac-3 8 channels", Settings(FourCC("ac-3"), 48000, 8, 16), {48000, 8}, ExportForm::QuickTime, kRefused, 0},
        {"ac-3 rate from a 22.05 kHz source", Settings(FourCC("ac-3"), 0, 2, 16), {22050, 2}, ExportForm::QuickTime,
         kMade, 32000},
        {"alac 16", Settings(FourCC("alac"), 44100, 2, 16), {44100, 2}, ExportForm::QuickTime, kMade, 44100},
        {"alac 24", Settings(FourCC("alac"), 44100, 2, 24), {44100, 2}, ExportForm::ISO, kMade, 44100},
        {"alac 20", Settings(FourCC("alac"), 44100, 2, 20), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"alac 32", Settings(FourCC("alac"), 44100, 2, 32), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"alac 9 channels", Settings(FourCC("alac"), 44100, 9, 16), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"twos", Settings(FourCC("twos"), 8000, 2, 16), {8000, 2}, ExportForm::QuickTime, kMade, 8000},
        {"twos 12 bits", Settings(FourCC("twos"), 8000, 2, 12), {8000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"twos below 1 kHz", Settings(FourCC("twos"), 999, 2, 16), {8000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"twos 65 channels", Settings(FourCC("twos"), 8000, 65, 16), {8000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"in24 of 16 bits", Settings(FourCC("in24"), 8000, 2, 16), {8000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"fl32 of 64 bits", Settings(FourCC("fl32"), 8000, 2, 64), {8000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"fl64", Settings(FourCC("fl64"), 8000, 2, 64), {8000, 2}, ExportForm::QuickTime, kMade, 8000},
        {"raw of 16 bits", Settings(FourCC("raw "), 8000, 1, 16), {8000, 1}, ExportForm::QuickTime, kRefused, 0},
        {"lpcm 24", Settings(FourCC("lpcm"), 8000, 2, 24), {8000, 2}, ExportForm::QuickTime, kMade, 8000},
        {"lpcm 20", Settings(FourCC("lpcm"), 8000, 2, 20), {8000, 2}, ExportForm::QuickTime, kRefused, 0},
        {"PCM in an MPEG-4 file", Settings(FourCC("twos"), 8000, 2, 16), {8000, 2}, ExportForm::ISO, kRefused, 0},
        {"a codec we do not have", Settings(FourCC("QDM2"), 44100, 2, 16), {44100, 2}, ExportForm::QuickTime, kRefused, 0},
        {"a mix without standard layout", Settings(FourCC("twos"), 8000, 2, 16), {8000, 13}, ExportForm::QuickTime,
         kRefused, 0},
        {"an absurd source rate", Settings(FourCC("twos"), 8000, 2, 16), {1e12, 2}, ExportForm::QuickTime, kRefused, 0},
        {"channels from the source", Settings(FourCC("twos"), 8000, 0, 16), {8000, 5}, ExportForm::QuickTime, kMade, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the pointer held before goes.
        std::unique_ptr<CExportEncoder> e = Make(Settings(FourCC("twos"), 8000, 2, 16), {8000, 2}, ExportForm::QuickTime);
        // The pointer has to start out holding an encoder. If it were null already, the null
        // checks below would pass even when the call left it untouched.
        ASSERT_NE(e, nullptr);
        const OSErr err = ExportMakeSoundEncoder(c.settings, c.input, c.form, &e);
        switch (c.outcome) {
        case kNone:
            EXPECT_EQ(err, noErr);
            EXPECT_EQ(e, nullptr);
            break;
        case kMade:
            ASSERT_EQ(err, noErr);
            ASSERT_NE(e, nullptr);
            // For settings with rate 0 this is the check that shows which rate was picked, as the
            // time scale of an encoder equals its output rate.
            EXPECT_EQ(e->Scale(), c.scale);
            break;
        case kRefused:
            EXPECT_EQ(err, paramErr);
            EXPECT_EQ(e, nullptr);
            break;
        }
    }
}

// An 'esds' that cannot be used is not a reason to refuse: the encoder is still made and falls
// back to its default rate. The result is read back from the 'esds' the encoder writes itself.
TEST_F(ExportSoundEncoders, TheBitRateComesFromTheEsdsAvgBitrate)
{
    Bytes truncated = MP4ACodecSettings(96000);
    truncated.resize(40);
    EsdsShape url, dependent, otherFrma, version1, bare;
    // Flag 0x40 announces a URL and 0x80 a stream dependence. Either one puts extra fields before
    // the decoder config, and the expected answer for both is the default rate.
    url.esFlags = 0x40;
    dependent.esFlags = 0x80;
    otherFrma.frma = FourCC("xxxx");
    version1.version = 1;
    bare.withFrma = false;
    const UInt32 kDefault = 128000;   // 64 kbit/s a channel
    // The rate asked for, 96000, differs from the default on purpose, so a case that should read
    // the atom cannot pass through the fallback.
    const struct {
        const char* name;
        Bytes cdec;
        UInt32 expected;
    } cases[] = {
        {"frma, mp4a, esds", MP4ACodecSettings(96000), 96000},
        {"without frma", MP4ACodecSettings(96000, bare), 96000},
        {"the URL flag set", MP4ACodecSettings(96000, url), kDefault},
        {"stream dependence set", MP4ACodecSettings(96000, dependent), kDefault},
        {"frma naming another format", MP4ACodecSettings(96000, otherFrma), kDefault},
        {"esds of version 1", MP4ACodecSettings(96000, version1), kDefault},
        {"cut inside the esds", truncated, kDefault},
        {"no cdec", {}, kDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = Make(Settings(FourCC("mp4a"), 44100, 2, 16, c.cdec), {44100, 2}, ExportForm::ISO);
        ASSERT_NE(e, nullptr);
        // The description is asked for with nothing pushed yet, so the bit rate in it comes from
        // the settings and not from measured packets.
        const Bytes esds = FindAtom(e->Description(), FourCC("esds"));
        ASSERT_FALSE(esds.empty());
        EXPECT_EQ(ReadEsds(esds).avgBitRate, c.expected);
    }
}

// ---- descriptions

TEST_F(ExportSoundEncoders, AACDescriptionsOfBothForms)
{
    const Encoded qt = EncodeProgram(Settings(FourCC("aac "), 44100, 2, 16), ExportForm::QuickTime, 44100, 2, 0.5);
    const Bytes& d = qt.description;
    // A version 1 description has 36 bytes of common fields and 16 more of its own, so its atoms
    // begin at 52.
    ASSERT_GE(d.size(), 52u);
    EXPECT_EQ(HostField<SInt32>(d, 0), SInt32(d.size()));
    EXPECT_EQ(HostField<OSType>(d, 4), FourCC("mp4a"));
    EXPECT_EQ(HostField<SInt16>(d, 16), 1);                  // version
    EXPECT_EQ(HostField<SInt16>(d, 24), 2);                  // channels
    EXPECT_EQ(HostField<SInt16>(d, 26), 16);
    EXPECT_EQ(HostField<SInt16>(d, 28), -2);                 // compression ID
    // The rate is 16.16 fixed point. 44100 << 16 needs all 32 bits, hence the unsigned literal.
    EXPECT_EQ(HostField<UnsignedFixed>(d, 32), 44100u << 16);
    EXPECT_EQ(HostField<UInt32>(d, 36), 1024u);              // frames per packet
    EXPECT_EQ(HostField<UInt32>(d, 48), 2u);                 // bytes per sample
    ASSERT_GE(d.size(), 60u);
    // The size of 'wave' must reach exactly to the end of the description, leaving no stray bytes
    // behind it.
    EXPECT_EQ(LoadBE32(&d[52]), d.size() - 52);
    EXPECT_EQ(LoadBE32(&d[56]), FourCC("wave"));
    // The children start at 60, after the 8-byte header of 'wave'. Their order is part of the
    // check: 'frma' comes first and an atom of type 0 closes the list.
    EXPECT_EQ(AtomTypes(&d[60], d.size() - 60),
              (std::vector<OSType>{FourCC("frma"), FourCC("mp4a"), FourCC("esds"), 0}));
    EXPECT_EQ(LoadBE32(&d[68]), FourCC("mp4a"));             // frma's format
    const EsdsContent qtEsds = ReadEsds(FindAtom(d, FourCC("esds")));
    ASSERT_GE(qtEsds.specific.size(), 2u);
    EXPECT_EQ(qtEsds.specific[0], 0x12);                     // AAC LC, 44.1 kHz, ...
    // The info packs 5 bits of object type (2), 4 of rate index (4) and 4 of channels (2): 00010
    // 0100 0010, or 12 10 in hex. The mask keeps the last bit of the rate index and the channel
    // bits, leaving out the three flags below them.
    EXPECT_EQ(qtEsds.specific[1] & 0xF8, 0x10);              // ... two channels

    const Encoded iso = EncodeProgram(Settings(FourCC("aac "), 44100, 2, 16), ExportForm::ISO, 44100, 2, 0.5);
    const Bytes& v0 = iso.description;
    ASSERT_GE(v0.size(), 44u);
    EXPECT_EQ(HostField<SInt32>(v0, 0), SInt32(v0.size()));
    // Version 0 has no extra fields and this form has no 'wave' around its atoms, so the 'esds'
    // starts right at 36.
    EXPECT_EQ(HostField<SInt16>(v0, 16), 0);
    EXPECT_EQ(HostField<SInt16>(v0, 24), 2);
    EXPECT_EQ(HostField<SInt16>(v0, 26), 16);
    EXPECT_EQ(HostField<UnsignedFixed>(v0, 32), 44100u << 16);
    EXPECT_EQ(LoadBE32(&v0[36]), v0.size() - 36);           // the esds fills the rest
    EXPECT_EQ(LoadBE32(&v0[40]), FourCC("esds"));
    EXPECT_EQ(LoadBE32(&v0[44]), 0u);                        // version and flags
    // The decoder setup must not depend on the form: both files carry the same AAC stream, just
    // wrapped differently.
    EXPECT_EQ(ReadEsds(FindAtom(v0, FourCC("esds"))).specific, qtEsds.specific);
}

// One second at 48000 Hz with 1024 frames of priming makes 49024 frames. That is 47 full packets,
// 48128 frames, and a last one of 896.
TEST_F(ExportSoundEncoders, AACPacketsFollowEachOtherAfterThePriming)
{
    const Encoded e = EncodeProgram(Settings(FourCC("aac "), 48000, 2, 16), ExportForm::QuickTime, 48000, 2, 1.0);
    ASSERT_FALSE(e.samples.empty());
    EXPECT_EQ(e.scale, 48000);
    TimeValue64 at = 0;
    for (const auto& s : e.samples) {
        // Each packet has to begin where the one before ended, with neither gap nor overlap.
        EXPECT_EQ(s.decodeTime, at);
        // The last packet stands only for what is left of the input.
        if (&s != &e.samples.back()) {
            EXPECT_EQ(s.duration, 1024);
        } else {
            EXPECT_LE(s.duration, 1024);
        }
        // The time scale is the sample rate, so one tick is one frame and both numbers agree.
        EXPECT_EQ(s.frames, s.duration);
        EXPECT_TRUE(s.sync);
        EXPECT_FALSE(s.data.empty());
        at += s.duration;
    }
    ASSERT_TRUE(e.ranged);
    // The range to play starts after the priming and has the length of the input, so the silence
    // the encoder puts in front is not heard.
    EXPECT_EQ(e.start, 1024);        // the encoder's priming
    EXPECT_EQ(e.duration, 48000);    // as long as the input
    // Priming and input together account for the whole track; nothing is left over behind the
    // range.
    EXPECT_EQ(at, e.start + e.duration);
}

// The 'dac3' atom repeats fields of the bit stream. Parsing a real frame and comparing it with the
// atom catches the two drifting apart.
TEST_F(ExportSoundEncoders, Dac3FieldsEqualTheFirstFrameHeader)
{
    // acmod 1 is mono, 2 is stereo and 7 is three front and two surround channels. Six channels
    // are those five plus the low-frequency one, so lfeon is set there alone.
    const struct {
        UInt32 channels;
        UInt32 acmod, lfeon;
        ExportForm form;
    } cases[] = {{1, 1, 0, ExportForm::QuickTime}, {2, 2, 0, ExportForm::ISO}, {6, 7, 1, ExportForm::QuickTime}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const Encoded e =
            EncodeProgram(Settings(FourCC("ac-3"), 48000, SInt16(c.channels), 16), c.form, 48000, c.channels, 0.2);
        ASSERT_FALSE(e.samples.empty());
        const Bytes dac3 = FindAtom(e.description, FourCC("dac3"));
        // 8 bytes of header and 3 of packed fields.
        ASSERT_EQ(dac3.size(), 11u);
        if (c.form == ExportForm::ISO) {
            EXPECT_EQ(HostField<SInt16>(e.description, 16), 0);
            EXPECT_EQ(Bytes(e.description.begin() + 36, e.description.end()), dac3);   // directly in the entry
        } else {
            EXPECT_EQ(HostField<SInt16>(e.description, 16), 1);
            EXPECT_EQ(AtomTypes(&e.description[60], e.description.size() - 60),
                      (std::vector<OSType>{FourCC("frma"), FourCC("dac3"), 0}));
        }
        const AC3Header h = ParseAC3(e.samples.front().data);
        // The 24 bits hold, from the top, fscod (2), bsid (5), bsmod (3), acmod (3), lfeon (1),
        // the bit rate code (5) and 5 reserved bits, which gives the shifts below.
        const UInt32 bits = UInt32(dac3[8]) << 16 | UInt32(dac3[9]) << 8 | dac3[10];
        EXPECT_EQ(bits >> 22, h.fscod);
        EXPECT_EQ((bits >> 17) & 31, h.bsid);
        EXPECT_EQ((bits >> 14) & 7, h.bsmod);
        EXPECT_EQ((bits >> 11) & 7, h.acmod);
        EXPECT_EQ((bits >> 10) & 1, h.lfeon);
        // Two neighbouring frmsizecod values share one bit rate and differ in frame size only, so
        // the atom stores the code without its lowest bit: 20 and 21 both become 10.
        EXPECT_EQ((bits >> 5) & 31, h.frmsizecod >> 1);
        EXPECT_EQ(h.acmod, c.acmod);
        EXPECT_EQ(h.lfeon, c.lfeon);
        // An AC-3 frame is six blocks of 256 samples. At 0.2 s there are 9600 frames of input,
        // enough to fill the first one.
        EXPECT_EQ(e.samples.front().frames, 1536);
    }
}

TEST_F(ExportSoundEncoders, ALACCarriesItsCookie)
{
    for (const ExportForm form : {ExportForm::QuickTime, ExportForm::ISO}) {
        SCOPED_TRACE(form == ExportForm::ISO ? "ISO" : "QuickTime");
        const Encoded e = EncodeProgram(Settings(FourCC("alac"), 44100, 2, 24), form, 44100, 2, 0.2);
        const Bytes& d = e.description;
        ASSERT_FALSE(e.samples.empty());
        EXPECT_EQ(HostField<SInt16>(d, 26), 24);
        // The search begins behind the 36 bytes of common fields, so the entry's own data format
        // field is not part of what is searched.
        const Bytes alac = FindAtom(Bytes(d.begin() + 36, d.end()), FourCC("alac"));
        // 8 bytes of header, 4 of version and flags, and the 24-byte ALAC configuration. That
        // configuration starts at 12, which is what the offsets below count from.
        ASSERT_EQ(alac.size(), 36u);
        EXPECT_EQ(LoadBE32(&alac[12]), 4096u);   // frames per packet
        EXPECT_EQ(alac[17], 24);                 // bit depth
        EXPECT_EQ(alac[21], 2);                  // channels
        EXPECT_EQ(LoadBE32(&alac[32]), 44100u);  // sample rate
        if (form == ExportForm::ISO) {
            EXPECT_EQ(HostField<SInt16>(d, 16), 0);
            EXPECT_EQ(Bytes(d.begin() + 36, d.end()), alac);
        } else {
            EXPECT_EQ(HostField<SInt16>(d, 16), 1);
            EXPECT_EQ(AtomTypes(&d[60], d.size() - 60), (std::vector<OSType>{FourCC("frma"), FourCC("alac"), 0}));
        }
    }
}

// ---- PCM

// Every delivered kind of the same signal (8-bit values, exact in all of them) into 'in32'.
TEST_F(ExportSoundEncoders, EveryDeliveredPCMKindConvertsExactly)
{
    std::vector<int> v;
    // 37 is odd, so the values run through all 256 steps from -128 to 127 before repeating. Both
    // extremes are covered, where sign and scaling mistakes show.
    for (int i = 0; i < 2 * 700; ++i)
        v.push_back(((i * 37) % 256) - 128);
    // Writes the lowest bytes of each word in the order asked for; the sign extension above them
    // is dropped. For -128 shifted by 8, two big-endian bytes come out as 80 00.
    auto store = [&](int bytes, bool little, auto value) {
        Bytes b;
        for (int x : v) {
            const UInt64 w = value(x);
            for (int j = 0; j < bytes; ++j)
                b.push_back(UInt8(w >> (8 * (little ? j : bytes - 1 - j))));
        }
        return b;
    };
    // Dividing by 128 changes just the exponent, so the float is exact: -128 becomes -1.0 and 64
    // becomes 0.5.
    auto f32 = [](int x) {
        const float f = float(x) / 128.0f;
        UInt32 w;
        std::memcpy(&w, &f, 4);
        return UInt64(w);
    };
    auto f64 = [](int x) {
        const double f = double(x) / 128.0;
        UInt64 w;
        std::memcpy(&w, &f, 8);
        return w;
    };
    // Moves the 8-bit value to the top of a wider sample, so the shift is the width minus 8: 8 for
    // 16 bits, 16 for 24 and 24 for 32.
    auto shifted = [](int s) { return [s](int x) { return UInt64(SInt64(x) << s); }; };
    const UInt32 kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // For 'lpcm' the byte order and the kind of number come from these flags and not from the
    // format code. Leaving out the big-endian flag, as kFloat does, means little-endian.
    const UInt32 kSignedBE = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsBigEndian;
    // Byte order is told in three ways here: by the format code ('sowt', '42ni', '23ni'), by
    // 'enda' added to a big-endian kind, or by the flags of 'lpcm'. 'raw ' is unsigned with its
    // zero at 128, so -128 is stored as 0.
    const struct {
        const char* name;
        Bytes description, data;
    } cases[] = {
        {"twos 16", PCMDescription(FourCC("twos"), 16, 8000, 2), store(2, false, shifted(8))},
        {"sowt 16", PCMDescription(FourCC("sowt"), 16, 8000, 2), store(2, true, shifted(8))},
        {"twos 8", PCMDescription(FourCC("twos"), 8, 8000, 2), store(1, false, shifted(0))},
        {"twos 8 v2", PCMDescription(FourCC("twos"), 8, 8000, 2, 2), store(1, false, shifted(0))},
        {"raw 8", PCMDescription(FourCC("raw "), 8, 8000, 2), store(1, false, [](int x) { return UInt64(x + 128); })},
        {"in24", PCMDescription(FourCC("in24"), 24, 8000, 2, 1), store(3, false, shifted(16))},
        {"in24 enda", PCMDescription(FourCC("in24"), 24, 8000, 2, 1, true), store(3, true, shifted(16))},
        {"42ni", PCMDescription(FourCC("42ni"), 24, 8000, 2, 1), store(3, true, shifted(16))},
        {"in32", PCMDescription(FourCC("in32"), 32, 8000, 2, 1), store(4, false, shifted(24))},
        {"23ni", PCMDescription(FourCC("23ni"), 32, 8000, 2, 1), store(4, true, shifted(24))},
        {"fl32", PCMDescription(FourCC("fl32"), 32, 8000, 2, 1), store(4, false, f32)},
        {"fl64 enda", PCMDescription(FourCC("fl64"), 64, 8000, 2, 1, true), store(8, true, f64)},
        {"lpcm float little", PCMDescription(FourCC("lpcm"), 32, 8000, 2, 2, false, kFloat), store(4, true, f32)},
        {"lpcm 16 big", PCMDescription(FourCC("lpcm"), 16, 8000, 2, 2, false, kSignedBE), store(2, false, shifted(8))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new encoder for each case, as one that has been finished accepts no more input.
        auto e = Make(Settings(FourCC("in32"), 8000, 2, 32), {8000, 2}, ExportForm::QuickTime);
        ASSERT_NE(e, nullptr);
        const Encoded out = EncodeAll(*e, c.description, c.data, SInt32(v.size() / 2), 256);
        ASSERT_EQ(out.pushed, noErr);
        Bytes all;
        for (const auto& s : out.samples)
            all.insert(all.end(), s.data.begin(), s.data.end());
        ASSERT_EQ(all.size(), v.size() * 4);
        size_t wrong = 0;
        // Each value should sit in the top byte with zeros below: -128 gives 80000000. Mismatches
        // are counted rather than reported singly, so a broken kind yields one failure and not
        // 1400.
        for (size_t i = 0; i < v.size(); ++i)
            wrong += SInt32(LoadBE32(&all[i * 4])) != SInt32(UInt32(v[i]) << 24);
        EXPECT_EQ(wrong, 0u);
    }
}

// 16-bit host-order input into every stored kind.
TEST_F(ExportSoundEncoders, EveryStoredPCMKindHoldsTheSamples)
{
    std::vector<SInt16> v;
    // The samples are multiples of 256, so their low byte is zero and even the 8-bit kinds can
    // hold them without loss.
    for (int i = 0; i < 2 * 500; ++i)
        v.push_back(SInt16((((i * 53) % 256) - 128) * 256));
    Bytes host(v.size() * 2);
    std::memcpy(host.data(), v.data(), host.size());
    // The samples were copied as they lie in memory, so the format code has to name the byte order
    // of the machine the test runs on.
    const Bytes in = PCMDescription(std::endian::native == std::endian::little ? FourCC("sowt") : FourCC("twos"), 16,
                                    8000, 2);
    // Each read function turns a stored word into a fraction of full scale, so that kinds of
    // different width compare with the same number. The 24-bit ones shift left by 8 and back to
    // copy the sign bit down: 800000 becomes -8388608, which is -1.0.
    const struct {
        OSType format;
        SInt16 size;
        SInt16 version;
        UInt32 bytes;
        bool little;
        double (*read)(UInt64 w);
    } cases[] = {
        {FourCC("twos"), 16, 0, 2, false, [](UInt64 w) { return double(SInt16(w)) / 32768; }},
        {FourCC("sowt"), 16, 0, 2, true, [](UInt64 w) { return double(SInt16(w)) / 32768; }},
        {FourCC("twos"), 8, 0, 1, false, [](UInt64 w) { return double(SInt8(w)) / 128; }},
        {FourCC("raw "), 8, 0, 1, false, [](UInt64 w) { return (double(w) - 128) / 128; }},
        {FourCC("in24"), 24, 1, 3, false, [](UInt64 w) { return double(SInt32(UInt32(w) << 8) >> 8) / 8388608; }},
        {FourCC("in32"), 32, 1, 4, false, [](UInt64 w) { return double(SInt32(w)) / 2147483648.0; }},
        {FourCC("fl32"), 32, 1, 4, false, [](UInt64 w) {
             // The word carries the bits of a float, so they are copied over and not converted as
             // a number.
             const UInt32 u = UInt32(w);
             float f;
             std::memcpy(&f, &u, 4);
             return double(f);
         }},
        {FourCC("fl64"), 64, 1, 8, false, [](UInt64 w) {
             double f;
             std::memcpy(&f, &w, 8);
             return f;
         }},
        {FourCC("lpcm"), 24, 2, 3, false, [](UInt64 w) { return double(SInt32(UInt32(w) << 8) >> 8) / 8388608; }},
    };
    for (const auto& c : cases) {
        const std::string name{char(c.format >> 24), char(c.format >> 16), char(c.format >> 8), char(c.format)};
        SCOPED_TRACE(name + " " + std::to_string(c.size));
        auto e = Make(Settings(c.format, 8000, 2, c.size), {8000, 2}, ExportForm::QuickTime);
        ASSERT_NE(e, nullptr);
        const Encoded out = EncodeAll(*e, in, host, SInt32(v.size() / 2), 300);
        ASSERT_EQ(out.pushed, noErr);
        const Bytes& d = out.description;
        EXPECT_EQ(HostField<OSType>(d, 4), c.format);
        EXPECT_EQ(HostField<SInt16>(d, 16), c.version);
        // Version 2 keeps fixed numbers in the old channel and sample size fields and stores the
        // real layout further on: bits per channel at 56, flags at 60 and bytes per packet at 64.
        // With one frame to a packet, 24-bit stereo gives 3 * 2 = 6.
        if (c.version == 2) {
            EXPECT_EQ(HostField<UInt32>(d, 56), UInt32(c.size));
            EXPECT_EQ(HostField<UInt32>(d, 60), UInt32(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                                       kAudioFormatFlagIsBigEndian));
            EXPECT_EQ(HostField<UInt32>(d, 64), c.bytes * 2);
        } else {
            EXPECT_EQ(HostField<SInt16>(d, 24), 2);
            EXPECT_EQ(HostField<SInt16>(d, 26), c.size);
            if (c.version == 1) {
                EXPECT_EQ(HostField<UInt32>(d, 44), c.bytes * 2);   // bytes per frame
            }
        }
        Bytes all;
        TimeValue64 at = 0;
        for (const auto& s : out.samples) {
            EXPECT_EQ(s.decodeTime, at);
            // One frame to a sample.
            EXPECT_EQ(s.duration, 1);
            EXPECT_EQ(s.frames, 1);
            EXPECT_EQ(s.data.size(), size_t(c.bytes) * 2);
            at += s.duration;
            all.insert(all.end(), s.data.begin(), s.data.end());
        }
        // The output rate equals the input rate, so the 500 frames that go in must come out again.
        EXPECT_EQ(at, TimeValue64(v.size() / 2));
        ASSERT_EQ(all.size(), v.size() * c.bytes);
        size_t wrong = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            UInt64 w = 0;
            for (UInt32 j = 0; j < c.bytes; ++j)
                w |= UInt64(all[i * c.bytes + j]) << (8 * (c.little ? j : c.bytes - 1 - j));
            // Comparing doubles for equality is right here: both sides are small integers divided
            // by powers of two, which a double holds exactly.
            wrong += c.read(w) != double(v[i]) / 32768;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(ExportSoundEncoders, ResamplesToTheAskedRate)
{
    // A 500 Hz tone at 8 kHz into 16 kHz: twice the frames, the same pitch.
    std::vector<SInt16> tone;
    // One period is 16 samples. The half-sample offset keeps them off the zero crossings, so the
    // sign of the input is never in doubt.
    for (int i = 0; i < 8000; ++i)
        tone.push_back(SInt16(std::lround(20000 * std::sin(2 * M_PI * 500 * (i + 0.5) / 8000))));
    auto e = Make(Settings(FourCC("twos"), 16000, 1, 16), {8000, 1}, ExportForm::QuickTime);
    ASSERT_NE(e, nullptr);
    const Encoded out = EncodeAll(*e, PCMDescription(FourCC("twos"), 16, 8000, 1), BigEndian16(tone), 8000, 1000);
    ASSERT_EQ(out.pushed, noErr);
    EXPECT_EQ(out.scale, 16000);
    // Twice the frames, with some room for what the resampler adds or loses at the ends.
    EXPECT_NEAR(double(out.Frames()), 16000, 40);
    std::vector<SInt16> got;
    for (const auto& s : out.samples)
        for (size_t i = 0; i + 1 < s.data.size(); i += 2)
            got.push_back(SInt16(s.data[i] << 8 | s.data[i + 1]));
    int crossings = 0;
    // Leaves out 200 frames at each end, where the resampler has no full neighbourhood of input.
    // Starting at 200 also keeps got[i - 1] valid.
    for (size_t i = 200; i + 200 < got.size(); ++i)
        crossings += (got[i - 1] < 0) != (got[i] < 0);
    // A sine crosses zero twice a cycle, so 16000 frames less 400 should show 500 * 2 * 15600 /
    // 16000 = 975 crossings. A wrong pitch would miss that by far more than 4.
    const double expected = 500.0 * 2 * double(got.size() - 400) / 16000;
    EXPECT_NEAR(crossings, expected, 4);
}

TEST_F(ExportSoundEncoders, MixesBetweenChannelCounts)
{
    const int n = 4000;
    // Sends n frames with the given channel count through an encoder of another count at an
    // unchanged rate, and returns the interleaved result. On failure the vector is empty, so the
    // size checks after each run stop the test before it is indexed.
    auto run = [&](UInt32 from, SInt16 to, auto sample) {
        std::vector<SInt16> pcm;
        for (int i = 0; i < n; ++i)
            for (UInt32 c = 0; c < from; ++c)
                pcm.push_back(sample(i, c));
        auto e = Make(Settings(FourCC("twos"), 8000, to, 16), {8000, from}, ExportForm::QuickTime);
        std::vector<SInt16> got;
        if (!e)
            return got;
        const Encoded out = EncodeAll(*e, PCMDescription(FourCC("twos"), 16, 8000, from), BigEndian16(pcm), n, 700);
        EXPECT_EQ(out.pushed, noErr);
        for (const auto& s : out.samples)
            for (size_t i = 0; i + 1 < s.data.size(); i += 2)
                got.push_back(SInt16(s.data[i] << 8 | s.data[i + 1]));
        return got;
    };
    auto wave = [](int i) { return SInt16(std::lround(16000 * std::sin(2 * M_PI * 300 * i / 8000.0))); };
    // Mono to stereo: both sides carry the signal.
    const std::vector<SInt16> up = run(1, 2, [&](int i, UInt32) { return wave(i); });
    ASSERT_EQ(up.size(), size_t(2 * n));
    double energy = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(up[size_t(2 * i)], up[size_t(2 * i + 1)]) << i;
        energy += double(up[size_t(2 * i)]) * up[size_t(2 * i)];
    }
    // The effective value of a sine is 0.707 of its peak, about 11300 here. Half of it is enough,
    // so the mix may lower the level without failing.
    EXPECT_GT(std::sqrt(energy / n), 16000 * 0.707 * 0.5);
    // Stereo to mono: the sum of the sides; opposite sides cancel.
    const std::vector<SInt16> same = run(2, 1, [&](int i, UInt32) { return wave(i); });
    const std::vector<SInt16> opposite = run(2, 1, [&](int i, UInt32 c) { return SInt16(c ? -wave(i) : wave(i)); });
    ASSERT_EQ(same.size(), size_t(n));
    ASSERT_EQ(opposite.size(), size_t(n));
    double a = 0, b = 0;
    for (int i = 0; i < n; ++i)
        a += std::abs(double(same[size_t(i)])), b += std::abs(double(opposite[size_t(i)]));
    // The mean magnitude of a sine is 0.637 of its peak, about 10200, and again half will do.
    EXPECT_GT(a / n, 16000 * 0.637 * 0.5);
    // Opposite sides should leave nothing; the 2.0 allows for rounding in the lowest bit or so.
    EXPECT_LT(b / n, 2.0);
    // Into 5.1 from stereo: the front pair keeps the sides.
    const std::vector<SInt16> surround = run(2, 6, [&](int i, UInt32 c) { return SInt16(c ? 0 : wave(i)); });
    ASSERT_EQ(surround.size(), size_t(6 * n));
    double left = 0, right = 0;
    for (int i = 0; i < n; ++i)
        left += std::abs(double(surround[size_t(6 * i)])), right += std::abs(double(surround[size_t(6 * i + 1)]));
    // The right input is silent, so channel 0 must carry the signal at whatever gain the mix uses,
    // while channel 1 shows whether the left side leaks across.
    EXPECT_GT(left / n, 1000);
    EXPECT_LT(right / n, 2.0);
}

TEST_F(ExportSoundEncoders, RefusesWhatItCannotTake)
{
    auto e = Make(Settings(FourCC("aac "), 44100, 2, 16), {44100, 2}, ExportForm::QuickTime);
    ASSERT_NE(e, nullptr);
    // 4000 bytes are 1000 frames of 16-bit stereo, the size that the frame counts below are
    // measured against.
    const Bytes pcm(4000, 0);
    const Bytes twos = PCMDescription(FourCC("twos"), 16, 44100, 2);
    // A copy that differs in its format code alone, so the refusal can only be due to that.
    Bytes compressed = twos;
    const OSType mp4a = FourCC("mp4a");
    std::memcpy(&compressed[4], &mp4a, 4);
    EXPECT_EQ(e->Push(compressed, pcm.data(), pcm.size(), 1000, 0, 1), paramErr);
    // 20 bytes are fewer than the 36 of the common fields, so the description cannot be read in
    // full.
    EXPECT_EQ(e->Push(Bytes(twos.begin(), twos.begin() + 20), pcm.data(), pcm.size(), 1000, 0, 1), paramErr);
    // 1001 frames of 4 bytes would need 4004.
    EXPECT_EQ(e->Push(twos, pcm.data(), pcm.size(), 1001, 0, 1), paramErr);   // more frames than bytes
    EXPECT_EQ(e->Push(PCMDescription(FourCC("twos"), 12, 44100, 2), pcm.data(), pcm.size(), 100, 0, 1), paramErr);
    EXPECT_EQ(e->Push(PCMDescription(FourCC("twos"), 24, 44100, 2), pcm.data(), pcm.size(), 100, 0, 1), paramErr);
    // Unsigned linear PCM is 8-bit only.
    EXPECT_EQ(e->Push(PCMDescription(FourCC("lpcm"), 16, 44100, 2, 2, false, kAudioFormatFlagIsPacked), pcm.data(),
                      pcm.size(), 100, 0, 1),
              paramErr);
    Bytes v1 = PCMDescription(FourCC("in24"), 24, 44100, 2, 1);
    // This points into v1 and lets the test change one field in place. It stays valid as long as
    // v1 is not resized.
    auto* fields = reinterpret_cast<SoundDescriptionV1*>(v1.data());
    fields->bytesPerFrame = 8;   // says 32 bits against the kind's 24
    EXPECT_EQ(e->Push(v1, pcm.data(), pcm.size(), 100, 0, 1), paramErr);
    // 2 channels of 3 bytes. The same description is now accepted, which shows that the frame size
    // was the cause of the refusal.
    fields->bytesPerFrame = 6;
    EXPECT_EQ(e->Push(v1, pcm.data(), pcm.size(), 100, 0, 1), noErr);
    // The refused pushes above must not have harmed the encoder: it still takes input, even of
    // another PCM kind than the push before.
    EXPECT_EQ(e->Push(twos, pcm.data(), pcm.size(), 1000, 0, 1), noErr);
    EXPECT_EQ(e->Finish(), noErr);
    EXPECT_EQ(e->Push(twos, pcm.data(), pcm.size(), 1000, 0, 1), paramErr);   // after the end
}

TEST_F(ExportSoundEncoders, TheDeliveredKindMayChangeOnTheWay)
{
    // Half the input as big-endian 16-bit, half as float: one continuous output.
    auto e = Make(Settings(FourCC("in32"), 8000, 1, 32), {8000, 1}, ExportForm::QuickTime);
    ASSERT_NE(e, nullptr);
    Bytes first, second;
    for (int i = 0; i < 1000; ++i) {
        // A ramp from 0 to 99 * 256 = 25344, repeated every 100 frames.
        const SInt16 x = SInt16((i % 100) * 256);
        first.push_back(UInt8(UInt16(x) >> 8)), first.push_back(UInt8(x));
    }
    for (int i = 0; i < 1000; ++i) {
        // The same ramp as a fraction of full scale. 25344 / 32768 is 0.7734375, exact in a float,
        // so both halves must give identical output.
        const float f = float((i % 100) * 256) / 32768.0f;
        UInt32 w;
        std::memcpy(&w, &f, 4);
        for (int j = 3; j >= 0; --j)
            second.push_back(UInt8(w >> (8 * j)));
    }
    ASSERT_EQ(e->Push(PCMDescription(FourCC("twos"), 16, 8000, 1), first.data(), first.size(), 1000, 0, 1), noErr);
    // Starts at 1000, just where the first push ended, so the two join without a gap.
    ASSERT_EQ(e->Push(PCMDescription(FourCC("fl32"), 32, 8000, 1, 1), second.data(), second.size(), 1000, 1000, 1), noErr);
    ASSERT_EQ(e->Finish(), noErr);
    Bytes all;
    ExportEncodedSample s;
    // Reading starts after Finish, so anything the encoder held back at the change of kind or at
    // the end is included.
    while (e->Next(&s))
        all.insert(all.end(), s.data.begin(), s.data.end());
    // 2000 frames of one 32-bit sample. In the check below a 16-bit value lands in the upper half:
    // 25344 is 6300 in hex and comes out as 63000000, whichever kind delivered it.
    ASSERT_EQ(all.size(), 2000u * 4);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(SInt32(LoadBE32(&all[size_t(i) * 4])), SInt32(UInt32((i % 1000) % 100 * 256) << 16)) << i;
}

}   // namespace
