// The two MPEG-4 audio readers over descriptions made here, big-endian and in host order.

#include "qtutils/audio/UQTUtilsMPEG4Audio.h"

#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first. The buffer must already reach at + width, or at() throws.
void PutBE(Bytes& b, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        b.at(at + size_t(i)) = uint8_t(value >> (8 * (width - 1 - i)));
}
// Least significant byte first. The tests use this as host order, so they expect a little-endian
// machine.
void PutLE(Bytes& b, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        b.at(at + size_t(i)) = uint8_t(value >> (8 * i));
}
Bytes Atom(const char (&type)[5], const Bytes& payload)
{
    Bytes a(8, 0);
    // The size counts the 8-byte header, so a payload of 4 bytes gives 12. Atoms stay big-endian
    // even inside a description whose fixed fields are in host order.
    PutBE(a, 0, 8 + payload.size(), 4);
    PutBE(a, 4, FourCC(type), 4);
    a.insert(a.end(), payload.begin(), payload.end());
    return a;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// AAC LC, 44100 Hz, stereo: the 51-byte 'esds' whose AudioSpecificConfig is 12 10.
Bytes Esds()
{
    Bytes b(256);
    // The writer returns the length it used, and the scratch buffer is cut down to it.
    b.resize(size_t(UQTUtils::MakeM4ADescriptor(b.data(), 44100, kAudioChannelLayoutTag_Stereo, 128000, true, 2)));
    return b;
}

// A description of the version around the extensions; the fixed fields in host order or big-endian.
Bytes Description(int version, const Bytes& extensions, bool bigEndian)
{
    // The atoms start right behind the fixed part, so these sizes decide where the reader has to
    // look for the first one.
    const size_t fixed = version == 2 ? 72 : version == 1 ? 52 : 36;
    Bytes d(fixed, 0);
    auto put = [&](size_t at, uint64_t v, int w) { bigEndian ? PutBE(d, at, v, w) : PutLE(d, at, v, w); };
    put(4, FourCC("mp4a"), 4);
    put(14, 1, 2);
    put(16, uint64_t(version), 2);
    put(24, 2, 2);
    put(26, 16, 2);
    d.insert(d.end(), extensions.begin(), extensions.end());
    // Written last, because the size also covers the atoms just appended.
    put(0, d.size(), 4);
    return d;
}

// This is a view into the vector, so the vector must outlive its use; a temporary lasts until the
// end of the full expression.
const SoundDescription* AsDescription(const Bytes& b) { return reinterpret_cast<const SoundDescription*>(b.data()); }

Bytes Configuration(const Bytes& d, int capacity, int* result)
{
    // The 0xA5 fill shows whether the reader wrote anything. A capacity of 0 or less still gets
    // one real byte, so that a stray write would be noticed.
    Bytes out(size_t(capacity > 0 ? capacity : 1), 0xA5);
    *result = UQTUtils::GetMPEG4AudioConfiguration(AsDescription(d), out.data(), capacity);
    return out;
}

TEST(UQTUtilsMPEG4AudioTest, FindsTheEsdsInEitherOrderAndPlace)
{
    const Bytes esds = Esds();
    // Here the 'esds' is nested one level down, behind two other atoms, so the reader has to enter
    // 'wave' and step over them.
    const Bytes wave =
        Atom("wave", Cat({Atom("frma", {'m', 'p', '4', 'a'}), Atom("mp4a", {0, 0, 0, 0}), esds, Bytes(8, 0)}));
    struct Case {
        const char* name;
        Bytes description;
    };
    const Case kCases[] = {
        {"version 1 big-endian in wave", Description(1, wave, true)},
        {"version 1 host order in wave", Description(1, wave, false)},
        {"version 0 big-endian direct", Description(0, esds, true)},
        {"version 0 host order after another atom", Description(0, Cat({Atom("chan", Bytes(12, 0)), esds}), false)},
        {"version 2 host order in wave", Description(2, wave, false)},
        {"version 2 big-endian direct", Description(2, esds, true)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UQTUtils::GetMPEG4AudioObjectType(AsDescription(c.description)), 0x40);
        int n = -1;
        const Bytes out = Configuration(c.description, 32, &n);
        EXPECT_EQ(n, 2);
        // The bytes 12 10 are the bits 00010 0100 0010 000: object type 2, frequency index 4 for
        // 44100 Hz, 2 channels. The reader fills the rest of the capacity with 0xFF.
        Bytes expected(32, 0xFF);
        expected[0] = 0x12;
        expected[1] = 0x10;
        EXPECT_EQ(out, expected);
    }
}

TEST(UQTUtilsMPEG4AudioTest, RefusesWhatDoesNotHoldAConfiguration)
{
    const Bytes esds = Esds();
    const Bytes good = Description(0, esds, true);
    // Works on a copy of the good description with one byte changed, so a refusal can be traced to
    // that byte.
    auto with = [&](size_t at, uint8_t value) {
        Bytes d = good;
        d.at(at) = value;
        return d;
    };
    // MP3 in MP4: objectTypeIndication 0x6B, no DecoderSpecificInfo.
    Bytes mp3 = good;
    // Offset 25 in the 'esds' is 12 of header, 5 of tag 3 with its length, 3 of ES_ID and flags,
    // and 5 of tag 4 with its length.
    mp3[36 + 25] = 0x6B;
    struct Case {
        const char* name;
        Bytes description;
        // In the MP3 row the two readers differ: the object type is still reported as 0x6B, while
        // the configuration is refused.
        int objectType;
    };
    const Case kCases[] = {
        // esds at 36: header 12, tag 3 at 48, length 49-52, ES_ID 53-54, flags 55, tag 4 at 56
        {"URL flag set", with(36 + 19, 0x40), -1},
        {"dependence flag set", with(36 + 19, 0x80), -1},
        {"no ES descriptor tag", with(36 + 12, 0x04), -1},
        {"no decoder config tag", with(36 + 20, 0x05), -1},
        {"length of five bytes",
         Description(
             0,
             [&] {
                 Bytes e = esds;
                 // Bit 0x80 says that another length byte follows. Four such bytes and the
                 // inserted fifth make the length longer than the reader accepts; the atom size is
                 // then renewed to match.
                 e[13] = e[14] = e[15] = e[16] = 0x80;
                 e.insert(e.begin() + 17, 0x80);
                 PutBE(e, 0, e.size(), 4);
                 return e;
             }(),
             true),
         -1},
        {"esds below 32 bytes", Description(0, Atom("esds", Bytes(23, 0)), true), -1},
        {"atom past the size",
         [&] {
             Bytes d = good;
             // Declaring one byte less makes the 'esds' end one byte behind the description.
             PutBE(d, 0, d.size() - 1, 4);
             return d;
         }(),
         -1},
        {"atom below 8 bytes", Description(0, Cat({Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, esds}), true), -1},
        {"size of 36", Description(0, {}, true), -1},
        {"no esds", Description(0, Atom("chan", Bytes(24, 0)), true), -1},
        {"MP3 in MP4", mp3, 0x6B},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UQTUtils::GetMPEG4AudioObjectType(AsDescription(c.description)), c.objectType);
        int n = -1;
        const Bytes out = Configuration(c.description, 64, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(out, Bytes(64, 0xA5));   // untouched
    }
    EXPECT_EQ(UQTUtils::GetMPEG4AudioObjectType(nullptr), -1);
    Bytes out(64, 0xA5);
    EXPECT_EQ(UQTUtils::GetMPEG4AudioConfiguration(nullptr, out.data(), 64), 0);
    EXPECT_EQ(UQTUtils::GetMPEG4AudioConfiguration(AsDescription(good), nullptr, 64), 0);
    EXPECT_EQ(out, Bytes(64, 0xA5));
}

TEST(UQTUtilsMPEG4AudioTest, CapacityBoundsTheCopy)
{
    const Bytes good = Description(0, Esds(), false);
    struct Case {
        int capacity;
        int expected;
    };
    // A capacity below 16 is refused even though the configuration has just 2 bytes.
    const Case kCases[] = {{15, 0}, {16, 2}, {32, 2}, {0, 0}, {-1, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.capacity);
        int n = -1;
        const Bytes out = Configuration(good, c.capacity, &n);
        EXPECT_EQ(n, c.expected);
        if (c.expected) {
            Bytes want(size_t(c.capacity), 0xFF);
            want[0] = 0x12;
            want[1] = 0x10;
            EXPECT_EQ(out, want);
        } else {
            // Uses out.size() and not the capacity, because Configuration() allocates one byte for
            // 0 and -1.
            EXPECT_EQ(out, Bytes(out.size(), 0xA5));
        }
    }

    // A configuration of 20 bytes does not fit 16, and one that runs past the atom is refused.
    Bytes longer(256);
    longer.resize(
        size_t(UQTUtils::MakeM4ADescriptor(longer.data(), 44100, kAudioChannelLayoutTag_Stereo, 64000, true, 2)));
    // The sum is 42, so the 2 configuration bytes lie at 43 and 44 and the 6 bytes of the
    // SLConfigDescriptor end the 51-byte atom. The assertion below guards this layout.
    const size_t lengthAt = 12 + 5 + 3 + 5 + 13 + 1 + 3;   // last byte of the DecoderSpecificInfo length
    ASSERT_EQ(longer[lengthAt], 2);
    Bytes past = longer;
    past[lengthAt] = 9;   // 9 bytes claimed, 2 + 6 (the SLConfigDescriptor) left
    int n = -1;
    EXPECT_EQ(Configuration(Description(0, past, true), 64, &n), Bytes(64, 0xA5));
    EXPECT_EQ(n, 0);
    Bytes eight = longer;
    eight[lengthAt] = 8;   // runs exactly to the end of the atom
    const Bytes out = Configuration(Description(0, eight, true), 16, &n);
    EXPECT_EQ(n, 8);
    // The declared length is taken at its word: behind 12 10 come the bytes of the
    // SLConfigDescriptor.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes({0x12, 0x10, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, 0xFF));
}

TEST(UQTUtilsMPEG4AudioTest, ExtentInEitherOrder)
{
    const Bytes big = Description(1, Esds(), true);
    const Bytes host = Description(1, Esds(), false);
    // The extent must equal 52 + 51 = 103 bytes in both orders. Read in the wrong order, the size
    // 0x67 would become 0x67000000.
    EXPECT_EQ(UQTUtils::GetSoundDescriptionExtent(AsDescription(big)), big.size());
    EXPECT_EQ(UQTUtils::GetSoundDescriptionExtent(AsDescription(host)), host.size());
    EXPECT_EQ(UQTUtils::GetSoundDescriptionExtent(nullptr), 0u);
}

}   // namespace
