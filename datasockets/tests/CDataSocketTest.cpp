/*
 * Drives block copying, skipping and default forwarding of CDataPullSocket and CDataPushSocket
 * with small in-memory sources and sinks. A NumberedSource hands out predictable frames and logs
 * the requests it gets, a RecordingSink logs what arrives, and a RecordingProgress logs the
 * reported steps. The copy under test runs between them, so comparing the three logs shows its
 * block sizes, positions and closing flush. The last tests check how the plain and the sideband
 * forms of read and write reach one another, how statuses become exceptions, and how an object
 * with both a pull and a push side is counted.
 */
#include "datasockets/CDataSocket.h"

#include "SocketTestSupport.h"
#include "datasockets/CSidebandList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The defaulted comparison lets a test compare a whole log of calls in one expectation.
struct Call {
    int64_t frames;
    int64_t position;
    bool operator==(const Call&) const = default;
};

// Frames of 2 bytes numbered from 0; the length is known or not. Each read attaches one sideband entry at
// the read's first frame.
class NumberedSource : public CDataPullSocket {
public:
    NumberedSource(int64_t frames, bool lengthKnown) : CDataPullSocket(2), mFrames(frames), mLengthKnown(lengthKnown) {}
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override
    {
        // Logs the request as it was made, before clipping, so the log can show 4 frames asked for
        // where fewer were delivered.
        mReads.push_back({frames, position});
        // kPositionCurrent goes on where the previous read ended. An explicit position moves the
        // cursor too, because mCursor is set from this value below.
        const int64_t at = position == kPositionCurrent ? mCursor : position;
        // Clips to what is left, and the max keeps a start past the end from giving a negative
        // count: of 10 frames, 4 asked at 8 give 2, and 4 asked at 12 give 0.
        const int64_t n = std::max<int64_t>(0, std::min(frames, mFrames - at));
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < n; ++i) {
            // The frame number is stored low byte first, so frame 300 becomes 0x2C, 0x01.
            out[2 * i] = uint8_t(at + i);
            out[2 * i + 1] = uint8_t((at + i) >> 8);
        }
        mCursor = at + n;
        sideband.Insert({nullptr, at, int32_t(n)});
        return n;
    }
    // kPositionCurrent returned as a length means that the length is unknown.
    int64_t GetLength() override { return mLengthKnown ? mFrames : kPositionCurrent; }

    std::vector<Call> mReads;

private:
    int64_t mFrames;
    bool mLengthKnown;
    int64_t mCursor = 0;
};

// Records every write (with its bytes and its sideband entries) and every flush.
class RecordingSink : public CDataPushSocket {
public:
    explicit RecordingSink(int32_t frameSize = 2) : CDataPushSocket(frameSize) {}
    void WriteWithSideband(const void* data, int64_t frames, int64_t position, const CSidebandList& sideband) override
    {
        // Counts the writes that succeeded, and throws before anything is logged: with mFailAfter
        // at 1 the first write is recorded and the second leaves no trace. A negative value turns
        // this off.
        if (mFailAfter >= 0 && int(mWrites.size()) == mFailAfter)
            ThrowIfError(-36);
        mWrites.push_back({frames, position});
        const auto* p = static_cast<const uint8_t*>(data);
        mBytes.insert(mBytes.end(), p, p + frames * GetFrameSize());
        for (int32_t i = 0; i < sideband.GetCount(); ++i)
            mSidebandPositions.push_back(sideband.EntryAt(i).mPosition);
    }
    void Flush(bool flag) override { mFlushes.push_back(flag); }

    std::vector<Call> mWrites;
    std::vector<uint8_t> mBytes;
    std::vector<int64_t> mSidebandPositions;
    std::vector<bool> mFlushes;
    int mFailAfter = -1;
};

class RecordingProgress : public CDataSocket::Progress {
public:
    void Advance(int64_t frames) override { mSteps.push_back(frames); }
    std::vector<int64_t> mSteps;
};

// Builds the bytes a NumberedSource delivers from frame 0 on, so the byte order here must stay the
// same as in its ReadWithSideband.
std::vector<uint8_t> NumberedBytes(int64_t frames)
{
    std::vector<uint8_t> v;
    for (int64_t i = 0; i < frames; ++i) {
        v.push_back(uint8_t(i));
        v.push_back(uint8_t(i >> 8));
    }
    return v;
}

}   // namespace

