/*
 * Checks how codecs are named for display and how their four-character codes are sorted into
 * kinds. A name comes from a fixed table for listed video types, otherwise from a registered
 * component's cleaned-up name, and at last from the code itself. The name tests before the last
 * one register fake components and keep them in locals while the lookups run. The test of kinds
 * needs no component, and the last test uses the codecs that EnterMovies registers.
 */
#include "qtutils/video/UQTUtilsCodecNames.h"

#include "foundation/CFStringUtils.h"

#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TFakeComponent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A failed conversion is reported here, and the comparison in the caller still runs on whatever
// text came out.
std::string Text(const TCFString& s)
{
    std::string out;
    EXPECT_TRUE(CFStringToStdString(s, out, kCFStringEncodingUTF8));
    return out;
}

// Registers a component under the fixed manufacturer 'KpTs', which the lookups below match, leave
// open with 0 or miss on purpose. The caller must hold on to the result for as long as lookups are
// to find the component.
std::unique_ptr<TFakeComponent> Fake(OSType type, OSType subtype, const std::string& name)
{
    FakeComponentTable table;
    table.description = {type, subtype, FourCC("KpTs"), 0, 0};
    table.name = name;
    auto fake = std::make_unique<TFakeComponent>(table);
    EXPECT_NE(fake->Component(), nullptr) << name;
    return fake;
}

TEST(GetCodecName, CleansComponentNames)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // Prefix and suffix are matched without regard to case, and a suffix counts only at the end
    // after a space. "Apple Compressor" shows the order: the suffix goes first and leaves "Apple",
    // which has no trailing space and so is no longer a prefix. With the prefix removed first,
    // "Compressor" would be left.
    const Case cases[] = {
        {"Apple MPEG4 Compressor", "MPEG4"},
        {"Foo Decompressor", "Foo"},
        {"Apple ", ""},
        {"Apple Compressor", "Apple"},
        {"Encoder Pro", "Encoder Pro"},
        {"APPLE Thing DECODER", "Thing"},
        {"Bar Encoder Decoder", "Bar Encoder"},   // one suffix only
        {"Baz Decompressor Compressor", "Baz Decompressor"},
        {"Plain", "Plain"},
        {"Compressor", "Compressor"},   // no space before it: not a suffix
    };
    OSType subtype = FourCC("nm00");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves on to 'nm01', 'nm02' and so on, so a lookup cannot pick up the name of another
        // row's component.
        ++subtype;
        const auto fake = Fake(FourCC("Ktst"), subtype, c.name);
        // Manufacturer 0 matches any manufacturer, while the next line names the fake's own. Both
        // have to find the same component.
        EXPECT_EQ(Text(UQTUtils::GetCodecName(FourCC("Ktst"), subtype, 0)), c.expected);
        EXPECT_EQ(Text(UQTUtils::GetCodecName(FourCC("Ktst"), subtype, FourCC("KpTs"))), c.expected);
    }
}

TEST(GetCodecName, EmptyWithoutAComponentOrAName)
{
    // Nothing is registered under this subtype, so the empty text stands for a missing component.
    // The next case gets the same answer from a component that exists but has an empty name.
    EXPECT_EQ(UQTUtils::GetCodecName(FourCC("Ktst"), FourCC("none"), 0).Length(), 0);
    const auto nameless = Fake(FourCC("Ktst"), FourCC("nonm"), "");
    EXPECT_EQ(UQTUtils::GetCodecName(FourCC("Ktst"), FourCC("nonm"), 0).Length(), 0);
    // Another manufacturer does not match.
    const auto named = Fake(FourCC("Ktst"), FourCC("mfr "), "Named");
    EXPECT_EQ(UQTUtils::GetCodecName(FourCC("Ktst"), FourCC("mfr "), FourCC("othr")).Length(), 0);
}

