// The data queue with its sockets, the pipe, the pump thread and the queue regulators.

#include "datasockets/CDataPipe.h"

#include "DataTestSupport.h"
#include "SocketTestSupport.h"
#include "datasockets/CDataPumpThread.h"
#include "datasockets/CDataPullSocketRegulator.h"
#include "datasockets/CDataPushSocketRegulator.h"

#include "foundation/LXThreadController.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Gives n bytes counting up from first, so streams with different starts can be told apart in the
// output.
std::vector<uint8_t> Bytes(int n, uint8_t first)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = uint8_t(first + i);
    return v;
}

}   // namespace

TEST(CDataQueueTest, AStreamOfBuffersReadsAsOneStreamUpToTheEndMark)
{
    CDataPipe pipe(1);
    const auto a = Bytes(3, 10), b = Bytes(5, 20);
    pipe.Write(a.data(), 3, kPositionCurrent);
    // An explicit position is accepted only if it equals the current write position, here 3 after
    // the first write.
    pipe.Write(b.data(), 5, 3);
    pipe.Close();
    // Two buffers and the end mark, which takes a place in the queue like a buffer.
    EXPECT_EQ(pipe.GetCount(), 3);
    std::vector<uint8_t> out(10);
    // The read joins both buffers and would wait for the missing two frames if the end mark did
    // not stop it.
    EXPECT_EQ(pipe.Read(out.data(), 10, kPositionCurrent), 8);
    EXPECT_TRUE(pipe.IsEndSeen());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), a);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3, out.begin() + 8), b);
    EXPECT_EQ(pipe.Read(out.data(), 10, kPositionCurrent), 0);   // at once: the end was seen
    EXPECT_EQ(pipe.GetReadPosition(), 8);
}

TEST(CDataQueueTest, ReadsSplitABufferAndSidebandComesOutAtItsStreamPosition)
{
    const auto bytes = Bytes(12, 1);
    CSidebandList at7;
    at7.Insert({nullptr, 7, 3});

    CDataPipe pipe(1);
    pipe.Write(bytes.data(), 6, 0);
    std::vector<uint8_t> out(20);
    EXPECT_EQ(pipe.Read(out.data(), 4, kPositionCurrent), 4);
    pipe.Write(bytes.data(), 3, kPositionCurrent);
    EXPECT_EQ(pipe.Read(out.data(), 4, kPositionCurrent), 4);   // 2 left in the first buffer, then the next
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{5, 6, 1, 2}));

    CDataPipe closed(1);
    closed.Write(bytes.data(), 6, 0);
    closed.Close();
    // Satisfied by the frames alone, so the read does not look as far as the end mark and the end
    // stays unseen.
    EXPECT_EQ(closed.Read(out.data(), 4, kPositionCurrent), 4);
    EXPECT_FALSE(closed.IsEndSeen());
    // Two frames are left for a request of 4, so the read goes on to the next item and takes the
    // end mark.
    EXPECT_EQ(closed.Read(out.data(), 4, kPositionCurrent), 2);
    EXPECT_TRUE(closed.IsEndSeen());

    // The entry of a write at 5 sits at 2 in its buffer.
    CDataPipe peek(1);
    peek.Write(bytes.data(), 5, 0);
    peek.WriteWithSideband(bytes.data(), 6, 5, at7);
    // The pipe is also the queue, and this reference lets the test take buffers out without going
    // through the reading socket.
    CDataQueue& queue = peek;
    (void)queue.TryPop();
    const auto buffer = queue.TryPop();
    ASSERT_TRUE(buffer);
    // Sideband positions are stored relative to the buffer: 7 in the stream minus the start at 5
    // is 2.
    EXPECT_EQ(Positions(buffer->GetSideband()), std::vector<int64_t>{2});

    // ... and comes out of the input socket at 7.
    CDataPipe through(1);
    through.Write(bytes.data(), 5, 0);
    through.WriteWithSideband(bytes.data(), 6, 5, at7);
    CSidebandList back;
    EXPECT_EQ(through.ReadWithSideband(out.data(), 3, 0, back), 3);
    EXPECT_EQ(back.GetCount(), 0);
    // Frames 3 to 10 come from both buffers. The entry at 2 in the second is shifted back by that
    // buffer's start at 5.
    EXPECT_EQ(through.ReadWithSideband(out.data(), 8, 3, back), 8);
    EXPECT_EQ(Positions(back), std::vector<int64_t>{7});
}

