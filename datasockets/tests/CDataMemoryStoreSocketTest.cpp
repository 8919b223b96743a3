/*
 * Tests a store that keeps frames in memory blocks of a fixed frame count and grows on demand.
 * Reading beyond the stored frames also grows it and yields zeros, so a read returns the full
 * count asked for. Reads and writes keep separate positions, unlike a buffer with one shared
 * position. Impossible sizes and positions are refused before anything is allocated, and a random
 * run compares the store with a plain vector.
 */
#include "datasockets/CDataMemoryStoreSocket.h"

#include "DataTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

TEST(CDataMemoryStoreSocketTest, GrowsInBlocksAndReadsZerosBeyondTheStoredFrames)
{
    CDataMemoryStoreSocket store(1, 100);
    std::vector<uint8_t> data(250);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i + 1);
    store.Write(data.data(), 250, 0);
    EXPECT_EQ(store.GetBlockCount(), 3);
    // Length is counted in whole blocks: 250 frames need 3 blocks of 100, and the unwritten 50
    // belong to it.
    EXPECT_EQ(store.GetLength(), 300);
    std::vector<uint8_t> out(300, 0xAA);
    EXPECT_EQ(store.Read(out.data(), 300, 0), 300);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 250), data);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 250, out.end()), std::vector<uint8_t>(50, 0));

    CDataMemoryStoreSocket empty(4, 100);
    std::vector<uint8_t> far(40, 0xAA);
    // The read ends at frame 1010, so 11 blocks of 100 must exist, although nothing was ever
    // written.
    EXPECT_EQ(empty.Read(far.data(), 10, 1000), 10);
    EXPECT_EQ(empty.GetBlockCount(), 11);
    EXPECT_EQ(empty.GetLength(), 1100);
    EXPECT_EQ(far, std::vector<uint8_t>(40, 0));
}

