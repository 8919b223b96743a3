// The forced-length socket, the endian swappers, the frame-size changers and the block-alignment socket.

#include "datasockets/CBlockAlignmentSocket.h"
#include "datasockets/CDataForcedFrameCountSocket.h"
#include "datasockets/CEndianSwapperPullSocket.h"
#include "datasockets/CEndianSwapperPushSocket.h"
#include "datasockets/CFrameSizeChangerPullSocket.h"
#include "datasockets/CFrameSizeChangerPushSocket.h"

#include "DataTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

// Drives the adapters between a caller's buffer and an inner socket that records or checks its
// calls, then compares both ends: the bytes and counts the caller gets, and the frames, positions
// and sideband entries that reach the inner socket. Pull tests read from PatternSource, whose
// bytes MatchesPattern checks from a given start, or from BytesSource for given data; push tests
// collect the calls in RecordingPushSocket. Refused arguments are caught through DataStatusOf and
// expected as -50. The random tests use fixed seeds, so a failing combination comes back on the
// next run.
TEST(CDataForcedFrameCountSocketTest, ReportsTheForcedLengthAndPassesReadsThrough)
{
    PatternSource inner(1, 10);
    CDataForcedFrameCountSocket forced(inner, 1000);
    EXPECT_EQ(forced.GetLength(), 1000);
    EXPECT_EQ(forced.GetFrameSize(), 1);
    uint8_t out[8];
    EXPECT_EQ(forced.Read(out, 8, 500), 0);   // whatever the inner socket returns there
    EXPECT_EQ(forced.Read(out, 8, 4), 6);
    EXPECT_TRUE(MatchesPattern(out, 4, 6, 1));
    // Both requests arrive unchanged: the forced 1000 is only reported and neither cuts nor
    // extends a read. The 6 frames above come from the inner length, 10 - 4.
    EXPECT_EQ(inner.mReads, (std::vector<ReadCall>{{8, 500}, {8, 4}}));
}

namespace {

// Fills the caller's buffer with given bytes, frames at a time.
class BytesSource : public CDataPullSocket {
public:
    BytesSource(int32_t frameSize, std::vector<uint8_t> bytes) : CDataPullSocket(frameSize), mBytes(std::move(bytes)) {}
    // The position is ignored, so every read starts again at the first byte; a test that needs
    // consecutive reads cannot use this source.
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t, CSidebandList&) override
    {
        const int64_t n = std::min<int64_t>(frames, int64_t(mBytes.size()) / mFrameSize);
        // Skips the copy for an empty vector, whose data() may be null, and for a negative count,
        // which would turn into a huge size_t.
        if (n > 0)
            std::memcpy(buffer, mBytes.data(), size_t(n * mFrameSize));
        return n;
    }
    int64_t GetLength() override { return int64_t(mBytes.size()) / mFrameSize; }
    std::vector<uint8_t> mBytes;
};

std::vector<uint8_t> ScalarSwap(std::vector<uint8_t> v, int32_t fs)
{
    // Only whole frames are reversed; a partial frame at the end stays as it is. With fs 3, the
    // bytes 1 2 3 4 5 6 7 become 3 2 1 6 5 4 7.
    for (size_t f = 0; f + size_t(fs) <= v.size(); f += size_t(fs))
        std::reverse(v.begin() + long(f), v.begin() + long(f) + fs);
    return v;
}

}   // namespace

// The vector path against a plain reversal, for every frame size the swap knows, aligned and not.
TEST(CEndianSwapperPullSocketTest, VectorPathEqualsAScalarReference)
{
    std::mt19937 rng(99);
    // The 16-byte alignment makes offset the exact misalignment of the buffer. The largest case
    // uses 15 + 40 * 6 = 255 bytes, so the byte checked behind the frames still lies inside the
    // storage.
    alignas(16) static uint8_t storage[64 * 8 + 32];
    for (const int32_t fs : {1, 2, 3, 4, 6}) {
        // Counts from 0 up cover the empty read, runs shorter than one 16-byte vector and the
        // leftovers behind full vectors, such as 40 one-byte frames, which are two vectors and 8
        // bytes.
        for (int64_t count = 0; count <= 40; ++count) {
            for (int offset = 0; offset < 16; ++offset) {
                SCOPED_TRACE(testing::Message() << "frame size " << fs << " count " << count << " offset " << offset);
                std::vector<uint8_t> bytes(size_t(count * fs));
                for (auto& b : bytes)
                    b = uint8_t(rng());
                BytesSource inner(fs, bytes);
                CEndianSwapperPullSocket swapper(inner);
                uint8_t* buffer = storage + offset;
                // Must come before the read: it resets what the previous offset left behind, so
                // that a changed byte after the frames can only come from this read.
                std::memset(storage, 0x5A, sizeof storage);
                ASSERT_EQ(swapper.Read(buffer, count, 0), count);
                ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + count * fs), ScalarSwap(bytes, fs));
                ASSERT_EQ(buffer[count * fs], 0x5A);   // nothing behind the frames is touched
            }
        }
    }
}

