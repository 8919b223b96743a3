// Cookie walks and builders: the shapes files and clients pass, byte layouts of what we hand out, and
// refusals of every truncation (each read is checked by the sanitizer builds against an exact-size copy).

#include "platform/coreaudio/AudioCookies.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using coreaudio::AACConfigFromCookie;
using coreaudio::ALACAtomFromCookie;
using Bytes = std::vector<UInt8>;

Bytes Atom(const char* type, const Bytes& payload)
{
    // The size is big-endian and includes the 8 header bytes, so a 4-byte payload gives 12.
    // Exactly four characters of type are copied, without the terminating zero.
    Bytes v;
    AppendBE32(v, UInt32(8 + payload.size()));
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// A descriptor with a one-byte length.
Bytes Descriptor(UInt8 tag, const Bytes& body) { return Cat({{tag, UInt8(body.size())}, body}); }

// The bits read 00010, 0100, 0010: object type 2, frequency index 4 and channel configuration 2.
const Bytes kConfig{0x12, 0x10};   // AAC LC, 44100 Hz, stereo

// Builds an elementary stream descriptor with one-byte lengths, in contrast to the four-byte ones
// of BuildAACCookie. extra has to hold just the optional fields that flags announces, because the
// parser finds the decoder config by skipping them.
Bytes ShortESDescriptor(UInt8 flags, const Bytes& extra)
{
    // 13 fixed bytes come before the nested descriptor that carries the configuration.
    const Bytes dcd = Descriptor(0x04, Cat({{0x40, 0x15, 0, 0x18, 0, 0, 1, 0xF4, 0, 0, 1, 0xF4, 0}, Descriptor(0x05, kConfig)}));
    return Descriptor(0x03, Cat({{0, 1, flags}, extra, dcd, Descriptor(0x06, {0x02})}));
}

// Runs the walk on an exact-size heap copy, so a read past the end is a sanitizer finding.
template <class F> bool OnCopy(const Bytes& b, F&& f)
{
    // An empty input still gets one byte, so the walk sees a valid pointer together with size 0.
    std::unique_ptr<UInt8[]> copy(new UInt8[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), copy.get());
    return f(copy.get(), b.size());
}

// Each wrapping must yield the same two configuration bytes. In the row with flags 0xE0 the walk
// has to skip a 2-byte dependency, a length byte with its 3 URL characters, and a 2-byte OCR
// field.
TEST(AudioCookiesTest, AACConfigIsFoundInEveryWrapping)
{
    const Bytes built = coreaudio::BuildAACCookie(kConfig, 128000, 128000);
    const struct {
        const char* name;
        Bytes cookie;
    } cases[] = {
        {"built descriptor, four-byte lengths", built},
        {"descriptor, one-byte lengths", ShortESDescriptor(0, {})},
        {"descriptor with dependency, URL and OCR fields", ShortESDescriptor(0xE0, {0, 7, 3, 'a', 'b', 'c', 0, 9})},
        {"esds atom", Atom("esds", Cat({{0, 0, 0, 0}, built}))},
        {"settings atoms", Cat({Atom("frma", {'m', 'p', '4', 'a'}), Atom("mp4a", {0, 0, 0, 0}),
                                Atom("esds", Cat({{0, 0, 0, 0}, built})), Bytes{0, 0, 0, 8, 0, 0, 0, 0}})},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a result left from the row before cannot pass for this one.
        Bytes config;
        EXPECT_TRUE(OnCopy(c.cookie, [&](const UInt8* p, size_t n) { return AACConfigFromCookie(p, n, config); }))
            << c.name;
        EXPECT_EQ(config, kConfig) << c.name;
    }
}

TEST(AudioCookiesTest, EveryTruncatedAACCookieIsRefused)
{
    const Bytes built = coreaudio::BuildAACCookie(kConfig, 128000, 128000);
    const Bytes atom = Atom("esds", Cat({{0, 0, 0, 0}, built}));
    // The outer length covers everything, so every cut is short of it.
    for (size_t n = 0; n < built.size(); ++n) {
        Bytes cut(built.begin(), built.begin() + std::ptrdiff_t(n)), config;
        EXPECT_FALSE(OnCopy(cut, [&](const UInt8* p, size_t s) { return AACConfigFromCookie(p, s, config); }))
            << "descriptor cut at " << n;
    }
    for (size_t n = 0; n < atom.size(); ++n) {
        Bytes cut(atom.begin(), atom.begin() + std::ptrdiff_t(n)), config;
        EXPECT_FALSE(OnCopy(cut, [&](const UInt8* p, size_t s) { return AACConfigFromCookie(p, s, config); }))
            << "atom cut at " << n;
    }
}

TEST(AudioCookiesTest, MalformedAACCookiesAreRefused)
{
    const Bytes built = coreaudio::BuildAACCookie(kConfig, 128000, 128000);
    Bytes longLength = built;
    // Index 4 is the last of the four length bytes, so the claimed length rises from 34 to 127.
    longLength[4] = 0x7F;   // the ES descriptor claims more than the cookie holds
    Bytes fiveByteLength = built;
    // The extra 0x80 only adds a leading group of zero bits. The length still reads 34, so it is
    // the number of length bytes that has to be refused.
    fiveByteLength.insert(fiveByteLength.begin() + 1, 0x80);   // five length bytes
    Bytes atomTooBig = Atom("esds", Cat({{0, 0, 0, 0}, built}));
    // The low byte of the size goes from 51 to 52, one more than there is.
    atomTooBig[3] += 1;
    Bytes atomTooSmall = Atom("esds", Cat({{0, 0, 0, 0}, built}));
    // An atom cannot be smaller than its own 8-byte header, and a walk that stepped by such a size
    // would land inside it.
    atomTooSmall[3] = 4;
    // The rows that build descriptors sit on the limits: 12 zero bytes are one short of the fixed
    // decoder config, 13 are enough but carry an empty configuration, and the URL claims 200
    // characters with one present.
    const struct {
        const char* name;
        Bytes cookie;
    } cases[] = {
        {"length past the end", longLength},
        {"five length bytes", fiveByteLength},
        {"atom larger than the cookie", atomTooBig},
        {"atom size below its header", atomTooSmall},
        {"no decoder config", Descriptor(0x03, Cat({{0, 1, 0}, Descriptor(0x06, {0x02})}))},
        {"empty decoder-specific info", Descriptor(0x03, Cat({{0, 1, 0}, Descriptor(0x04, Cat({Bytes(13, 0), Descriptor(0x05, {})}))}))},
        {"short decoder config", Descriptor(0x03, Cat({{0, 1, 0}, Descriptor(0x04, Bytes(12, 0))}))},
        {"URL longer than the descriptor", Descriptor(0x03, {0, 1, 0x40, 200, 'x'})},
        {"no esds among atoms", Cat({Atom("frma", {'m', 'p', '4', 'a'}), Atom("mp4a", {0, 0, 0, 0})})},
    };
    for (const auto& c : cases) {
        Bytes config;
        EXPECT_FALSE(OnCopy(c.cookie, [&](const UInt8* p, size_t n) { return AACConfigFromCookie(p, n, config); }))
            << c.name;
    }
}

TEST(AudioCookiesTest, BuiltAACCookieHasTheDescriptorLayout)
{
    // 44100 Hz stereo at 128000 bit/s without atom header: 39 bytes.
    const Bytes expected{0x03, 0x80, 0x80, 0x80, 34,   0, 0, 0,                          // ES, id 0, flags 0
                         0x04, 0x80, 0x80, 0x80, 20,   0x40, 0x15, 0x00, 0x18, 0x00,    // config, buffer 6144
                         0x00, 0x01, 0xF4, 0x00,       0x00, 0x01, 0xF4, 0x00,          // max and average rate
                         0x05, 0x80, 0x80, 0x80, 2,    0x12, 0x10,                      // AudioSpecificConfig
                         0x06, 0x80, 0x80, 0x80, 1,    0x02};                           // SL predefined 2
    // The lengths nest: 20 is 13 fixed bytes plus 5 of header and 2 of configuration, and 34 is 3
    // plus 25 for the config descriptor plus 6 for the last one. With the outer 5-byte header that
    // makes 39.
    EXPECT_EQ(coreaudio::BuildAACCookie(kConfig, 128000, 128000), expected);
}

// A configuration for 4096 frames per packet, 16 bits, two channels and 44100 Hz. The numbers are
// big-endian, unlike those in the wave format cookies further down.
Bytes AlacConfig()
{
    Bytes c;
    AppendBE32(c, 4096);
    c.insert(c.end(), {0, 16, 40, 10, 14, 2, 0, 255});
    AppendBE32(c, 0);
    AppendBE32(c, 0);
    AppendBE32(c, 44100);
    return c;   // 24 bytes
}

TEST(AudioCookiesTest, ALACAtomIsFoundInEachForm)
{
    // 8 bytes of atom header, 4 zero bytes and the 24 of configuration make the 36 checked next.
    const Bytes atom = Atom("alac", Cat({{0, 0, 0, 0}, AlacConfig()}));
    ASSERT_EQ(atom.size(), 36u);
    // The builder wraps the atom between a 12-byte 'frma' and an 8-byte terminator: 12 + 36 + 8 =
    // 56. The three slices below check these parts one by one.
    const Bytes full = coreaudio::BuildALACCookie(atom);
    ASSERT_EQ(full.size(), 56u);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 12), (Bytes{0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'}));
    EXPECT_EQ(Bytes(full.begin() + 12, full.begin() + 48), atom);
    EXPECT_EQ(Bytes(full.begin() + 48, full.end()), (Bytes{0, 0, 0, 8, 0, 0, 0, 0}));
    const struct {
        const char* name;
        Bytes cookie;
    } cases[] = {{"56-byte cookie", full}, {"bare atom", atom}, {"bare configuration", AlacConfig()}};
    // The same complete atom must come out of each form, so a bare configuration has to be given
    // its header by the walk.
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_TRUE(OnCopy(c.cookie, [&](const UInt8* p, size_t n) { return ALACAtomFromCookie(p, n, out); })) << c.name;
        EXPECT_EQ(out, atom) << c.name;
    }
    for (size_t n = 0; n < full.size(); ++n) {
        // The atom spans bytes 12 to 47, so from 48 on only the terminator is damaged. At 24 the
        // length alone makes the cut look like a bare configuration.
        if (n == 24 || (n >= 48))
            continue;   // a bare configuration's size, or a cut after the atom
        Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n)), out;
        EXPECT_FALSE(OnCopy(cut, [&](const UInt8* p, size_t s) { return ALACAtomFromCookie(p, s, out); })) << n;
    }
    Bytes wrongSize = full;
    // Bytes 12 to 15 hold the atom's size. 12 + 40 is 52, still inside the 56-byte cookie, so the
    // refusal has to come from the wrong size and not from running past the end.
    wrongSize[15] = 40;   // the 'alac' atom claims 40 bytes
    Bytes out;
    EXPECT_FALSE(ALACAtomFromCookie(wrongSize.data(), wrongSize.size(), out));
}

