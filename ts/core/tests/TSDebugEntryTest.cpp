/*
 * Checks how TSDebugEntry formats, stores and prints its values. A table drives the one-line
 * formats, and further tests cover cutting, hex dumps, tree order, copying and the filling rule.
 * Printed trees are collected by a TSCaptureSink, except in the test of the default sink, which
 * captures stdout. The date tests pin locale and zone through environment variables and check the
 * line in a child process, whose exit code carries the result.
 */
#include "ts/core/TSDebugEntry.h"

#include "ts/testing/TSCaptureSink.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// value in n host-order bytes.
std::vector<uint8_t> Host(uint64_t value, size_t n)
{
    // n must not exceed 8, since the bytes are copied out of one uint64_t.
    std::vector<uint8_t> out(n);
    std::memcpy(out.data(), &value, n);   // little-endian host: the low bytes
    return out;
}

std::string Line(const TSDebugEntry& e)
{
    // The buffer has the size that Print cuts to, so the text compared here is as long as a
    // printed line can be.
    char buffer[kTSDebugLineSize];
    e.FormatLine(buffer, sizeof buffer);
    return buffer;
}

// A null name means a line without a name. The expected text includes the trailing blank that many
// value types leave.
struct LineCase {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::string expected;
};

// Numbers are read by size: eight bytes print signed, four bytes of 0xFF print 4294967295, and a
// 3-byte value prints as 0. Coordinates are signed 16-bit fractions: 0xC000 is -16384, and -16384
// * 90 / 32768 gives 45.00S, while the same bits scaled by 180 give 90.00W. A duration of 3725 is
// 3600 + 2 * 60 + 5, so 01:02:05. The language text ends at a zero byte, and a stream kind of 2^32
// is cut to 32 bits and prints as TYPE_0.
const std::vector<LineCase> kLineCases = {
    {"Program", kTSDebugHeading, {}, "Program "},
    {"PID", kTSDebugDecimal, Host(256, 4), "PID 256 "},
    {"table_id", kTSDebugTableId, {0x02}, "table_id TID_PMT"},
    {nullptr, kTSDebugContentGenre, {0x06}, "0x6 -> Musik / Ballt / Dance"},
    {nullptr, kTSDebugDecimal, {5}, "5 "},
    {"x", kTSDebugDecimal, Host(uint64_t(-5), 8), "x -5 "},
    {"x", kTSDebugDecimal, {0xFF, 0xFF, 0xFF, 0xFF}, "x 4294967295 "},
    {"x", kTSDebugDecimal, Host(0x010203, 3), "x 0 "},
    {"x", kTSDebugHex, Host(0x010203, 3), "x 0x0 "},
    {"x", kTSDebugHex, Host(0xBEEF, 2), "x 0xBEEF "},
    {"x", kTSDebugParenthesized, Host(uint64_t(-3), 8), "x (-3) "},
    {"x", kTSDebugText, {'a', 'b', 'c', 0, 'd', 'e', 'f', 0}, "x abc "},
    {"x", kTSDebugText, {'x', 'y', 'z'}, "x xyz "},
    {"x", kTSDebugChars, {'A', 0x1F, 'B', 0x7F, 0x80, 'z'}, "x A.B\x7F.z "},
    {"x", kTSDebugChars, {}, "x  "},
    {"x", kTSDebugHexBytes, {0x01, 0xAB}, "x 01 AB "},
    {"x", kTSDebugHeading, {0x01, 0xAB}, "x 01 AB "},
    {"x", 20, {0x0F}, "x 0F "},
    {"x", kTSDebugTableId, {0x5A}, "x 0x5A"},
    {"x", kTSDebugDvbDescriptorTag, {0x0A}, "x 0x0A"},
    {"x", kTSDebugMpegDescriptorTag, {0x0A}, "x DESCR_ISO_639_LANGUAGE"},
    {"x", kTSDebugMpegDescriptorTag, Host(0x148, 2), "x DESCR_SERVICE"},
    {"x", kTSDebugStreamType, {0x1B}, "x 0x1B - ITU-T Rec. H.264 | ISO/IEC 14496-10 AVC video stream"},
    {"x", kTSDebugStreamType, {0x99}, "x 0x99 - Unknown stream type 0x99"},
    {"x", kTSDebugContentGenre, {0x10}, "x 0x10 -> "},
    {"x", kTSDebugContentGenre, {0x0C}, "x 0xC -> undefined content"},
    {"x", kTSDebugContentGenre, Host(0x10F, 2), "x 0x10F -> user defined"},
    {"x", kTSDebugLanguage, Host(0x656E67, 4), "x eng"},
    {"x", kTSDebugLanguage, Host(0x650067, 4), "x e"},
    {"x", kTSDebugLanguage, Host(0x206465, 4), "x  de"},
    {"x", kTSDebugDuration, Host(3725, 8), "x 01:02:05 "},
    {"x", kTSDebugDuration, Host(100 * 3600, 8), "x 100:00:00 "},
    {"x", kTSDebugHoursMinutes, Host(125, 2), "x 02:05 "},
    {"x", kTSDebugStreamKind, Host(23, 4), "x TYPE_23"},
    {"x", kTSDebugStreamKind, Host(13, 4), "x H264 Video"},
    {"x", kTSDebugStreamKind, Host(uint64_t(1) << 32, 8), "x TYPE_0"},
    {"x", kTSDebugStreamKind, Host(31, 4), "x TYPE_31"},
    {"x", kTSDebugFourCC, Host(0x41420001, 4), "x AB.."},
    {"magic", kTSDebugFourCC, Host(0x5175696C, 4), "magic Quil"},
    {"x", kTSDebugLatitude, Host(0xC000, 2), "x 45.00S"},
    {"x", kTSDebugLatitude, Host(0x2000, 2), "x 22.50N"},
    {"x", kTSDebugLongitude, Host(0x4000, 2), "x 90.00E"},
    {"x", kTSDebugLongitude, Host(0xC000, 2), "x 90.00W"},
};

