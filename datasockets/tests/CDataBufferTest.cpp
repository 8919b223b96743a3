/*
 * Checks the frame array and the in-memory data buffer built on frames of a fixed byte size. Reads
 * and writes on the buffer share one position, which an explicit position replaces and
 * kPositionCurrent continues. The content may lie between zeroed margins, and a list of sideband
 * entries goes along with it. The tests cover what is cut at the ends, what copying and assignment
 * carry over, and what is refused with a status.
 */
#include "datasockets/CDataBuffer.h"

#include "DataTestSupport.h"
#include "datasockets/TFrameArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

namespace {

// Gives n bytes counting up from first, wrapping after 255. Short runs that start at 1 contain no
// zero, so content can be told from silence.
std::vector<uint8_t> Iota(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}   // namespace

TEST(TFrameArrayTest, ResizeKeepsTheLeadingFramesOnlyForTheSameFrameSize)
{
    TFrameArray a(4, 2);
    std::memcpy(a.GetData(), "abcdefgh", 8);
    // Four frames of 2 bytes are kept whole. Only those 8 bytes are compared, as nothing is
    // asserted about the two added frames.
    a.Resize(6, true);
    EXPECT_EQ(a.GetFrameCount(), 6);
    EXPECT_EQ(std::memcmp(a.GetData(), "abcdefgh", 8), 0);
    a.Resize(2, true);
    EXPECT_EQ(std::memcmp(a.GetData(), "abcd", 4), 0);
    a.Resize(2, true, 4);   // another frame size: nothing is kept, the size changes
    EXPECT_EQ(a.GetFrameSize(), 4);
    // An array of no frames has no storage, so its data pointer is null.
    a.Resize(0, true);
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(DataStatusOf([&] { a.Resize(-1, false); }), -50);

    TFrameArray b(3, 1);
    // Remembered to show that the move hands over the storage itself and does not copy it.
    uint8_t* data = b.GetData();
    TFrameArray c;
    c = std::move(b);
    EXPECT_EQ(c.GetData(), data);
    EXPECT_EQ(c.GetFrameCount(), 3);
    EXPECT_EQ(b.GetFrameCount(), 0);
    EXPECT_EQ(b.GetData(), nullptr);
}

TEST(CDataBufferTest, ReadsBeforeTheContentAreSilenceAndReadsStopAtTheEnd)
{
    const auto bytes = Iota(10);
    CDataBuffer buffer(1, 10, bytes.data(), false, CSidebandList());
    uint8_t out[5];
    // The filler differs from zero, so the silence checked below must have been written by the
    // read.
    std::memset(out, 0xAA, sizeof out);
    CSidebandList list;
    // Positions -3 to -1 give three zeros, then the first two content bytes follow. The position
    // ends at -3 + 5 = 2.
    EXPECT_EQ(buffer.ReadWithSideband(out, 5, -3, list), 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0, 0, 0, 1, 2}));
    EXPECT_EQ(buffer.GetPosition(), 2);
    EXPECT_EQ(buffer.Read(out, 5, 10), 0);
    EXPECT_EQ(buffer.Read(out, 5, kPositionCurrent), 0);   // the position stays at the end
    buffer.SetPosition(8);
    // Only frames 8 and 9 are left, so a request for 5 returns 2.
    EXPECT_EQ(buffer.Read(out, 5, kPositionCurrent), 2);
    EXPECT_EQ(out[0], 9);
}

TEST(CDataBufferTest, WritesAreCutAtTheLengthAndMoveThePosition)
{
    CDataBuffer buffer(1, 10, nullptr, false, CSidebandList());
    const auto bytes = Iota(8, 50);
    CSidebandList list;
    list.Insert({nullptr, 7, 1});
    list.Insert({nullptr, 12, 2});   // beyond what fits: not kept
    // Eight frames at position 6 of a 10-frame buffer: the first four are stored and the rest is
    // dropped without an error.
    buffer.WriteWithSideband(bytes.data(), 8, 6, list);
    EXPECT_EQ(buffer.GetPosition(), 10);
    EXPECT_EQ(std::vector<uint8_t>(buffer.GetData() + 6, buffer.GetData() + 10), (std::vector<uint8_t>{50, 51, 52, 53}));
    EXPECT_EQ(buffer.GetData()[5], 0);
    EXPECT_EQ(Positions(buffer.GetSideband()), std::vector<int64_t>{7});
    // Negative positions, positions at the end and negative counts write nothing.
    buffer.Write(bytes.data(), 2, -1);
    buffer.Write(bytes.data(), 2, 10);
    buffer.Write(bytes.data(), -2, 0);
    EXPECT_EQ(buffer.GetData()[0], 0);
    EXPECT_EQ(buffer.GetPosition(), 10);
}

