/*
 * Checks the functions that take an MPEG-4 or Windows Media decoder configuration out of an image
 * description or a bitmap info block. Small builders put the input together byte by byte: an
 * 86-byte head, then extension atoms, with nested descriptors inside an esds. Host() and File()
 * give one description in two byte orders, and AsDesc passes it to the function under test. Output
 * lands in a buffer filled with 0xAA and lengthened by guard bytes, which lets the tests tell
 * copied data, 0xFF padding and untouched bytes apart.
 */
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

template <class T> void PutHost(Bytes& v, size_t at, T x) { std::memcpy(&v[at], &x, sizeof x); }

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A description of the codec type and size with extension atoms behind its head.
struct Description {
    // The fixed head is 86 bytes and Ext appends behind it. The size at offset 0 stays zero until
    // Host() fills it in on a copy, so a description can still be extended after it has been used.
    Bytes bytes = Bytes(86, 0);
    explicit Description(OSType type = FourCC("mp4v"), int16_t width = 320, int16_t height = 240)
    {
        PutHost(bytes, 4, type);
        PutHost(bytes, 32, width);
        PutHost(bytes, 34, height);
        PutHost(bytes, 84, int16_t(-1));
    }
    Description& Ext(const char* type, const Bytes& payload)
    {
        AppendBE32(bytes, uint32_t(payload.size() + 8));
        // Takes exactly four characters from the pointer instead of a C string, which is what lets
        // a type of four zero bytes through.
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    Bytes Host() const
    {
        Bytes b = bytes;
        PutHost(b, 0, uint32_t(b.size()));
        return b;
    }
    Bytes File() const
    {
        // Starts from the host-order bytes and, on a little-endian host, reverses the multi-byte
        // fields of the head, first those of four bytes and then those of two. The name at offsets
        // 50 to 81 is plain bytes, and Ext wrote the atom sizes big-endian already, so both are
        // left alone.
        Bytes b = Host();
        for (size_t at : {0, 4, 8, 20, 24, 28, 36, 40, 44})
            std::reverse(b.begin() + long(at), b.begin() + long(at) + 4);
        for (size_t at : {12, 14, 16, 18, 32, 34, 48, 82, 84})
            std::reverse(b.begin() + long(at), b.begin() + long(at) + 2);
        return b;
    }
};

// Views the bytes without copying, so the vector must outlive the pointer. A temporary such as
// d.Host() lasts to the end of the full expression, long enough for the call that receives it.
const ImageDescription* AsDesc(const Bytes& b) { return reinterpret_cast<const ImageDescription*>(b.data()); }

// A descriptor: tag, size (one byte, or the four-byte form writers often use), body.
Bytes Descriptor(uint8_t tag, const Bytes& body, bool longSize)
{
    Bytes d{tag};
    // The long form splits the size into four groups of seven bits, highest first, with the top
    // bit set on the first three: 22 becomes 80 80 80 16. The short form holds sizes up to 127,
    // since a set top bit would announce another size byte.
    const auto n = uint32_t(body.size());
    if (longSize)
        d.insert(d.end(), {uint8_t(0x80 | (n >> 21)), uint8_t(0x80 | ((n >> 14) & 0x7F)),
                           uint8_t(0x80 | ((n >> 7) & 0x7F)), uint8_t(n & 0x7F)});
    else
        d.push_back(uint8_t(n));
    return Cat(d, body);
}

struct Esds {
    uint8_t objectType = 0x20;
    uint8_t flags = 0;
    uint8_t specificTag = 5;
    bool longSizes = false;
    // Builds from the inside out, because a descriptor's size is known once its body is complete.
    // With the 22 bytes of kVOS and short sizes, the decoder config body is 13 + 24 = 37 bytes,
    // the ES body 3 + 39 + 3 = 45, and the payload 4 + 47 = 51.
    Bytes Payload(const Bytes& info) const
    {
        const Bytes config = Cat(
            Cat({objectType, 0x11, 0, 0x20, 0, 0, 1, 0, 0, 0, 0, 0x80, 0}, Descriptor(specificTag, info, longSizes)),
            {});
        const Bytes es = Cat(Cat({0, 1, flags}, Descriptor(4, config, longSizes)), Descriptor(6, {2}, longSizes));
        return Cat({0, 0, 0, 0}, Descriptor(3, es, longSizes));
    }
};

const Bytes kVOS = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x89, 0x13, 0, 0, 1, 0, 0, 0, 1, 0x20, 0, 0xC4, 0x88};
const Bytes kVOL = {0, 0, 1, 0x20, 0, 0xC4, 0x88, 0xBA, 0x98, 0x50, 0x58, 0x41, 0x21, 0x46, 0x3F};

