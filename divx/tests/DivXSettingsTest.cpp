// Settings versions of containers built with the atom calls, and DivXSettings over binary and XML blocks:
// field offsets byte for byte, value lists, and the XML written back read by a new object and by xmllint.

#include "divx/DivXSettings.h"

#include "DivXTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace divxtest;

// A null string becomes "(none)", which the key table test uses to compare keys that have no text.
std::string Utf8(CFStringRef s)
{
    if (!s)
        return "(none)";
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

// The dictionaries differ in their key: OutputPAR is what makes a block version 680 instead of
// 660. Tests copy these before handing them to DivXSettings, which can write to a block.
const Bytes kXML660 = PlistXML("<key>FPS</key><real>25</real>\n");
const Bytes kXML680 = PlistXML("<key>OutputPAR</key><integer>1</integer>\n");

TEST(DivXSettingsTest, BlockVersions)
{
    // Well-formed XML with the wrong root. The trailing spaces bring it to at least 120 bytes, so
    // that its length is not what gets it refused.
    Bytes array =
        Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array><integer>1</integer>"
             "</array>\n</plist>\n");
    array.resize(std::max<size_t>(array.size(), 120), ' ');
    Bytes short99 = PlistXML("", false);
    short99.resize(99, ' ');
    ASSERT_EQ(short99.size(), 99u);
    // The open tags and the run of x make this unparsable. Its 140 bytes stay clear of 156 and
    // 172, the lengths that are taken as binary blocks.
    Bytes broken = Text("<?xml version=\"1.0\"?><plist><dict><key>A</key>");
    broken.resize(140, 'x');
    struct Case {
        const char* what;
        Bytes bytes;
        int version;
    };
    // The two binary versions follow from the length alone: 156 bytes of 0xEE are version 600 and
    // 172 zero bytes are 650. With 157 bytes the content counts, and text that is not XML gives 0.
    const Case cases[] = {
        {"156 bytes of anything", Filled(156, 0xEE), 600},
        {"172 bytes of anything", Filled(172, 0x00), 650},
        {"157 bytes, not XML", Filled(157, 'x'), 0},
        {"99 bytes of XML", short99, 0},
        {"array root", array, 0},
        {"broken XML", broken, 0},
        {"dictionary", kXML660, 660},
        {"dictionary with OutputPAR", kXML680, 680},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes copy = c.bytes;
        DivXSettings s(copy.data(), int(copy.size()));
        EXPECT_EQ(s.GetVersion(), c.version);
        EXPECT_EQ(s.IsValid(), c.version != 0);
        EXPECT_EQ(copy, c.bytes);   // reading changes nothing
    }
    // The length alone would mean version 600, but a null block has no version and its integers
    // read as 0.
    DivXSettings none(nullptr, 156);
    EXPECT_EQ(none.GetVersion(), 0);
    EXPECT_EQ(none.GetInt(kDivXActiveProfile), 0);
}

