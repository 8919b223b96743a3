/*
 * Checks the ordering, range and ownership rules of CSidebandList, a list of entries sorted by
 * position that also carries a running position. Small helpers build a list from bare positions
 * and flatten it back into vectors, so each test compares whole lists at once. Ranges are
 * half-open, and calls given kPositionCurrent start at the running position and advance it.
 * Reference counts and a live counter show when records are shared and released.
 */
#include "datasockets/CSidebandList.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Counts live records, so that the tests see every reference the list takes and drops.
class CountedRecord : public CSidebandData {
public:
    // The counter is borrowed and must outlive the record, whose destructor writes to it.
    explicit CountedRecord(int* live) : mLive(live) { ++*mLive; }
    ~CountedRecord() override { --*mLive; }

private:
    int* mLive;
};

std::vector<int64_t> Positions(const CSidebandList& list)
{
    std::vector<int64_t> v;
    for (int32_t i = 0; i < list.GetCount(); ++i)
        v.push_back(list.EntryAt(i).mPosition);
    return v;
}

std::vector<int32_t> Extras(const CSidebandList& list)
{
    std::vector<int32_t> v;
    for (int32_t i = 0; i < list.GetCount(); ++i)
        v.push_back(list.EntryAt(i).mExtra);
    return v;
}

// Each entry's extra is its index in the argument list, which lets tests tell entries at equal
// positions apart.
CSidebandList ListOf(std::initializer_list<int64_t> positions)
{
    CSidebandList list;
    int32_t extra = 0;
    for (int64_t p : positions)
        list.Insert({nullptr, p, extra++});
    return list;
}

}   // namespace

TEST(CSidebandListTest, InsertKeepsPositionOrderAndInsertionOrderOfEqualPositions)
{
    CSidebandList list = ListOf({5, 2, 5, 9, 0, 5});
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{0, 2, 5, 5, 5, 9}));
    // The three entries at 5 were inserted as 0, 2 and 5 and keep that order.
    EXPECT_EQ(Extras(list), (std::vector<int32_t>{4, 1, 0, 2, 5, 3}));
}

TEST(CSidebandListTest, EntriesOutOfRangeAreTheEmptyEntry)
{
    const CSidebandList list = ListOf({1, 2});
    // Below the first index, exactly the count, and far beyond it.
    for (int32_t index : {-1, 2, 100}) {
        const CSidebandEntry e = list.EntryAt(index);
        EXPECT_EQ(e.mData.Get(), nullptr);
        EXPECT_EQ(e.mPosition, kPositionCurrent);
        EXPECT_EQ(e.mExtra, 0);
    }
}

TEST(CSidebandListTest, RangesCopyHalfOpenIntervalsAndMoveTheRunningPosition)
{
    CSidebandList list = ListOf({99, 100, 104, 110, 111});
    list.SetRunningPosition(100);
    CSidebandList out = ListOf({7});
    // Covers 100 up to but not including 111, so 99 and 111 stay out.
    EXPECT_EQ(list.TakeRange(out, 11, kPositionCurrent), 11);
    EXPECT_EQ(Positions(out), (std::vector<int64_t>{100, 104, 110}));   // assigned: the old entry is gone
    EXPECT_EQ(list.GetRunningPosition(), 111);
    EXPECT_EQ(list.GetCount(), 5);   // copies, not moves
    EXPECT_EQ(list.TakeNext(out, 1), 1);
    EXPECT_EQ(Positions(out), (std::vector<int64_t>{111}));
    // An end of 110 leaves out the entry at 110.
    EXPECT_EQ(Positions(list.CopyRange(100, 110)), (std::vector<int64_t>{100, 104}));

    CSidebandList put;
    put.SetRunningPosition(104);
    // kPositionCurrent means the running position of put, 104, not that of the source list.
    put.PutRange(list, 7, kPositionCurrent);
    EXPECT_EQ(Positions(put), (std::vector<int64_t>{104, 110}));
    EXPECT_EQ(put.GetRunningPosition(), 111);
}