TEST(CDataMemoryStoreSocketTest, ReadAndWritePositionsAreIndependent)
{
    CDataMemoryStoreSocket store(1, 8);
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
    store.Write(a, 3, kPositionCurrent);
    store.Write(b, 2, kPositionCurrent);
    EXPECT_EQ(store.GetWritePosition(), 5);
    uint8_t out[5] = {};
    EXPECT_EQ(store.Read(out, 2, kPositionCurrent), 2);
    EXPECT_EQ(store.Read(out + 2, 3, kPositionCurrent), 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // Five frames read and five written: each side has moved only by its own transfers.
    EXPECT_EQ(store.GetReadPosition(), 5);
    EXPECT_EQ(store.GetWritePosition(), 5);
}

TEST(CDataMemoryStoreSocketTest, SidebandEntriesComeBackAtTheirStorePositions)
{
    CDataMemoryStoreSocket store(1, 100);
    std::vector<uint8_t> data(200, 7);
    CSidebandList list;
    // Entered before the lower position 99, and in another block, so both order and block offsets
    // are put to the test.
    list.Insert({nullptr, 150, 1});
    list.Insert({nullptr, 99, 2});
    store.WriteWithSideband(data.data(), 200, 0, list);
    CSidebandList out;
    std::vector<uint8_t> back(60);
    // The range covers frames 95 to 154 and so crosses from the first block into the second.
    EXPECT_EQ(store.ReadWithSideband(back.data(), 60, 95, out), 60);
    EXPECT_EQ(Positions(out), (std::vector<int64_t>{99, 150}));
}

TEST(CDataMemoryStoreSocketTest, TheBlockArrayDoublesFrom256Entries)
{
    // One frame per block makes the frame count equal to the block count.
    CDataMemoryStoreSocket store(1, 1);
    EXPECT_EQ(store.EnsureCapacity(256), 256);
    EXPECT_EQ(store.GetBlockArraySize(), 256);
    EXPECT_EQ(store.EnsureCapacity(257), 257);
    EXPECT_EQ(store.GetBlockCount(), 257);
    // The 257th block does not fit the array of 256, which doubles to 512.
    EXPECT_EQ(store.GetBlockArraySize(), 512);
    // Asking for less than is there changes nothing and returns the present capacity.
    EXPECT_EQ(store.EnsureCapacity(10), 257);
}

TEST(CDataMemoryStoreSocketTest, Refusals)
{
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    CDataMemoryStoreSocket store(1, 10);
    uint8_t byte = 0;
    const Case cases[] = {
        {"block frames 0", [] { CDataMemoryStoreSocket s(1, 0); }},
        {"negative block frames", [] { CDataMemoryStoreSocket s(1, -5); }},
        {"negative read position", [&] { (void)store.Read(&byte, 1, -1); }},
        {"negative write position", [&] { store.Write(&byte, 1, -1); }},
        {"end of read overflows", [&] { (void)store.Read(&byte, 2, INT64_MAX - 1); }},
        {"more blocks than a 32-bit index", [&] { (void)store.EnsureCapacity(INT64_MAX / 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // INT64_MAX - 1 plus 2 frames overflows the end position, and INT64_MAX / 2 frames at 10
        // per block exceed a 32-bit block index. Both must be caught before any arithmetic wraps.
        EXPECT_EQ(DataStatusOf(c.call), -50);
    }
    // None of the refused calls left a block behind.
    EXPECT_EQ(store.GetBlockCount(), 0);
}

// Random reads and writes against a std::vector that grows the same way.
TEST(CDataMemoryStoreSocketTest, RandomOperationsMatchAVector)
{
    std::mt19937 rng(777);
    const int32_t fs = 2;
    const int64_t blockFrames = 37;
    CDataMemoryStoreSocket store(fs, blockFrames);
    std::vector<uint8_t> model;
    int64_t readPosition = 0, writePosition = 0;
    // Mirrors the store's growth: the frame count is rounded up to whole blocks of 37, so 38
    // frames give 74. It never shrinks the model, and new bytes are zero.
    auto grow = [&](int64_t frames) {
        const int64_t capacity = (frames + blockFrames - 1) / blockFrames * blockFrames;
        if (int64_t(model.size()) < capacity * fs)
            model.resize(size_t(capacity * fs), 0);
    };
    for (int op = 0; op < 5000; ++op) {
        SCOPED_TRACE(op);
        // From 0 to 119 frames, so a transfer may be empty or touch up to five blocks.
        const int64_t frames = rng() % 120;
        const bool current = rng() % 3 == 0;
        const int64_t position = current ? kPositionCurrent : int64_t(rng() % 3000);
        if (rng() % 2) {
            std::vector<uint8_t> data(size_t(frames * fs));
            for (auto& b : data)
                b = uint8_t(rng());
            // The model needs the actual position, while the store is handed kPositionCurrent and
            // has to resolve it itself.
            const int64_t at = current ? writePosition : position;
            store.Write(data.data(), frames, position);
            grow(at + frames);
            std::copy(data.begin(), data.end(), model.begin() + at * fs);
            // The position advances by the count transferred even when the write named another
            // place; it does not jump to the end of that write. Reads keep the same rule.
            writePosition += frames;
        } else {
            // One byte more than requested, as a sentinel that shows a read running past its end.
            std::vector<uint8_t> out(size_t(frames * fs) + 1, 0xEE);
            const int64_t at = current ? readPosition : position;
            ASSERT_EQ(store.Read(out.data(), frames, position), frames);
            grow(at + frames);
            ASSERT_TRUE(std::equal(out.begin(), out.end() - 1, model.begin() + at * fs));
            ASSERT_EQ(out.back(), 0xEE);
            readPosition += frames;
        }
        ASSERT_EQ(store.GetLength() * fs, int64_t(model.size()));
        ASSERT_EQ(store.GetReadPosition(), readPosition);
        ASSERT_EQ(store.GetWritePosition(), writePosition);
    }
}
