/*
 * Runs socket threads over descriptor pairs and listening addresses, and checks what a connection
 * body sees, which hook a failure reaches and how quickly a stop gets through a blocking call. A
 * typical test wraps a lambda in a runner, gives it a socket before Start and then waits on a
 * semaphore that the runner's destructor signals. Started runners delete themselves, so results
 * travel through atomics or a shared record, and the runner must not be touched after that wait.
 * Tests that act on a blocked thread first poll until it is inside the call.
 */
#include "datasockets/LXSocketThread.h"

#include "datasockets/LXSocketIOThread.h"
#include "datasockets/LXSocketListenThread.h"

#include "SocketTestSupport.h"

#include "foundation/LXThreadSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Polls once a millisecond, for conditions that signal no semaphore. The predicate is tested
// before the clock, so one that already holds succeeds even with no time left, and a hang turns
// into a false result.
template <class P> bool WaitFor(P predicate, int64_t ms = 5000)
{
    const LXTime deadline = InMs(ms);
    while (!predicate()) {
        if (LXTime::Now() > deadline)
            return false;
        LXSleepMilliseconds(1);
    }
    return true;
}

// What a test thread saw; outlives the thread, which deletes itself when it ends.
struct Record {
    // Guards the three vectors, since hooks add to them on socket threads while the test reads
    // them.
    std::mutex mutex;
    std::vector<int> disconnected, exitCodes, controls;
    // Starts at 0 and is signalled once by each runner's destructor. A record shared by several
    // threads therefore needs one wait per thread.
    LXSemaphore deleted{0};
    // The vector has to be one of this record's own, because the lock taken is this record's
    // mutex.
    void Add(std::vector<int>& v, int code)
    {
        std::lock_guard<std::mutex> hold(mutex);
        v.push_back(code);
    }
    // Returns a copy made under the lock, so the caller can compare it while hooks may still be
    // adding.
    std::vector<int> Get(const std::vector<int>& v)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return v;
    }
};

// A connection thread whose RunConnection is a function of the thread; it records its hooks.
class TestIOThread : public LXSocketIOThread {
public:
    // With the default empty socket, Adopt has to run before Start if the body is to transfer
    // anything. The record is held by reference and must outlive the thread.
    TestIOThread(Record& record, std::function<void(TestIOThread&)> body,
                 const CCountedPtr<CNetworkIOSocket>& socket = {}, bool connectFirst = false)
        : LXSocketIOThread(socket, connectFirst), mRecord(record), mBody(std::move(body))
    {
    }
    // A destructor's body runs before the members and the base class are torn down. A waiter may
    // count on the body and the hooks being over, but not on the base class having finished its
    // cleanup.
    ~TestIOThread() override { mRecord.deleted.Signal(); }
    void RunConnection() override { mBody(*this); }
    void OnDisconnected(const LException& e) override { mRecord.Add(mRecord.disconnected, e.GetCode()); }
    void SetExitCode(const LException& e) override
    {
        // Records the code and then lets the base class do its work; the other two hooks only
        // record.
        mRecord.Add(mRecord.exitCodes, e.GetCode());
        LXSocketIOThread::SetExitCode(e);
    }
    void OnControlMessage(int32_t code) override { mRecord.Add(mRecord.controls, code); }

    // Gives the thread a socket on the descriptor with an agent bound to the thread.
    void Adopt(int descriptor)
    {
        SetSocket(CCountedPtr<CNetworkSocket>(new CNetworkIOSocket(descriptor, CreateAgent(), 1)));
    }

private:
    Record& mRecord;
    std::function<void(TestIOThread&)> mBody;
};

// How far into the blocking call the thread is: its I/O level from the thread dump.
bool InBlockingCall(LXThreadRunner* runner)
{
    LXThreadDumpInfo info{};
    LXLockGlobal();   // the dump reads without the lock; a test must not race the thread
    runner->GetThread()->GetDumpInfo(info);
    LXUnlockGlobal();
    return info.ioLevel > 0;
}

}   // namespace