TEST(CDataQueueTest, OrderClosingReopeningAndPushBuffer)
{
    CDataPipe pipe(1);
    const auto bytes = Bytes(4, 1);
    std::vector<uint8_t> out(8);
    struct Case {
        const char* name;
        std::function<void()> call;
        int status;
    };
    // The pipe is fresh, with both positions at 0, so positions 5 and 3 break the order. The read
    // must be refused before it waits, because the queue is empty.
    const Case early[] = {
        {"write out of order", [&] { pipe.Write(bytes.data(), 2, 5); }, -50},
        {"read out of order", [&] { (void)pipe.Read(out.data(), 2, 3); }, -50},
        {"push buffer of another frame size",
         [&] { CDataBuffer b(2, 2, nullptr, false, CSidebandList()); (void)pipe.PushBuffer(b); }, -50},
        {"push buffer with margins",
         [&] { CDataBuffer b(1, 2, nullptr, false, CSidebandList(), 1, 0); (void)pipe.PushBuffer(b); }, -50},
    };
    for (const Case& c : early) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataStatusOf(c.call), c.status);
    }
    // A refused write or push must leave nothing in the queue.
    EXPECT_EQ(pipe.GetCount(), 0);
    EXPECT_EQ(pipe.GetAvailable(), 0);   // empty: 0 without waiting

    // Held by a counted pointer because the queue keeps its buffers by counted pointers too, and
    // this one is offered again after closing.
    CCountedPtr<CDataBuffer> own(new CDataBuffer(1, 3, bytes.data(), false, CSidebandList()));
    EXPECT_EQ(pipe.PushBuffer(*own), 3);
    EXPECT_EQ(pipe.GetWritePosition(), 3);
    CDataQueue& queue = pipe;
    pipe.Close();
    pipe.Close();
    EXPECT_EQ(queue.GetCount(), 2);   // the buffer and one end mark
    // Closing ends the writing side for both ways in, Write and PushBuffer, while the queued
    // buffer can still be read.
    EXPECT_EQ(DataStatusOf([&] { pipe.Write(bytes.data(), 1, kPositionCurrent); }), -1278);
    EXPECT_EQ(DataStatusOf([&] { (void)pipe.PushBuffer(*own); }), -1278);
    EXPECT_EQ(pipe.GetAvailable(), 3);
    EXPECT_EQ(pipe.Read(out.data(), 3, kPositionCurrent), 3);
    // No frames remain, so the query goes on to the end mark and consumes it.
    EXPECT_EQ(pipe.GetAvailable(), 0);
    EXPECT_TRUE(pipe.IsEndSeen());   // the end mark was taken without waiting

    pipe.Reopen();
    pipe.Write(bytes.data(), 2, 0);   // position 0 again
    EXPECT_EQ(queue.GetCount(), 1);
    // The reading side's reset discards what is queued and clears its own position and end flag.
    // The qualified name picks it over the pipe's own Reset.
    pipe.CDataQueueInputSocket::Reset();
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(pipe.GetReadPosition(), 0);
    EXPECT_FALSE(pipe.IsEndSeen());

    pipe.Write(bytes.data(), 2, kPositionCurrent);
    pipe.Close();
    // Unlike the reading side's reset, this also undoes the closing and returns the write position
    // to 0.
    pipe.Reset();   // the whole pipe
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_FALSE(pipe.IsClosed());
    EXPECT_EQ(pipe.GetWritePosition(), 0);

    // A null buffer pushed by hand ends the stream, also when taken without waiting.
    queue.Push(CCountedPtr<CDataBuffer>());
    EXPECT_EQ(pipe.GetAvailable(), 0);
    EXPECT_TRUE(pipe.IsEndSeen());

    // A buffer of another frame size reaching the reader is -50.
    CDataPipe other(1);
    CDataQueue& otherQueue = other;
    // Pushed straight into the queue, because PushBuffer would already refuse it and the reader's
    // own check would not be reached.
    otherQueue.Push(CCountedPtr<CDataBuffer>(new CDataBuffer(2, 1, nullptr, false, CSidebandList())));
    EXPECT_EQ(DataStatusOf([&] { (void)other.Read(out.data(), 1, kPositionCurrent); }), -50);

    // A stream of known length is cut there.
    CDataPipe bounded(1, 4);
    bounded.Write(bytes.data(), 4, 0);
    bounded.Write(bytes.data(), 4, 4);
    EXPECT_EQ(bounded.Read(out.data(), 8, 0), 4);
    // Four more frames lie in the queue, but they are beyond the stream's length and are not
    // offered.
    EXPECT_EQ(bounded.GetAvailable(), 0);
}