TEST(CDataSocketTest, CopyToWithKnownLengthReadsAndWritesBlockByBlockAtTheSamePositions)
{
    NumberedSource source(10, true);
    RecordingSink sink;
    RecordingProgress progress;
    source.CopyTo(sink, 4, &progress);
    // 10 frames in blocks of 4 leave 2 for the last one. As the length is known, that last request
    // is already cut to 2, and no further read is needed to find the end.
    const std::vector<Call> expected{{4, 0}, {4, 4}, {2, 8}};
    EXPECT_EQ(source.mReads, expected);
    EXPECT_EQ(sink.mWrites, expected);
    EXPECT_EQ(progress.mSteps, (std::vector<int64_t>{4, 4, 2}));
    EXPECT_EQ(sink.mFlushes, std::vector<bool>{false});
    EXPECT_EQ(sink.mBytes, NumberedBytes(10));
    EXPECT_EQ(sink.mSidebandPositions, (std::vector<int64_t>{0, 4, 8}));   // handed from read to write
}

TEST(CDataSocketTest, CopyToWithoutLengthRunsAtTheCurrentPositionUntilAShortBlock)
{
    // A source that ends on a block boundary gives one empty block, which is still written and reported.
    NumberedSource again(8, false);
    RecordingSink sink2;
    RecordingProgress progress;
    again.CopyTo(sink2, 4, &progress);
    // 8 frames in blocks of 4 take three requests, which stay at 4 because the end is not known
    // ahead. The delivered counts 4, 4 and 0 show up in the writes and the progress steps.
    const std::vector<Call> expected{{4, kPositionCurrent}, {4, kPositionCurrent}, {4, kPositionCurrent}};
    EXPECT_EQ(again.mReads, expected);
    EXPECT_EQ(sink2.mWrites, (std::vector<Call>{{4, kPositionCurrent}, {4, kPositionCurrent}, {0, kPositionCurrent}}));
    EXPECT_EQ(progress.mSteps, (std::vector<int64_t>{4, 4, 0}));
    EXPECT_EQ(sink2.mBytes, NumberedBytes(8));
    EXPECT_EQ(sink2.mFlushes, std::vector<bool>{false});
}

TEST(CDataSocketTest, CopyToOfAnEmptySourceOnlyFlushes)
{
    NumberedSource source(0, true);
    RecordingSink sink;
    // A known length of 0 leaves no block to move, so the source is not even asked, yet the sink
    // still gets its closing flush.
    source.CopyTo(sink, 4, nullptr);
    EXPECT_TRUE(source.mReads.empty());
    EXPECT_TRUE(sink.mWrites.empty());
    EXPECT_EQ(sink.mFlushes, std::vector<bool>{false});
}

TEST(CDataSocketTest, FrameSizeMismatchAndEmptyBlocksAreRefusedBeforeAnythingMoves)
{
    NumberedSource source(10, true);
    // The source has frames of 2 bytes and this sink frames of 4, so one frame count would stand
    // for different numbers of bytes at the two ends.
    RecordingSink wide(4);
    EXPECT_EQ(StatusOf([&] { source.CopyTo(wide, 4, nullptr); }), -50);
    EXPECT_EQ(StatusOf([&] { (void)source.CopyRangeTo(wide, 4, 0, 0, 4, nullptr); }), -50);
    RecordingSink sink;
    // A block of 0 frames could not advance the copy, so it is refused with the same status.
    EXPECT_EQ(StatusOf([&] { source.CopyTo(sink, 0, nullptr); }), -50);
    EXPECT_TRUE(source.mReads.empty());
    EXPECT_TRUE(wide.mWrites.empty() && wide.mFlushes.empty() && sink.mFlushes.empty());
}

TEST(CDataSocketTest, CopyRangeToMovesBetweenPositionsAndCountsTheTotal)
{
    NumberedSource source(10, true);
    RecordingSink sink;
    RecordingProgress progress;
    // 5 frames from position 3 go to position 100 in blocks of 2. Both ends advance by the frames
    // moved: 3, 5, 7 are read, 100, 102, 104 are written, and the last block is cut to 1.
    EXPECT_EQ(source.CopyRangeTo(sink, 5, 3, 100, 2, &progress), 5);
    EXPECT_EQ(source.mReads, (std::vector<Call>{{2, 3}, {2, 5}, {1, 7}}));
    EXPECT_EQ(sink.mWrites, (std::vector<Call>{{2, 100}, {2, 102}, {1, 104}}));
    EXPECT_EQ(progress.mSteps, (std::vector<int64_t>{2, 2, 1}));
    // Sideband entries keep the source's coordinates.
    EXPECT_EQ(sink.mSidebandPositions, (std::vector<int64_t>{3, 5, 7}));
    EXPECT_EQ(sink.mFlushes, std::vector<bool>{false});

    NumberedSource all(7, false);
    RecordingSink rest;
    // kPositionCurrent as the frame count means up to the end. In blocks of 3 the 7 frames come as
    // 3, 3 and 1, the short block ends the run, and the return value is the total.
    EXPECT_EQ(all.CopyRangeTo(rest, kPositionCurrent, kPositionCurrent, kPositionCurrent, 3, nullptr), 7);
    EXPECT_EQ(rest.mBytes, NumberedBytes(7));
}

