// The chunk information: its defaults, the segment lookup and its 'aFCI' form byte for byte.

#include "components/dhoverride/forms/AVFileChunkInfo.h"

#include "foundation/LException.h"
#include "rpc/MxErrors.h"
#include "rpc/MxFSSpecMarshal.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

// Every segment gets the same file, since the lookup looks at the starts alone. SetSegments also
// turns splitting on, while the factors keep their defaults until a test overwrites them.
AVFileChunkInfo WithStarts(std::vector<int64_t> starts)
{
    AVFileChunkInfo info;
    std::vector<AVFileChunk> list;
    for (int64_t s : starts)
        list.push_back({TFSSpec("/tmp/x.mov"), s, 0});
    info.SetSegments(list);
    return info;
}

// The lookup scales the position before it compares starts. With the default factors 143999 div
// 144000 is 0, which stays in segment 0; 144000 gives 1 x 3600 = 3600, exactly the start of
// segment 1, and 288000 gives 7200, the start of segment 2.
TEST(AVFileChunkInfoTest, TheDefaultsAndTheLookup)
{
    const AVFileChunkInfo defaults;
    EXPECT_FALSE(defaults.IsEnabled());
    EXPECT_TRUE(defaults.segments.empty());
    EXPECT_EQ(defaults.positionMultiplier, 3600);
    EXPECT_EQ(defaults.positionDivisor, 144000);

    // An empty list answers 0. In {0, 30000, 3600} the position 1000000 scales to 6 x 3600 =
    // 21600, so the scan ends at 30000 and does not get to 3600. The last two rows leave the range
    // of int64_t, one in the product and one in the quotient of the minimum by -1, and must still
    // reach segment 1.
    struct Case {
        std::vector<int64_t> starts;
        int32_t multiplier, divisor;
        int64_t position;
        int32_t expected;
    } cases[] = {
        {{0, 3600}, 3600, 144000, 0, 0},
        {{0, 3600}, 3600, 144000, 143999, 0},
        {{0, 3600}, 3600, 144000, 144000, 1},
        {{0, 3600}, 3600, 144000, 287999, 1},
        {{0, 3600, 7200}, 3600, 144000, 288000, 2},
        {{7200, 10800}, 3600, 144000, 144000, 0},       // below segment 0's start
        {{0, 30000, 3600}, 3600, 144000, 1000000, 0},   // the scan stops at the first start beyond
        {{0, 10}, 1, 0, 9, 0},                          // divisor 0: no division
        {{0, 10}, 1, 0, 10, 1},
        {{}, 3600, 144000, 1000000, 0},
        {{0, 1}, std::numeric_limits<int32_t>::max(), 1, std::numeric_limits<int64_t>::max(), 1},   // saturates
        {{0, 1}, 1, -1, std::numeric_limits<int64_t>::min(), 1},
    };
    for (const Case& c : cases) {
        AVFileChunkInfo info = WithStarts(c.starts);
        info.positionMultiplier = c.multiplier;
        info.positionDivisor = c.divisor;
        EXPECT_EQ(info.FindSegment(c.position), c.expected) << c.position << " over " << c.starts.size();
        // Switching off leaves the segments in place, yet the lookup must then answer 0, even for
        // the rows that gave 1 or 2 just before.
        info.enabled = false;
        EXPECT_EQ(info.FindSegment(c.position), 0);
    }
}