TEST(GetVideoCodecName, OneRowPerGroupOfTheTable)
{
    struct Case {
        OSType type;
        const char* expected;
    };
    // The codes are compared exactly, including case and the trailing space in 'mpv ' and 'raw '.
    // 'avc1' and 'DAVC' are different codes that lead to the same text.
    const Case cases[] = {
        {FourCC("mpv "), "MPEG"},
        {FourCC("m1v1"), "MPEG-1"},
        {FourCC("MPG2"), "MPEG-2"},
        {FourCC("dvpn"), "DV/DVCPRO - NTSC"},
        {FourCC("dvcp"), "DV - PAL"},
        {FourCC("dvpp"), "DVCPRO - PAL"},
        {FourCC("dv5n"), "DVCPRO50 - NTSC"},
        {FourCC("dv5p"), "DVCPRO50 - PAL"},
        {FourCC("mp4v"), "MPEG-4 Video"},
        {FourCC("DX50"), "DivX"},
        {FourCC("avc1"), "H.264/AVC"},
        {FourCC("DAVC"), "H.264/AVC"},
        {FourCC("WMV1"), "WMV 7"},
        {FourCC("WMV2"), "WMV 8"},
        {FourCC("WMV3"), "WMV 9 Standard"},
        {FourCC("WMVA"), "WMV 9 Advanced"},
        {FourCC("WVC1"), "VC-1"},
        {FourCC("icod"), "Apple Intermediate Codec"},
        {FourCC("dvhp"), "DVCPRO HD 720p"},
        {FourCC("dvh2"), "DVCPRO HD 1080p25"},
        {FourCC("hdv1"), "HDV 720p30"},
        {FourCC("hdv9"), "HDV 720p60"},
        {FourCC("mx4p"), "MPEG IMX PAL 40 Mbps"},
        {FourCC("xdhd"), "XDCAM HD"},
        {FourCC("xdv6"), "XDCAM HD 1080p24"},
        {FourCC("xdva"), "XDCAM EX 720p50"},
        {FourCC("xdvf"), "XDCAM EX 1080p30"},
        {FourCC("raw "), "RGB"},
        {FourCC("WRAW"), "RGB (Windows)"},
    };
    // A component for a listed type does not change its name.
    const auto shadow = Fake(FourCC("imco"), FourCC("avc1"), "Shadow Compressor");
    // The fake 'avc1' compressor is still registered during this loop. If components were asked
    // before the table, that row would read "Shadow" instead of "H.264/AVC".
    for (const Case& c : cases)
        EXPECT_EQ(Text(UQTUtils::GetVideoCodecName(c.type)), c.expected) << c.expected;
}