TEST(CDataBufferTest, ConstructorsCopyMarginsContentAndSideband)
{
    const auto bytes = Iota(4, 10);
    CSidebandList list;
    list.Insert({nullptr, 2, 0});
    CDataBuffer withData(1, 4, bytes.data(), false, list, 2, 3);
    // Capacity counts both margins, 2 + 4 + 3 = 9, while the length counts only the content.
    EXPECT_EQ(withData.GetCapacity(), 9);
    EXPECT_EQ(withData.GetLength(), 4);
    EXPECT_EQ(Positions(withData.GetSideband()), std::vector<int64_t>{2});
    // The margins are zeroed around the content.
    const uint8_t* storage = withData.GetData() - 2;
    EXPECT_EQ(std::vector<uint8_t>(storage, storage + 9), (std::vector<uint8_t>{0, 0, 10, 11, 12, 13, 0, 0, 0}));

    withData.SetPosition(3);
    const CDataBuffer copy(withData);
    EXPECT_EQ(copy.GetPosition(), 0);
    EXPECT_EQ(copy.GetHeadMargin(), 2);
    EXPECT_EQ(copy.GetTailMargin(), 3);
    // Content and margins are copied, but the copy starts with an empty list and at position 0.
    EXPECT_EQ(copy.GetSideband().GetCount(), 0);
    EXPECT_EQ(std::memcmp(copy.GetData() - 2, storage, 9), 0);

    CDataBuffer cleared(2, 3, nullptr, false, CSidebandList());
    EXPECT_EQ(std::vector<uint8_t>(cleared.GetData(), cleared.GetData() + 6), std::vector<uint8_t>(6, 0));

    // Assignment copies content and margins, resets the position and keeps the target's list.
    CSidebandList own;
    own.Insert({nullptr, 0, 9});
    // One frame long, so the assignment below has to resize it as well.
    CDataBuffer target(1, 1, nullptr, false, own);
    target.SetPosition(1);
    target = withData;
    EXPECT_EQ(target.GetLength(), 4);
    EXPECT_EQ(target.GetPosition(), 0);
    EXPECT_EQ(target.GetData()[0], 10);
    EXPECT_EQ(Positions(target.GetSideband()), std::vector<int64_t>{0});
    CDataBuffer wide(2, 1, nullptr, false, CSidebandList());
    // Assignment does not convert between frame sizes, so 2 and 1 do not match.
    EXPECT_EQ(DataStatusOf([&] { wide = withData; }), -50);

    target.SetLength(7);
    EXPECT_EQ(target.GetLength(), 7);
    // The margins survive a change of length: 2 + 7 + 3 = 12.
    EXPECT_EQ(target.GetCapacity(), 12);
}

TEST(CDataBufferTest, BuildsFromASourceWithPositionsCountedFromItsFirstFrame)
{
    PatternSource source(2, 2000, true, 1003);
    CDataBuffer buffer(source, 10, 1000);
    EXPECT_EQ(buffer.GetFrameSize(), 2);
    EXPECT_EQ(buffer.GetLength(), 10);
    EXPECT_TRUE(MatchesPattern(buffer.GetData(), 1000, 10, 2));
    // The entry at source position 1003 is stored relative to the first frame read, 1003 - 1000 =
    // 3.
    EXPECT_EQ(Positions(buffer.GetSideband()), std::vector<int64_t>{3});

    PatternSource whole(1, 6);
    // As a frame count, kPositionCurrent means everything the source has, so the source must know
    // its length.
    CDataBuffer all(whole, kPositionCurrent, 0);
    EXPECT_EQ(all.GetLength(), 6);

    // Frames the source does not deliver read as zeros; the length stays what was asked.
    PatternSource shortSource(1, 4);
    CDataBuffer padded(shortSource, 8, 0);
    EXPECT_EQ(padded.GetLength(), 8);
    EXPECT_TRUE(MatchesPattern(padded.GetData(), 0, 4, 1));
    EXPECT_EQ(std::vector<uint8_t>(padded.GetData() + 4, padded.GetData() + 8), std::vector<uint8_t>(4, 0));
}

TEST(CDataBufferTest, RefusesWhatItCannotHold)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        int status;
    };
    // Has no length to report, which matters only to the case that asks for the whole source.
    PatternSource unknown(1, 5, false);
    PatternSource failing(1, 5);
    failing.mFailAt = 0;
    const Case cases[] = {
        {"source length unknown", [&] { CDataBuffer b(unknown, kPositionCurrent, 0); }, -50},
        {"negative frames", [&] { CDataBuffer b(1, -1, nullptr, false, CSidebandList()); }, -50},
        {"negative margin", [&] { CDataBuffer b(1, 1, nullptr, false, CSidebandList(), -1, 0); }, -50},
        {"source error propagates", [&] { CDataBuffer b(failing, 5, 0); }, -36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal in a constructor comes out as an exception, which DataStatusOf turns into the
        // status compared here.
        EXPECT_EQ(DataStatusOf(c.make), c.status);
    }
}
