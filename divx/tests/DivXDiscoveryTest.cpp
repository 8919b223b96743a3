// Codec types, version numbers and texts; the codec search against fake codecs, each set in its own child
// process (the chosen codec lasts for the process); the exporter double absent, with foreign settings and
// with DivX settings.

#include "divx/DivXUtils.h"

#include "DivXTestSupport.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TFakeComponent.h>
#include <QuickTimeTesting/TRecordingExporter.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace divxtest;

// Packs four bytes into a code with the first character in the top byte, so "DX50" gives
// 0x44583530. The cast through uint8_t keeps a negative char from spreading its sign over the
// higher bytes. Four bytes are read whatever they hold, which lets the test below pass four zero
// bytes.
uint32_t Code4(const char* s)
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

std::string Utf8(CFStringRef s)
{
    // Zero-filled, so a conversion that writes nothing reads as an empty string and the comparison
    // fails instead of reading leftover bytes.
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

TEST(DivXDiscoveryTest, CodecTypesAreExact)
{
    for (const char* code : {"DX50", "DX45", "DIVX", "DIV3", "DIV4", "DIV5", "DIV6", "dx50", "dx45", "divx", "div3",
                             "div4", "div5", "div6"})
        EXPECT_TRUE(DivXUtils::IsDivXCodecType(Code4(code))) << code;
    // Near misses: mixed case such as "DivX" and "dX50", neighbouring digits such as "DX51" and
    // "div7", and four zero bytes. The accepted spellings above are wholly upper or wholly lower
    // case.
    for (const char* code : {"DivX", "XVID", "dX50", "DX51", "div7", "DIV ", "avc1", "\0\0\0\0"})
        EXPECT_FALSE(DivXUtils::IsDivXCodecType(Code4(code))) << code;
}

TEST(DivXDiscoveryTest, VersionNumbersAndTexts)
{
    struct Case {
        int32_t reported;
        int decoded;
    };
    // 0x06800000 is read by the hex digits of its upper half: 0, 6, 8, 0 give 680, and the low
    // half is ignored, as in 0x0521FFFF. 0x051FFFFF lies one below 0x05200000 and comes back
    // unchanged, as do plain numbers like 510. The last two rows are negative as int32_t and still
    // decode; a digit above 9 keeps its weight, so 0xF500 gives 15 * 1000 + 5 * 100 = 15500.
    const Case versions[] = {
        {0x06800000, 680},
        {0x05200000, 520},
        {0x06120000, 612},
        {0x0521FFFF, 521},
        {0x051FFFFF, 0x051FFFFF},
        {510, 510},
        {521, 521},
        {0, 0},
        {int32_t(0x91230000u), 9123},
        {int32_t(0xF5000000u), 15500},
    };
    for (const Case& c : versions)
        EXPECT_EQ(DivXUtils::DecodeComponentVersion(c.reported), c.decoded) << std::hex << c.reported;
    struct Text {
        int version;
        const char* text;
    };
    // Hundreds are the major part, tens the minor, and the last digit is shown only when it is not
    // 0: 612 gives "6.1.2", 600 gives "6.0". Small numbers keep their leading zeros, so 5 gives
    // "0.0.5".
    const Text texts[] = {{521, "5.2.1"}, {600, "6.0"}, {680, "6.8"}, {612, "6.1.2"},
                          {1000, "10.0"}, {510, "5.1"}, {5, "0.0.5"}, {99, "0.9.9"}};
    for (const Text& t : texts) {
        SCOPED_TRACE(t.version);
        EXPECT_EQ(DivXUtils::VersionText(t.version), t.text);
        EXPECT_EQ(Utf8(DivXUtils::GetVersionString(t.version)), t.text);
    }
}

// A fake DivX codec: the description's maker, the vendor its codec information reports, its version and
// optionally a 'thng' 256 resource carrying another version at byte 44.
std::unique_ptr<TFakeComponent> FakeCodec(OSType maker, OSType vendor, int32_t version, int32_t thingVersion = -1)
{
    FakeComponentTable table;
    table.description = {decompressorComponentType, FourCC("DX50"), maker, 0, 0};
    table.name = "DivX codec";
    table.answers.push_back({kComponentVersionSelect, version, nullptr});
    // The vendor is captured by value because the answer runs long after this function has
    // returned.
    table.answers.push_back({kImageCodecGetCodecInfoSelect, 0, [vendor](ComponentParameters* cp, Handle) {
                                 auto* info = reinterpret_cast<CodecInfo*>(ComponentParameter(cp, 0));
                                 if (!info)
                                     return ComponentResult(paramErr);
                                 info->vendor = vendor;
                                 return ComponentResult(noErr);
                             }});
    if (thingVersion >= 0) {
        // 48 bytes end exactly after a four-byte version at offset 44. It is copied in below in
        // the machine's own byte order.
        FakeResource thing{FourCC("thng"), 256, std::vector<UInt8>(48, 0)};
        std::memcpy(thing.bytes.data() + 44, &thingVersion, 4);
        table.resources.push_back(thing);
    }
    return std::make_unique<TFakeComponent>(table);
}

class DivXDiscoveryChildTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style starts the test program again for the child instead of only forking
        // it, so the child runs this SetUp itself and begins with no codec chosen yet.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(EnterMovies(), noErr);
    }
};

