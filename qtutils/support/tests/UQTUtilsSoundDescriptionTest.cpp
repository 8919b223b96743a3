/*
 * Compares whole sound descriptions and M4A descriptors, byte for byte, with ones put together
 * here by separate helpers. The descriptions that come back as handles pass through BytesOf and
 * are checked against Expect tables, with the fixed part in host order and the extensions
 * big-endian. The conversion to the M4A form works in place on descriptions that are big-endian
 * throughout, built from PutBE, Atom and Cat, and M4AForm derives the expected result from the
 * input. The descriptors themselves come through Make and are checked against literal bytes.
 */
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One field of an expected description: its offset, width in bytes, value, and whether it is stored
// big-endian (the extensions) or in the host's order (the fixed part).
struct Field {
    // Counted from the start of the description, not of the extension it belongs to.
    size_t at;
    int width;
    uint64_t value;
    bool bigEndian = false;
};

// Starts from zeros and stores the fields over them, so a byte that no field names is expected to
// be 0. In host order the shift grows with the offset, which means little-endian: 0x1234 in two
// bytes becomes 34 12, and 12 34 when bigEndian is set. A field that runs past size makes at()
// throw.
Bytes Expect(size_t size, std::initializer_list<Field> fields)
{
    Bytes b(size, 0);
    for (const Field& f : fields) {
        for (int i = 0; i < f.width; ++i) {
            const int shift = 8 * (f.bigEndian ? f.width - 1 - i : i);
            b.at(f.at + size_t(i)) = uint8_t(f.value >> shift);
        }
    }
    return b;
}

// Takes ownership of the handle: the bytes are copied before it is disposed of, and h must not be
// used afterwards. The length comes from GetHandleSize and not from the size field inside, so a
// handle that disagrees with its own size field fails the comparison.
Bytes BytesOf(SoundDescriptionHandle h)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h);
    Bytes b(p, p + GetHandleSize(reinterpret_cast<Handle>(h)));
    DisposeHandle(reinterpret_cast<Handle>(h));
    return b;
}