TEST(AVFileChunkInfoTest, TheWireFormByteForByte)
{
    AVFileChunkInfo empty;
    empty.enabled = true;
    // Four different bytes make the byte order visible: low byte first they read 4, 3, 2, 1. The
    // divisor -2 is 0xFFFFFFFE and so becomes FE FF FF FF.
    empty.positionMultiplier = 0x01020304;
    empty.positionDivisor = -2;
    const MxElement e = MarshalAVFileChunkInfo(empty);
    // Header, then the children in order: type 2 {1}, 'StVc' {}, type 8, type 8.
    ASSERT_EQ(e.Tag(), kAVFileChunkInfoTag);
    MxElementReader r(e);
    const uint8_t* flag = r.Next();
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(MxTagOf(flag), MxTypedTag(2));
    ASSERT_EQ(MxLengthOf(flag), 1u);
    EXPECT_EQ(MxPayloadOf(flag)[0], 1);
    const uint8_t* list = r.Next();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(MxTagOf(list), kAVFileChunkListTag);
    EXPECT_EQ(MxLengthOf(list), 0u);
    const uint8_t* mul = r.Next();
    ASSERT_NE(mul, nullptr);
    EXPECT_EQ(MxTagOf(mul), MxTypedTag(8));
    const uint8_t mulBytes[] = {4, 3, 2, 1};
    ASSERT_EQ(MxLengthOf(mul), 4u);
    EXPECT_EQ(std::memcmp(MxPayloadOf(mul), mulBytes, 4), 0);
    const uint8_t* div = r.Next();
    ASSERT_NE(div, nullptr);
    const uint8_t divBytes[] = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(MxPayloadOf(div), divBytes, 4), 0);
    EXPECT_EQ(r.Next(), nullptr);
    // Length counts the payload without the element's own header. Each child adds 8 bytes of
    // header, so the sum is 9 + 8 + 12 + 12 = 41.
    EXPECT_EQ(e.Length(), (8 + 1) + 8 + (8 + 4) + (8 + 4));

    const AVFileChunkInfo back = UnmarshalAVFileChunkInfo(e.Bytes());
    EXPECT_TRUE(back.enabled);
    EXPECT_TRUE(back.segments.empty());
    EXPECT_EQ(back.positionMultiplier, 0x01020304);
    EXPECT_EQ(back.positionDivisor, -2);
}

TEST(AVFileChunkInfoTest, TwoSegmentsRoundTrip)
{
    AVFileChunkInfo info;
    // The eight different bytes of the first extra would show a swapped or cut word after the
    // round trip, and the -1 of the second shows that the sign survives.
    info.SetSegments(
        {{TFSSpec("/tmp/one.mov"), 0, int64_t(0x1122334455667788)}, {TFSSpec("/tmp/two piece.mov"), 3600, -1}});
    info.positionDivisor = 0;
    const MxElement e = MarshalAVFileChunkInfo(info);
    // The second segment's start lies low word first.
    MxElementReader r(e);
    (void)r.Next();
    // The list is the second child, after the flag. A reader over it yields the 'aFCh' items, and
    // a reader over an item yields file, start and extra in that order.
    MxElementReader items(r.Next());
    (void)items.Next();
    MxElementReader second(items.Next());
    EXPECT_TRUE(MxReadTFSSpec(second.Next()) == TFSSpec("/tmp/two piece.mov"));
    const uint8_t* start = second.Next();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(MxTagOf(start), MxTypedTag(10));
    // 3600 is 0x0E10, hence 10 0E and six zero bytes.
    const uint8_t startBytes[] = {0x10, 0x0E, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(MxPayloadOf(start), startBytes, 8), 0);

    const AVFileChunkInfo back = UnmarshalAVFileChunkInfo(e.Bytes());
    EXPECT_TRUE(back.enabled);
    ASSERT_EQ(back.segments.size(), 2u);
    EXPECT_TRUE(back.segments[0].file == TFSSpec("/tmp/one.mov"));
    EXPECT_EQ(back.segments[0].extra, int64_t(0x1122334455667788));
    EXPECT_TRUE(back.segments[1].file == TFSSpec("/tmp/two piece.mov"));
    EXPECT_EQ(back.segments[1].start, 3600);
    EXPECT_EQ(back.segments[1].extra, -1);
    EXPECT_EQ(back.positionMultiplier, 3600);
    EXPECT_EQ(back.positionDivisor, 0);
}

// Turns the outcome into a number the table can compare: 0 when decoding succeeds, otherwise the
// code of the LException. An exception of another type is not caught here and fails the test.
int DecodeStatus(const MxElement& e)
{
    try {
        (void)UnmarshalAVFileChunkInfo(e.Bytes());
        return 0;
    } catch (const LException& x) {
        return x.GetCode();
    }
}

// The order in which the body appends is the order on the wire. The tag parameter lets a case
// change the outer tag and nothing else.
MxElement Build(std::function<void(MxElement&)> body, uint32_t tag = kAVFileChunkInfoTag)
{
    MxElement e(tag, 0);
    body(e);
    return e;
}