TEST(GetVideoCodecName, CompressorThenDecompressorThenFourCC)
{
    // The decompressor is registered ahead of the compressor for the same subtype, so the expected
    // "Zq" cannot be explained by the order of registration. 'zq2 ' has no compressor and falls
    // through to its decompressor.
    const auto both1 = Fake(FourCC("imdc"), FourCC("zq1 "), "Zq Other Decompressor");
    const auto both2 = Fake(FourCC("imco"), FourCC("zq1 "), "Apple Zq Compressor");
    const auto decoderOnly = Fake(FourCC("imdc"), FourCC("zq2 "), "Zq Two Decompressor");
    struct Case {
        OSType type;
        const char* expected;
    };
    // Codes without a table row or component become their own letters in upper case. 'ab  ' loses
    // one of its two spaces and gives "AB ". 0x61006263 holds 'a', zero, 'b', 'c', and only the
    // 'a' before the zero byte is left.
    const Case cases[] = {
        {FourCC("zq1 "), "Zq"},   {FourCC("zq2 "), "Zq Two"}, {FourCC("zz9 "), "ZZ9"},
        {FourCC("avc3"), "AVC3"}, {FourCC("abc "), "ABC"},    {FourCC("ab  "), "AB "},   // one trailing space only
        {0x61006263, "A"},                                                               // the text ends at a zero byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text(UQTUtils::GetVideoCodecName(c.type)), c.expected) << c.expected;
}

TEST(CodecKinds, Sets)
{
    // The three answers are independent of each other: "MPEG" is both a media type and a muxed
    // file type, while "dv  " and "dvh5" are none of the three.
    struct Case {
        const char* type;
        bool mpegMedia, dv, mpegMuxed;
    };
    // Case decides membership. 'm2ts' is a media type but 'M2TS' is not, and 'MP3 ' and 'Mp3 ' are
    // muxed file types while 'mp3 ' is not.
    const Case cases[] = {
        {"MPEG", true, false, true},   {"m1s ", true, false, false},  {"m1v ", true, false, false},
        {"m1a ", true, false, false},  {"m2s ", true, false, false},  {"m2v ", true, false, false},
        {"m2a ", true, false, false},  {"m2t ", true, false, false},  {"m2ts", true, false, false},
        {"dvc ", false, true, false},  {"dvcp", false, true, false},  {"dvpn", false, true, false},
        {"dvpp", false, true, false},  {"dv5n", false, true, false},  {"dv5p", false, true, false},
        {"dv  ", false, false, false}, {"dvh5", false, false, false}, {"VOB ", false, false, true},
        {"DAT ", false, false, true},  {"M15 ", false, false, true},  {"M1A ", false, false, true},
        {"M1S ", false, false, true},  {"M1V ", false, false, true},  {"M2A ", false, false, true},
        {"M3U ", false, false, true},  {"M75 ", false, false, true},  {"MP2 ", false, false, true},
        {"MP3 ", false, false, true},  {"MPA ", false, false, true},  {"MPG ", false, false, true},
        {"MPG2", false, false, true},  {"MPG3", false, false, true},  {"MPGA", false, false, true},
        {"MPGV", false, false, true},  {"MPGa", false, false, true},  {"MPGv", false, false, true},
        {"MPGx", false, false, true},  {"MPM ", false, false, true},  {"MPV ", false, false, true},
        {"Mp3 ", false, false, true},  {"mp3 ", false, false, false}, {"MPGX", false, false, false},
        {"mpeg", false, false, false}, {"M2TS", false, false, false},
    };
    for (const Case& c : cases) {
        // The table keeps plain pointers so that the text can label a failure, but FourCC is
        // handed an array of five characters. The cast holds because the codes in the table have
        // four letters plus the closing zero; a shorter one would be read past its end.
        const OSType t = FourCC(reinterpret_cast<const char(&)[5]>(*c.type));
        EXPECT_EQ(UQTUtils::IsMPEGMediaType(t), c.mpegMedia) << c.type;
        EXPECT_EQ(UQTUtils::IsDVCodecType(t), c.dv) << c.type;
        EXPECT_EQ(UQTUtils::IsMPEGMuxedFileType(t), c.mpegMuxed) << c.type;
    }
    // Zero, the value of an unset type, belongs to neither of these sets.
    EXPECT_FALSE(UQTUtils::IsMPEGMediaType(0));
    EXPECT_FALSE(UQTUtils::IsMPEGMuxedFileType(0));
}

}   // namespace

namespace {

// The codecs registered at start-up: compressors are asked before decompressors.
TEST(GetVideoCodecName, RegisteredCodecs)
{
    // The rows below depend on components registered by this call, so a failure ends the test
    // here.
    ASSERT_EQ(EnterMovies(), noErr);
    struct Case {
        OSType type;
        const char* expected;
    };
    const Case cases[] = {
        {FourCC("mjpa"), "Motion JPEG A"},     // a decompressor only
        {FourCC("yuv2"), "Component Video"},   // the compressor's name
        {FourCC("zz9 "), "ZZ9"},
        {FourCC("avc3"), "AVC3"},
        {FourCC("avc1"), "H.264/AVC"},
    };
    // 'avc1' still gets its table name with real codecs present, and 'zz9 ' and 'avc3' still fall
    // back to their letters, so start-up registers no component that would name them.
    for (const Case& c : cases)
        EXPECT_EQ(Text(UQTUtils::GetVideoCodecName(c.type)), c.expected) << c.expected;
    // Asked for directly, the decompressor of 'yuv2' has the same display name as the compressor
    // row above.
    EXPECT_EQ(Text(UQTUtils::GetCodecName(FourCC("imdc"), FourCC("yuv2"), 0)), "Component Video");
}

}   // namespace