TEST(CEndianSwapperPushSocketTest, WritesInChunksFromAScratchBufferAndLeavesTheDataAlone)
{
    RecordingPushSocket inner(2);
    CEndianSwapperPushSocket swapper(inner, 1024);
    std::vector<uint8_t> data(2500 * 2);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3);
    const auto original = data;
    CSidebandList list;
    // Position 150 lies in the first chunk alone, frames 100 to 1123, which is what makes the
    // check of the later chunks' sideband meaningful.
    list.Insert({nullptr, 150, 0});
    swapper.WriteWithSideband(data.data(), 2500, 100, list);
    // 2500 frames in chunks of 1024 are 1024 + 1024 + 452, and each position is the previous one
    // plus the frames written: 100, 1124, 2148.
    ASSERT_EQ(inner.mWrites.size(), 3u);
    EXPECT_EQ(inner.mWrites[0].frames, 1024);
    EXPECT_EQ(inner.mWrites[0].position, 100);
    EXPECT_EQ(inner.mWrites[1].frames, 1024);
    EXPECT_EQ(inner.mWrites[1].position, 1124);
    EXPECT_EQ(inner.mWrites[2].frames, 452);
    EXPECT_EQ(inner.mWrites[2].position, 2148);
    std::vector<uint8_t> written;
    for (const auto& w : inner.mWrites) {
        written.insert(written.end(), w.bytes.begin(), w.bytes.end());
        EXPECT_EQ(w.sideband, std::vector<int64_t>{150});   // every chunk carries the whole list
    }
    // Joining the chunks and comparing with one swap of the whole data also shows that no frame
    // was split or swapped twice at a chunk border.
    EXPECT_EQ(written, ScalarSwap(original, 2));
    EXPECT_EQ(data, original);

    swapper.Write(data.data(), 0, 0);
    swapper.Write(data.data(), 5, kPositionCurrent);
    // The empty write adds no inner call, so only the write of 5 frames takes the count from 3 to
    // 4. The current-position marker must go through as it is, since adding a frame offset to it
    // would give a wrong position.
    EXPECT_EQ(inner.mWrites.size(), 4u);
    EXPECT_EQ(inner.mWrites[3].position, kPositionCurrent);
    swapper.Flush(true);
    EXPECT_EQ(inner.mFlushes, std::vector<bool>{true});

    RecordingPushSocket bytes(1);
    // A chunk size of 2 would cut 5 frames into three writes, so the single write below shows that
    // the chunking is bypassed.
    CEndianSwapperPushSocket same(bytes, 2);
    same.Write(data.data(), 5, 7);   // frame size 1 goes through unchanged, in one write
    ASSERT_EQ(bytes.mWrites.size(), 1u);
    EXPECT_EQ(bytes.mWrites[0].frames, 5);
    EXPECT_EQ(DataStatusOf([&] { CEndianSwapperPushSocket s(inner, 0); }), -50);
}

