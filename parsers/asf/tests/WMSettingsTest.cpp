/*
 * Checks how Windows Media settings, held in QuickTime atom containers, are turned into the "vide"
 * and "soun" settings containers, and how frame sizes and legacy fields are read. Settings builds
 * the input in one of two forms: a "WPar" atom with one fixed-size record ("WVid" or "WAud"), or
 * an older "WMV " or "WMA " atom with a leaf per value. The tests then compare the output as a
 * whole through Image or leaf by leaf through Child. Frame-rate indexes, the legacy readers and
 * writers and the ConfigureWMSettings result are checked at the end. An output container belongs
 * to the test, which disposes of it.
 */
#include "parsers/asf/WMSettings.h"

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A settings container built with the stand-in's own calls; disposed with the object.
class Settings {
public:
    // EXPECT is used because gtest's ASSERT macros cannot be used in a constructor.
    Settings() { EXPECT_EQ(QTNewAtomContainer(&mContainer), noErr); }
    ~Settings() { (void)QTDisposeAtomContainer(mContainer); }
    // A parent of 0 stands for the container's root. The returned atom is what the Leaf calls take
    // as their parent.
    QTAtom Parent(QTAtom parent, const char (&type)[5])
    {
        QTAtom atom = 0;
        EXPECT_EQ(QTInsertChild(mContainer, parent, QTAtomType(FourCC(type)), 1, 0, 0, nullptr, &atom), noErr);
        return atom;
    }
    void Leaf(QTAtom parent, const char (&type)[5], const Bytes& data)
    {
        // The leaves get ID 1, the ID under which the tests look atoms up again.
        EXPECT_EQ(QTInsertChild(mContainer, parent, QTAtomType(FourCC(type)), 1, 0, SInt32(data.size()), data.data(),
                                nullptr),
                  noErr);
    }
    QTAtomContainer Get() const { return mContainer; }

private:
    QTAtomContainer mContainer = nullptr;
};

// A container is a handle, so the copy includes the reserved bytes, lock count and root atom, and
// a comparison covers these too.
Bytes Image(QTAtomContainer c) { return Bytes(*c, *c + GetHandleSize(c)); }

// A "WVid" record of 40 bytes.
Bytes WVid(uint8_t hasVideo, uint16_t width, uint16_t height, float fps, const char (&codec)[5], int32_t bitRate)
{
    // The filler is nonzero, so a conversion that took a value from a wrong offset would show it
    // in the output.
    Bytes v(40, 0xEE);   // bytes that are not read
    v[2] = hasVideo;
    v[4] = uint8_t(width >> 8), v[5] = uint8_t(width);
    v[6] = uint8_t(height >> 8), v[7] = uint8_t(height);
    uint32_t bits;
    // Takes the float's bit pattern, not its rounded value, so that it can be stored byte by byte.
    std::memcpy(&bits, &fps, 4);
    // The highest byte goes first: a bit rate of 1000000 (0x000F4240) is stored as 00 0F 42 40.
    // The cast to unsigned keeps the shift well defined for negative bit rates.
    for (int i = 0; i < 4; ++i) {
        v[8 + i] = uint8_t(bits >> (24 - 8 * i));
        v[12 + i] = uint8_t(codec[i]);
        v[20 + i] = uint8_t(uint32_t(bitRate) >> (24 - 8 * i));
    }
    return v;
}

// A "WAud" record of 28 bytes.
Bytes WAud(uint8_t hasAudio, uint16_t tag, uint8_t channels, uint8_t bits, uint32_t bitRate, uint32_t rate)
{
    // The same filler as in WVid. The flag is at 2, the format tag at 4, channels and bits at 8
    // and 9, the bit rate at 12 and the sample rate at 20.
    Bytes a(28, 0xEE);
    a[2] = hasAudio;
    a[4] = uint8_t(tag >> 8), a[5] = uint8_t(tag);
    a[8] = channels;
    a[9] = bits;
    for (int i = 0; i < 4; ++i) {
        a[12 + i] = uint8_t(bitRate >> (24 - 8 * i));
        a[20 + i] = uint8_t(rate >> (24 - 8 * i));
    }
    return a;
}

// The 32 bytes expected when the settings can't be used: a valid container whose root has no
// children, not a null handle.
const Bytes kEmptyContainer = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                  // reserved
    0x00, 0x00,                                                    // lock count
    0x00, 0x00, 0x00, 0x14, 's', 'e', 'a', 'n', 0, 0, 0, 1,        // root: size 20, 'sean', ID 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                // reserved, no children, reserved
};