TEST(AudioCookiesTest, AC3CookieCarriesTheStreamParameters)
{
    // 48 kHz, 448 kbit/s, 3/2 with LFE: fscod 0, bsid 8, bsmod 0, acmod 7, lfeon 1, bit_rate_code 15.
    const UInt32 bits = 0u << 22 | 8u << 17 | 7u << 11 | 1u << 10 | 15u << 5;
    EXPECT_EQ(coreaudio::BuildAC3Cookie(48000, 448000, 7, true),
              (Bytes{0, 0, 0, 11, 'd', 'a', 'c', '3', UInt8(bits >> 16), UInt8(bits >> 8), UInt8(bits)}));
    const Bytes stereo = coreaudio::BuildAC3Cookie(44100, 192000, 2, false);
    ASSERT_EQ(stereo.size(), 11u);
    EXPECT_EQ(stereo[8] >> 6, 1);              // fscod 44.1 kHz
    EXPECT_EQ((stereo[9] >> 3) & 7, 2);        // acmod 2/0
    // The five-bit rate code straddles two bytes: its top two bits end one byte and its low three
    // begin the next. Here they are 01 and 010, which makes 10.
    EXPECT_EQ(((stereo[9] & 3) << 3) | (stereo[10] >> 5), 10);   // 192 kbit/s
    // A sample rate or bit rate without a code gives an empty cookie instead of a wrong one.
    EXPECT_TRUE(coreaudio::BuildAC3Cookie(22050, 192000, 2, false).empty());
    EXPECT_TRUE(coreaudio::BuildAC3Cookie(48000, 100000, 2, false).empty());
}