TEST(CFrameSizeChangerTest, ConvertsCountsPositionsLengthsAndSideband)
{
    // Two inner frames of 2 bytes make one outer frame of 4, so counts and positions double on the
    // way in: 10 frames at 3 become 20 at 6. Inner frames 6 to 25 hold the entries 10 and 20,
    // which are halved on the way back.
    PatternSource inner(2, 100, true, 10);
    CFrameSizeChangerPullSocket changer(inner, 4);
    std::vector<uint8_t> out(40);
    CSidebandList list;
    EXPECT_EQ(changer.ReadWithSideband(out.data(), 10, 3, list), 10);
    EXPECT_EQ(inner.mReads, (std::vector<ReadCall>{{20, 6}}));
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{5, 10}));   // inner 10 and 20 in outer frames
    EXPECT_EQ(changer.GetLength(), 50);
    EXPECT_EQ(changer.Read(out.data(), kPositionCurrent, kPositionCurrent), 0);

    PatternSource unknown(2, 100, false);
    CFrameSizeChangerPullSocket noLength(unknown, 4);
    // An unknown length is passed on as the marker itself and must not be scaled like a real frame
    // count.
    EXPECT_EQ(noLength.GetLength(), kPositionCurrent);

    PatternSource odd(2, 100);
    CFrameSizeChangerPullSocket three(odd, 3);
    // Three outer frames are 9 bytes, which is no whole number of 2-byte inner frames. Two are 6
    // bytes, or 3 inner frames; the single recorded read shows that the refused one never reached
    // the inner socket.
    EXPECT_EQ(DataStatusOf([&] { (void)three.Read(out.data(), 3, 0); }), -50);
    EXPECT_EQ(three.Read(out.data(), 2, 0), 2);
    EXPECT_EQ(odd.mReads, (std::vector<ReadCall>{{3, 0}}));
    // 100 inner frames are 200 bytes, and 200 / 3 leaves 2 bytes that fill no outer frame.
    EXPECT_EQ(three.GetLength(), 66);   // rounded down

    RecordingPushSocket sink(1);
    CFrameSizeChangerPushSocket push(sink, 4);
    CSidebandList entries;
    entries.Insert({nullptr, 3, 0});
    // One outer frame is four inner ones here, so 2 frames at 5 become 8 at 20 and the entry at 3
    // moves to 12.
    push.WriteWithSideband(out.data(), 2, 5, entries);
    ASSERT_EQ(sink.mWrites.size(), 1u);
    EXPECT_EQ(sink.mWrites[0].frames, 8);
    EXPECT_EQ(sink.mWrites[0].position, 20);
    EXPECT_EQ(sink.mWrites[0].sideband, std::vector<int64_t>{12});
    EXPECT_EQ(Positions(entries), std::vector<int64_t>{3});   // the caller's list is not changed
    push.Flush(false);
    EXPECT_EQ(sink.mFlushes, std::vector<bool>{false});
    RecordingPushSocket wide(2);
    CFrameSizeChangerPushSocket narrow(wide, 1);
    // With the smaller frame outside, both count and position must be even: 3 frames end in the
    // middle of an inner frame, and position 1 starts in one. Neither call may write anything.
    EXPECT_EQ(DataStatusOf([&] { narrow.Write(out.data(), 3, 0); }), -50);
    EXPECT_EQ(DataStatusOf([&] { narrow.Write(out.data(), 2, 1); }), -50);
    EXPECT_TRUE(wide.mWrites.empty());

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each socket is built inside its lambda, so the refusal is thrown where DataStatusOf can
    // catch it. The inner cases need a socket whose own frame size is 0.
    const Case refusals[] = {
        {"pull outer 0", [&] { CFrameSizeChangerPullSocket s(inner, 0); }},
        {"push outer 0", [&] { CFrameSizeChangerPushSocket s(sink, 0); }},
        {"pull inner 0", [] { PatternSource z(0, 1); CFrameSizeChangerPullSocket s(z, 4); }},
        {"push inner 0", [] { RecordingPushSocket z(0); CFrameSizeChangerPushSocket s(z, 4); }},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataStatusOf(c.make), -50);
    }
}

namespace {

// A pattern source that fails the test on any request that is not whole blocks at a block-aligned position.
class BlockSource : public PatternSource {
public:
    BlockSource(int64_t blockSize, int64_t length, int64_t every = 0)
        : PatternSource(1, length, true, every), mBlockSize(blockSize)
    {
    }
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override
    {
        // The adapter has to turn a read at the current position into an absolute one before it
        // asks the inner socket, because the alignment can only be checked on a real position.
        EXPECT_NE(position, kPositionCurrent);
        EXPECT_EQ(position % mBlockSize, 0) << "position " << position;
        EXPECT_TRUE(frames > 0 && frames % mBlockSize == 0) << "frames " << frames;
        return PatternSource::ReadWithSideband(buffer, frames, position, sideband);
    }
    int64_t mBlockSize;
};

}   // namespace

