// Sideband entries through buffers, the store, the changers, the join and the block cache: at the right
// positions, and every reference released afterwards.

#include "DataTestSupport.h"
#include "datasockets/CBlockAlignmentSocket.h"
#include "datasockets/CDataBuffer.h"
#include "datasockets/CDataBufferSocket.h"
#include "datasockets/CDataMemoryStoreSocket.h"
#include "datasockets/CFrameSizeChangerPullSocket.h"
#include "datasockets/CFrameSizeChangerPushSocket.h"
#include "datasockets/CSerialJoinDataPullSocket.h"

#include <gtest/gtest.h>

#include <vector>

// Reads one patterned source, with an entry every 10 positions, through each kind of socket in
// turn. The expected lists show that a read takes entries from its start up to, but not including,
// its end.
TEST(SidebandPassThroughTest, EntriesArriveAtTheirPositionsAndAreAllReleased)
{
    // The baseline is taken outside the inner block, so every list and socket in it is destroyed
    // before the closing comparison.
    const int before = CountingSideband::sLive.load();
    {
        std::vector<uint8_t> out(4000);
        PatternSource source(1, 1000, true, 10, true);

        CDataBuffer buffer(source, 100, 200);
        CSidebandList fromBuffer;
        EXPECT_EQ(buffer.ReadWithSideband(out.data(), 25, 15, fromBuffer), 25);
        // The read covers 15 to 39, so the entry at 40 stays out. Positions count from the
        // buffer's start, not the source's.
        EXPECT_EQ(Positions(fromBuffer), (std::vector<int64_t>{20, 30}));

        CDataMemoryStoreSocket store(1, 64);
        store.WriteWithSideband(out.data(), 100, 0, buffer.GetSideband());
        CSidebandList fromStore;
        EXPECT_EQ(store.ReadWithSideband(out.data(), 30, 55, fromStore), 30);
        EXPECT_EQ(Positions(fromStore), (std::vector<int64_t>{60, 70, 80}));

        CDataBufferSocket buffered(source, 64, 16, 1, 0);
        (void)buffered.Fill(40, false, true);
        CSidebandList fromBuffered;
        (void)buffered.ReadSideband(fromBuffered, 40, 0);
        EXPECT_EQ(Positions(fromBuffered), (std::vector<int64_t>{0, 10, 20, 30}));

        CFrameSizeChangerPullSocket halves(source, 2);   // outer 2 bytes over inner 1
        CSidebandList fromChanger;
        EXPECT_EQ(halves.ReadWithSideband(out.data(), 10, 5, fromChanger), 10);
        // Outer 5 to 14 is inner 10 to 29: inner entries 10 and 20 are halved, and 30 is already
        // past the end.
        EXPECT_EQ(Positions(fromChanger), (std::vector<int64_t>{5, 10}));   // inner 10 and 20

        RecordingPushSocket sink(1);
        CFrameSizeChangerPushSocket push(sink, 2);
        push.WriteWithSideband(out.data(), 10, 5, fromChanger);
        // The push direction doubles the positions again, giving back the inner ones.
        EXPECT_EQ(sink.mWrites.at(0).sideband, (std::vector<int64_t>{10, 20}));

        PatternSource second(1, 50, true, 25, true);
        CSerialJoinDataPullSocket join(1);
        (void)join.InsertPart(source, -1);
        (void)join.InsertPart(second, -1);
        CSidebandList fromJoin;
        EXPECT_EQ(join.ReadWithSideband(out.data(), 40, 990, fromJoin), 40);
        // The second part begins at 1000, so its entries 0 and 25 appear as 1000 and 1025.
        EXPECT_EQ(Positions(fromJoin), (std::vector<int64_t>{990, 1000, 1025}));

        CBlockAlignmentSocket aligned(source, 64);
        CSidebandList fromAligned;
        EXPECT_EQ(aligned.ReadWithSideband(out.data(), 100, 30, fromAligned), 100);
        // Positions 30 to 129 touch three 64-byte blocks, yet no entry is lost or repeated at
        // their borders.
        EXPECT_EQ(Positions(fromAligned), (std::vector<int64_t>{30, 40, 50, 60, 70, 80, 90, 100, 110, 120}));
        // Without this check the final comparison would also pass if no entry had ever been
        // counted.
        EXPECT_GT(CountingSideband::sLive.load(), before);
    }
    EXPECT_EQ(CountingSideband::sLive.load(), before);
}