TEST(WMSettingsTest, CurrentVideoSettingsGiveTheContainerImage)
{
    Settings s;
    s.Leaf(s.Parent(0, "WPar"), "WVid", WVid(1, 720, 480, 29.97f, "WMV3", 1000000));
    QTAtomContainer out = UQTShims::GetWMVideoSettings(s.Get());
    ASSERT_NE(out, nullptr);
    // An atom's size includes its own 20-byte header and its children: "vide" is 20 + 32 + 34 + 24
    // + 24 + 36 = 170, and the root is 190. Derived values are cut off, not rounded: 29.97 x 65536
    // gives 0x1DF851, the key-frame rate is 29, and 1000 / 29.97 gives 33 ms. The bit rate becomes
    // bytes per second, 1000000 / 8 = 125000.
    const Bytes expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                        // reserved
        0x00, 0x00,                                                          // lock count
        0x00, 0x00, 0x00, 0xBE, 's', 'e', 'a', 'n', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,   // root, size 190, 1 child
        0x00, 0x00, 0x00, 0xAA, 'v', 'i', 'd', 'e', 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0,   // "vide", size 170, 5 children
        0x00, 0x00, 0x00, 0x20, 't', 'p', 'r', 'l', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "tprl", 32
        0x00, 0x00, 0x03, 0x00,                                              //   temporal quality
        0x00, 0x1D, 0xF8, 0x51,                                              //   29.97 in 16.16
        0x00, 0x00, 0x00, 0x1D,                                              //   key-frame rate 29
        0x00, 0x00, 0x00, 0x22, 's', 'p', 't', 'l', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "sptl", 34
        'W',  'M',  'V',  '3',                                               //   codec type
        0x00, 0x00, 0x00, 0x00,                                              //   codec component
        0x00, 0x20,                                                          //   depth 32
        0x00, 0x00, 0x03, 0x00,                                              //   spatial quality
        0x00, 0x00, 0x00, 0x18, 'w', 'd', 't', 'h', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "wdth", 24
        0x02, 0xD0, 0x00, 0x00,                                              //   720.0
        0x00, 0x00, 0x00, 0x18, 'h', 'e', 'g', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "hegt", 24
        0x01, 0xE0, 0x00, 0x00,                                              //   480.0
        0x00, 0x00, 0x00, 0x24, 'd', 'r', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "drat", 36
        0x00, 0x01, 0xE8, 0x48,                                              //   125000 bytes per second
        0x00, 0x00, 0x00, 0x21,                                              //   33 ms per frame
        0x00, 0x00, 0x02, 0x00,                                              //   minimum spatial quality
        0x00, 0x00, 0x02, 0x00,                                              //   minimum temporal quality
    };
    EXPECT_EQ(Image(out), expected);
    (void)QTDisposeAtomContainer(out);

    // Starting at -1, both variables must be written by the call to pass.
    int width = -1, height = -1;
    EXPECT_EQ(UQTShims::GetWMVideoDimensions(s.Get(), width, height), noErr);
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 480);
}

// One leaf of the output's "vide" or "soun" atom.
Bytes Child(QTAtomContainer c, const char (&parent)[5], const char (&type)[5])
{
    // A parent that isn't found gives atom 0, which skips the second lookup and ends in an empty
    // result. A missing leaf thus fails the comparison with its expected bytes.
    const QTAtom p = QTFindChildByID(c, 0, QTAtomType(FourCC(parent)), 1, nullptr);
    const QTAtom a = p ? QTFindChildByID(c, p, QTAtomType(FourCC(type)), 1, nullptr) : 0;
    SInt32 size = 0;
    Ptr data = nullptr;
    if (!a || QTGetAtomDataPtr(c, a, &size, &data) != noErr)
        return {};
    // The copy is needed because data points into the container, which the tests dispose of later.
    return Bytes(data, data + size);
}

