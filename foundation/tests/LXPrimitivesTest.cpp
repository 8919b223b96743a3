/*
 * Checks the low-level layer by itself: time conversion and sleeping, the two recursive locks,
 * condition waits, atomics, process and thread identity, thread-specific data and duration
 * formatting. The tests share no state and run on the gtest thread. Where a second thread is
 * needed it is a raw pthread, which shows how a lock treats a thread other than its holder.
 * Results are plain locals shared by reference, read after the join or under the mutex being
 * tested.
 */
#include "LXTestSupport.h"

#include "foundation/LXAtomic.h"
#include "foundation/LXMutex.h"
#include "foundation/MxUID.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

// Runs a body on a plain POSIX thread and joins it.
template <class F> void OnPlainThread(F body)
{
    pthread_t t;
    // pthread_create takes a plain function pointer, so the lambda captures nothing and receives
    // the body through its void* argument. The body lives in the caller's frame, which the join
    // below keeps alive until the thread has ended.
    pthread_create(
        &t, nullptr,
        [](void* p) -> void* {
            (*static_cast<F*>(p))();
            return nullptr;
        },
        &body);
    pthread_join(t, nullptr);
}

}   // namespace

TEST(LXPrimitivesTest, TimeConversions)
{
    struct Case {
        int64_t t;
        long sec, usec, nsec;
    };
    // Conversion truncates toward zero and both parts carry the sign: -1.5 s becomes -1 s and
    // -500000 us, not -2 s and +500000 us. Likewise 999 ns is 0 us but keeps its 999 in the
    // timespec.
    const Case cases[] = {
        {1500000000, 1, 500000, 500000000},
        {-1500000000, -1, -500000, -500000000},
        {999, 0, 0, 999},
        {0, 0, 0, 0},
        {86400000000001LL, 86400, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const timeval tv = LXTimeToTimeval(c.t);
        const timespec ts = LXTimeToTimespec(c.t);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
        EXPECT_EQ(ts.tv_sec, c.sec);
        EXPECT_EQ(ts.tv_nsec, c.nsec);
    }
    EXPECT_EQ(int64_t(kLXDeadlineForever), INT64_MAX);
    EXPECT_EQ(int64_t(kLXDeadlineImmediate), INT64_MIN);
    // The system clock is read first, and only to the microsecond, so the LX time taken after it
    // cannot be smaller; 100 ms allows for a delay between the two reads.
    timeval now;
    gettimeofday(&now, nullptr);
    const int64_t diff = LXCurrentTime() - (int64_t(now.tv_sec) * 1000000 + now.tv_usec) * 1000;
    EXPECT_GE(diff, 0);
    EXPECT_LT(diff, 100000000);
    EXPECT_LE(LXCurrentTime() - LXTime::Now(), 0);
}

TEST(LXPrimitivesTest, LowSleep)
{
    // A deadline further past than the bound: a sleep measured from it, or none that ends, shows.
    const LXTime before = LXCurrentTime();
    EXPECT_EQ(LXLowSleepUntil(before - 2 * kLooseLateBound), 0);
    EXPECT_LT(LXCurrentTime() - before, kLooseLateBound);
    // A sleep may end late but not early, so only the lower bound is checked here.
    const LXTime deadline = InMs(30);
    LXLowSleepUntil(deadline);
    EXPECT_GE(LXCurrentTime(), deadline);
}

TEST(LXPrimitivesTest, RecursiveMutexCountsItsHolds)
{
    LXRecursiveMutex m;
    // Two holds: another thread's TryLock must fail at depth 2 and again at depth 1, and succeed
    // only once both are undone.
    m.Lock();
    m.Lock();
    bool other = true;
    OnPlainThread([&] {
        m.Unlock();   // not the holder: nothing changes
        other = m.TryLock();
    });
    EXPECT_FALSE(other);
    m.Unlock();
    OnPlainThread([&] { other = m.TryLock(); });
    EXPECT_FALSE(other);
    m.Unlock();
    // The thread that takes the mutex must also release it, since an Unlock from elsewhere is
    // ignored and the main thread's TryLock below would then fail.
    OnPlainThread([&] {
        other = m.TryLock();
        if (other)
            m.Unlock();
    });
    EXPECT_TRUE(other);
    m.Unlock();   // free: nothing happens
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
}

TEST(LXPrimitivesTest, LowMutexOwnership)
{
    LXLowMutex m;
    // Both calls answer -50 to a thread that does not hold the mutex, whether it is free, as here,
    // or held by another thread, as below.
    EXPECT_EQ(m.GetLockCount(), -50);
    EXPECT_EQ(m.Unlock(), -50);
    m.Lock();
    m.Lock();
    EXPECT_TRUE(m.TryLock());
    EXPECT_EQ(m.GetLockCount(), 3);
    int otherUnlock = 0, otherCount = 0;
    bool otherTry = true;
    OnPlainThread([&] {
        otherUnlock = m.Unlock();
        otherCount = m.GetLockCount();
        otherTry = m.TryLock();
    });
    EXPECT_EQ(otherUnlock, -50);
    EXPECT_EQ(otherCount, -50);
    EXPECT_FALSE(otherTry);
    EXPECT_EQ(m.GetLockCount(), 3);

    // A wait releases every hold and restores the depth; another thread can take the mutex meanwhile.
    pthread_cond_t c;
    LXConditionInit(&c);
    bool tookIt = false;
    struct Ctx {
        LXLowMutex* m;
        pthread_cond_t* c;
        bool* took;
    } ctx{&m, &c, &tookIt};
    // This thread blocks in Lock while the main thread holds the mutex three deep. It gets in only
    // if the wait gives up all three holds; releasing just one would leave it blocked and the wait
    // would run to its deadline.
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void* p) -> void* {
            auto* x = static_cast<Ctx*>(p);
            x->m->Lock();
            *x->took = true;
            LXConditionSignal(x->c);
            x->m->Unlock();
            return nullptr;
        },
        &ctx);
    // The flag is read only while this thread holds the mutex, and the loop absorbs wake-ups that
    // come without it being set. The signal cannot be missed, because the other thread cannot
    // enter before the wait has begun.
    while (!tookIt)
        EXPECT_EQ(m.WaitCondition(&c, InMs(5000)), 0);
    EXPECT_EQ(m.GetLockCount(), 3);
    EXPECT_TRUE(m.IsOwner());
    pthread_join(t, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m.Unlock(), 0);
    EXPECT_FALSE(m.IsOwner());
    // Without ownership the wait is refused with -50.
    EXPECT_EQ(m.WaitCondition(&c, kLXDeadlineImmediate), -50);
    LXConditionDestroy(&c);
}