TEST(CDataSocketTest, AFailingWriteEndsTheCopyWithoutFlushing)
{
    NumberedSource source(10, true);
    RecordingSink sink;
    // The first block goes in and the second write throws, so -36 has to pass through CopyTo to
    // the caller and the closing flush has to be left out.
    sink.mFailAfter = 1;
    EXPECT_EQ(StatusOf([&] { source.CopyTo(sink, 4, nullptr); }), -36);
    EXPECT_EQ(sink.mWrites.size(), 1u);
    EXPECT_TRUE(sink.mFlushes.empty());
}

TEST(CDataSocketTest, SkipReadsBlocksAndStopsAtTheEnd)
{
    NumberedSource source(10, true);
    EXPECT_EQ(source.Skip(0, 0, 4), 0);
    EXPECT_TRUE(source.mReads.empty());
    EXPECT_EQ(source.Skip(7, 0, 4), 7);
    EXPECT_EQ(source.mReads, (std::vector<Call>{{4, 0}, {3, 4}}));
    // From position 7 there are 3 of the 10 frames left, so the result is what was really skipped
    // and not the 9 asked for.
    EXPECT_EQ(source.Skip(9, 7, 4), 3);   // meets the end
}

namespace {

// Overrides only Read: the sideband slot falls back to it and leaves the list alone.
class PlainReader : public CDataPullSocket {
public:
    PlainReader() : CDataPullSocket(1) {}
    int64_t Read(void* buffer, int64_t frames, int64_t) override
    {
        std::memset(buffer, 'r', size_t(frames));
        return frames;
    }
    int64_t GetLength() override { return kPositionCurrent; }
};

// Overrides only WriteWithSideband: plain Write reaches it with an empty list.
class SidebandWriter : public CDataPushSocket {
public:
    SidebandWriter() : CDataPushSocket(1) {}
    void WriteWithSideband(const void*, int64_t frames, int64_t position, const CSidebandList& sideband) override
    {
        mLast = {frames, position};
        mCount = sideband.GetCount();
    }
    Call mLast{};
    // Starts at -1 so that a write that did not arrive differs from one that arrived with an empty
    // list, which gives 0.
    int32_t mCount = -1;
};

}   // namespace

TEST(CDataSocketTest, DefaultSlotsForwardToTheOverriddenOne)
{
    PlainReader reader;
    char buffer[3];
    // The list starts with one entry, so a fallback that cleared it or added to it would change
    // the count checked below.
    CSidebandList list(CSidebandEntry{nullptr, 9, 1});
    EXPECT_EQ(reader.ReadWithSideband(buffer, 3, kPositionCurrent, list), 3);
    EXPECT_EQ(buffer[2], 'r');
    EXPECT_EQ(list.GetCount(), 1);

    NumberedSource source(4, true);
    uint8_t bytes[8];
    EXPECT_EQ(source.Read(bytes, 4, 0), 4);   // Read builds and discards a list
    // Byte 6 is the low byte of frame 3, at 2 * 3.
    EXPECT_EQ(bytes[6], 3);

    SidebandWriter writer;
    writer.Write("abc", 3, 17);
    EXPECT_EQ(writer.mLast, (Call{3, 17}));
    EXPECT_EQ(writer.mCount, 0);
}

TEST(CDataSocketTest, ThrowIfErrorRaisesOnlyNonZeroStatuses)
{
    EXPECT_EQ(ThrowIfError(0), 0);
    EXPECT_EQ(StatusOf([] { (void)ThrowIfError(-36); }), -36);
    // Positive statuses raise too; the test is for non-zero, not for negative.
    EXPECT_EQ(StatusOf([] { (void)ThrowIfError(5); }), 5);
}

TEST(CDataSocketTest, PullAndPushPartsOfOneObjectShareOneCount)
{
    struct Both : CDataPullSocket, CDataPushSocket {
        Both() : CDataPullSocket(1), CDataPushSocket(1) {}
        int64_t Read(void*, int64_t, int64_t) override { return 0; }
        int64_t GetLength() override { return 0; }
        void Write(const void*, int64_t, int64_t) override {}
    };
    auto* both = new Both;
    CCountedPtr<CDataPullSocket> pull(both);
    CCountedPtr<CDataPushSocket> push(both);
    // Both pointers add to one counter although they point at different bases. With a counter per
    // base, dropping pull would bring its own count to zero and destroy the object that push still
    // uses.
    EXPECT_EQ(both->GetRetainCount(), 2);
    pull.Reset();
    EXPECT_EQ(both->GetRetainCount(), 1);
}