TEST(WMSettingsTest, VideoSettingsCases)
{
    {
        SCOPED_TRACE("rate 0 and has-video clear");
        Settings s;
        s.Leaf(s.Parent(0, "WPar"), "WVid", WVid(0, 320, 240, 0.0f, "WMV3", -16));
        QTAtomContainer out = UQTShims::GetWMVideoSettings(s.Get());
        // Quality keeps its default of 0x300, while the frame rate and the key-frame rate are both
        // 0.
        EXPECT_EQ(Child(out, "vide", "tprl"), (Bytes{0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // With the has-video flag clear, the codec type is 0 even though the record names "WMV3".
        EXPECT_EQ(Child(out, "vide", "sptl"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 3, 0}));
        // The bit rate is signed: -16 / 8 = -2, stored as FF FF FF FE. The frame duration is 0, so
        // a rate of 0 must not be divided by.
        EXPECT_EQ(Child(out, "vide", "drat"), (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0}));
        (void)QTDisposeAtomContainer(out);
    }
    // One byte too few and one too many: the record has to be exactly 40 bytes long to be used.
    for (size_t size : {size_t(39), size_t(41)}) {
        SCOPED_TRACE(size);
        Settings s;
        Bytes v = WVid(1, 720, 480, 25.0f, "WMV3", 1);
        v.resize(size, 0);
        s.Leaf(s.Parent(0, "WPar"), "WVid", v);
        QTAtomContainer out = UQTShims::GetWMVideoSettings(s.Get());
        EXPECT_EQ(Image(out), kEmptyContainer);
        (void)QTDisposeAtomContainer(out);
        int width = -1, height = -1;
        // A record of the wrong size still counts as found here: the status is noErr and the sizes
        // are 0. The Dimensions test expects -50 when the record is absent.
        EXPECT_EQ(UQTShims::GetWMVideoDimensions(s.Get(), width, height), noErr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
    {
        SCOPED_TRACE("older form");
        Settings s;
        // The older form has no single record, so values can be missing or of the wrong size one
        // at a time.
        const QTAtom wmv = s.Parent(0, "WMV ");
        s.Leaf(wmv, "HASV", {1});
        s.Leaf(wmv, "RATE", {0, 0, 0x01, 0xF4});   // 500 kbit/s
        s.Leaf(wmv, "WIDT", {0x01, 0x40});
        s.Leaf(wmv, "HEIG", {0x00, 0xF0});
        s.Leaf(wmv, "FPSI", {0, 0, 0, 18});        // 25 fps
        s.Leaf(wmv, "PROF", {0, 0, 0, 1});         // wrong size: skipped
        QTAtomContainer out = UQTShims::GetWMVideoSettings(s.Get());
        // Frame-rate index 18 stands for 25 fps, which is 0x19 in the upper half of the 16.16
        // value and also the key-frame rate.
        EXPECT_EQ(Child(out, "vide", "tprl"), (Bytes{0, 0, 3, 0, 0, 0x19, 0, 0, 0, 0, 0, 25}));
        // The older form names no codec, so the type is the general "WMV ".
        EXPECT_EQ(Child(out, "vide", "sptl"), (Bytes{'W', 'M', 'V', ' ', 0, 0, 0, 0, 0, 32, 0, 0, 3, 0}));
        EXPECT_EQ(Child(out, "vide", "wdth"), (Bytes{0x01, 0x40, 0, 0}));
        // The older rate is in kbit/s: 500 x 1000 / 8 = 62500 = 0xF424 bytes per second. A frame
        // lasts 1000 / 25 = 40 ms.
        EXPECT_EQ(Child(out, "vide", "drat"), (Bytes{0, 0, 0xF4, 0x24, 0, 0, 0, 40, 0, 0, 2, 0, 0, 0, 2, 0}));
        (void)QTDisposeAtomContainer(out);
        int width = 0, height = 0;
        EXPECT_EQ(UQTShims::GetWMVideoDimensions(s.Get(), width, height), noErr);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
    }
    {
        SCOPED_TRACE("no settings");
        Settings s;
        // The container isn't empty, but it holds neither "WPar" nor "WMV ", and the result is the
        // same as for a record of the wrong size.
        s.Leaf(0, "XXXX", {1});
        QTAtomContainer out = UQTShims::GetWMVideoSettings(s.Get());
        EXPECT_EQ(Image(out), kEmptyContainer);
        (void)QTDisposeAtomContainer(out);
    }
}

TEST(WMSettingsTest, Dimensions)
{
    struct Case {
        const char* name;
        int form;   // 0 none, 1 "WPar" without "WVid", 2 negative sizes, 3 older without sizes, 4 older, width of 3 bytes
        OSStatus status;
        int width, height;
    };
    // -50 is QuickTime's paramErr. Sizes are signed 16-bit values, so 0xFFFF reads as -1 and
    // 0xFFFE as -2. In the last case the leaf of 3 bytes gives a width of 0, while the good height
    // is still returned and the status stays 0.
    const Case kCases[] = {{"neither form", 0, -50, 0, 0},
                           {"WPar without WVid", 1, -50, 0, 0},
                           {"sign-extended", 2, 0, -1, -2},
                           {"older form without sizes", 3, -50, 0, 0},
                           {"older form, width of 3 bytes", 4, 0, 0, 480}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Settings s;
        if (c.form == 1)
            s.Leaf(s.Parent(0, "WPar"), "WAud", WAud(1, 0x161, 2, 16, 1, 1));
        if (c.form == 2)
            s.Leaf(s.Parent(0, "WPar"), "WVid", WVid(1, 0xFFFF, 0xFFFE, 25.0f, "WMV3", 1));
        if (c.form == 3)
            s.Leaf(s.Parent(0, "WMV "), "HASV", {1});
        if (c.form == 4) {
            const QTAtom wmv = s.Parent(0, "WMV ");
            s.Leaf(wmv, "WIDT", {0, 2, 0xD0});
            s.Leaf(wmv, "HEIG", {0x01, 0xE0});
        }
        // Starting at 7 shows that the call writes 0 to both outputs even when it returns an
        // error.
        int width = 7, height = 7;
        EXPECT_EQ(UQTShims::GetWMVideoDimensions(s.Get(), width, height), c.status);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

TEST(WMSettingsTest, CurrentAudioSettingsGiveTheContainerImage)
{
    Settings s;
    s.Leaf(s.Parent(0, "WPar"), "WAud", WAud(1, 0x161, 2, 16, 128000, 44100));
    QTAtomContainer out = UQTShims::GetWMAudioSettings(s.Get());
    ASSERT_NE(out, nullptr);
    // "soun" is 20 + 24 + 24 + 22 + 22 + 24 = 136 bytes, and the root is 156. The sample rate
    // moves to the upper half of its 16.16 value, 44100 = 0xAC44. "arat" stays in bits per second,
    // unlike the video's "drat", which is divided by 8.
    const Bytes expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                        // reserved
        0x00, 0x00,                                                          // lock count
        0x00, 0x00, 0x00, 0x9C, 's', 'e', 'a', 'n', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,   // root, size 156
        0x00, 0x00, 0x00, 0x88, 's', 'o', 'u', 'n', 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0,   // "soun", size 136
        0x00, 0x00, 0x00, 0x18, 's', 's', 'r', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "ssrt", 24
        0xAC, 0x44, 0x00, 0x00,                                              //   44100 Hz in 16.16
        0x00, 0x00, 0x00, 0x18, 's', 's', 'c', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "ssct", 24
        'W',  'M',  'A',  '2',                                               //   codec type
        0x00, 0x00, 0x00, 0x16, 's', 's', 'c', 'c', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "sscc", 22
        0x00, 0x02,                                                          //   two channels
        0x00, 0x00, 0x00, 0x16, 's', 's', 's', 's', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "ssss", 22
        0x00, 0x10,                                                          //   16-bit samples
        0x00, 0x00, 0x00, 0x18, 'a', 'r', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "arat", 24
        0x00, 0x01, 0xF4, 0x00,                                              //   128000 bit/s
    };
    EXPECT_EQ(Image(out), expected);
    (void)QTDisposeAtomContainer(out);
}

TEST(WMSettingsTest, AudioSettingsCases)
{
    struct Case {
        const char* name;
        uint16_t tag;
        uint8_t hasAudio;
        Bytes codec;
    };
    // 0x164 has no codec name of its own, so its code is "ms" (0x6D, 0x73) followed by the tag's
    // two bytes. With the has-audio flag clear the codec is 0, whatever the tag says.
    const Case kCases[] = {{"0x160", 0x160, 1, {'W', 'M', 'A', '1'}},
                           {"0x162", 0x162, 1, {'W', 'M', 'A', '3'}},
                           {"0x163", 0x163, 1, {'W', 'M', 'A', 'L'}},
                           {"0x164", 0x164, 1, {0x6D, 0x73, 0x01, 0x64}},
                           {"flag clear", 0x161, 0, {0, 0, 0, 0}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.Leaf(s.Parent(0, "WPar"), "WAud", WAud(c.hasAudio, c.tag, 1, 16, 1, 8000));
        QTAtomContainer out = UQTShims::GetWMAudioSettings(s.Get());
        EXPECT_EQ(Child(out, "soun", "ssct"), c.codec);
        (void)QTDisposeAtomContainer(out);
    }
    {
        SCOPED_TRACE("WAud of 27 bytes");
        Settings s;
        Bytes a = WAud(1, 0x161, 2, 16, 1, 8000);
        // One byte short of the 28 a "WAud" record has, which leaves the output without a "soun"
        // atom.
        a.pop_back();
        s.Leaf(s.Parent(0, "WPar"), "WAud", a);
        QTAtomContainer out = UQTShims::GetWMAudioSettings(s.Get());
        EXPECT_EQ(Image(out), kEmptyContainer);
        (void)QTDisposeAtomContainer(out);
    }
    {
        SCOPED_TRACE("older form: the rate's fraction is cleared");
        Settings s;
        const QTAtom wma = s.Parent(0, "WMA ");
        s.Leaf(wma, "HASA", {1});
        // The older audio rate is in kbit/s as well, but the output wants bits per second: 64 x
        // 1000 = 64000 = 0xFA00.
        s.Leaf(wma, "ARAT", {0, 0, 0, 64});
        s.Leaf(wma, "CHAN", {0, 2});
        // Already 16.16 fixed point, 44100.5 Hz, unlike the whole number of hertz in "WAud".
        s.Leaf(wma, "RATE", {0xAC, 0x44, 0x80, 0x00});
        s.Leaf(wma, "SSIZ", {0, 16, 0});   // wrong size: skipped
        QTAtomContainer out = UQTShims::GetWMAudioSettings(s.Get());
        // The skipped "SSIZ" doesn't shorten the container: "ssss" is still there with 0, so the
        // sizes equal those of the "WAud" case.
        const Bytes expected = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                        // reserved
            0x00, 0x00,                                                          // lock count
            0x00, 0x00, 0x00, 0x9C, 's', 'e', 'a', 'n', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,   // root, size 156
            0x00, 0x00, 0x00, 0x88, 's', 'o', 'u', 'n', 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0,   // "soun", size 136
            0x00, 0x00, 0x00, 0x18, 's', 's', 'r', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "ssrt", 24
            0xAC, 0x44, 0x00, 0x00,                                              //   44100.5 with its fraction cleared
            0x00, 0x00, 0x00, 0x18, 's', 's', 'c', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "ssct", 24
            'W',  'M',  'A',  ' ',                                               //   codec type of the older form
            0x00, 0x00, 0x00, 0x16, 's', 's', 'c', 'c', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "sscc", 22
            0x00, 0x02,                                                          //   two channels
            0x00, 0x00, 0x00, 0x16, 's', 's', 's', 's', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "ssss", 22
            0x00, 0x00,                                                          //   "SSIZ" of the wrong size: 0
            0x00, 0x00, 0x00, 0x18, 'a', 'r', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,   // "arat", 24
            0x00, 0x00, 0xFA, 0x00,                                              //   64 kbit/s
        };
        EXPECT_EQ(Image(out), expected);
        (void)QTDisposeAtomContainer(out);
    }
}

TEST(WMSettingsTest, FrameRateIndexTable)
{
    // The rows agree with choosing the nearest rate: 27 is closer to 25 (index 18) than to 29.97
    // (index 19). 29.98 and 29.995 lie on either side of 29.985, the middle between 29.97 and 30.
    // A rate above the table, such as 100, gives index 20.
    const std::pair<float, int32_t> kIndex[] = {{27, 18}, {4, 9}, {100, 20}, {2, 8}, {25, 18},
                                                {29.98f, 19}, {29.995f, 20}, {29.97f, 19}, {24, 17}, {3, 8}};
    for (const auto& [rate, index] : kIndex) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(GetWMFrameRateIndex(rate), index);
    }
    // 24000 / 1001, about 23.976, has no exact float, so this check allows a small rounding
    // difference while the ones below compare exactly.
    EXPECT_FLOAT_EQ(GetWMFrameRateFromIndex(16, 50), 24000.0f / 1001.0f);
    // Here the passed rate matters: 15 is half of 30, and 3 for index 6 is a tenth of it.
    EXPECT_EQ(GetWMFrameRateFromIndex(2, 30), 15.0f);
    EXPECT_EQ(GetWMFrameRateFromIndex(6, 30), 3.0f);
    EXPECT_EQ(GetWMFrameRateFromIndex(7, 30), 30.0f);
    // Indexes outside the table, 21 and -1, return the passed rate. Index 20 has a fixed rate of
    // 30 and ignores it.
    EXPECT_EQ(GetWMFrameRateFromIndex(21, 12.5f), 12.5f);
    EXPECT_EQ(GetWMFrameRateFromIndex(-1, 12.5f), 12.5f);
    EXPECT_EQ(GetWMFrameRateFromIndex(20, 12.5f), 30.0f);
}

TEST(WMSettingsTest, LegacyReadersAndWriters)
{
    Settings s;
    const QTAtom wmv = s.Parent(0, "WMV ");
    s.Leaf(wmv, "RATE", {0x00, 0x00, 0x01, 0x00});
    s.Leaf(wmv, "WIDT", {0x01, 0x40});
    s.Leaf(wmv, "PQUA", {0x00, 0x00});   // wrong size
    WMVLegacySettings v;
    // With every byte set to 0xAA, a 0 found later must have been written by the reader.
    std::memset(&v, 0xAA, sizeof v);
    // The status is noErr although "PQUA" has the wrong size and other leaves, such as "HASV", are
    // missing.
    EXPECT_EQ(ReadWMVLegacySettings(s.Get(), v), noErr);
    EXPECT_EQ(uint32_t(v.dataRate), 256u);   // packed fields are copied out first
    EXPECT_EQ(int(v.width), 320);
    EXPECT_EQ(uint32_t(v.quality), 0u);   // cleared, not copied
    EXPECT_EQ(int(v.hasVideo), 0);

    v.dataRate = 0x01020304;
    v.width = -2;
    v.quality = 9;
    // The writer changes existing leaves of the right size. It neither resizes nor adds any, so a
    // container has to have its leaves before it is written to.
    EXPECT_EQ(WriteWMVLegacySettings(s.Get(), v), noErr);
    const QTAtom rate = QTFindChildByID(s.Get(), wmv, QTAtomType(FourCC("RATE")), 1, nullptr);
    SInt32 size = 0;
    Ptr data = nullptr;
    ASSERT_EQ(QTGetAtomDataPtr(s.Get(), rate, &size, &data), noErr);
    // 0x01020304 is stored with its high byte first, whatever the host's byte order.
    EXPECT_EQ(Bytes(data, data + size), (Bytes{1, 2, 3, 4}));
    const QTAtom quality = QTFindChildByID(s.Get(), wmv, QTAtomType(FourCC("PQUA")), 1, nullptr);
    ASSERT_EQ(QTGetAtomDataPtr(s.Get(), quality, &size, &data), noErr);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{0, 0}));   // wrong size: left alone
    EXPECT_EQ(QTFindChildByID(s.Get(), wmv, QTAtomType(FourCC("HASV")), 1, nullptr), 0);   // nothing inserted
    WMVLegacySettings back;
    EXPECT_EQ(ReadWMVLegacySettings(s.Get(), back), noErr);
    // -2 went through a leaf of two bytes, so the width must be sign-extended when it is read
    // back.
    EXPECT_EQ(int(back.width), -2);

    WMALegacySettings a;
    EXPECT_EQ(ReadWMALegacySettings(s.Get(), a), -50);   // no "WMA "
    EXPECT_EQ(WriteWMALegacySettings(s.Get(), a), -50);
    Settings onlyWrong;
    // The "CHAN" leaf exists but has 3 bytes instead of 2. The status therefore doesn't tell
    // whether a value was taken; the cleared field does.
    onlyWrong.Leaf(onlyWrong.Parent(0, "WMA "), "CHAN", {0, 0, 2});
    EXPECT_EQ(ReadWMALegacySettings(onlyWrong.Get(), a), noErr);   // the last data access succeeded
    EXPECT_EQ(int(a.channels), 0);
    Settings empty;
    empty.Parent(0, "WMA ");
    // With no leaf at all under "WMA " there is no data access that could succeed, and the result
    // is the same -50 as without the parent.
    EXPECT_EQ(ReadWMALegacySettings(empty.Get(), a), -50);

    // Zeroed and 8-byte aligned storage that is passed as an AVSourceInfo. The call is expected to
    // return -50 even though s holds "WMV " settings.
    alignas(8) uint8_t sourceInfo[136] = {};
    EXPECT_EQ(UQTShims::ConfigureWMSettings(s.Get(), *reinterpret_cast<const AVSourceInfo*>(sourceInfo)), -50);
}

}   // namespace