namespace {

// Waits on a deadline for a condition that another thread makes true.
template <class F> bool Eventually(F&& condition, int64_t ms = 10000)
{
    const LXTime deadline = InMs(ms);
    // The condition is tested before the deadline, so it gets at least one try even if the time is
    // already up.
    while (!condition()) {
        if (LXTime::Now() > deadline)
            return false;
        LXSleepMilliseconds(1);
    }
    return true;
}

}   // namespace

// A producer and a consumer with random sizes move 64 MiB through a pipe: the checksums and the sideband
// positions agree.
TEST(CDataQueueThreadTest, ProducerAndConsumerMoveAStreamThroughAPipe)
{
    constexpr int64_t kTotal = 64 << 20;
    CCountedPtr<CDataPipe> pipe(new CDataPipe(1));
    // Written by the producer thread and read by the test thread, hence atomic.
    std::atomic<uint64_t> produced{0};
    // Not guarded by a lock: the test looks at it only after the semaphore shows that the producer
    // is done.
    std::vector<int64_t> written;
    LXSemaphore done(0);
    (new LambdaRunner(
         [&] {
             std::mt19937 rng(1);
             // Larger than the biggest transfer of 65536 frames, so the block is never overrun.
             std::vector<uint8_t> block(70000);
             uint64_t sum = 0;
             for (int64_t at = 0; at < kTotal;) {
                 const int64_t n = std::min<int64_t>(kTotal - at, 1 + rng() % 65536);
                 for (int64_t i = 0; i < n; ++i)
                     block[size_t(i)] = uint8_t(rng());
                 // Multiplying by 31 at every step makes the sum depend on the order of the bytes,
                 // so swapped or shifted data shows up too.
                 for (int64_t i = 0; i < n; ++i)
                     sum = sum * 31 + block[size_t(i)];
                 CSidebandList list;
                 if (rng() % 4 == 0) {
                     // Falls within the frames of this write, from at to at + n - 1. With at most
                     // one entry per write, the list of positions is in ascending order.
                     const int64_t p = at + int64_t(rng() % uint64_t(n));
                     list.Insert({nullptr, p, 0});
                     written.push_back(p);
                 }
                 pipe->WriteWithSideband(block.data(), n, kPositionCurrent, list);
                 at += n;
             }
             // Stored before closing, so the sum is complete when the reader meets the end.
             produced.store(sum);
             pipe->Close();
         },
         &done))
        ->Start();
    std::mt19937 rng(2);
    std::vector<uint8_t> out(70000);
    uint64_t sum = 0;
    int64_t total = 0;
    std::vector<int64_t> seen;
    for (;;) {
        // Drawn from another seed than the producer's sizes, so reads and writes rarely line up
        // and buffers get split and joined.
        const int64_t want = 1 + rng() % 65536;
        CSidebandList list;
        const int64_t got = pipe->ReadWithSideband(out.data(), want, kPositionCurrent, list);
        for (int64_t i = 0; i < got; ++i)
            sum = sum * 31 + out[size_t(i)];
        for (int32_t i = 0; i < list.GetCount(); ++i)
            seen.push_back(list.EntryAt(i).mPosition);
        total += got;
        // A read returns less than asked only at the end mark. If the data ends exactly on a
        // request, one more read returns 0 and ends the loop.
        if (got < want)
            break;
    }
    // Besides ending the wait for the thread, this orders its writes to the position list before
    // the comparison below.
    ASSERT_EQ(done.Wait(InMs(30000)), 0);
    EXPECT_TRUE(pipe->IsEndSeen());
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(sum, produced.load());
    EXPECT_EQ(seen, written);
}

namespace {

// Turns the end of a thread runner into a semaphore that the test can wait for with a deadline.
class Finished : public MxThreadRunnerListener {
public:
    void ThreadRunnerFinished(MxThreadRunner*) override { mDone.Signal(); }
    LXSemaphore mDone{0};
};

}   // namespace