TEST(TSDebugEntryTest, FormatLineByValueType)
{
    for (const LineCase& c : kLineCases) {
        // Many cases share the name "x", so the expected text is what identifies a failing row.
        SCOPED_TRACE(c.expected);
        // Rows without data pass null and length 0, which covers headings and the empty character
        // dump.
        TSDebugEntry e(c.name, c.type, c.data.empty() ? nullptr : c.data.data(), int32_t(c.data.size()));
        EXPECT_EQ(Line(e), c.expected);
    }
}

TEST(TSDebugEntryTest, FormatLineCutsToTheBuffer)
{
    const std::string longName(5000, 'n');
    // The temporary from Host is gone after this statement; the entry can still be printed because
    // it copied the byte.
    TSDebugEntry e(longName.c_str(), kTSDebugDecimal, Host(7, 1).data(), 1);
    char small[8];
    e.FormatLine(small, sizeof small);
    // Seven characters and the terminating NUL fill the 8 bytes; the value is cut off with the
    // rest of the name.
    EXPECT_STREQ(small, "nnnnnnn");
    TSCaptureSink sink;
    e.Print(0);
    const auto lines = sink.Take();
    ASSERT_EQ(lines.size(), 1u);
    // Print cuts by the same rule, one character short of kTSDebugLineSize, and still hands over a
    // single line.
    EXPECT_EQ(lines[0].line, std::string(kTSDebugLineSize - 1, 'n'));
}

