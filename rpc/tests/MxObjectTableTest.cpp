/*
 * Exercises MxIdTable, a hash table from integer keys to pointers, first in one thread and then
 * with readers and writers running against it together. The single-threaded tests fix the sizes,
 * the growth threshold and the handling of tombstones, the marks left by removed keys that keep
 * longer probe chains connected. The concurrent ones check that lookups stay correct while the
 * table is replaced and that no writer loses an entry. The typed object and relay tables are
 * checked briefly at the end.
 */
#include "rpc/MxObjectTable.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// Makes distinct pointer values that are compared and not dereferenced. 0 is unsuitable as an
// argument, since a null result from Find means that the key is absent.
void* V(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Keys that all start probing at slot 0 of a 97-slot table.
uint64_t Chain(int i) { return uint64_t(97) * uint64_t(i + 1); }
}   // namespace

TEST(MxIdTableTest, SizesAndGrowth)
{
    MxIdTable t(true, 64);
    EXPECT_EQ(t.Capacity(), 97);
    // The threshold is a tenth of the slots rounded down: 9 for 97, and 19 for 193 after the
    // growth below.
    EXPECT_EQ(t.GrowThreshold(), 9);
    for (uint64_t k = 1; k <= 9; ++k)
        EXPECT_FALSE(t.Enter(k * 0x1000, V(k)));
    EXPECT_EQ(t.Capacity(), 97);
    EXPECT_EQ(t.Used(), 9);
    // The tenth distinct key grows the table: request max(97, 20 * 9) = 180 -> 193 slots.
    EXPECT_FALSE(t.Enter(10 * 0x1000, V(10)));
    EXPECT_EQ(t.Capacity(), 193);
    EXPECT_EQ(t.GrowThreshold(), 19);
    EXPECT_EQ(t.Used(), 10);
    for (uint64_t k = 1; k <= 10; ++k)
        EXPECT_EQ(t.Find(k * 0x1000), V(k));
    // Replacing keeps the count.
    EXPECT_TRUE(t.Enter(0x3000, V(33)));
    EXPECT_EQ(t.Find(0x3000), V(33));
    EXPECT_EQ(t.Used(), 10);
    EXPECT_EQ(t.Find(0x123), nullptr);
    EXPECT_FALSE(t.Remove(0x123));
    // No lookup was running at the growth: the replaced array is gone already.
    EXPECT_EQ(t.RetiredCount(), 0u);
}

TEST(MxIdTableTest, RemovalAndTombstones)
{
    MxIdTable t(true, 64);
    for (int i = 0; i < 3; ++i)
        t.Enter(Chain(i), V(i + 1));
    // Removing the end of a chain leaves no tombstone.
    EXPECT_TRUE(t.Remove(Chain(2)));
    EXPECT_EQ(t.Used(), 2);
    EXPECT_EQ(t.Tombstones(), 0);
    // Removing from the middle does; the key after it is still found.
    t.Enter(Chain(2), V(3));
    EXPECT_TRUE(t.Remove(Chain(1)));
    // Used counts tombstones as well as live keys: two keys and one tombstone make 3. The number
    // of live keys is therefore Used minus Tombstones.
    EXPECT_EQ(t.Used(), 3);
    EXPECT_EQ(t.Tombstones(), 1);
    EXPECT_EQ(t.Find(Chain(2)), V(3));
    EXPECT_EQ(t.Find(Chain(1)), nullptr);
    // Removing the end now clears the tombstone before it too.
    EXPECT_TRUE(t.Remove(Chain(2)));
    EXPECT_EQ(t.Used(), 1);
    EXPECT_EQ(t.Tombstones(), 0);
    EXPECT_EQ(t.Find(Chain(0)), V(1));
}

TEST(MxIdTableTest, ThresholdReachedThroughTombstonesRehashesAtTheSameSize)
{
    MxIdTable t(true, 64);
    // A chain of 9 from slot 0, then everything but its last key removed: 8 tombstones.
    for (int i = 0; i < 9; ++i)
        t.Enter(Chain(i), V(i + 1));
    // Removing from the front leaves a tombstone each time, because the next slot of the chain is
    // still taken. Used stays at 9, the threshold, with one live key.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(t.Remove(Chain(i)));
    EXPECT_EQ(t.Used(), 9);
    EXPECT_EQ(t.Tombstones(), 8);
    // This entry triggers a rehash, sized by live keys: max(97, 20 * 1) = 97. The capacity stays
    // the same and the tombstones are dropped, leaving two used slots.
    EXPECT_FALSE(t.Enter(5, V(50)));
    EXPECT_EQ(t.Capacity(), 97);
    EXPECT_EQ(t.Tombstones(), 0);
    EXPECT_EQ(t.Used(), 2);
    EXPECT_EQ(t.Find(Chain(8)), V(9));
    EXPECT_EQ(t.Find(5), V(50));
}