TEST(LXSocketThreadTest, ReadsReportTheBytesThatCameAndFalseAtTheDeadline)
{
    Record record;
    DescriptorPair pair;
    // The bytes are queued before the thread starts, so the first real read finds them whatever
    // the scheduling.
    ASSERT_EQ(write(pair.b, "abc", 3), 3);
    std::atomic<bool> zero{false}, timedOut{false}, wrote{false};
    std::atomic<int> partial{-1}, written{-1};
    auto* thread = new TestIOThread(record, [&](TestIOThread& t) {
        char buffer[8];
        int32_t count = -1;
        // A read of zero bytes succeeds at once with count 0 and consumes nothing; the next read
        // still gets all three bytes.
        zero = t.Read(buffer, 0, &count, kLXDeadlineForever) && count == 0;
        const LXTime start = LXTime::Now();
        // Eight bytes are wanted and three are there, so the read waits out its 100 ms and returns
        // false, with the count telling what arrived. The bound of 95 allows for a slightly early
        // timer.
        timedOut = !t.Read(buffer, 8, &count, InMs(100)) && MsSince(start) >= 95;
        partial = count;
        // The write shows that the connection is still usable after a read has timed out.
        wrote = t.Write("xyz", 3, &count, kLXDeadlineForever);
        written = count;
    });
    thread->Adopt(pair.TakeA());
    thread->Start();
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    EXPECT_TRUE(zero.load());
    EXPECT_TRUE(timedOut.load());
    EXPECT_EQ(partial.load(), 3);
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(written.load(), 3);
    char got[3];
    EXPECT_EQ(read(pair.b, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "xyz");
    // Running into a deadline is an ordinary result and not a failure, so no exit code is set.
    EXPECT_TRUE(record.Get(record.exitCodes).empty());
}

TEST(LXSocketThreadTest, ReadingAClosedConnectionIsConnectionLostButWritingGoesOn)
{
    Record record;
    DescriptorPair pair;
    ASSERT_EQ(write(pair.b, "abc", 3), 3);
    // Closes one direction only: the thread reads the end of the stream after three bytes, but can
    // still send to this end.
    ASSERT_EQ(shutdown(pair.b, SHUT_WR), 0);
    std::atomic<int> first{-1}, secondStatus{0};
    std::atomic<bool> wrote{false};
    auto* thread = new TestIOThread(record, [&](TestIOThread& t) {
        char buffer[8];
        int32_t count = -1;
        // When the stream ends after some bytes, Read returns true with a short count, 3 of 8.
        // This differs from the deadline, where it returns false.
        if (t.Read(buffer, 8, &count, kLXDeadlineForever))
            first = count;   // the 3 bytes, then the end of the stream
        // With no byte left before the end there is nothing to report, and Read throws -30396
        // instead.
        secondStatus = StatusOf([&] { (void)t.Read(buffer, 8, &count, kLXDeadlineForever); });
        wrote = t.Write("ok", 2, nullptr, kLXDeadlineForever);
    });
    thread->Adopt(pair.TakeA());
    thread->Start();
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    EXPECT_EQ(first.load(), 3);
    EXPECT_EQ(secondStatus.load(), -30396);
    EXPECT_TRUE(wrote.load());
}

TEST(LXSocketThreadTest, ReadsOfNothingNeedNoSocket)
{
    Record record;
    std::atomic<bool> zero{false};
    std::atomic<int> status{0};
    auto* thread = new TestIOThread(record, [&](TestIOThread& t) {
        char buffer[4];
        // A zero-byte read returns before it needs a socket, and the count pointer may be null.
        // The 4-byte read after it does need one and throws -50.
        zero = t.Read(buffer, 0, nullptr, kLXDeadlineForever);
        status = StatusOf([&] { (void)t.Read(buffer, 4, nullptr, kLXDeadlineForever); });
    });
    // Checked before Start, because a started thread can finish and delete itself at any moment.
    // Without a socket there is no agent, so SendControl has nowhere to send and returns -1.
    EXPECT_FALSE(thread->GetControlAgent());
    EXPECT_EQ(thread->SendControl(1, 2), -1);
    thread->Start();
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    EXPECT_TRUE(zero.load());
    EXPECT_EQ(status.load(), -50);
}

TEST(LXSocketThreadTest, BodyFailuresReachTheHooksByCode)
{
    struct Case {
        const char* name;
        int code;
        std::vector<int> disconnected, exitCodes;
    };
    // Each code reaches at most one hook: the two connection codes go to OnDisconnected, a stop
    // goes to neither, and -5 goes to SetExitCode.
    const Case kCases[] = {
        {"a stop", 1, {}, {}},
        {"connection lost", -30396, {-30396}, {}},
        {"connection not made", -30395, {-30395}, {}},
        {"any other code", -5, {}, {-5}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new record for each row keeps the codes of one case out of the next.
        Record record;
        (new TestIOThread(record, [&](TestIOThread&) { ThrowLException(c.code); }))->Start();
        ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
        EXPECT_EQ(record.Get(record.disconnected), c.disconnected);
        EXPECT_EQ(record.Get(record.exitCodes), c.exitCodes);
    }
}

TEST(LXSocketThreadTest, ConnectFirstConnectsBeforeTheConnectionRuns)
{
    const CNetworkAddress address(TemporarySocketPath("first").c_str());
    CCountedPtr<CNetworkListeningSocket> listener(
        new CNetworkListeningSocket(address, CCountedPtr<CNetworkSocketControlAgent>(), 1));
    Record record;
    std::atomic<bool> connected{false};
    // The socket only knows its address here; connecting is left to the thread, which is told to
    // do so by the true below.
    CCountedPtr<CNetworkIOSocket> socket(new CNetworkIOSocket(address, {}, 1));
    (new TestIOThread(
         record,
         [&](TestIOThread& t) {
             // Asked as the body's first act, so a true answer means that the connection was made
             // before RunConnection.
             connected = t.GetIOSocket()->IsConnected();
             (void)t.Write("hi", 2, nullptr, kLXDeadlineForever);
         },
         socket, true))
        ->Start();
    // Drops the test's reference, which leaves the socket to the thread.
    socket.Reset();
    CCountedPtr<CNetworkIOSocket> server(new CNetworkIOSocket(listener->Accept(), {}, 1));
    char got[2];
    // Bounds the read, so a thread that never writes makes the test fail and not hang.
    server->SetDeadline(InMs(5000));
    EXPECT_EQ(server->Read(got, 2, kPositionCurrent), 2);
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    EXPECT_TRUE(connected.load());

    // Nobody listens any more: the connection is not made and the thread ends quietly.
    listener.Reset();
    // Takes the socket's file away, so the address leads nowhere and the connect has to fail.
    unlink(address.Path());
    Record failed;
    std::atomic<bool> ran{false};
    const CCountedPtr<CNetworkIOSocket> unconnected(new CNetworkIOSocket(address, {}, 1));
    (new TestIOThread(failed, [&](TestIOThread&) { ran = true; }, unconnected, true))->Start();
    ASSERT_EQ(failed.deleted.Wait(InMs(5000)), 0);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(failed.Get(failed.disconnected), std::vector<int>{-30395});
}

TEST(LXSocketThreadTest, StoppingAThreadBlockedInAReadEndsItPromptly)
{
    Record record;
    DescriptorPair pair;
    std::atomic<bool> returned{false};
    auto* thread = new TestIOThread(record, [&](TestIOThread& t) {
        char buffer[4];
        (void)t.Read(buffer, 4, nullptr, kLXDeadlineForever);
        returned = true;
    });
    thread->Adopt(pair.TakeA());
    // Fetched before the start, so that the stop needs no access to the runner, which deletes
    // itself once it ends.
    LXThread* lx = thread->GetThread();
    thread->Start();
    // Without this wait the stop could arrive before the read, and the test would not show that a
    // blocked call is interrupted.
    ASSERT_TRUE(WaitFor([&] { return InBlockingCall(thread); }));
    const LXTime start = LXTime::Now();
    EXPECT_EQ(lx->Stop(0, true), 0);
    // The read has no deadline and nobody sends, so only the stop can have ended it this soon.
    EXPECT_LT(MsSince(start), 1000);
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    // The stop leaves Read as an exception, so the line after the read in the body is not reached.
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(record.Get(record.exitCodes).empty());   // a stop is no failure
    EXPECT_TRUE(record.Get(record.disconnected).empty());
}

// A read on the main thread, through a socket thread's agent, is a blocking call: it leaves group 2 to a
// worker that raises and catches an LException meanwhile. The worker then sends the byte the read waits for;
// held up in the raise, it would send nothing before the 2 s deadline.
TEST(LXSocketThreadTest, AWorkerRaisesWhileTheMainThreadWaitsInARead)
{
    DescriptorPair pair;
    const int peer = pair.b;
    // The agent is made on its own, without any socket thread; the reading is done by the main
    // thread itself.
    const CCountedPtr<CNetworkIOSocket> socket(
        new CNetworkIOSocket(pair.TakeA(), CCountedPtr<CNetworkSocketControlAgent>(new LXSocketThread::Agent()), 1));
    std::atomic<bool> reading{false}, caught{false};
    LXSemaphore deleted(0);
    (new LambdaRunner(
         [&] {
             // Holds the worker back until the main thread is about to read. If the flag is not
             // set in time the worker sends nothing, and the read fails at its deadline.
             if (!WaitFor([&] { return reading.load(); }))
                 return;
             caught = StatusOf([] { ThrowLException(-43); }) == -43;
             (void)!write(peer, "k", 1);
         },
         &deleted))
        ->Start();
    socket->SetDeadline(InMs(2000));
    char byte = 0;
    reading = true;
    // The expectation sits inside the lambda, so an exception from the read becomes a status and
    // the test still reaches the wait for the worker, which uses these locals by reference.
    const int status = StatusOf([&] { EXPECT_EQ(socket->Read(&byte, 1, kPositionCurrent), 1); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(byte, 'k');
    ASSERT_EQ(deleted.Wait(InMs(5000)), 0);
    EXPECT_TRUE(caught.load());
    // The group was given up for the blocking call and must be held again after it.
    EXPECT_EQ(LXGetMainThread()->GetGroup(), 2);
}

TEST(LXSocketThreadTest, ControlMessagesOtherThanTheWakeUpReachTheThread)
{
    Record record;
    DescriptorPair pair;
    std::atomic<int> got{-1};
    auto* thread = new TestIOThread(record, [&](TestIOThread& t) {
        char buffer[2];
        int32_t count = 0;
        (void)t.Read(buffer, 2, &count, kLXDeadlineForever);
        got = count;
    });
    thread->Adopt(pair.TakeA());
    thread->Start();
    ASSERT_TRUE(WaitFor([&] { return InBlockingCall(thread); }));
    // Sent before the real message, so if it were passed on, the list checked at the end would
    // hold more than the single 7.
    thread->Interrupt();   // the plain wake-up: served, not passed on
    EXPECT_EQ(thread->SendControl(7, 0), 8);
    // No data has been sent yet, so the hook must have run while the read was still waiting.
    ASSERT_TRUE(WaitFor([&] { return !record.Get(record.controls).empty(); }));
    // Completes that same read: its count of 2 shows that neither message cut it short.
    ASSERT_EQ(write(pair.b, "go", 2), 2);
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    EXPECT_EQ(got.load(), 2);
    EXPECT_EQ(record.Get(record.controls), std::vector<int>{7});
}

namespace {

// Accepts connections and starts an echo thread for each, which ends when its client goes away.
class EchoListener : public LXSocketListenThread {
public:
    // A nonzero failWith makes CreateConnectionThread throw that code, for the test of a failing
    // listener.
    EchoListener(const CCountedPtr<CNetworkListeningSocket>& socket, LXThreadSet* set, Record& record,
                 Record& connections, int failWith = 0)
        : LXSocketListenThread(socket, set), mRecord(record), mConnections(connections), mFailWith(failWith)
    {
    }
    ~EchoListener() override { mRecord.deleted.Signal(); }
    // Returns a thread that has its socket but is not started; starting it is left to the
    // listener.
    LXSocketThread* CreateConnectionThread(int descriptor) override
    {
        // Thrown before any socket has taken the descriptor, so closing the connection is left to
        // the caller.
        if (mFailWith)
            ThrowLException(mFailWith);
        auto* echo = new TestIOThread(mConnections, [](TestIOThread& t) {
            char buffer[4];
            // The loop has no exit of its own: Read throws once the client is gone. It waits for 4
            // bytes before it echoes, which is why the clients send just 4.
            for (;;) {
                int32_t count = 0;
                (void)t.Read(buffer, 4, &count, kLXDeadlineForever);
                (void)t.Write(buffer, count, nullptr, kLXDeadlineForever);
            }
        });
        echo->Adopt(descriptor);
        return echo;
    }
    void OnDisconnected(const LException& e) override { mRecord.Add(mRecord.disconnected, e.GetCode()); }

private:
    Record& mRecord;
    Record& mConnections;
    int mFailWith;
};

// The deadline is set before Connect and is a point in time, so connecting and the later reads
// share the same five seconds.
CCountedPtr<CNetworkIOSocket> Dial(const CNetworkAddress& address)
{
    CCountedPtr<CNetworkIOSocket> s(new CNetworkIOSocket(address, {}, 1));
    s->SetDeadline(InMs(5000));
    s->Connect();
    return s;
}

}   // namespace

TEST(LXSocketThreadTest, AListenerStartsAConnectionThreadPerClientAndStopsPromptly)
{
    const CNetworkAddress address(TemporarySocketPath("echo").c_str());
    // One record is for the listener, the other is shared by all its echo threads.
    Record record, connections;
    LXThreadSet set(4);
    // Made without a socket first, because the socket needs an agent that only the existing thread
    // can create.
    auto* listener = new EchoListener({}, &set, record, connections);
    // The listening socket gets an agent of the thread's, so that a stop reaches its accept.
    listener->SetSocket(CCountedPtr<CNetworkSocket>(new CNetworkListeningSocket(address, listener->CreateAgent(), 4)));
    listener->Start();

    // Both clients are connected before either is served, so each needs a thread of its own.
    auto one = Dial(address), two = Dial(address);
    char got[4];
    for (auto* client : {&one, &two}) {
        (*client)->Write("echo", 4, kPositionCurrent);
        EXPECT_EQ((*client)->Read(got, 4, kPositionCurrent), 4);
        EXPECT_EQ(std::string(got, 4), "echo");
    }
    // One thread per client; the listener itself is not counted in the set.
    EXPECT_EQ(set.GetCount(), 2);
    // Dropping the last reference closes the client's end, which its echo thread sees as a lost
    // connection.
    one.Reset();
    two.Reset();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(connections.deleted.Wait(InMs(5000)), 0);
    EXPECT_EQ(connections.Get(connections.disconnected), (std::vector<int>{-30396, -30396}));
    // Polled, because the semaphore is signalled at the start of a runner's destruction and the
    // set may not be empty yet.
    EXPECT_TRUE(WaitFor([&] { return set.GetCount() == 0; }));

    // Makes sure that the listener is back in accept, so that the stop has a blocked call to
    // interrupt.
    ASSERT_TRUE(WaitFor([&] { return InBlockingCall(listener); }));
    const LXTime start = LXTime::Now();
    EXPECT_EQ(listener->GetThread()->Stop(0, true), 0);
    EXPECT_LT(MsSince(start), 1000);
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    EXPECT_TRUE(record.Get(record.disconnected).empty());
}

TEST(LXSocketThreadTest, AListenerWhoseConnectionThreadFailsClosesTheConnectionAndEnds)
{
    const CNetworkAddress address(TemporarySocketPath("refuse").c_str());
    Record record, connections;
    (new EchoListener(CCountedPtr<CNetworkListeningSocket>(new CNetworkListeningSocket(address, {}, 4)), nullptr,
                      record, connections, -30396))
        ->Start();
    auto client = Dial(address);
    ASSERT_EQ(record.deleted.Wait(InMs(5000)), 0);
    // The code thrown while making the connection thread reaches the listener's own hook and ends
    // the listener.
    EXPECT_EQ(record.Get(record.disconnected), std::vector<int>{-30396});
    char got[1];
    // A plain socket read reports the end of the stream as 0 bytes, where a thread's Read would
    // throw.
    EXPECT_EQ(client->Read(got, 1, kPositionCurrent), 0);   // the server end was closed
}