// ---- WAVEFORMATEX cookies of WMA sound

using coreaudio::WaveFormat;
using coreaudio::WaveFormatFromCookie;
using coreaudio::WaveFormatStatus;

// WMA 2, mono, 44100 Hz, 16000 bytes/s, blocks of 743 bytes, 16 bits, 10 extra bytes; little-endian.
const Bytes kWma2Fields{0x61, 0x01, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x80, 0x3E,
                        0x00, 0x00, 0xE7, 0x02, 0x10, 0x00, 0x0A, 0x00};
// Its ten bytes are what the last field above, 0x0A 0x00, announces.
const Bytes kWma2Extra{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
// 18 fixed bytes and 10 extra make 28. These constants are built at start-up in the order they are
// written, so this one must stay below the two it joins.
const Bytes kWma2 = Cat({kWma2Fields, kWma2Extra});
const Bytes kTerminator{0, 0, 0, 8, 0, 0, 0, 0};
// The 'wave' body a WMA sound description carries: 'frma', 'wfex', terminator.
const Bytes kWaveBody = Cat({Atom("frma", {'m', 's', 0x01, 0x61}), Atom("wfex", kWma2), kTerminator});

// On an exact-size heap copy, as OnCopy does.
WaveFormatStatus Parse(const Bytes& b, UInt16 tag, WaveFormat& wf)
{
    std::unique_ptr<UInt8[]> copy(new UInt8[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), copy.get());
    // An empty cookie is passed as a null pointer, the way a caller without a cookie would, so it
    // can be reported as Missing.
    return WaveFormatFromCookie(b.empty() ? nullptr : copy.get(), b.size(), tag, wf);
}

// The tag passed in is the one the caller expects, and the fields must come out the same whether
// the structure is bare or inside atoms.
TEST(AudioCookiesTest, WaveFormatIsFoundInEveryWrapping)
{
    const Bytes noExtra = {0x60, 0x01, 0x02, 0x00, 0x22, 0x56, 0x00, 0x00, 0x10, 0x27,
                           0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00};   // WMA 1, stereo, 22050 Hz, no extra
    const struct {
        const char* name;
        Bytes cookie;
        UInt16 tag;
        UInt16 channels;
        UInt32 rate, bytesPerSecond;
        UInt16 blockAlign, bits;
        Bytes extra;
    } cases[] = {
        {"bare", kWma2, 0x161, 1, 44100, 16000, 743, 16, kWma2Extra},
        {"bare, bytes after the extra data", Cat({kWma2, {0xAA, 0xBB}}), 0x161, 1, 44100, 16000, 743, 16, kWma2Extra},
        {"bare, no extra data", noExtra, 0x160, 2, 22050, 10000, 256, 16, {}},
        {"'wfex' atom", Atom("wfex", kWma2), 0x161, 1, 44100, 16000, 743, 16, kWma2Extra},
        {"'wave' body", kWaveBody, 0x161, 1, 44100, 16000, 743, 16, kWma2Extra},
        {"'wave' body without terminator", Cat({Atom("frma", {'m', 's', 1, 0x61}), Atom("wfex", kWma2)}), 0x161, 1,
         44100, 16000, 743, 16, kWma2Extra},
        {"'wave' atom", Atom("wave", kWaveBody), 0x161, 1, 44100, 16000, 743, 16, kWma2Extra},
        {"other atoms first",
         Cat({Atom("frma", {'m', 's', 1, 0x60}), Atom("enda", {0, 1}), Atom("wfex", noExtra), kTerminator}), 0x160, 2,
         22050, 10000, 256, 16, {}},
    };
    for (const auto& c : cases) {
        WaveFormat wf;
        // Fatal, because the fields of wf mean something only after OK.
        ASSERT_EQ(Parse(c.cookie, c.tag, wf), WaveFormatStatus::OK) << c.name;
        EXPECT_EQ(wf.tag, c.tag) << c.name;
        EXPECT_EQ(wf.channels, c.channels) << c.name;
        EXPECT_EQ(wf.sampleRate, c.rate) << c.name;
        EXPECT_EQ(wf.bytesPerSecond, c.bytesPerSecond) << c.name;
        EXPECT_EQ(wf.blockAlign, c.blockAlign) << c.name;
        EXPECT_EQ(wf.bitsPerSample, c.bits) << c.name;
        // Exactly the announced number of bytes belongs to the extra data, so the 0xAA 0xBB behind
        // it in the second row must not appear here.
        EXPECT_EQ(wf.extra, c.extra) << c.name;
    }
}

TEST(AudioCookiesTest, MalformedWaveFormatsAreRefusedWithTheirReason)
{
    Bytes extraPastEnd = kWma2;
    // Bytes 16 and 17 are the size of the extra data, low byte first; it goes from 10 to 11.
    extraPastEnd[16] = 11;   // one byte more than there is
    Bytes hugeExtra = kWma2;
    hugeExtra[16] = hugeExtra[17] = 0xFF;
    // The terminator is cut off first. With it in place, the extra byte claimed below would fall
    // inside the cookie and the atom would still fit.
    Bytes atomPastEnd(kWaveBody.begin(), kWaveBody.end() - 8);
    // 'frma' takes the first 12 bytes, so this is the low byte of the 'wfex' size, which goes from
    // 36 to 37.
    atomPastEnd[12 + 3] += 1;   // 'wfex' claims a byte past the body (no terminator behind it)
    Bytes atomBelowHeader = kWaveBody;
    atomBelowHeader[12 + 3] = 7;
    Bytes firstAtomPastEnd = kWaveBody;
    // The first atom now claims 255 bytes in a body of 56.
    firstAtomPastEnd[3] = 0xFF;
    // Several rows fix how far the walk may look. Extra data must end within its 'wfex' atom even
    // when a terminator follows, nothing behind a terminator counts, and one enclosing 'wave' is
    // opened but not a second inside it.
    const struct {
        const char* name;
        Bytes cookie;
        UInt16 tag;
        WaveFormatStatus status;
    } cases[] = {
        {"no cookie", {}, 0x161, WaveFormatStatus::Missing},
        {"17 bytes", Bytes(kWma2.begin(), kWma2.begin() + 17), 0x161, WaveFormatStatus::Short},
        {"WMA 1 cookie for WMA 2", Cat({{0x60, 0x01}, Bytes(kWma2.begin() + 2, kWma2.end())}), 0x161,
         WaveFormatStatus::WrongTag},
        {"WMA 2 cookie for WMA 1", kWaveBody, 0x160, WaveFormatStatus::WrongTag},
        {"cbSize one past the end", extraPastEnd, 0x161, WaveFormatStatus::ExtraPastEnd},
        {"cbSize 65535", hugeExtra, 0x161, WaveFormatStatus::ExtraPastEnd},
        {"cbSize past the 'wfex' atom", Cat({Atom("wfex", extraPastEnd), kTerminator}), 0x161,
         WaveFormatStatus::ExtraPastEnd},
        {"'wfex' of 17 bytes", Atom("wfex", Bytes(kWma2.begin(), kWma2.begin() + 17)), 0x161, WaveFormatStatus::Short},
        {"'wfex' past the end", atomPastEnd, 0x161, WaveFormatStatus::BadAtom},
        {"'wfex' below its header", atomBelowHeader, 0x161, WaveFormatStatus::BadAtom},
        {"'frma' past the end", firstAtomPastEnd, 0x161, WaveFormatStatus::BadAtom},
        {"no 'wfex'", Cat({Atom("frma", {'m', 's', 1, 0x61}), kTerminator}), 0x161, WaveFormatStatus::NoWaveFormat},
        {"'wfex' after the terminator", Cat({kTerminator, Atom("wfex", kWma2)}), 0x161, WaveFormatStatus::NoWaveFormat},
        {"terminator alone", kTerminator, 0x161, WaveFormatStatus::NoWaveFormat},
        {"'wfex' two 'wave's down", Atom("wave", Atom("wave", Atom("wfex", kWma2))), 0x161,
         WaveFormatStatus::NoWaveFormat},
    };
    for (const auto& c : cases) {
        WaveFormat wf;
        EXPECT_EQ(Parse(c.cookie, c.tag, wf), c.status) << c.name;
    }
    WaveFormat wf;
    // A null pointer counts as no cookie even when the length says otherwise.
    EXPECT_EQ(WaveFormatFromCookie(nullptr, 18, 0x161, wf), WaveFormatStatus::Missing);
}

TEST(AudioCookiesTest, EveryTruncatedWaveFormatIsRefused)
{
    // Cut anywhere before the end of the extra data; behind 'wfex' only the terminator may go.
    for (size_t n = 0; n < kWma2.size(); ++n) {
        WaveFormat wf;
        EXPECT_NE(Parse(Bytes(kWma2.begin(), kWma2.begin() + std::ptrdiff_t(n)), 0x161, wf), WaveFormatStatus::OK)
            << "bare cut at " << n;
    }
    // 12 bytes of 'frma', 8 of 'wfex' header and 28 of wave format: 48 of the 56 bytes.
    const size_t wfexEnd = 12 + 8 + kWma2.size();
    // Runs up to and including the full length, so the uncut body is tried as well.
    for (size_t n = 0; n <= kWaveBody.size(); ++n) {
        WaveFormat wf;
        const WaveFormatStatus s = Parse(Bytes(kWaveBody.begin(), kWaveBody.begin() + std::ptrdiff_t(n)), 0x161, wf);
        if (n < wfexEnd) {
            EXPECT_NE(s, WaveFormatStatus::OK) << "'wave' body cut at " << n;
        } else {
            // From 48 bytes on the wave format is whole. A terminator that is missing or cut to 1
            // to 7 bytes must not spoil it.
            EXPECT_EQ(s, WaveFormatStatus::OK) << "'wave' body cut at " << n;
            EXPECT_EQ(wf.extra, kWma2Extra);
        }
    }
}

}   // namespace