TEST(MxIdTableTest, KeysWithEqualLowHalvesAndNarrowKeys)
{
    MxIdTable wide(true, 64);
    // The keys differ only above bit 31, so a table comparing just the low 32 bits would take them
    // for one key.
    const uint64_t a = 0x0000000100001234, b = 0x0000000200001234;
    wide.Enter(a, V(1));
    wide.Enter(b, V(2));
    EXPECT_EQ(wide.Find(a), V(1));
    EXPECT_EQ(wide.Find(b), V(2));
    EXPECT_TRUE(wide.Remove(a));
    EXPECT_EQ(wide.Find(b), V(2));

    // 32-bit keys: all ones is the tombstone there, and a 64-bit all-ones key is an ordinary key.
    MxIdTable narrow(false, 64);
    narrow.Enter(0x04000100, V(7));
    // Adding 97 gives the same starting slot, so this key lies behind the first one and the
    // removal has to leave a tombstone.
    narrow.Enter(0x04000100 + 97, V(8));
    EXPECT_TRUE(narrow.Remove(0x04000100));
    EXPECT_EQ(narrow.Tombstones(), 1);
    EXPECT_EQ(narrow.Find(0x04000100 + 97), V(8));
}

TEST(MxIdTableTest, GrowthBeyondTheLargestSizeFailsAndKeepsTheTable)
{
    MxIdTable t(true, 64);
    t.Enter(1, V(1));
    try {
        // The exception must come before the current array is touched, as the table has to keep
        // its size and its entry.
        t.Rehash(200000000);
        FAIL() << "no exception";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -10100995);
    }
    EXPECT_EQ(t.Capacity(), 97);
    EXPECT_EQ(t.Find(1), V(1));
}

TEST(MxIdTableTest, LookupsDuringGrowthSeeEveryStableKey)
{
    MxIdTable t(true, 64);
    // Eight keys stay below the threshold of 9, so the table still has 97 slots when the readers
    // start, and all growth happens while they run.
    constexpr int kStable = 8;
    for (int i = 1; i <= kStable; ++i)
        t.Enter(uint64_t(i) << 12, V(i));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    // The threads hold references to locals of this test, so they must be joined before it
    // returns.
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                for (int i = 1; i <= kStable; ++i)
                    if (t.Find(uint64_t(i) << 12) != V(i))
                        ++wrong;
                ++lookups;
            }
        });
    // Writers grow the table many times over while the readers run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint64_t k = 1; k <= 20000 && std::chrono::steady_clock::now() < deadline; ++k) {
        // The low bit is set in these keys and clear in the stable ones, so the two sets cannot
        // collide.
        t.Enter((k << 20) | 1, V(k));
        if (k % 3 == 0)
            t.Remove(((k - 1) << 20) | 1);
    }
    // Writing may finish before the readers get going, so this waits for 100 full passes. The
    // deadline keeps both loops from running forever.
    while (lookups.load() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done = true;
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(t.Capacity(), 97);
    for (int i = 1; i <= kStable; ++i)
        EXPECT_EQ(t.Find(uint64_t(i) << 12), V(i));
}

TEST(MxIdTableTest, ConcurrentWritersKeepEveryEntry)
{
    MxIdTable t(true, 64);
    constexpr uint64_t kPerWriter = 3000;
    std::vector<std::thread> writers;
    // The writer number sits at bit 40, far above the largest k << 4 of 48000, so no two writers
    // share a key. It is captured by value because the loop variable changes.
    for (uint64_t w = 1; w <= 3; ++w)
        writers.emplace_back([&t, w] {
            for (uint64_t k = 1; k <= kPerWriter; ++k) {
                t.Enter((w << 40) | (k << 4), V(k));
                if (k % 2 == 0)
                    t.Remove((w << 40) | ((k - 1) << 4));
            }
        });
    for (auto& th : writers)
        th.join();
    for (uint64_t w = 1; w <= 3; ++w)
        for (uint64_t k = 1; k <= kPerWriter; ++k)
            ASSERT_EQ(t.Find((w << 40) | (k << 4)), k % 2 == 0 ? V(k) : nullptr) << w << " " << k;
    // Each writer removes its odd keys and keeps 1500 even ones, so 4500 live keys remain,
    // whatever number of tombstones is left.
    EXPECT_EQ(t.Used() - t.Tombstones(), int32_t(3 * kPerWriter / 2));
}

TEST(MxTypedTablesTest, ObjectAndRelayTables)
{
    struct Shadow {};
    Shadow s;
    MxObjectTable<Shadow> objects;
    EXPECT_FALSE(objects.Enter(0x7f0012345678, &s));
    EXPECT_EQ(objects.Find(0x7f0012345678), &s);
    MxRelayTable<Shadow> relay;
    // The relay table stores the address of the record and returns the same pointer, so the record
    // has to outlive its entry.
    MxExportRecord<Shadow> record{LXTime(5), &s};
    EXPECT_FALSE(relay.Enter(0x04000100, &record));
    EXPECT_EQ(relay.Find(0x04000100), &record);
    EXPECT_TRUE(relay.Remove(0x04000100));
    EXPECT_EQ(relay.Find(0x04000100), nullptr);
}