constexpr int kGuard = 16;

// A buffer of the capacity with guard bytes after it.
struct Out {
    Bytes b;
    int capacity;
    // The fill differs from the 0xFF that ExpectRest wants as padding, so padded bytes can be told
    // from unwritten ones. The function under test is told the capacity, not the longer real size.
    explicit Out(int c, uint8_t fill = 0xAA) : b(size_t(c + kGuard), fill), capacity(c) {}
    uint8_t* data() { return b.data(); }
    Bytes Meaningful(int n) const { return Bytes(b.begin(), b.begin() + n); }
    void ExpectRest(int n) const
    {
        for (int i = n; i < capacity; ++i)
            ASSERT_EQ(b[size_t(i)], 0xFF) << i;
        for (int i = capacity; i < capacity + kGuard; ++i)
            ASSERT_EQ(b[size_t(i)], 0xAA) << "past the capacity at " << i;
    }
};

TEST(MPEG4VideoConfiguration, FromEsdsInBothOrdersAndSizeForms)
{
    for (bool longSizes : {false, true}) {
        Esds e;
        e.longSizes = longSizes;
        const Description d = Description().Ext("gama", {0, 1, 0, 0}).Ext("esds", e.Payload(kVOS));
        for (const Bytes& b : {d.Host(), d.File()}) {
            Out out(64);
            ASSERT_EQ(UQTUtils::GetMPEG4VideoConfiguration(AsDesc(b), out.data(), out.capacity), int(kVOS.size()));
            EXPECT_EQ(out.Meaningful(int(kVOS.size())), kVOS);
            out.ExpectRest(int(kVOS.size()));
            EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(AsDesc(b)), 0x20);
        }
    }
}

TEST(MPEG4VideoConfiguration, BareLayerGetsAnObjectStartCode)
{
    const Description d = Description().Ext("esds", Esds().Payload(kVOL));
    // Exactly enough room: the 15 bytes of kVOL and the 4 of the added start code make 19. With 18
    // the call has to give up before its first write.
    Out out(kVOL.size() + 4);
    ASSERT_EQ(UQTUtils::GetMPEG4VideoConfiguration(AsDesc(d.Host()), out.data(), out.capacity), int(kVOL.size()) + 4);
    EXPECT_EQ(out.Meaningful(out.capacity), Cat({0, 0, 1, 0}, kVOL));
    out.ExpectRest(out.capacity);
    // One byte short: nothing, and nothing written.
    Out small(kVOL.size() + 3);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfiguration(AsDesc(d.Host()), small.data(), small.capacity), 0);
    EXPECT_EQ(small.b, Bytes(small.b.size(), 0xAA));
}

TEST(MPEG4VideoConfiguration, Refusals)
{
    struct Case {
        const char* name;
        Esds esds;
        Bytes info;
        int objectType;
    };
    Esds mpeg2;
    mpeg2.objectType = 0x61;
    Esds dependent;
    dependent.flags = 0x80;
    Esds wrongTag;
    wrongTag.specificTag = 6;
    // Each row spoils one property of an esds that would otherwise be accepted. The object type is
    // expected separately, because it stays readable in four of the five rows even though no
    // configuration comes back.
    const Case cases[] = {
        {"MPEG-2 video", mpeg2, kVOS, 0x61},
        {"stream dependence", dependent, kVOS, -1},
        {"not decoder-specific info", wrongTag, kVOS, 0x20},
        {"info below 12 bytes", Esds(), Bytes(kVOS.begin(), kVOS.begin() + 11), 0x20},
        {"no start code", Esds(), Bytes(16, 0x11), 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Description d = Description().Ext("esds", c.esds.Payload(c.info));
        Out out(64);
        EXPECT_EQ(UQTUtils::GetMPEG4VideoConfiguration(AsDesc(d.Host()), out.data(), out.capacity), 0);
        // Compares capacity and guard together, so a refusal may not even leave padding behind.
        EXPECT_EQ(out.b, Bytes(out.b.size(), 0xAA));
        EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(AsDesc(d.Host())), c.objectType);
    }
    Out out(64);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfiguration(nullptr, out.data(), 64), 0);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(nullptr), -1);
    const Description none = Description().Ext("\0\0\0\0", {}).Ext("avcC", Bytes(30, 0));
    EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(AsDesc(none.Host())), -1);
    // A type-0 atom does not end this scan.
    const Description afterZero = Description().Ext("\0\0\0\0", {}).Ext("esds", Esds().Payload(kVOS));
    EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(AsDesc(afterZero.Host())), 0x20);
    // An esds cut by the description size is not read.
    Bytes cut = Description().Ext("esds", Esds().Payload(kVOS)).Host();
    // Shrinks the declared size by one while the vector keeps its last byte. The esds now ends one
    // byte beyond the description, so the reader must take its bounds from the size field at
    // offset 0.
    PutHost(cut, 0, uint32_t(cut.size() - 1));
    EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(AsDesc(cut)), -1);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfiguration(AsDesc(cut), out.data(), 64), 0);
}