TEST(CSidebandListTest, SplitAndTakeUpToMoveLeadingEntries)
{
    CSidebandList list = ListOf({1, 3, 3, 8});
    CSidebandList front = list.SplitBefore(4);
    EXPECT_EQ(Positions(front), (std::vector<int64_t>{1, 3, 3}));
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{8}));
    list.Insert({nullptr, 2, 0});   // links were repaired: the head is usable
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{2, 8}));
    // With no entry before the bound the front part is empty and the list keeps both entries.
    EXPECT_EQ(list.SplitBefore(0).GetCount(), 0);
    EXPECT_EQ(list.SplitBefore(100).GetCount(), 2);
    EXPECT_EQ(list.GetCount(), 0);
    list.Insert({nullptr, 5, 0});   // the emptied list takes new entries
    EXPECT_EQ(Positions(list), std::vector<int64_t>{5});

    CSidebandList taking = ListOf({0, 4, 5, 9});
    CSidebandList out;
    // The entry at 5 stays, as the bound is exclusive.
    EXPECT_EQ(taking.TakeUpTo(out, 5), 5);
    EXPECT_EQ(Positions(out), (std::vector<int64_t>{0, 4}));
    EXPECT_EQ(Positions(taking), (std::vector<int64_t>{5, 9}));
    EXPECT_EQ(taking.GetRunningPosition(), 5);
}

TEST(CSidebandListTest, DropTrimAndLatest)
{
    CSidebandList list = ListOf({1, 4, 4, 6, 9, 12});
    list.DropBefore(4);
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{4, 4, 6, 9, 12}));
    // Keeps positions from 5 up to but not including 9.
    list.Trim(5, 9);
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{6}));

    const CSidebandList latest = ListOf({2, 5, 5, 8});
    EXPECT_EQ(latest.LatestAt(1).mPosition, kPositionCurrent);   // before the first entry
    EXPECT_EQ(latest.LatestAt(5).mExtra, 2);                     // the last of the equal ones
    EXPECT_EQ(latest.LatestAt(7).mPosition, 5);
    EXPECT_EQ(latest.LatestAt(100).mPosition, 8);
    EXPECT_EQ(CSidebandList().LatestAt(0).mPosition, kPositionCurrent);
}

TEST(CSidebandListTest, RescaleTruncatesTowardZeroAndRefusesNonPositiveFactors)
{
    CSidebandList list = ListOf({-3, 3, 10});
    list.Rescale(100, 0.5);
    // Each position is scaled, truncated, then offset by 100: -3 becomes -1.5, then -1, then 99.
    // Rounding down would give 98.
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{99, 101, 105}));
    // NaN compares false with everything, so a plain "factor <= 0" check would let it through.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(StatusOf([&] { list.Rescale(0, bad); }), -50);
    // A refused factor must leave the positions untouched.
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{99, 101, 105}));
}

TEST(CSidebandListTest, ListsHoldOneReferencePerEntryAndCopiesStartAtRunningPositionZero)
{
    int live = 0;
    {
        CCountedPtr<CSidebandData> record(new CountedRecord(&live));
        CSidebandList list;
        list.SetRunningPosition(50);
        list.Insert({record, 1, 0});
        list.Insert({record, 2, 0});
        // One reference for the local pointer and one for each of the two entries.
        EXPECT_EQ(record->GetRetainCount(), 3);
        CSidebandList copy(list);
        EXPECT_EQ(copy.GetRunningPosition(), 0);
        EXPECT_EQ(record->GetRetainCount(), 5);
        // Clearing the target before copying would lose the entries here.
        copy.Assign(copy);   // the same list: nothing changes
        EXPECT_EQ(copy.GetCount(), 2);
        // Source and target are the same list, so the walk must not follow the entries it is
        // adding.
        list.AppendAll(list);
        EXPECT_EQ(Positions(list), (std::vector<int64_t>{1, 1, 2, 2}));
        list.Clear();
        EXPECT_EQ(list.GetRunningPosition(), 50);
        // Clear released four references and kept the running position; the pointer and the two
        // entries of copy remain.
        EXPECT_EQ(record->GetRetainCount(), 3);
        copy.DropBefore(2);
        EXPECT_EQ(record->GetRetainCount(), 2);
        // Copying lists shares the record and never duplicates it.
        EXPECT_EQ(live, 1);
    }
    // Leaving the scope released the last references, so the record is destroyed.
    EXPECT_EQ(live, 0);
}