TEST_F(DivXDiscoveryChildTest, NoCodec)
{
    // A failed Google Test assertion in a child would not reach the parent, so the checks are
    // tallied in failures and the tally becomes the exit code; only 0 passes.
    EXPECT_EXIT(
        {
            int failures = 0;
            CHILD_CHECK(DivXUtils::GetDivXCodec() == nullptr);
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 0);
            CHILD_CHECK(Utf8(DivXUtils::GetCodecName()) == "DivX Video");
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXDiscoveryChildTest, LowestCodecAtOrAbove520HighestVersion)
{
    // The two answers come from different codecs: the codec chosen is the lowest one that
    // qualifies, 520, while the version reported is the highest, 680. The 510 codec is too old and
    // the 'xvid' one is ruled out by the vendor in its codec information, though its description
    // names the same maker.
    EXPECT_EXIT(
        {
            int failures = 0;
            auto high = FakeCodec(FourCC("DARC"), FourCC("DARC"), 0x06800000);
            auto low = FakeCodec(FourCC("DARC"), FourCC("DARC"), 0x05200000);
            auto old = FakeCodec(FourCC("DARC"), FourCC("DARC"), 510, 510);         // below 520
            auto foreign = FakeCodec(FourCC("DARC"), FourCC("xvid"), 0x05300000);   // another vendor
            CHILD_CHECK(DivXUtils::GetDivXCodec() == low->Component());
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 680);
            CHILD_CHECK(Utf8(DivXUtils::GetCodecName()) == "DivX 6.8");
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXDiscoveryChildTest, VersionFromTheThingResource)
{
    // A version below 520 is still reported and named, although no codec is chosen for it.
    EXPECT_EXIT(
        {
            int failures = 0;
            auto codec = FakeCodec(FourCC("DARC"), FourCC("DARC"), 510, 510);
            CHILD_CHECK(DivXUtils::GetDivXCodec() == nullptr);
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 510);
            CHILD_CHECK(Utf8(DivXUtils::GetCodecName()) == "DivX 5.1");
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
    // The component itself reports 510, but 0x06120000 in its resource decodes to 612, which lifts
    // the same codec over the limit.
    EXPECT_EXIT(
        {
            int failures = 0;
            auto codec = FakeCodec(FourCC("DARC"), FourCC("DARC"), 510, 0x06120000);
            auto noResource = FakeCodec(FourCC("DARC"), FourCC("DARC"), 510);   // the resource fails: 0
            CHILD_CHECK(DivXUtils::GetDivXCodec() == codec->Component());
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 612);
            CHILD_CHECK(Utf8(DivXUtils::GetCodecName()) == "DivX 6.1.2");
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXDiscoveryChildTest, AnyMakerForTheCodecOnlyDARCForTheVersion)
{
    // The codec search goes by the vendor in the codec information and so accepts a description
    // made by 'othr'. The version search finds nothing under that maker, which leaves 0 and the
    // plain name.
    EXPECT_EXIT(
        {
            int failures = 0;
            auto other = FakeCodec(FourCC("othr"), FourCC("DARC"), 0x06000000);
            CHILD_CHECK(DivXUtils::GetDivXCodec() == other->Component());
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 0);
            CHILD_CHECK(Utf8(DivXUtils::GetCodecName()) == "DivX Video");
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXDiscoveryChildTest, OneAnswerForEveryThreadAndForLaterCodecs)
{
    EXPECT_EXIT(
        {
            int failures = 0;
            auto codec = FakeCodec(FourCC("DARC"), FourCC("DARC"), 0x06800000);
            constexpr int kThreads = 8;
            std::vector<Component> seen(kThreads, nullptr);
            std::barrier start(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    // Holds the eight threads until the last has arrived, so that their first
                    // searches overlap.
                    start.arrive_and_wait();
                    // Each thread writes only its own element, and the vector is read after the
                    // joins, so it needs no lock.
                    seen[size_t(i)] = DivXUtils::GetDivXCodec();
                });
            for (std::thread& t : threads)
                t.join();
            for (const Component c : seen)
                CHILD_CHECK(c == codec->Component());
            // A lower codec registered afterwards would win a new search; the answer stays.
            auto later = FakeCodec(FourCC("DARC"), FourCC("DARC"), 0x05200000);
            CHILD_CHECK(DivXUtils::GetDivXCodec() == codec->Component());
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 680);
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXDiscoveryChildTest, NoneIsKeptToo)
{
    // A search that found nothing is remembered like one that found a codec, whereas the version
    // is looked up again on the later call.
    EXPECT_EXIT(
        {
            int failures = 0;
            CHILD_CHECK(DivXUtils::GetDivXCodec() == nullptr);
            auto later = FakeCodec(FourCC("DARC"), FourCC("DARC"), 0x06800000);
            CHILD_CHECK(DivXUtils::GetDivXCodec() == nullptr);
            CHILD_CHECK(DivXUtils::GetCodecVersion() == 680);   // searched afresh
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DivXDiscoveryTest, ExporterVersionAndSettings)
{
    ASSERT_EQ(EnterMovies(), noErr);
    // Preset to the opposite of what is expected, so a call that left the flag alone would be
    // noticed. The later blocks do the same.
    bool hasSettings = true;
    EXPECT_EQ(DivXUtils::GetExporterVersion(hasSettings), 0);
    EXPECT_FALSE(hasSettings);
    {
        // Lives only in this block; the last block expects 0 and so relies on the earlier
        // exporters being gone.
        TRecordingExporter foreign(DivXExporterOptions());
        hasSettings = true;
        EXPECT_EQ(DivXUtils::GetExporterVersion(hasSettings), 680);
        EXPECT_FALSE(hasSettings);
        EXPECT_EQ(foreign.CallsOf(kMovieExportGetSettingsAsAtomContainerSelect).size(), 1u);
    }
    {
        Container settings({{FourCC("DX52"), Filled(672, 0)}});
        RecordingExporterOptions o = DivXExporterOptions();
        o.settings = settings.Image();
        TRecordingExporter divx(o);
        hasSettings = false;
        EXPECT_EQ(DivXUtils::GetExporterVersion(hasSettings), 680);
        EXPECT_TRUE(hasSettings);
    }
    {
        // Another description under the same subtype is not the DivX exporter.
        RecordingExporterOptions o = DivXExporterOptions();
        o.description.componentManufacturer = FourCC("othr");
        TRecordingExporter other(o);
        // The flag is still true from the block above, so the false expected next must have been
        // written by this call.
        EXPECT_EQ(DivXUtils::GetExporterVersion(hasSettings), 0);
        EXPECT_FALSE(hasSettings);
    }
}

}   // namespace