Bytes BitmapInfo(const Bytes& after) { return Cat(Bytes(40, 0x28), after); }

TEST(MPEG4VideoConfigurationFromBitMapInfo, UpToFourZeroBytes)
{
    // Six zeros and a stray byte to follow a configuration. kVOS has a run of three zeros inside
    // it that must not end the copy, so of the 29 bytes offered 22 are expected back.
    const Bytes trailing = {0, 0, 0, 0, 0, 0, 0x55};
    const Bytes objectAndLayer = Cat({0, 0, 1, 0}, kVOL);
    struct Case {
        const char* name;
        Bytes after;
        int capacity, expected;
        Bytes config;
    };
    const Case cases[] = {
        {"sequence then zeros", Cat(kVOS, trailing), 64, int(kVOS.size()), kVOS},
        {"to the end", kVOS, 64, int(kVOS.size()), kVOS},
        {"object then layer", objectAndLayer, 64, int(objectAndLayer.size()), objectAndLayer},
        {"object alone", Cat({0, 0, 1, 0, 0, 0, 1, 0xB2}, Bytes(12, 7)), 64, 0, {}},
        {"no start code", Cat({0, 0, 2, 0xB0}, Bytes(16, 7)), 64, 0, {}},
        {"capacity too small", kVOS, int(kVOS.size()) - 1, 0, {}},
        {"too short", Bytes(kVOS.begin(), kVOS.begin() + 15), 64, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = BitmapInfo(c.after);
        Out out(c.capacity);
        ASSERT_EQ(
            UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(in.data(), int(in.size()), out.data(), out.capacity),
            c.expected);
        if (c.expected) {
            EXPECT_EQ(out.Meaningful(c.expected), c.config);
            out.ExpectRest(c.expected);
        } else {
            EXPECT_EQ(out.b, Bytes(out.b.size(), 0xAA));
        }
    }
    const Bytes in = BitmapInfo(kVOS);
    Out out(64);
    // The block holds the whole configuration, but the length passed stops 15 bytes into it, so
    // the length has to decide and not the bytes beyond.
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(in.data(), 40 + 15, out.data(), 64), 0);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(nullptr, 100, out.data(), 64), 0);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(in.data(), int(in.size()), out.data(), 15), 0);
}

Bytes StrfPayload(const Bytes& data) { return Cat(Bytes(40, 0x28), data); }

Bytes WMVEPayload(const Bytes& four, bool littleEndian)
{
    Bytes p(264, 0x33);
    std::copy(four.begin(), four.end(), p.begin() + 256);
    const Bytes fourCC = littleEndian ? Bytes{'3', 'V', 'M', 'W'} : Bytes{'W', 'M', 'V', '3'};
    std::copy(fourCC.begin(), fourCC.end(), p.begin() + 260);
    return p;
}

Bytes ASFPayload(int32_t a, int32_t b)
{
    // The two values are in host order, and File() does not swap them, so the reader has to return
    // 3 and 5 unchanged from either form of the description.
    Bytes p(8);
    PutHost(p, 0, a);
    PutHost(p, 4, b);
    return p;
}