TEST(TSDebugEntryTest, HexDumpOf17Bytes)
{
    // Sixteen bytes fill one dump line, so the seventeenth forces a second one.
    std::vector<uint8_t> bytes;
    for (uint8_t c = 'A'; c <= 'P'; c++)
        bytes.push_back(c);
    bytes.push_back(0x0A);
    TSDebugEntry e("bytes");
    e.AddHexDump(bytes.data(), int32_t(bytes.size()), 0);
    ASSERT_EQ(e.GetChildren().size(), 2u);
    const std::string first = Line(*e.GetChildren()[0]);
    const std::string second = Line(*e.GetChildren()[1]);
    // Heading children: the line is the name, followed by the name's blank.
    EXPECT_EQ(first, "41424344  45464748    494A4B4C  4D4E4F50        ABCDEFGHIJKLMNOP ");
    // The short line is padded to the full 64 columns: hex at column 0, the character at column
    // 48. 0x0A is not printable and shows as a dot.
    const std::string blanks(64, ' ');
    std::string expected = blanks;
    expected.replace(0, 2, "0A");
    expected[48] = '.';
    EXPECT_EQ(second, expected + " ");

    // Column by column for a full line.
    const char* full = e.GetChildren()[0]->GetName();
    // The columns add up to 8 + 2 + 8 + 4 + 8 + 2 + 8 + 8 + 16 = 64.
    ASSERT_EQ(std::strlen(full), 64u);
    const std::string line(full);
    EXPECT_EQ(line.substr(0, 8), "41424344");
    EXPECT_EQ(line.substr(8, 2), "  ");
    EXPECT_EQ(line.substr(10, 8), "45464748");
    EXPECT_EQ(line.substr(18, 4), "    ");
    EXPECT_EQ(line.substr(22, 8), "494A4B4C");
    EXPECT_EQ(line.substr(30, 2), "  ");
    EXPECT_EQ(line.substr(32, 8), "4D4E4F50");
    EXPECT_EQ(line.substr(40, 8), "        ");
    EXPECT_EQ(line.substr(48, 16), "ABCDEFGHIJKLMNOP");
    // The whole dump line is stored as the child's name, with no value data behind it.
    EXPECT_EQ(e.GetChildren()[0]->GetValueType(), kTSDebugHeading);
    EXPECT_EQ(e.GetChildren()[0]->GetLength(), 0);

    TSDebugEntry indented;
    indented.AddHexDump(bytes.data(), 1, 3);
    ASSERT_EQ(indented.GetChildren().size(), 1u);
    // The indent of 3 goes in front of the 64 columns, so the character moves from column 48 to 51
    // and the line is 67 long.
    EXPECT_EQ(std::string(indented.GetChildren()[0]->GetName()), "   41" + std::string(46, ' ') + "A" + std::string(15, ' '));
    TSDebugEntry none;
    none.AddHexDump(bytes.data(), 0, 0);
    // A negative length must add nothing, just as 0 does.
    none.AddHexDump(bytes.data(), -4, 0);
    EXPECT_TRUE(none.GetChildren().empty());
}

TEST(TSDebugEntryTest, PrintsDepthFirst)
{
    TSDebugEntry root("A");
    // AddChild returns a pointer to the child, which the tree owns, so b may be used as long as
    // root lives.
    TSDebugEntry* b = root.AddChild(std::make_unique<TSDebugEntry>("B"));
    b->AddChild(std::make_unique<TSDebugEntry>("C"));
    b->AddChild(std::make_unique<TSDebugEntry>("D", kTSDebugDecimal, Host(4, 1).data(), 1));
    root.AddChild(std::make_unique<TSDebugEntry>("E"));
    TSCaptureSink sink;
    root.Print(0);
    const std::vector<TSDumpLine> expected = {{0, "A "}, {1, "B "}, {2, "C "}, {2, "D 4 "}, {1, "E "}};
    EXPECT_EQ(sink.Take(), expected);
    // Printing a subtree starts at the depth passed in, not at the node's depth in the tree. Take
    // has emptied the sink before, so just these three lines are expected.
    b->Print(3);
    const std::vector<TSDumpLine> fromB = {{3, "B "}, {4, "C "}, {4, "D 4 "}};
    EXPECT_EQ(sink.Take(), fromB);
}

TEST(TSDebugEntryTest, DefaultSinkIndentsTwoBlanksPerDepth)
{
    TSDebugEntry root("root");
    root.AddChild(std::make_unique<TSDebugEntry>("child", kTSDebugDecimal, Host(1, 1).data(), 1));
    // No capture sink is made here, because the test needs the default sink to write to stdout.
    testing::internal::CaptureStdout();
    root.Print(1);
    // Pushes out what stdio still buffers before the captured text is fetched.
    fflush(stdout);
    // Depth 1 gives two blanks and the child at depth 2 gives four.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  root \n    child 1 \n");
}