TEST(AVFileChunkInfoTest, MalformedFormsAreProtocolErrorsAndSurplusIsIgnored)
{
    auto flag = [](MxElement& e) { e.Append(MxMakeTyped(2, uint8_t(1))); };
    auto list = [](MxElement& e, std::function<void(MxElement&)> items) {
        MxElement l(kAVFileChunkListTag, 0);
        items(l);
        e.Append(l);
    };
    auto factors = [](MxElement& e) {
        e.Append(MxMakeTyped(8, int32_t(1)));
        e.Append(MxMakeTyped(8, int32_t(2)));
    };
    // The start's length follows its type code, 4 bytes for code 8 and 8 bytes otherwise, so the
    // case with code 8 is a consistent element of the wrong type.
    auto chunk = [](MxElement& l, bool withSpec, uint32_t startType) {
        MxElement c(kAVFileChunkTag, 0);
        if (withSpec)
            c.Append(MxWriteTFSSpec(TFSSpec("/tmp/c.mov")));
        const int64_t v = 5;
        c.Append(MxMakeTyped(startType, &v, startType == 8 ? 4 : 8));
        c.Append(MxMakeTyped(10, v));
        l.Append(c);
    };
    // The malformed rows differ from a valid form in one respect, so that the status can be traced
    // to it. An empty list is itself valid, as the byte test above shows.
    struct Case {
        const char* name;
        MxElement element;
        int expected;
    } cases[] = {
        {"well formed", Build([&](MxElement& e) {
             flag(e);
             list(e, [&](MxElement& l) { chunk(l, true, 10); });
             factors(e);
         }),
         0},
        {"another tag",
         Build(
             [&](MxElement& e) {
                 flag(e);
                 list(e, [](MxElement&) {});
                 factors(e);
             },
             FourCC("aFCJ")),
         kMxErrProtocol},
        {"no flag", Build([&](MxElement& e) {
             list(e, [](MxElement&) {});
             factors(e);
         }),
         kMxErrProtocol},
        {"no list", Build([&](MxElement& e) {
             flag(e);
             factors(e);
         }),
         kMxErrProtocol},
        {"a list item of another tag", Build([&](MxElement& e) {
             flag(e);
             list(e, [](MxElement& l) { l.Append(MxElement(FourCC("aFCx"), 0)); });
             factors(e);
         }),
         kMxErrProtocol},
        {"code 8 for 10", Build([&](MxElement& e) {
             flag(e);
             list(e, [&](MxElement& l) { chunk(l, true, 8); });
             factors(e);
         }),
         kMxErrProtocol},
        {"'aFCh' without 'TFSp'", Build([&](MxElement& e) {
             flag(e);
             list(e, [&](MxElement& l) { chunk(l, false, 10); });
             factors(e);
         }),
         kMxErrProtocol},
        {"a missing divisor", Build([&](MxElement& e) {
             flag(e);
             list(e, [](MxElement&) {});
             e.Append(MxMakeTyped(8, int32_t(1)));
         }),
         kMxErrProtocol},
        {"a factor of code 10", Build([&](MxElement& e) {
             flag(e);
             list(e, [](MxElement&) {});
             e.Append(MxMakeTyped(10, int64_t(1)));
             e.Append(MxMakeTyped(8, int32_t(1)));
         }),
         kMxErrProtocol},
        {"surplus after the divisor and inside a segment", Build([&](MxElement& e) {
             flag(e);
             list(e, [&](MxElement& l) {
                 MxElement c(kAVFileChunkTag, 0);
                 c.Append(MxWriteTFSSpec(TFSSpec("/tmp/c.mov")));
                 c.Append(MxMakeTyped(10, int64_t(5)));
                 c.Append(MxMakeTyped(10, int64_t(6)));
                 // File, start and extra are complete before this child, so it must be passed
                 // over, as must the 77 that follows both factors. The row checks the status and
                 // not the decoded values.
                 c.Append(MxMakeTyped(8, int32_t(99)));
                 l.Append(c);
             });
             factors(e);
             e.Append(MxMakeTyped(8, int32_t(77)));
         }),
         0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeStatus(c.element), c.expected) << c.name;
    // A reader's Next returns null after the last child, so a null element has to end in an
    // exception too and not in a read through the pointer.
    EXPECT_THROW(UnmarshalAVFileChunkInfo(nullptr), LException);
}

}   // namespace
