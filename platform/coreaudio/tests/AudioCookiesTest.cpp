// Cookie walks and builders: the shapes files and clients pass, byte layouts of what we hand out, and
// refusals of every truncation (each read is checked by the sanitizer builds against an exact-size copy).

#include "platform/coreaudio/AudioCookies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using coreaudio::AACConfigFromCookie;
using coreaudio::ALACAtomFromCookie;
using Bytes = std::vector<UInt8>;

void PutBE32(Bytes& v, UInt32 x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(UInt8(x >> s));
}
Bytes Atom(const char* type, const Bytes& payload)
{
    Bytes v;
    PutBE32(v, UInt32(8 + payload.size()));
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

const Bytes kConfig{0x12, 0x10};   // AAC LC, 44100 Hz, stereo

Bytes ShortESDescriptor(UInt8 flags, const Bytes& extra)
{
    const Bytes dcd = Descriptor(0x04, Cat({{0x40, 0x15, 0, 0x18, 0, 0, 1, 0xF4, 0, 0, 1, 0xF4, 0}, Descriptor(0x05, kConfig)}));
    return Descriptor(0x03, Cat({{0, 1, flags}, extra, dcd, Descriptor(0x06, {0x02})}));
}

// Runs the walk on an exact-size heap copy, so a read past the end is a sanitizer finding.
template <class F> bool OnCopy(const Bytes& b, F&& f)
{
    std::unique_ptr<UInt8[]> copy(new UInt8[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), copy.get());
    return f(copy.get(), b.size());
}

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
    longLength[4] = 0x7F;   // the ES descriptor claims more than the cookie holds
    Bytes fiveByteLength = built;
    fiveByteLength.insert(fiveByteLength.begin() + 1, 0x80);   // five length bytes
    Bytes atomTooBig = Atom("esds", Cat({{0, 0, 0, 0}, built}));
    atomTooBig[3] += 1;
    Bytes atomTooSmall = Atom("esds", Cat({{0, 0, 0, 0}, built}));
    atomTooSmall[3] = 4;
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
    EXPECT_EQ(coreaudio::BuildAACCookie(kConfig, 128000, 128000), expected);
}

Bytes AlacConfig()
{
    Bytes c;
    PutBE32(c, 4096);
    c.insert(c.end(), {0, 16, 40, 10, 14, 2, 0, 255});
    PutBE32(c, 0);
    PutBE32(c, 0);
    PutBE32(c, 44100);
    return c;   // 24 bytes
}

TEST(AudioCookiesTest, ALACAtomIsFoundInEachForm)
{
    const Bytes atom = Atom("alac", Cat({{0, 0, 0, 0}, AlacConfig()}));
    ASSERT_EQ(atom.size(), 36u);
    const Bytes full = coreaudio::BuildALACCookie(atom);
    ASSERT_EQ(full.size(), 56u);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 12), (Bytes{0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'}));
    EXPECT_EQ(Bytes(full.begin() + 12, full.begin() + 48), atom);
    EXPECT_EQ(Bytes(full.begin() + 48, full.end()), (Bytes{0, 0, 0, 8, 0, 0, 0, 0}));
    const struct {
        const char* name;
        Bytes cookie;
    } cases[] = {{"56-byte cookie", full}, {"bare atom", atom}, {"bare configuration", AlacConfig()}};
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_TRUE(OnCopy(c.cookie, [&](const UInt8* p, size_t n) { return ALACAtomFromCookie(p, n, out); })) << c.name;
        EXPECT_EQ(out, atom) << c.name;
    }
    for (size_t n = 0; n < full.size(); ++n) {
        if (n == 24 || (n >= 48))
            continue;   // a bare configuration's size, or a cut after the atom
        Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n)), out;
        EXPECT_FALSE(OnCopy(cut, [&](const UInt8* p, size_t s) { return ALACAtomFromCookie(p, s, out); })) << n;
    }
    Bytes wrongSize = full;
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
    EXPECT_EQ(((stereo[9] & 3) << 3) | (stereo[10] >> 5), 10);   // 192 kbit/s
    EXPECT_TRUE(coreaudio::BuildAC3Cookie(22050, 192000, 2, false).empty());
    EXPECT_TRUE(coreaudio::BuildAC3Cookie(48000, 100000, 2, false).empty());
}

}   // namespace