TEST(DivXSettingsTest, ContainerVersions)
{
    const Bytes in72 = Filled(72, 1), in84 = Filled(84, 1), in88 = Filled(88, 1);
    const Bytes out156 = Filled(156, 2), out172 = Filled(172, 2);
    // One byte separates the two: 672 bytes are recognised as 521, 671 are not.
    Bytes dx52 = Filled(672, 3), dx52Short = Filled(671, 3);
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, Bytes>> atoms;
        int version;
    };
    // The rows fix the precedence. A full-size DX52 decides even next to a complete D60I and D60O
    // pair, and a D60O without its D60I does not keep the D64 pair from deciding. The size of D64I
    // matters too: the same kXML660 gives 660 beside 84 bytes but 680 beside 88.
    const Case cases[] = {
        {"DX52", {{Code("DX52"), dx52}}, 521},
        {"DX52 first, whatever else", {{Code("D60I"), in72}, {Code("D60O"), out172}, {Code("DX52"), dx52}}, 521},
        {"DX52 of 671 bytes", {{Code("DX52"), dx52Short}}, 0},
        {"D60I and 156-byte D60O", {{Code("D60I"), in72}, {Code("D60O"), out156}}, 600},
        {"D60I and 172-byte D60O", {{Code("D60I"), in72}, {Code("D60O"), out172}}, 650},
        {"D60I and XML D60O", {{Code("D60I"), in72}, {Code("D60O"), kXML680}}, 680},
        {"D60I of 71 bytes", {{Code("D60I"), Filled(71, 1)}, {Code("D60O"), out156}}, 0},
        {"D60O alone", {{Code("D60O"), out156}}, 0},
        {"D60O alone, the 6.4 pair decides",
         {{Code("D60O"), out156}, {Code("D64I"), in84}, {Code("D64O"), kXML660}},
         660},
        {"D64I 84 and D64O", {{Code("D64I"), in84}, {Code("D64O"), kXML660}}, 660},
        {"D64I 88 and D64O", {{Code("D64I"), in88}, {Code("D64O"), kXML660}}, 680},
        {"D64I 84 and D64O with OutputPAR", {{Code("D64I"), in84}, {Code("D64O"), kXML680}}, 680},
        {"D64I 80", {{Code("D64I"), Filled(80, 1)}, {Code("D64O"), kXML680}}, 0},
        {"D64O alone", {{Code("D64O"), kXML680}}, 0},
        {"D64O not XML", {{Code("D64I"), in84}, {Code("D64O"), Filled(200, 'x')}}, 0},
        {"D64I alone", {{Code("D64I"), in88}}, 0},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Container container(c.atoms);
        // The image taken before and after the call shows that finding the version leaves the
        // container as it was.
        const Bytes before = container.Image();
        EXPECT_EQ(DivXUtils::GetSettingsVersion(container.Get()), c.version);
        EXPECT_EQ(container.Image(), before);
    }
    EXPECT_EQ(DivXUtils::GetSettingsVersion(nullptr), 0);
}

// Every key with its text and its offsets in the 650 and 600 blocks (-1: no field).
struct KeyRow {
    int index;
    const char* text;
    // The offsets agree up to 108. EnhanceTextureMode takes 112 in the 650 block only, so the
    // shared fields after it lie 4 bytes further on there: AudioFormat is at 116 against 112.
    int offset650, offset600;
};
// Modulation is a double, which is why SceneThreshold follows it 8 bytes later, at 96. Rows 40 and
// 41 are the second copies of Modulation and FPS that the 650 block keeps at 160 and 168.
const KeyRow kKeyRows[] = {
    {0, "ActiveProfile", 0, 0},
    {1, "OutputRestraint", 4, 4},
    {2, "OutputFileSize", 8, 8},
    {3, "DeleteLogFiles", 12, 12},
    {4, "ResolutionMode", 16, 16},
    {5, "AspectRatio", 20, 20},
    {6, "ResizeMode", 24, 24},
    {7, "ResizeWidth", 28, 28},
    {8, "ResizeHeight", 32, 32},
    {9, "CropLeft", 36, 36},
    {10, "CropRight", 40, 40},
    {11, "CropTop", 44, 44},
    {12, "CropBottom", 48, 48},
    {13, "RemoveBlackBars", 52, 52},
    {14, "PreProcessingMode", 56, 56},
    {15, "PsychovisualMode", 60, 60},
    {16, "FPS", 64, 64},
    {17, "InterlaceMode", 68, 68},
    {18, "PerformanceMode", 72, 72},
    {19, "EncodeMode", 76, 76},
    {20, "FastFirstPass", -1, -1},
    {21, "MaxAvgBitrate", 80, 80},
    {22, "AvgBitrate", 84, 84},
    {23, "Quantizer", -1, -1},
    {24, "ChannelBitrate", -1, -1},
    {25, "Modulation", 88, 88},
    {26, "SceneThreshold", 96, 96},
    {27, "MaxKeyframeInterval", 100, 100},
    {28, "BFramesMode", 104, 104},
    {29, "QuantizationMode", 108, 108},
    {30, "EnhanceTextureMode", 112, -1},
    {31, "AudioFormat", 116, 112},
    {32, "AudioSampleRate", 120, 116},
    {33, "AudioChannels", 124, 120},
    {34, "AudioBitrate", 128, 124},
    {35, "AutoCropLeft", 132, 128},
    {36, "AutoCropRight", 136, 132},
    {37, "AutoCropTop", 140, 136},
    {38, "AutoCropBottom", 144, 140},
    {39, nullptr, 148, 144},
    {40, nullptr, 160, -1},
    {41, nullptr, 168, -1},
    {42, "OutputPAR", -1, -1},
};