TEST(LXPrimitivesTest, LowWaitUntil)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    LXConditionInit(&c);
    pthread_mutex_lock(&mutex);
    // Nobody signals this condition, so both waits must return false, the result for a passed
    // deadline.
    EXPECT_FALSE(LXLowWaitUntil(&c, &mutex, kLXDeadlineImmediate));
    const LXTime deadline = InMs(40);
    EXPECT_FALSE(LXLowWaitUntil(&c, &mutex, deadline));
    EXPECT_GE(LXCurrentTime(), deadline);
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(LXSignalThread(&c, pthread_self()), -50);   // nobody waits there
    LXConditionDestroy(&c);
}

TEST(LXPrimitivesTest, Atomics)
{
    volatile int32_t word = 7;
    // Add returns the new value, 7 + 1 = 8. The swaps take the expected value, then the
    // replacement: expecting 7 fails because the word is now 8, and expecting 8 stores 9.
    EXPECT_EQ(LXAtomicAdd(1, &word), 8);
    EXPECT_FALSE(LXAtomicCompareAndSwap(7, 9, &word));
    EXPECT_TRUE(LXAtomicCompareAndSwap(8, 9, &word));
    EXPECT_EQ(word, 9);
    LXAtomicStore(3, &word);
    EXPECT_EQ(word, 3);
    int a = 0, b = 0;
    void* volatile slot = &a;
    EXPECT_TRUE(LXAtomicCompareAndSwapPtr(&a, &b, &slot));
    EXPECT_FALSE(LXAtomicCompareAndSwapPtr(&a, &b, &slot));
    EXPECT_EQ(slot, &b);
}

TEST(LXPrimitivesTest, Identity)
{
    const MxUID& uid = MxMakeProcessUID();
    // Every call must hand back the same object, so the addresses are compared, not just the
    // contents.
    EXPECT_EQ(&uid, &MxMakeProcessUID());
    EXPECT_EQ(uid.words[1], 0x7F000001u);
    EXPECT_EQ(uid.words[3], uint32_t(getpid()));
    // Each half joins two words with the lower-numbered one in the low 32 bits.
    EXPECT_EQ(uid.Half(1), uint64_t(uid.words[2]) | (uint64_t(uid.words[3]) << 32));
    EXPECT_EQ(LXGetProcessID(), getpid());
    EXPECT_EQ(LXCurrentThreadID(), uint64_t(pthread_self()));
    MxUID other = uid;
    EXPECT_TRUE(other == uid);
    other.words[2] ^= 1;
    EXPECT_TRUE(other != uid);
}

TEST(LXPrimitivesTest, ThreadSpecificDataAndCPUTimes)
{
    pthread_key_t key;
    ASSERT_EQ(LXCreateThreadKey(&key), 0);
    int value = 0;
    EXPECT_EQ(LXSetThreadSpecific(key, &value), 0);
    EXPECT_EQ(LXGetThreadSpecific(key), &value);
    EXPECT_EQ(LXDeleteThreadKey(key), 0);

    // Spins instead of sleeping, because a sleeping thread uses no CPU time to measure.
    const LXTime until = InMs(30);
    while (LXCurrentTime() < until) {
    }
    // Starting at -1 makes outputs left unwritten fail the check below, as they would add up to
    // -2.
    LXTime user = -1, system = -1;
    ASSERT_TRUE(LXGetThreadCPUTimes(pthread_self(), user, system));
    EXPECT_GT(user + system, 0);
}

TEST(LXPrimitivesTest, DurationFields)
{
    struct Case {
        const char* name;
        bool suffix;
        int32_t room;
        const char* expected;
    };
    const Case cases[] = {
        {"separators", false, 20, "1:05:07"},
        {"suffixes", true, 20, "1h05m07s"},
        {"cut", false, 4, "1:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[32];
        char* cursor = buffer;
        // The cursor, the room and both flags carry over from one field to the next, so the calls
        // must run from hours to seconds. The first field is written bare and later ones with two
        // digits: 1, 5, 7 gives "1:05:07".
        int32_t room = c.room;
        bool pending = false, started = false;
        LXAppendTimeField(cursor, room, 24, 1, pending, started, c.suffix, 'h');
        LXAppendTimeField(cursor, room, 60, 5, pending, started, c.suffix, 'm');
        LXAppendTimeField(cursor, room, 60, 7, pending, started, c.suffix, 's');
        EXPECT_STREQ(buffer, c.expected);
        // The room falls by the characters written: 20 - 7 = 13 for the separators, and 4 - 4 = 0
        // for the cut case, where the seconds no longer fit. The terminator is not counted, since
        // four characters in a room of 4 still read back as a string.
        EXPECT_EQ(room, c.room - int32_t(std::string(c.expected).size()));
        EXPECT_TRUE(pending && started);
    }
}
