/*
 * Checks the spin lock by its value, by mutual exclusion and by handover to a waiting thread. The
 * lock word is zero when free and nonzero when held, and the tests read it directly.
 */
#include <libkern/OSAtomic.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(OSSpinLockTest, TryTakesOnlyAFreeLockAndUnlockFreesIt)
{
    OSSpinLock lock = OS_SPINLOCK_INIT;
    EXPECT_TRUE(OSSpinLockTry(&lock));
    EXPECT_NE(lock, 0);
    EXPECT_FALSE(OSSpinLockTry(&lock));
    OSSpinLockUnlock(&lock);
    EXPECT_EQ(lock, 0);
    OSSpinLockLock(&lock);
    EXPECT_FALSE(OSSpinLockTry(&lock));
    OSSpinLockUnlock(&lock);
    EXPECT_TRUE(OSSpinLockTry(&lock));
    OSSpinLockUnlock(&lock);
}

TEST(OSSpinLockTest, TwoThreadsCountExactlyUnderTheLock)
{
    OSSpinLock lock = OS_SPINLOCK_INIT;
    // A plain counter: only the lock keeps the two read-modify-writes apart.
    int64_t counter = 0;
    constexpr int kIncrements = 1000000;
    std::atomic<int> started{0};
    auto work = [&] {
        started.fetch_add(1);
        // Each thread spins until both have started, so the two loops really overlap and compete
        // for the lock.
        while (started.load() < 2) {
        }
        for (int i = 0; i < kIncrements; i++) {
            OSSpinLockLock(&lock);
            counter = counter + 1;
            OSSpinLockUnlock(&lock);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // A single lost update would leave the total below 2000000.
    EXPECT_EQ(counter, 2 * kIncrements);
    EXPECT_EQ(lock, 0);
}

TEST(OSSpinLockTest, AWaiterGetsTheLockOnceItIsReleased)
{
    OSSpinLock lock = OS_SPINLOCK_INIT;
    OSSpinLockLock(&lock);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        OSSpinLockLock(&lock);
        entered = true;
        OSSpinLockUnlock(&lock);
    });
    // The waiter cannot enter while we hold the lock; it does once we let go.
    EXPECT_FALSE(entered.load());
    OSSpinLockUnlock(&lock);
    // The join must follow the unlock: the waiter cannot finish while this thread holds the lock.
    waiter.join();
    EXPECT_TRUE(entered.load());
}