TEST(CBlockAlignmentSocketTest, ServesPartialBlocksFromTheCacheAndAlignedRunsDirectly)
{
    BlockSource inner(188, 10000, 50);
    CBlockAlignmentSocket aligned(inner, 188);
    std::vector<uint8_t> out(400);
    CSidebandList list;
    // Bytes 100 to 109 lie in block 0, so the whole block is fetched. Its entries are at 0, 50,
    // 100 and 150, but only the one inside the requested range is handed out.
    EXPECT_EQ(aligned.ReadWithSideband(out.data(), 10, 100, list), 10);
    EXPECT_EQ(inner.mReads, (std::vector<ReadCall>{{188, 0}}));
    EXPECT_TRUE(MatchesPattern(out.data(), 100, 10, 1));
    EXPECT_EQ(Positions(list), std::vector<int64_t>{100});
    EXPECT_EQ(aligned.ReadWithSideband(out.data(), 78, kPositionCurrent, list), 78);
    EXPECT_EQ(inner.mReads.size(), 1u);   // from the cache
    EXPECT_TRUE(MatchesPattern(out.data(), 110, 78, 1));
    // The same list is passed again and holds 150 alone: the entry from the first read is gone, so
    // results do not pile up across calls.
    EXPECT_EQ(Positions(list), std::vector<int64_t>{150});
    EXPECT_EQ(aligned.Read(out.data(), 376, 188), 376);
    EXPECT_EQ(inner.mReads.back(), (ReadCall{376, 188}));   // straight into the caller's buffer
    EXPECT_EQ(inner.mReads.size(), 2u);
    EXPECT_TRUE(MatchesPattern(out.data(), 188, 376, 1));
    EXPECT_EQ(aligned.GetCurrentPosition(), 564);
}

TEST(CBlockAlignmentSocketTest, StopsAtAShortBlockAtTheEndOfTheData)
{
    BlockSource inner(188, 188 + 50);
    CBlockAlignmentSocket aligned(inner, 188);
    std::vector<uint8_t> out(400);
    // The block at 188 yields bytes 188 to 237, and 200 is 12 bytes into it, which leaves 50 - 12
    // = 38.
    EXPECT_EQ(aligned.Read(out.data(), 100, 200), 38);   // inner gives 50 of 188 at 188
    EXPECT_TRUE(MatchesPattern(out.data(), 200, 38, 1));
    EXPECT_EQ(inner.mReads, (std::vector<ReadCall>{{188, 188}}));
    EXPECT_EQ(aligned.Read(out.data(), 10, 300), 0);

    EXPECT_EQ(DataStatusOf([&] { CBlockAlignmentSocket s(inner, 0); }), -50);
    EXPECT_EQ(DataStatusOf([&] { (void)aligned.Read(out.data(), 10, -5); }), -50);
}

// Random reads against direct slices of the pattern, through an inner socket that only takes whole blocks.
TEST(CBlockAlignmentSocketTest, RandomReadsMatchDirectSlices)
{
    std::mt19937 rng(4242);
    // Size 1 makes every request aligned; with 188, a read can start in a partial block, run over
    // whole ones and end in another partial block.
    for (const int64_t blockSize : {1, 7, 188}) {
        const int64_t length = 5000 + rng() % 500;
        BlockSource inner(blockSize, length, 13);
        CBlockAlignmentSocket aligned(inner, blockSize);
        // Mirrors the position the socket should keep, which decides where the next read at the
        // current position starts.
        int64_t current = 0;
        std::vector<uint8_t> out(1200);
        for (int op = 0; op < 3000; ++op) {
            SCOPED_TRACE(testing::Message() << "block " << blockSize << " op " << op);
            const int64_t frames = rng() % 1100;
            const bool atCurrent = rng() % 3 == 0;
            // Reaches up to 299 bytes past the end, where a read must return 0; the lower bound of
            // 0 in the expected count covers this.
            const int64_t position = atCurrent ? kPositionCurrent : int64_t(rng() % (length + 300));
            const int64_t start = atCurrent ? current : position;
            CSidebandList list;
            const int64_t got = aligned.ReadWithSideband(out.data(), frames, position, list);
            const int64_t expected = std::max<int64_t>(0, std::min(frames, length - start));
            ASSERT_EQ(got, expected);
            ASSERT_TRUE(MatchesPattern(out.data(), start, got, 1));
            std::vector<int64_t> entries;
            // Rounds start up to the next multiple of 13: 14 gives 26 / 13 * 13 = 26, while 13
            // gives 25 / 13 * 13 = 13 and stays.
            for (int64_t p = (start + 12) / 13 * 13; p < start + got; p += 13)
                entries.push_back(p);
            ASSERT_EQ(Positions(list), entries);
            // After a read past the end, the position stays at start and is not pulled back to the
            // length.
            current = start + got;
        }
    }
}