TEST(TSDebugEntryTest, SetReplacesNameAndData)
{
    const auto value = Host(9, 4);
    TSDebugEntry e("old", kTSDebugDecimal, value.data(), 4);
    e.AddChild(std::make_unique<TSDebugEntry>("kept"));
    // Length 0 drops the data even though the pointer is valid, and the hex format then prints
    // 0x0. The child added before must survive the change.
    e.Set("new", kTSDebugHex, value.data(), 0);
    EXPECT_EQ(e.GetLength(), 0);
    EXPECT_EQ(e.GetData(), nullptr);
    EXPECT_EQ(Line(e), "new 0x0 ");
    EXPECT_EQ(e.GetChildren().size(), 1u);
    e.Set(nullptr, kTSDebugDecimal, value.data(), 4);
    EXPECT_EQ(e.GetName(), nullptr);
    EXPECT_EQ(Line(e), "9 ");
    // The entry keeps private copies.
    std::string name = "temporary";
    std::vector<uint8_t> data = Host(77, 1);
    // Name and data are changed after this call; the line must still show the old text and 77.
    e.Set(name.c_str(), kTSDebugDecimal, data.data(), 1);
    name.assign("overwritten");
    data[0] = 1;
    EXPECT_EQ(Line(e), "temporary 77 ");
    // Here the arguments point into the entry's own storage, so Set must not release or overwrite
    // that storage before it has copied them.
    e.Set(e.GetName(), kTSDebugDecimal, e.GetData(), e.GetLength());
    EXPECT_EQ(Line(e), "temporary 77 ");
}

TEST(TSDebugEntryTest, AddFieldSetsAHeadingAndAddsToAValue)
{
    const auto value = Host(3, 2);
    TSDebugEntry heading("Program");
    // The first field replaces the heading's name and value and adds no child; from the second
    // field on, fields become children.
    TSDebugAddField(heading, "program_number", kTSDebugDecimal, value.data(), 2);
    EXPECT_EQ(Line(heading), "program_number 3 ");
    EXPECT_TRUE(heading.GetChildren().empty());
    TSDebugAddField(heading, "PID", kTSDebugDecimal, value.data(), 2);
    ASSERT_EQ(heading.GetChildren().size(), 1u);
    EXPECT_EQ(Line(*heading.GetChildren()[0]), "PID 3 ");
    EXPECT_EQ(Line(heading), "program_number 3 ");
}

// ---- Date and time lines, in a fresh process per pinned locale and zone ----

void PinEnvironment(const char* lang, const char* zone)
{
    setenv("XDG_CONFIG_HOME", "/nonexistent-kinoport-test", 1);   // no stored preferences
    setenv("LANG", lang, 1);
    setenv("TZ", zone, 1);
    // LC_ALL and LC_TIME take precedence over LANG, so values inherited from the caller's shell
    // would defeat the pinned locale.
    unsetenv("LC_ALL");
    unsetenv("LC_TIME");
    unsetenv("LANGUAGE");
}

// 2005-06-01 09:05:40 in the pinned zone.
int64_t MorningInPinnedZone()
{
    // Using the default zone for the conversion makes the local time 09:05 in whichever zone is
    // pinned. The Copy function returns a reference that must be released.
    CFTimeZoneRef zone = CFTimeZoneCopyDefault();
    const int64_t t = int64_t(CFGregorianDateGetAbsoluteTime(CFGregorianDate{2005, 6, 1, 9, 5, 40}, zone));
    CFRelease(zone);
    return t;
}

void CheckDateTime(const char* expected)
{
    // Must run inside EXPECT_EXIT, since both outcomes end the process: 0 for a match, 1 for a
    // mismatch with both texts on stderr. The 40 seconds do not appear in the expected lines.
    const int64_t t = MorningInPinnedZone();
    TSDebugEntry e("start_time", kTSDebugDateTime, &t, 8);
    const std::string line = Line(e);
    if (line != expected) {
        fprintf(stderr, "got \"%s\", expected \"%s\"\n", line.c_str(), expected);
        exit(1);
    }
    exit(0);
}

TEST(TSDebugEntryTest, DateTimeInGermanLocale)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");   // a re-started program takes the pinned locale
    // Has to come before EXPECT_EXIT so that the child formats with these settings. They also stay
    // set in the parent, so each date test pins its own.
    PinEnvironment("de_DE.UTF-8", "Europe/Berlin");
    EXPECT_EXIT(CheckDateTime("start_time 01.06.05, 09:05"), testing::ExitedWithCode(0), "");
}

TEST(TSDebugEntryTest, DateTimeInAmericanLocale)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PinEnvironment("en_US.UTF-8", "America/New_York");
    // The three escaped bytes are U+202F, a narrow no-break space, in UTF-8. The literal is split
    // because the A of "AM" would otherwise be read as another hex digit of the escape.
    EXPECT_EXIT(CheckDateTime("start_time 6/1/05, 9:05\xE2\x80\xAF" "AM"), testing::ExitedWithCode(0), "");
}

}   // namespace