constexpr uint64_t Code(const char (&s)[5]) { return FourCC(s); }
// Gives the bit pattern of the double as an integer, so that Expect and PutBE can store it like
// any other 8-byte field.
uint64_t DoubleBits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(UQTUtilsSoundDescriptionTest, AC3DescriptionsCarryTheirDac3Box)
{
    struct Case {
        const char* name;
        QTAC3Params params;
        uint8_t box[3];   // fscod, bsid, bsmod, acmod, lfeon, bit-rate code, 5 reserved bits
    };
    // In the masked case the inputs are wider than their fields: 0x7D keeps 01, 0x26 keeps 00110,
    // 0xF keeps 111, 0x9 keeps 001, 0x2 keeps 0 and 0x3F keeps 11111, which pack into 4D CB E0.
    // The second parameter is 77, 0 and -1 in turn and leaves no trace in the expected bytes.
    const Case kCases[] = {
        // 00 01000 000 111 1 01111 00000
        {"5.1 at 448 kbit/s", {48000, 77, 0, 8, 0, 7, 1, 15}, {0x10, 0x3D, 0xE0}},
        // 00 01000 000 010 0 01010 00000
        {"stereo at 192 kbit/s", {48000, 0, 0, 8, 0, 2, 0, 10}, {0x10, 0x11, 0x40}},
        // 01 (44.1 kHz) 00110 (bsid 6) 111 (bsmod 7) 001 0 11111, every field masked to its width
        {"fields masked", {44100, -1, 0x7D, 0x26, 0xF, 0x9, 0x2, 0x3F}, {0x4D, 0xCB, 0xE0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // 47 is the 36-byte fixed part plus a box of 11: 4 for the size, 4 for the type and 3 of
        // payload. The channel field is 2 in all three cases, 5.1 included, so the real layout is
        // found only in the box.
        const Bytes expected = Expect(47, {
                                              {0, 4, 47},                                     // size
                                              {4, 4, Code("ac-3")},                           // data format
                                              {14, 2, 1},                                     // data reference index
                                              {24, 2, 2},                                     // channels
                                              {26, 2, 16},                                    // sample size
                                              {28, 2, 0xFFFE},                                // compression ID -2
                                              {32, 4, uint64_t(c.params.sampleRate) << 16},   // 16.16 rate
                                              {36, 4, 11, true},                              // 'dac3' size
                                              {40, 4, Code("dac3"), true},
                                              {44, 1, c.box[0]},
                                              {45, 1, c.box[1]},
                                              {46, 1, c.box[2]},
                                          });
        EXPECT_EQ(BytesOf(UQTUtils::CreateAC3SoundDescription(c.params)), expected);
    }
}

// Version 1 descriptions: size, format, version 1, channels, sample size, compression ID -1, 16.16 rate and
// the four packet fields.
Bytes Version1(size_t size, uint64_t format, int channels, int sampleSize, int rate, int bytes,
               std::initializer_list<Field> more = {})
{
    // bytes is the width of one channel's sample: stereo 'in24' has 3 per packet and per sample,
    // and 2 * 3 = 6 per frame. sampleSize is passed separately because the 24-bit and 32-bit
    // formats still state 16 there.
    Bytes b = Expect(size, {
                               {0, 4, size},
                               {4, 4, format},
                               {14, 2, 1},   // data reference index
                               {16, 2, 1},   // version
                               {24, 2, uint64_t(channels)},
                               {26, 2, uint64_t(sampleSize)},
                               {28, 2, 0xFFFF},   // compression ID -1
                               {32, 4, uint64_t(rate) << 16},
                               {36, 4, 1},                            // samples per packet
                               {40, 4, uint64_t(bytes)},              // bytes per packet
                               {44, 4, uint64_t(channels * bytes)},   // bytes per frame
                               {48, 4, uint64_t(bytes)},              // bytes per sample
                           });
    // The extra fields are laid out in a zeroed buffer of their own and merged with OR. That works
    // because they begin at 52, behind the last fixed field, so no byte is set on both sides.
    const Bytes extra = Expect(size, more);
    for (size_t i = 0; i < size; ++i)
        b[i] |= extra[i];
    return b;
}

// The 38-byte 'wave' of a little-endian format: 'frma' with the big-endian code, 'enda' 1, terminator.
Bytes Version1Wave(uint64_t format, int channels, int rate, int bytes)
{
    // 90 is the fixed part of 52 plus the 'wave' of 38, which is its header of 8, 'frma' of 12,
    // 'enda' of 10 and the terminator of 8. The format code appears twice, in host order at 4 and
    // big-endian at 68.
    return Version1(90, format, channels, 16, rate, bytes,
                    {
                        {52, 4, 38, true},
                        {56, 4, Code("wave"), true},
                        {60, 4, 12, true},
                        {64, 4, Code("frma"), true},
                        {68, 4, format, true},
                        {72, 4, 10, true},
                        {76, 4, Code("enda"), true},
                        {80, 2, 1, true},   // little-endian
                        {82, 4, 8, true},   // terminator
                    });
}

// In version 2 the old fields hold constants whatever the sound is: 3 channels, 16 bits and a rate
// of 65536, which is 1.0 in 16.16. The real rate, channel count and bits follow from offset 40.
// The fixed part of 72 and a 'chan' of 24 make 96 bytes.
Bytes Version2(int rate, int channels, int bits, unsigned flags, uint64_t layout)
{
    // Rounds up to whole bytes: 20 bits take 3, so a stereo packet has 6.
    const int bytes = (bits + 7) / 8;
    return Expect(96, {
                          {0, 4, 96},
                          {4, 4, Code("lpcm")},
                          {14, 2, 1},
                          {16, 2, 2},   // version
                          {24, 2, 3},
                          {26, 2, 16},
                          {28, 2, 0xFFFE},
                          {32, 4, 65536},
                          {36, 4, 72},   // size of the fixed part
                          {40, 8, DoubleBits(rate)},
                          {48, 4, uint64_t(channels)},
                          {52, 4, 0x7F000000},
                          {56, 4, uint64_t(bits)},
                          {60, 4, flags},
                          {64, 4, uint64_t(channels * bytes)},
                          {68, 4, 1},          // frames per packet
                          {72, 4, 24, true},   // 'chan'
                          {76, 4, Code("chan"), true},
                          {84, 4, layout, true},   // layout tag; bitmap and count 0
                      });
}

TEST(UQTUtilsSoundDescriptionTest, PCMDescriptionsByRateChannelsAndFormat)
{
    struct Case {
        const char* name;
        int rate, channels, bits;
        // The sum of 1 for float, 2 for big-endian and 4 for signed integer, so 6 is signed
        // big-endian and 0 is unsigned little-endian or single-byte.
        unsigned flags;
        Bytes expected;
    };
    // The rows pin where version 1 gives way to version 2: above 64000 Hz, at 6 channels, and for
    // a sample width without a code of its own. Little-endian 'in24' and 'fl32' need the 'wave' to
    // state their byte order, while 'sowt' and 'twos' differ by the code itself. A layout tag has
    // the layout number in its upper 16 bits and the channel count in the lower.
    const Case kCases[] = {
        {"48 kHz stereo 16 bits little-endian", 48000, 2, 16, 4, Version1(52, Code("sowt"), 2, 16, 48000, 2)},
        {"16 bits big-endian", 48000, 2, 16, 6, Version1(52, Code("twos"), 2, 16, 48000, 2)},
        {"24 bits little-endian", 48000, 2, 24, 4, Version1Wave(Code("in24"), 2, 48000, 3)},
        {"24 bits big-endian", 48000, 2, 24, 6, Version1(52, Code("in24"), 2, 16, 48000, 3)},
        {"32-bit float little-endian", 44100, 1, 32, 1, Version1Wave(Code("fl32"), 1, 44100, 4)},
        {"64000 Hz stays version 1", 64000, 2, 16, 4, Version1(52, Code("sowt"), 2, 16, 64000, 2)},
        {"64001 Hz is version 2", 64001, 2, 16, 4, Version2(64001, 2, 16, 4, (101u << 16) | 2)},
        {"96 kHz", 96000, 2, 24, 4, Version2(96000, 2, 24, 4, (101u << 16) | 2)},
        {"6 channels", 48000, 6, 16, 4, Version2(48000, 6, 16, 4, (124u << 16) | 6)},
        {"20 bits has no classic code", 48000, 2, 20, 4, Version2(48000, 2, 20, 4, (101u << 16) | 2)},
        {"8 bits unsigned", 22050, 1, 8, 0, Version1(52, Code("raw "), 1, 8, 22050, 1)},
        // Signed 8-bit samples as 'twos': readers take 8-bit 'NONE' as unsigned.
        {"8 bits signed", 22050, 2, 8, 4, Version1(52, Code("twos"), 2, 8, 22050, 1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BytesOf(UQTUtils::CreatePCMSoundDescription(c.rate, c.channels, c.bits, c.flags)), c.expected);
    }
}

// ---- The M4A form ----

void PutBE(Bytes& b, size_t at, uint64_t value, int width)
{
    // The highest byte goes first: for a width of 4 the shifts are 24, 16, 8 and 0. The vector is
    // never grown, and at() throws if the field does not fit.
    for (int i = 0; i < width; ++i)
        b.at(at + size_t(i)) = uint8_t(value >> (8 * (width - 1 - i)));
}
// The size counts the 8 header bytes as well, so a payload of 4 gives 12. Nesting is done by
// passing finished atoms, joined with Cat, as the payload.
Bytes Atom(const char (&type)[5], const Bytes& payload)
{
    Bytes a(8, 0);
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

// A big-endian description of the version with the extensions behind its fixed part.
Bytes BigEndianDescription(const char (&format)[5], int version, const Bytes& extensions, int channels = 2,
                           int bits = 16, double rate = 44100, uint32_t flags = 0)
{
    // The extensions start right behind the fixed part, at 36, 52 or 72, so the conversion has to
    // find them by version.
    const size_t fixed = version == 0 ? 36 : version == 1 ? 52 : 72;
    Bytes d(fixed, 0);
    PutBE(d, 4, FourCC(format), 4);
    PutBE(d, 14, 1, 2);
    PutBE(d, 16, uint64_t(version), 2);
    // Revision, vendor and packet size are non-zero so that the result shows what happens to each:
    // M4AForm expects the revision and packet size cleared and the vendor kept.
    PutBE(d, 18, 1, 2);   // revision
    PutBE(d, 20, FourCC("kino"), 4);
    PutBE(d, 30, 0x1234, 2);   // packet size
    // The old fields get the version 2 constants, so code that took the channels from 24 or the
    // rate from 32 would come out with 3 and 1.0 instead of the case's values.
    if (version == 2) {
        PutBE(d, 24, 3, 2);
        PutBE(d, 26, 16, 2);
        PutBE(d, 28, 0xFFFE, 2);
        PutBE(d, 32, 65536, 4);
        PutBE(d, 36, 72, 4);
        PutBE(d, 40, DoubleBits(rate), 8);
        PutBE(d, 48, uint64_t(channels), 4);
        PutBE(d, 52, 0x7F000000, 4);
        PutBE(d, 56, uint64_t(bits), 4);
        PutBE(d, 60, flags, 4);
    } else {
        PutBE(d, 24, uint64_t(channels), 2);
        PutBE(d, 26, uint64_t(bits), 2);
        PutBE(d, 28, 0xFFFE, 2);
        PutBE(d, 32, uint64_t(rate * 65536), 4);
        // These packet fields lie between 36 and 52, the space the moved atom takes over.
        if (version == 1) {
            PutBE(d, 36, 1024, 4);
            PutBE(d, 44, 4, 4);
        }
    }
    d.insert(d.end(), extensions.begin(), extensions.end());
    // Written last, because only now does the length include the extensions.
    PutBE(d, 0, d.size(), 4);
    return d;
}

// Converts inside d's own storage. The vector keeps its length, and only the size stated in the
// description can shrink.
OSStatus Convert(Bytes& d)
{
    return UQTUtils::ConvertSoundDescriptionForM4A(reinterpret_cast<SoundDescription*>(d.data()));
}

// The lengths in this atom take one byte each, not the four that MakeM4ADescriptor writes: 0x19
// counts the 25 bytes behind it and 0x11 the 17 of the decoder configuration. With its header the
// atom has 39 bytes.
const Bytes kEsds = Atom("esds", {0, 0, 0,    0, 0x03, 0x19, 0,    0, 0,    0x04, 0x11, 0x40, 0x15, 0,    0x18, 0,
                                  0, 1, 0xF4, 0, 0,    1,    0xF4, 0, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02});
// The payload is a plain fill that only has to arrive unchanged.
const Bytes kAlac = Atom("alac", Bytes(28, 0x5C));
const Bytes kFrma = Atom("frma", {'m', 'p', '4', 'a'});
// Both size and type are 0 here, unlike the terminator in Version1Wave, which states a size of 8.
const Bytes kTerminator = Bytes(8, 0);

// The expected result: version 0 fields, the atom at 36, 'free' to the old end.
Bytes M4AForm(const Bytes& original, const Bytes& atom, int channels, int bits, uint32_t fixedRate)
{
    // Starting from the original carries over what the conversion must keep: the data format, the
    // data reference index and the vendor.
    Bytes d = original;
    PutBE(d, 0, 36 + atom.size(), 4);
    PutBE(d, 16, 0, 2);
    PutBE(d, 18, 0, 2);
    PutBE(d, 24, uint64_t(channels), 2);
    PutBE(d, 26, uint64_t(bits), 2);
    PutBE(d, 28, 0, 2);
    PutBE(d, 30, 0, 2);
    PutBE(d, 32, fixedRate, 4);
    std::copy(atom.begin(), atom.end(), d.begin() + 36);
    // The stated size ends at the moved atom, and 'free' covers the rest of the old length. For
    // the version 1 case the input has 52 + 79 = 131 bytes, the new size is 36 + 39 = 75, and
    // 'free' gets the remaining 56.
    const size_t free = 36 + atom.size();
    std::fill(d.begin() + long(free), d.end(), 0);
    PutBE(d, free, original.size() - free, 4);
    PutBE(d, free + 4, FourCC("free"), 4);
    return d;
}

TEST(UQTUtilsSoundDescriptionTest, M4AFormMovesTheWantedAtomToTheFixedPart)
{
    // The inner 'mp4a' child stands before the 'esds', so the search has to step over two
    // children.
    const Bytes v1 =
        BigEndianDescription("mp4a", 1, Atom("wave", Cat({kFrma, Atom("mp4a", {0, 0, 0, 0}), kEsds, kTerminator})));
    const Bytes v0 = BigEndianDescription("mp4a", 0, Atom("wave", Cat({kFrma, kEsds, kTerminator})), 1, 16, 22050);
    // This 'wave' ends with the wanted atom and has no terminator, so its own size must bound the
    // search.
    const Bytes v2 =
        BigEndianDescription("alac", 2, Atom("wave", Cat({Atom("frma", {'a', 'l', 'a', 'c'}), kAlac})), 6, 0, 96000, 3);
    const Bytes v2Low = BigEndianDescription("alac", 2, Atom("wave", Cat({kAlac, kTerminator})), 2, 0, 44099.5, 9);
    const Bytes v2Mp4a = BigEndianDescription("mp4a", 2, Atom("wave", Cat({kEsds})), 8, 0, 48000);
    // Converting a NaN to an integer is undefined in C++, so such a rate must be caught first. It
    // ends as 0, like one that is too large.
    const Bytes v2Nan = BigEndianDescription("alac", 2, Atom("wave", Cat({kAlac})), 2, 0, std::nan(""), 4);
    struct Case {
        const char* name;
        Bytes input, expected;
    };
    // The version 2 'alac' inputs have 0 bits per channel, so the sample size can only come from
    // the flags: 3 gives 24 and 4 gives 32.
    const Case kCases[] = {
        {"version 1 mp4a", v1, M4AForm(v1, kEsds, 2, 16, 44100u << 16)},
        {"version 0 mp4a", v0, M4AForm(v0, kEsds, 1, 16, 22050u << 16)},
        // 96000 Hz does not fit 16.16: written as 0; 24 bits from flags 3.
        {"version 2 alac at 96 kHz", v2, M4AForm(v2, kAlac, 6, 24, 0)},
        // Rounded to the nearest integer; flags 9 name 16 bits by their low three.
        {"version 2 alac at 44099.5 Hz", v2Low, M4AForm(v2Low, kAlac, 2, 16, 44100u << 16)},
        {"version 2 mp4a keeps its 16-bit sample size", v2Mp4a, M4AForm(v2Mp4a, kEsds, 8, 16, 48000u << 16)},
        {"rate that is not a number", v2Nan, M4AForm(v2Nan, kAlac, 2, 32, 0)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes d = c.input;
        EXPECT_EQ(Convert(d), 0);
        EXPECT_EQ(d, c.expected);
    }
}

TEST(UQTUtilsSoundDescriptionTest, M4AFormRefusesAndLeavesTheDescription)
{
    const Bytes wave = Atom("wave", Cat({kFrma, kEsds, kTerminator}));
    const Bytes good = BigEndianDescription("mp4a", 1, wave);
    // Copies good and overwrites one field, so a row built with it differs from a convertible
    // description in that field alone. In good the 'wave' has its size at 52 and its type at 56,
    // and its first child has its size at 60.
    auto with = [&](size_t at, uint64_t value, int width) {
        Bytes d = good;
        PutBE(d, at, value, width);
        return d;
    };
    struct Case {
        const char* name;
        Bytes input;
        OSStatus expected;
    };
    // Several rows sit right at a limit: 67 is one less than 52 + 16, and wave.size() + 1 reaches
    // one byte past the description. A child size of 4 could not even cover its own 8-byte header.
    // The data format decides which child is wanted, so an 'esds' does not serve 'alac'.
    const Case kCases[] = {
        {"another format", with(4, FourCC("ac-3"), 4), -50},
        {"version 3", with(16, 3, 2), -50},
        {"size below extensions + 16", with(0, 67, 4), -50},
        {"first extension past the size", with(52, wave.size() + 1, 4), -50},
        {"first extension neither wanted nor wave", with(56, FourCC("chan"), 4), -50},
        {"no wanted child", BigEndianDescription("mp4a", 1, Atom("wave", Cat({kFrma, kAlac, kTerminator}))), -50},
        {"alac wants alac, not esds", BigEndianDescription("alac", 1, wave), -50},
        {"zero-size child",
         BigEndianDescription("mp4a", 1, Atom("wave", Cat({Bytes{0, 0, 0, 0, 'f', 'r', 'm', 'a'}, kEsds}))), -50},
        {"child past the wave", with(60, 13 + wave.size(), 4), -50},
        {"child shorter than its header", with(60, 4, 4), -50},
        // Already in the wanted form: reported as converted and not touched.
        {"first extension is the esds", BigEndianDescription("mp4a", 0, Cat({kEsds, kTerminator})), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes d = c.input;
        // -50 is paramErr. The bytes must equal the input for every row, so the conversion has to
        // finish its checks before it writes anything.
        EXPECT_EQ(Convert(d), c.expected);
        EXPECT_EQ(d, c.input);
    }
    EXPECT_EQ(UQTUtils::ConvertSoundDescriptionForM4A(nullptr), -50);
}

// atom puts 12 bytes in front: size, 'esds', and version with flags. type is the audio object
// type. The vector is cut to the returned length, so its size() is the writer's own count.
std::vector<uint8_t> Make(int rate, AudioChannelLayoutTag tag, int bitRate, bool atom, uint8_t type)
{
    std::vector<uint8_t> buffer(256, 0xEE);   // the writer must not rely on a cleared buffer
    const int n = UQTUtils::MakeM4ADescriptor(buffer.data(), rate, tag, bitRate, atom, type);
    buffer.resize(size_t(n));
    return buffer;
}

TEST(UQTUtilsSoundDescriptionTest, AACLowComplexityInsideAnAtom)
{
    // The lengths build up from the inside: 13 bytes of fields, 5 of tag and length and 2 of
    // configuration make 20; then 3 + (5 + 20) + (5 + 1) make 34, and 12 + 5 + 34 make 51. An 0x80
    // in a length only says that another byte follows, which keeps each length at four bytes
    // whatever its value. The configuration 12 10 is 00010 0100 0010 000: type 2, rate index 4, 2
    // channels.
    const uint8_t expected[] = {
        0x00, 0x00, 0x00, 0x33,   // atom size 51
        'e',  's',  'd',  's',    //
        0x00, 0x00, 0x00, 0x00,   // version and flags
        0x03,                     // ES_Descriptor
        0x80, 0x80, 0x80, 0x22,   // length 34
        0x00, 0x00,               // ES_ID
        0x00,                     // no dependence, URL or OCR; priority 0
        0x04,                     // DecoderConfigDescriptor
        0x80, 0x80, 0x80, 0x14,   // length 20
        0x40,                     // objectTypeIndication: MPEG-4 audio
        0x15,                     // streamType 5, upStream 0, reserved 1
        0x00, 0x18, 0x00,         // bufferSizeDB 6144
        0x00, 0x01, 0xF4, 0x00,   // maxBitrate 128000
        0x00, 0x01, 0xF4, 0x00,   // avgBitrate 128000
        0x05,                     // DecoderSpecificInfo
        0x80, 0x80, 0x80, 0x02,   // length 2
        0x12, 0x10,               // AAC LC, 44100 Hz, stereo
        0x06,                     // SLConfigDescriptor
        0x80, 0x80, 0x80, 0x01,   // length 1
        0x02,                     // predefined: MP4
    };
    const std::vector<uint8_t> got = Make(44100, kAudioChannelLayoutTag_Stereo, 128000, true, 2);
    EXPECT_EQ(got, std::vector<uint8_t>(std::begin(expected), std::end(expected)));

    // Without the atom header the descriptor alone: the same bytes from offset 12.
    const std::vector<uint8_t> bare = Make(44100, kAudioChannelLayoutTag_Stereo, 128000, false, 2);
    EXPECT_EQ(bare, std::vector<uint8_t>(std::begin(expected) + 12, std::end(expected)));
}

TEST(UQTUtilsSoundDescriptionTest, AudioSpecificConfigs)
{
    struct Case {
        const char* name;
        int rate;
        AudioChannelLayoutTag tag;
        uint8_t type;
        std::vector<uint8_t> config;
    };
    // The fields are packed without alignment and only the end is filled with zero bits: LC at
    // 50000 is 00010 0011 0010 000, or 11 90, and type 42 is 11111 001010 0100 0010 and five
    // zeros, or F9 48 40. For types 5 and 29 the core is given half the requested rate, and the
    // full one goes into the extension.
    const Case kCases[] = {
        // core LC at 24000 (index 6), stereo; 0x2B7, SBR, present, extension index 3 (48000)
        {"SBR at 48000", 48000, kAudioChannelLayoutTag_Stereo, 5, {0x13, 0x10, 0x56, 0xE5, 0x98}},
        // as SBR with a mono core whatever the tag says, then 0x548 and psPresentFlag
        {"PS at 48000", 48000, kAudioChannelLayoutTag_Stereo, 29, {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80}},
        // 50000 Hz falls in the 48000 range: index 3, never the escape
        {"LC at 50000", 50000, kAudioChannelLayoutTag_Stereo, 2, {0x11, 0x90}},
        // 5.1 in AAC order: channel configuration 6
        {"LC 5.1 at 48000", 48000, kAudioChannelLayoutTag_MPEG_5_1_D, 2, {0x11, 0xB0}},
        // ER AAC LD (23): extension flag 1, three resilience flags, extensionFlag3, epConfig 0
        {"ER AAC LD", 48000, kAudioChannelLayoutTag_Stereo, 23, {0xB9, 0x91, 0x00}},
        // type 42 escapes: 31, then 10 in 6 bits; no GASpecificConfig
        {"escaped type 42", 44100, kAudioChannelLayoutTag_Stereo, 42, {0xF9, 0x48, 0x40}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> d = Make(c.rate, c.tag, 64000, false, c.type);
        // Guards the fixed offsets read below. The size check after it must also abort, since the
        // slice uses the expected length.
        ASSERT_GE(d.size(), 31u);
        EXPECT_EQ(d[26], 0x05);   // DecoderSpecificInfo tag
        ASSERT_EQ(d[30], c.config.size());
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 31, d.begin() + 31 + long(c.config.size())), c.config);
        // 31 bytes stand before the configuration, and the 6 of the SLConfigDescriptor follow it.
        EXPECT_EQ(d.size(), 31 + c.config.size() + 6);
        // Each length field counts the bytes from its end: the whole descriptor, then its configuration.
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 4), std::vector<uint8_t>(3, 0x80));
        EXPECT_EQ(size_t(d[4]), d.size() - 5);
        // This length belongs to the DecoderConfigDescriptor, which ends before the last 6 bytes.
        // With a 2-byte configuration d has 39 bytes, and 39 - 13 - 6 is 20.
        EXPECT_EQ(size_t(d[12]), d.size() - 13 - 6);
    }
}

}   // namespace