TEST(CDataQueueThreadTest, ThePumpCopiesABufferIntoAPipeAndClosesIt)
{
    std::vector<uint8_t> data(1 << 20);
    // The product alone repeats every 256 bytes. Adding i >> 9 changes the pattern every 512
    // bytes, so a misplaced 4096-byte block is noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + (i >> 9));
    CCountedPtr<CDataBuffer> source(new CDataBuffer(1, int64_t(data.size()), data.data(), false, CSidebandList()));
    CCountedPtr<CDataPipe> pipe(new CDataPipe(1));
    Finished listener;
    // kPositionCurrent as the count copies the source to its end, and the last argument is the
    // block size in frames.
    auto* pump = new CDataPumpThread(*source, *pipe, kPositionCurrent, 0, 0, 4096);
    pump->SetFinishListener(&listener);
    pump->Start();
    // Ten bytes more than the data, so the read can only finish by reaching the end mark that the
    // pump sends.
    std::vector<uint8_t> out(data.size() + 10);
    EXPECT_EQ(pipe->Read(out.data(), int64_t(out.size()), kPositionCurrent), int64_t(data.size()));
    EXPECT_TRUE(pipe->IsEndSeen());
    out.resize(data.size());
    EXPECT_EQ(out, data);
    // The listener lives on this stack, so the test must not leave before the pump has reported to
    // it.
    ASSERT_EQ(listener.mDone.Wait(InMs(10000)), 0);

    // A range copy closes the stream too.
    CCountedPtr<CDataPipe> range(new CDataPipe(1));
    Finished second;
    // Copies 100 frames from position 1000 in blocks of 64, so the second block is cut to 36.
    auto* part = new CDataPumpThread(*source, *range, 100, 1000, 0, 64);
    part->SetFinishListener(&second);
    part->Start();
    std::vector<uint8_t> some(200);
    // Asking for 200 and getting 100 shows that the stream was closed after the range, though the
    // source holds far more.
    EXPECT_EQ(range->Read(some.data(), 200, kPositionCurrent), 100);
    EXPECT_TRUE(std::equal(some.begin(), some.begin() + 100, data.begin() + 1000));
    ASSERT_EQ(second.mDone.Wait(InMs(10000)), 0);
}

TEST(CDataQueueThreadTest, APumpWhoseSourceFailsLeavesTheQueueOpenAndEndsWithTheCode)
{
    CCountedPtr<PatternSource> failing(new PatternSource(1, 1000));   // counted: the pump releases it last
    failing->mFailAt = 2;   // the third read throws -36
    CCountedPtr<CDataPipe> pipe(new CDataPipe(1));
    Finished listener;
    LXThreadController controller(2, false);
    auto* pump = new CDataPumpThread(*failing, *pipe, kPositionCurrent, 0, 0, 100);
    pump->SetFinishListener(&listener);
    // Joined before the start, so that the controller can receive the code with which the pump
    // ends.
    pump->AddToController(&controller);
    pump->Start();
    ASSERT_EQ(listener.mDone.Wait(InMs(10000)), 0);
    // Polled, since the stop code may arrive a little after the listener's signal.
    EXPECT_TRUE(Eventually([&] { return controller.GetStopCode() == -36; }));
    // Two blocks arrived and no end mark: poll without blocking.
    EXPECT_TRUE(Eventually([&] {
        std::vector<uint8_t> out(100);
        // Requests exactly what is available, because a larger read would wait for an end mark
        // that never comes.
        if (pipe->GetAvailable() > 0)
            (void)pipe->Read(out.data(), pipe->GetAvailable(), kPositionCurrent);
        // Reads 0 and 1 delivered 100 frames each before the third one failed.
        return pipe->GetReadPosition() == 200;
    }));
    EXPECT_FALSE(pipe->IsEndSeen());
    CDataQueue& queue = *pipe;
    // Nothing is queued, not even an end mark, so a reader could tell a failed source from a
    // finished one.
    EXPECT_FALSE(queue.TryPop());
    EXPECT_FALSE(pipe->IsClosed());
}