TEST(DivXSettingsTest, KeysTextsAndBinaryFields)
{
    Bytes b650 = Filled(172, 0), b600 = Filled(156, 0);
    DivXSettings s650(b650.data(), 172), s600(b600.data(), 156);
    Bytes xml = kXML660;
    DivXSettings x(xml.data(), int(xml.size()));
    for (const KeyRow& k : kKeyRows) {
        SCOPED_TRACE(k.index);
        EXPECT_EQ(Utf8(DivXSettings::GetKeyName(k.index)), k.text ? k.text : "(none)");
        EXPECT_EQ(s650.GetFieldPointer(k.index), k.offset650 < 0 ? nullptr : b650.data() + k.offset650);
        EXPECT_EQ(s600.GetFieldPointer(k.index), k.offset600 < 0 ? nullptr : b600.data() + k.offset600);
        // A dictionary has no fixed fields, so every key gives null here, even those with an
        // offset in both binary blocks.
        EXPECT_EQ(x.GetFieldPointer(k.index), nullptr);
    }
    // Valid indices run from 0 to 42, so -1 and 43 are the nearest ones outside.
    for (const int outside : {-1, 43, 1000}) {
        EXPECT_EQ(DivXSettings::GetKeyName(outside), nullptr);
        EXPECT_EQ(s650.GetFieldPointer(outside), nullptr);
        s650.SetInt(outside, 7);
        EXPECT_EQ(s650.GetInt(outside), 0);
    }
    // Still all zero: neither the lookups nor SetInt with an index outside the table wrote to the
    // block.
    EXPECT_EQ(b650, Filled(172, 0));

    // Integers are big-endian in the field, whatever the key's kind; a key without a field does nothing.
    s650.SetInt(kDivXAudioFormat, 0x01020304);
    EXPECT_EQ(Bytes(b650.begin() + 116, b650.begin() + 120), (Bytes{1, 2, 3, 4}));
    s600.SetInt(kDivXAudioFormat, -2);
    // -2 is 0xFFFFFFFE in two's complement, stored with its high byte first.
    EXPECT_EQ(Bytes(b600.begin() + 112, b600.begin() + 116), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(s600.GetInt(kDivXAudioFormat), -2);
    // Offset 112, where the 650 block has this key, is AudioFormat in the 600 block. A write using
    // the wrong table would replace the -2 stored just above.
    s600.SetInt(kDivXEnhanceTextureMode, 9);
    s600.SetInt(kDivXOutputPAR, 9);
    Bytes expect600 = Filled(156, 0);
    expect600[112] = expect600[113] = expect600[114] = 0xFF;
    expect600[115] = 0xFE;
    EXPECT_EQ(b600, expect600);
    EXPECT_EQ(s600.GetInt(kDivXEnhanceTextureMode), 0);
}

TEST(DivXSettingsTest, FloatsDoublesAndCodecIdentifierInBinaryBlocks)
{
    // The filler is not 0, so a stray write of zero bytes would show as well.
    Bytes b650 = Filled(172, 0x11), b600 = Filled(156, 0x11);
    DivXSettings s650(b650.data(), 172), s600(b600.data(), 156);
    s650.SetFPS(29.97f);
    s600.SetFPS(29.97f);
    const Bytes fps{0x41, 0xEF, 0xC2, 0x8F};   // 29.97f big-endian
    EXPECT_EQ(Bytes(b650.begin() + 64, b650.begin() + 68), fps);
    EXPECT_EQ(Bytes(b650.begin() + 168, b650.begin() + 172), fps);
    EXPECT_EQ(Bytes(b600.begin() + 64, b600.begin() + 68), fps);
    // The 600 block has a single FPS field; comparing the whole block proves that only bytes 64 to
    // 67 changed.
    Bytes expect600 = Filled(156, 0x11);
    std::copy(fps.begin(), fps.end(), expect600.begin() + 64);
    EXPECT_EQ(b600, expect600);
    EXPECT_EQ(s650.GetFPS(), 29.97f);
    EXPECT_EQ(s600.GetFPS(), 29.97f);
    // The 650 block reads its second copy.
    b650[168] = 0x41;
    b650[169] = 0xC8;
    b650[170] = b650[171] = 0;
    // 0x41C80000 is 25.0f. The copy at offset 64 still holds 29.97f, so reading that one would
    // fail here.
    EXPECT_EQ(s650.GetFPS(), 25.0f);

    s650.SetModulation(0.5);
    s600.SetModulation(0.5);
    // 0.5 as a big-endian double, 0x3FE0000000000000.
    const Bytes half{0x3F, 0xE0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(b650.begin() + 88, b650.begin() + 96), half);
    EXPECT_EQ(Bytes(b650.begin() + 160, b650.begin() + 168), half);
    EXPECT_EQ(Bytes(b600.begin() + 88, b600.begin() + 96), half);
    EXPECT_EQ(s600.GetModulation(), 0.5);
    b650[160] = 0x40;   // 2.0 in the second copy
    b650[161] = 0x00;
    EXPECT_EQ(s650.GetModulation(), 2.0);

    s600.SetCodecFourCCs("DIVXDX50");
    // Eight characters and a terminator fill bytes 144 to 152; the last three bytes of the block
    // keep their filler.
    EXPECT_EQ(Bytes(b600.begin() + 144, b600.begin() + 156),
              (Bytes{'D', 'I', 'V', 'X', 'D', 'X', '5', '0', 0, 0x11, 0x11, 0x11}));
    // Nine bytes are needed for the eight characters and the terminator. Starting from 1 shows
    // that the terminator is really written.
    char out[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    s600.GetCodecFourCCs(out);
    EXPECT_EQ(std::string(out, 9), std::string("DIVXDX50\0", 9));
    int length = 0;
    // A binary block is edited in place, so the output is the caller's own buffer at its full
    // length.
    EXPECT_EQ(s600.GetOutputData(length), b600.data());
    EXPECT_EQ(length, 156);
}

TEST(DivXSettingsTest, EnumeratedValuesInTheDictionary)
{
    // Enumerated keys are stored as text and read back as numbers from a list for each key:
    // "Portable" is 1, "lanczos4" is 5. Such a list can start below 0, as "1passconstantq" shows
    // with -1. The later entries have a wrong type or value and read as 0.
    Bytes xml = PlistXML("<key>ActiveProfile</key><string>Portable</string>\n"
                         "<key>ResizeMode</key><string>lanczos4</string>\n"
                         "<key>EncodeMode</key><string>1passconstantq</string>\n"
                         "<key>PerformanceMode</key><integer>2</integer>\n"
                         "<key>AvgBitrate</key><string>12</string>\n"
                         "<key>MaxAvgBitrate</key><real>1.5</real>\n"
                         "<key>PsychovisualMode</key><string>Sharp</string>\n");
    DivXSettings s(xml.data(), int(xml.size()));
    ASSERT_EQ(s.GetVersion(), 660);
    EXPECT_EQ(s.GetInt(kDivXActiveProfile), 1);
    EXPECT_EQ(s.GetInt(kDivXResizeMode), 5);
    EXPECT_EQ(s.GetInt(kDivXEncodeMode), -1);
    EXPECT_EQ(s.GetInt(kDivXPerformanceMode), 0);    // not a string
    EXPECT_EQ(s.GetInt(kDivXAvgBitrate), 0);         // not a number
    EXPECT_EQ(s.GetInt(kDivXMaxAvgBitrate), 0);      // inexact
    EXPECT_EQ(s.GetInt(kDivXPsychovisualMode), 0);   // outside the list
    EXPECT_EQ(s.GetInt(kDivXQuantizationMode), 0);   // missing
    // 7 has no text in the list of this key, so the call changes nothing and the earlier 1
    // remains. -1 does have one and is stored.
    s.SetInt(kDivXActiveProfile, 7);
    EXPECT_EQ(s.GetInt(kDivXActiveProfile), 1);
    s.SetInt(kDivXActiveProfile, -1);
    EXPECT_EQ(s.GetInt(kDivXActiveProfile), -1);
    // FPS, Modulation and the binary-only keys are not integers here.
    s.SetInt(kDivXFPS, 30);
    s.SetInt(kDivXCodecFourCCs, 30);
    // SetInt added no FPS entry, and a missing one reads as 0.
    EXPECT_EQ(s.GetFPS(), 0.0f);
    EXPECT_EQ(s.GetInt(kDivXFPS), 0);
    char id[9];
    // The dictionary holds no identifier, yet reading it gives this fixed text, unaffected by the
    // SetInt above.
    s.GetCodecFourCCs(id);
    EXPECT_EQ(std::string(id, 9), std::string("DIVXDX50\0", 9));
}

// The table leaves out 16 and 25, which the round-trip test writes with SetFPS and SetModulation,
// and 39 to 41, which exist only in binary blocks.
struct Stored {
    int index;
    int value;
};
// One value per integer or enumerated key, each from its list where it has one.
const Stored kValues[] = {
    {0, 3},      {1, 2},        {2, 700},     {3, 1},   {4, 1},   {5, 2},    {6, 4},  {7, 1280}, {8, 720}, {9, 4},
    {10, 6},     {11, 8},       {12, 10},     {13, 1},  {14, -1}, {15, 2},   {17, 1}, {18, 4},   {19, 1},  {20, 1},
    {21, 8000},  {22, 4000000}, {23, 5},      {24, 64}, {26, 50}, {27, 300}, {28, 1}, {29, 1},   {30, 1},  {31, 1},
    {32, 48000}, {33, 2},       {34, 160000}, {35, 1},  {36, 2},  {37, 3},   {38, 4}, {42, 1},
};

// Returns false when the file cannot be created or fully written, as well as when xmllint rejects
// it, so true means that the complete bytes were parsed.
bool XmllintAccepts(const uint8_t* bytes, int length)
{
    char path[] = "/tmp/divx-settings-XXXXXX";
    // mkstemp replaces the six X characters in place, so path holds the real file name afterwards
    // and must be a writable array.
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = write(fd, bytes, size_t(length)) == length;
    close(fd);
    const std::string command = std::string("xmllint --noout ") + path + " 2>/dev/null";
    const bool ok = written && std::system(command.c_str()) == 0;
    // Runs whatever the outcome, so a rejected file does not stay behind.
    unlink(path);
    return ok;
}

TEST(DivXSettingsTest, EveryKeyWrittenReadsBackInANewObject)
{
    Bytes xml = kXML660;
    DivXSettings s(xml.data(), int(xml.size()));
    for (const Stored& v : kValues)
        s.SetInt(v.index, v.value);
    s.SetFPS(29.97003f);
    s.SetModulation(0.123456789012345);
    int length = 0;
    const uint8_t* out = s.GetOutputData(length);
    // Unlike a binary block, a dictionary is written out anew, so the result must not be the input
    // buffer.
    ASSERT_NE(out, xml.data());
    ASSERT_GT(length, 100);
    // The new object works on its own bytes, so what it reads can only come from the written text
    // and not from state held by s.
    Bytes copy(out, out + length);
    EXPECT_TRUE(DivXContains(copy.data(), length, "<key>OutputPAR</key>"));
    DivXSettings back(copy.data(), length);
    ASSERT_EQ(back.GetVersion(), 680);   // OutputPAR was written
    for (const Stored& v : kValues) {
        SCOPED_TRACE(v.index);
        EXPECT_EQ(back.GetInt(v.index), v.value);
    }
    // Compared exactly, without a tolerance: the writer has to emit enough digits for the same
    // float and double to come back.
    EXPECT_EQ(back.GetFPS(), 29.97003f);
    EXPECT_EQ(back.GetModulation(), 0.123456789012345);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data()), 5), "<?xml");

    // The skip ends the test here, so it stands after the read-back checks, which need no external
    // tool.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    EXPECT_TRUE(XmllintAccepts(copy.data(), length));
}

TEST(DivXSettingsTest, FloatsSurviveTheWriter)
{
    // Floats whose shortest decimal form is not the double they widen to.
    for (const float f : {29.97003f, 23.976025f, 14.985f, 0.1f, 1e-7f, 3.4e38f}) {
        // The values cover common frame rates, a fraction with no exact binary form, a very small
        // number and one close to the largest float, about 3.4028e38, where careless rounding
        // could overflow.
        SCOPED_TRACE(f);
        Bytes xml = kXML660;
        DivXSettings s(xml.data(), int(xml.size()));
        s.SetFPS(f);
        int length = 0;
        const uint8_t* out = s.GetOutputData(length);
        Bytes copy(out, out + length);
        DivXSettings back(copy.data(), length);
        // Each value has to return as the identical float, even where its text denotes a slightly
        // different double.
        EXPECT_EQ(back.GetFPS(), f);
    }
}

}   // namespace
