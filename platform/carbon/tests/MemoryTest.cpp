/*
 * Checks how handles and pointer blocks are made, resized, locked, copied, emptied and disposed,
 * and which byte ranges count as live. The tests share no fixture; each makes its own blocks.
 * Calls such as SetHandleSize and DisposeHandle return nothing, so MemError is read right after
 * the call under test, before another call can replace its value.
 */
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

TEST(MemoryTest, HandleGrowsKeepingContentsAndMasterPointerIsLow)
{
    Handle h = NewHandle(4);
    ASSERT_NE(h, nullptr);
    EXPECT_LE(reinterpret_cast<uintptr_t>(h), 0xFFFFFFFFu);
    std::memcpy(*h, "abcd", 4);
    SetHandleSize(h, 100000);
    ASSERT_EQ(MemError(), noErr);
    EXPECT_EQ(GetHandleSize(h), 100000);
    EXPECT_EQ(std::memcmp(*h, "abcd", 4), 0);
    // Shrinking is checked through the reported size, which follows the request and not the room
    // the block once had.
    SetHandleSize(h, 2);
    EXPECT_EQ(GetHandleSize(h), 2);
    DisposeHandle(h);
    EXPECT_EQ(MemError(), noErr);
}

TEST(MemoryTest, LockedHandleDoesNotMove)
{
    Handle h = NewHandleClear(16);
    HLock(h);
    EXPECT_EQ(HGetState(h) & 0x80, 0x80);
    Ptr before = *h;
    // Growth from 16 bytes to 1 MiB would need the data to move, which the lock forbids. The call
    // must fail with address and size unchanged, and the same request passes after HUnlock.
    SetHandleSize(h, 1 << 20);
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(*h, before);
    EXPECT_EQ(GetHandleSize(h), 16);
    HUnlock(h);
    SetHandleSize(h, 1 << 20);
    EXPECT_EQ(MemError(), noErr);
    // The state is taken while unlocked, so restoring it must also undo the HLock in between.
    SInt8 state = HGetState(h);
    HLock(h);
    HSetState(h, state);
    EXPECT_EQ(HGetState(h) & 0x80, 0);
    DisposeHandle(h);
}

TEST(MemoryTest, BadHandlesAreRefused)
{
    DisposeHandle(nullptr);
    EXPECT_EQ(MemError(), nilHandleErr);
    Handle h = NewHandle(8);
    DisposeHandle(h);
    EXPECT_EQ(GetHandleSize(h), 0);
    EXPECT_EQ(MemError(), nilHandleErr);
    DisposeHandle(h);   // twice: refused, not a double free
    EXPECT_EQ(MemError(), nilHandleErr);
    EXPECT_EQ(NewHandle(-1), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
}

TEST(MemoryTest, MemErrorIsPerThread)
{
    // Leaves an error in this thread that the other thread's successful NewHandle must neither see
    // nor clear.
    DisposeHandle(nullptr);
    ASSERT_EQ(MemError(), nilHandleErr);
    OSErr other = 1;
    std::thread t([&] {
        Handle h = NewHandle(1);
        other = MemError();
        DisposeHandle(h);
    });
    t.join();
    EXPECT_EQ(other, noErr);
    EXPECT_EQ(MemError(), nilHandleErr);
}

TEST(MemoryTest, HandToHandCopiesAndEmptyHandles)
{
    Handle h = NewHandle(3);
    std::memcpy(*h, "xyz", 3);
    // HandToHand replaces the handle in the variable it is given, so h must be kept separately to
    // compare the two.
    Handle copy = h;
    ASSERT_EQ(HandToHand(&copy), noErr);
    ASSERT_NE(copy, h);
    (*copy)[0] = 'Q';
    EXPECT_EQ((*h)[0], 'x');
    ASSERT_EQ(PtrAndHand("!!", copy, 2), noErr);
    EXPECT_EQ(std::memcmp(*copy, "Qyz!!", 5), 0);
    DisposeHandle(copy);
    // Emptying drops the data but keeps the handle itself valid, so ReallocateHandle can give it a
    // new block.
    EmptyHandle(h);
    EXPECT_EQ(*h, nullptr);
    EXPECT_EQ(GetHandleSize(h), 0);
    ReallocateHandle(h, 10);
    EXPECT_NE(*h, nullptr);
    DisposeHandle(h);
}

TEST(MemoryTest, Pointers)
{
    Ptr p = NewPtrClear(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetPtrSize(p), 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], 0);
    // A stack address belongs to no block: the size is 0 and the reason is in MemError.
    char local[4];
    EXPECT_EQ(GetPtrSize(local), 0);
    EXPECT_EQ(MemError(), memAdrErr);
    DisposePtr(p);
    EXPECT_EQ(MemError(), noErr);
    DisposePtr(p);
    EXPECT_EQ(MemError(), memAdrErr);
}

TEST(MemoryTest, LiveMemoryRangeLiesInsideOneLiveBlock)
{
    Ptr p = NewPtr(100);
    Handle h = NewHandle(64);
    ASSERT_TRUE(p && h && *h);
    const char stack[16] = {};
    struct Case {
        const char* name;
        const void* at;
        Size count;
        bool live;
    } cases[] = {
        {"whole pointer block", p, 100, true},
        {"last byte of the pointer block", p + 99, 1, true},
        {"one past the pointer block", p + 99, 2, false},
        {"before the pointer block", p - 1, 2, false},
        {"whole handle data", *h, 64, true},
        {"inside the handle data", *h + 10, 20, true},
        {"past the handle data", *h + 10, 55, false},
        {"zero bytes", p, 0, false},
        {"negative count", p, -1, false},
        {"null", nullptr, 1, false},
        {"memory of no block", stack, 4, false},
    };
    // A range must end within its block: p + 99 with 2 bytes ends at 101 of 100, and *h + 10 with
    // 55 ends at 65 of 64.
    for (const Case& c : cases)
        EXPECT_EQ(IsLiveMemoryRange(c.at, c.count), c.live) << c.name;

    // A smaller handle or a disposed block no longer covers the range.
    SetHandleSize(h, 16);
    // Read again after the resize, since SetHandleSize may change the master pointer.
    const Ptr data = *h;
    EXPECT_TRUE(IsLiveMemoryRange(data, 16));
    EXPECT_FALSE(IsLiveMemoryRange(data, 17));
    DisposeHandle(h);
    EXPECT_FALSE(IsLiveMemoryRange(data, 1));
    DisposePtr(p);
    EXPECT_FALSE(IsLiveMemoryRange(p, 1));
}