namespace {

// Records the queue's level at every transfer that reaches it.
class LevelRecorder : public CDataPullSocket, public CDataPushSocket {
public:
    // The recorder has a pulling and a pushing base, both with frames of 1 byte, so one object can
    // sit behind both regulators.
    explicit LevelRecorder(CDataQueue& queue) : CDataPullSocket(1), CDataPushSocket(1), mQueue(queue) {}
    int64_t ReadWithSideband(void*, int64_t frames, int64_t, CSidebandList&) override
    {
        // The level is taken inside the transfer, which shows how full the queue was when the
        // regulator let it through. The buffer itself is left untouched.
        mLevels.push_back(mQueue.GetCount());
        return frames;
    }
    // An arbitrary value that the test expects to come through the pulling regulator unchanged.
    int64_t GetLength() override { return 77; }
    void WriteWithSideband(const void*, int64_t, int64_t, const CSidebandList&) override
    {
        mLevels.push_back(mQueue.GetCount());
    }
    void Flush(bool) override { ++mFlushes; }
    // Both bases have a function of this name, and choosing one keeps the call from being
    // ambiguous.
    int32_t GetFrameSize() const { return CDataPullSocket::GetFrameSize(); }
    CDataQueue& mQueue;
    std::vector<int32_t> mLevels;
    int mFlushes = 0;
};

// Counts the looks at its level taken on the watcher's thread, so that a test can tell when a regulator
// there has seen it; looks from elsewhere (the pipe's own, the drainer's) do not count.
class WatchedPipe : public CDataPipe {
public:
    WatchedPipe() : CDataPipe(1) {}
    int32_t GetCount() const override
    {
        const int32_t count = CDataPipe::GetCount();
        if (pthread_equal(pthread_self(), mWatcher)) {
            // Stored before the look is counted, so a thread that sees the higher count also sees
            // this level or a later one.
            mLastSeen.store(count);
            mLooks.fetch_add(1);
        }
        return count;
    }
    // Taken when the object is constructed, so the thread that creates the pipe is the watched
    // one. In the test that is also the thread on which the regulators wait.
    const pthread_t mWatcher = pthread_self();
    // Mutable because the counting happens inside a const function, and atomic because the
    // draining thread reads it.
    mutable std::atomic<int> mLooks{0};
    mutable std::atomic<int32_t> mLastSeen{-1};
};

}   // namespace

TEST(CDataQueueThreadTest, RegulatorsHoldTransfersBetweenTheMarks)
{
    CCountedPtr<WatchedPipe> pipe(new WatchedPipe);
    CDataQueue& queue = *pipe;
    LevelRecorder inner(queue);
    // Holding starts at 8 queued items and ends once fewer than 4 remain. The cast picks the
    // pipe's reading end.
    CDataPullSocketRegulator pull(inner, static_cast<CDataQueueInputSocket&>(*pipe), 8, 4, 10);
    CDataPushSocketRegulator push(inner, static_cast<CDataQueueOutputSocket&>(*pipe), 8, 4, 10);
    EXPECT_EQ(pull.GetLength(), 77);
    const uint8_t byte = 0;
    for (int i = 0; i < 7; ++i)
        pipe->Write(&byte, 1, kPositionCurrent);
    uint8_t out[4];
    EXPECT_EQ(pull.Read(out, 4, 0), 4);   // 7 queued: at once (nothing drains the queue)
    push.Write(&byte, 1, 0);
    // Seven is below the upper mark, so both transfers pass without a wait. A hold here would
    // never end, as nothing drains the queue yet.
    EXPECT_EQ(inner.mLevels, (std::vector<int32_t>{7, 7}));

    pipe->Write(&byte, 1, kPositionCurrent);   // 8 queued: held until at most 3 remain
    LXSemaphore done(0);
    std::atomic<bool> stop{false};
    // Noted after the eighth write and before the regulated calls, so only looks taken by those
    // calls can start the draining.
    const int looks = pipe->mLooks.load();
    (new LambdaRunner(
         [&] {
             // Drain only once the regulator has seen the 8.
             if (!Eventually([&] { return pipe->mLooks.load() > looks && pipe->mLastSeen.load() >= 8; }))
                 return;
             // Runs until the test says stop or the queue is empty, so the level keeps falling
             // while the transfers below take place.
             while (!stop.load() && queue.GetCount() > 0) {
                 (void)queue.TryPop();
                 LXSleepMilliseconds(5);
             }
         },
         &done))
        ->Start();
    // Blocks at 8 until the other thread has brought the level down to 3 or less.
    EXPECT_EQ(pull.Read(out, 4, 0), 4);
    // The level is already below the upper mark by now, so this write passes without being held.
    push.Write(&byte, 1, 0);
    stop.store(true);
    ASSERT_EQ(done.Wait(InMs(10000)), 0);
    ASSERT_EQ(inner.mLevels.size(), 4u);
    // An upper bound and not an exact 3, because the draining goes on while the regulator wakes
    // up.
    EXPECT_LE(inner.mLevels[2], 3) << testing::PrintToString(inner.mLevels);
    EXPECT_LE(inner.mLevels[3], 3) << testing::PrintToString(inner.mLevels);
    push.Flush(true);
    EXPECT_EQ(inner.mFlushes, 0);   // a regulator's flush does not reach the inner socket
}