TEST(WMVVideoConfiguration, Cases)
{
    const Bytes data = {0x4E, 0xF9, 0x2A, 0x01};
    struct Case {
        const char* name;
        Description d;
        bool header;
        int capacity;
        Bytes expected;
        ASFStreamMuxInfo mux;
    };
    // The prefix is a start code plus width and height as big-endian words: 0x140 by 0xF0 gives 00
    // 00 01 0F 01 40 00 F0, 12 bytes with the data. When a strf of 4 bytes follows one of 6, the
    // last two bytes of the first must turn into padding. A strf of 17 bytes exceeds the capacity
    // of 16 and stops the scan, so the earlier data stays and the ASF atom behind it is not read.
    const Case cases[] = {
        {"WMV3 with the prefix",
         Description(FourCC("WMV3"), 0x140, 0xF0).Ext("strf", StrfPayload(data)),
         true,
         16,
         Cat({0, 0, 1, 0x0F, 0x01, 0x40, 0x00, 0xF0}, data),
         {0, 0}},
        {"without the prefix", Description(FourCC("WMV3")).Ext("strf", StrfPayload(data)), false, 16, data, {0, 0}},
        {"advanced profile drops a first byte",
         Description(FourCC("WVC1")).Ext("strf", StrfPayload({0x25, 0, 0, 1, 0x0F, 0xCA})),
         true,
         16,
         {0, 0, 1, 0x0F, 0xCA},
         {0, 0}},
        {"advanced profile keeps a zero first byte",
         Description(FourCC("WMVA")).Ext("strf", StrfPayload({0, 0, 1, 0x0F, 0xCA})),
         true,
         16,
         {0, 0, 1, 0x0F, 0xCA},
         {0, 0}},
        {"ASF values",
         Description(FourCC("WMV2")).Ext("ASF ", ASFPayload(3, 5)).Ext("strf", StrfPayload(data)),
         false,
         16,
         data,
         {3, 5}},
        {"WMVE after ASF",
         Description(FourCC("WMV3")).Ext("ASF ", ASFPayload(3, 5)).Ext("WMVE", WMVEPayload(data, false)),
         false,
         16,
         data,
         {-1, 0}},
        {"WMVE little-endian FourCC",
         Description(FourCC("WMV3")).Ext("WMVE", WMVEPayload(data, true)),
         false,
         16,
         data,
         {-1, 0}},
        {"WMVE of another codec", Description(FourCC("WMV3")).Ext("WMVE", Bytes(264, 0)), false, 16, {}, {0, 0}},
        {"ASF of another size",
         Description(FourCC("WMV3")).Ext("ASF ", Bytes(4, 1)).Ext("strf", StrfPayload(data)),
         false,
         16,
         data,
         {-1, 0}},
        {"strf without private data", Description(FourCC("WMV3")).Ext("strf", Bytes(40, 1)), true, 16, {}, {0, 0}},
        {"later strf overrides",
         Description(FourCC("WMV3")).Ext("strf", StrfPayload({1, 2, 3, 4, 5, 6})).Ext("strf", StrfPayload(data)),
         false,
         16,
         data,
         {0, 0}},
        {"too long for the capacity ends the scan",
         Description(FourCC("WMV3"))
             .Ext("strf", StrfPayload(data))
             .Ext("strf", StrfPayload(Bytes(17, 9)))
             .Ext("ASF ", ASFPayload(3, 5)),
         false,
         16,
         data,
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& b : {c.d.Host(), c.d.File()}) {
            Out out(c.capacity);
            // Starting from 7 shows that the call sets both values even when no atom supplies
            // them.
            ASFStreamMuxInfo mux{7, 7};
            ASSERT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDesc(b), out.data(), out.capacity, c.header, mux),
                      int(c.expected.size()));
            if (!c.expected.empty()) {
                EXPECT_EQ(out.Meaningful(int(c.expected.size())), c.expected);
                out.ExpectRest(int(c.expected.size()));
            }
            EXPECT_EQ(mux.value1, c.mux.value1);
            EXPECT_EQ(mux.value2, c.mux.value2);
        }
    }
}

TEST(WMVVideoConfiguration, PrefixThatDoesNotFit)
{
    const Bytes data(10, 0x5A);
    const Description d = Description(FourCC("WMV2")).Ext("strf", StrfPayload(data));
    Out out(16);
    ASFStreamMuxInfo mux{};
    // The data fits, but 8 + 10 = 18 bytes with the prefix do not. The result is 0 although the
    // buffer has changed, so a caller must go by the returned length and not by the contents.
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDesc(d.Host()), out.data(), 16, true, mux), 0);
    EXPECT_EQ(out.Meaningful(10), data);   // what the scan copied
    out.ExpectRest(10);
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(nullptr, out.data(), 16, true, mux), 0);
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDesc(d.Host()), out.data(), 15, true, mux), 0);
}

}   // namespace
