/*
 * Runs the stream socket classes over real Unix, IPv4 and IPv6 sockets: connecting, accepting,
 * framed transfers, deadlines, lost peers and control messages. MakeLink builds a listener and
 * both ends of one connection, and the parameterized tests repeat the same checks for each address
 * family. Tests that need a blocked call run it on a LambdaRunner thread, wait until it has
 * entered its wait, and then act from the main thread. The RecordingAgent is what both threads
 * share there: it logs messages and can end a blocking call by throwing. Failures are compared as
 * status numbers taken from the thrown exceptions.
 */
#include "datasockets/CNetworkIOSocket.h"
#include "datasockets/CNetworkListeningSocket.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utility>
#include <vector>

namespace {

using IOPtr = CCountedPtr<CNetworkIOSocket>;
using ListenPtr = CCountedPtr<CNetworkListeningSocket>;
using AgentPtr = CCountedPtr<CNetworkSocketControlAgent>;

// An agent that records what reaches it and, once told to stop, ends the blocking call it is in, as the
// thread runtime does with a pending stop.
class RecordingAgent : public CNetworkSocketControlAgent {
public:
    void HandleMessage(int32_t word0, int32_t word1) override
    {
        // Messages are handled on the thread that is inside the socket call while a test polls
        // Messages() from another, so the log needs the lock.
        std::lock_guard<std::mutex> hold(mMutex);
        mMessages.emplace_back(word0, word1);
    }
    // The token is handed back to LeaveBlocking, which checks that the socket returned the same
    // one.
    void* EnterBlocking() override
    {
        ++mEntered;
        return this;
    }
    // Counts before it throws, so mEntered and mLeft stay equal even when the wait is ended by
    // mStop. The 77 travels up through the socket's Read or Accept to the caller.
    void LeaveBlocking(void* token) override
    {
        ++mLeft;
        EXPECT_EQ(token, this);
        if (mStop.load())
            ThrowLException(77);
    }
    std::vector<std::pair<int32_t, int32_t>> Messages()
    {
        std::lock_guard<std::mutex> hold(mMutex);
        return mMessages;
    }
    std::atomic<int> mEntered{0}, mLeft{0};
    std::atomic<bool> mStop{false};

private:
    std::mutex mMutex;
    std::vector<std::pair<int32_t, int32_t>> mMessages;
};

// Tries the predicate before it looks at the clock, so it runs at least once, then sleeps 1 ms
// between tries.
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

bool IPv6LoopbackWorks()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Creating an IPv6 socket can succeed on a machine without the address ::1, so the probe also
    // binds to it. The port stays 0 from the zeroed record and cannot clash with one in use.
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A listener, a client connected to it and the server end of that connection.
struct Link {
    ListenPtr listener;
    IOPtr client, server;
};

CNetworkAddress ListenAddress(const std::string& family, const char* name)
{
    if (family == "unix")
        return CNetworkAddress(TemporarySocketPath(name).c_str());
    return CNetworkAddress(family == "ipv4" ? "127.0.0.1" : "::1");   // port 0: any free port
}

Link MakeLink(const std::string& family, int32_t frameSize, const AgentPtr& serverAgent = AgentPtr())
{
    Link link;
    link.listener = new CNetworkListeningSocket(ListenAddress(family, "link"), AgentPtr(), 4);
    link.client = new CNetworkIOSocket(link.listener->GetLocalAddress(), AgentPtr(), frameSize);
    // One thread can connect first and accept afterwards, because the kernel completes a
    // connection to a listening socket and queues it until it is accepted.
    link.client->Connect();
    // Accept gives a connected descriptor, which the new socket takes over and closes in its
    // destructor.
    link.server = new CNetworkIOSocket(link.listener->Accept(), serverAgent, frameSize);
    return link;
}

class NetworkSocketFamilyTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so a machine without IPv6 loopback
        // reports a skip and not a failure.
        if (GetParam() == "ipv6" && !IPv6LoopbackWorks())
            GTEST_SKIP() << "no IPv6 loopback here";
    }
};

}   // namespace

TEST_P(NetworkSocketFamilyTest, ConnectsAcceptsAndTransfersInSequenceWithTotals)
{
    Link link = MakeLink(GetParam(), 4);
    const CNetworkAddress& bound = link.listener->GetLocalAddress();
    EXPECT_EQ(link.client->GetPeerAddress().Family(), bound.Family());
    EXPECT_EQ(link.server->GetPeerAddress().Family(), bound.Family());
    if (GetParam() == "unix") {
        EXPECT_STREQ(link.client->GetPeerAddress().Path(), bound.Path());
    } else {
        // The listener was given port 0, so a non-zero port shows that its address was read back
        // after binding. Clients depend on that to find it.
        EXPECT_NE(bound.Port(), 0);
        EXPECT_EQ(link.client->GetPeerAddress(), bound);
        // The client's record was read before it connected; the server sees the port it got then.
        sockaddr_storage mine;
        socklen_t length = sizeof mine;
        ASSERT_EQ(getsockname(link.client->GetDescriptor(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
        EXPECT_EQ(link.server->GetPeerAddress(), FromSockaddr(&mine, length));
    }
    EXPECT_TRUE(link.client->IsConnected());
    EXPECT_EQ(link.client->GetLength(), kPositionCurrent);

    const char message[] = "0123456789abcdefghijklmnopqrstuvwxyz0123";   // 40 bytes: 10 frames
    link.client->Write(message, 10, kPositionCurrent);
    link.client->Write(message, 2, 10);   // an explicit position equal to the frames written
    char got[48] = {};
    // A stream cannot seek, so an explicit position is accepted just when it equals the frames
    // already moved in that direction: 0 for the first read, 10 for the next.
    EXPECT_EQ(link.server->Read(got, 10, 0), 10);
    EXPECT_EQ(std::memcmp(got, message, 40), 0);
    EXPECT_EQ(link.server->Read(got, 2, 10), 2);
    EXPECT_EQ(link.client->GetFramesWritten(), 12);
    EXPECT_EQ(link.server->GetFramesRead(), 12);
    // 12 frames have been read, so position 3 would mean going back. The write below fails in the
    // same way against its own count of 12.
    EXPECT_EQ(StatusOf([&] { (void)link.server->Read(got, 1, 3); }), -50);   // out of sequence
    EXPECT_EQ(StatusOf([&] { link.client->Write(message, 1, 0); }), -50);
    // Nothing is waiting to be read here, so a read of 0 frames has to return without waiting for
    // data.
    EXPECT_EQ(link.server->Read(got, 0, kPositionCurrent), 0);

    link.server->Write("pong", 1, kPositionCurrent);
    EXPECT_EQ(link.client->Read(got, 1, kPositionCurrent), 1);
    EXPECT_EQ(std::string(got, 4), "pong");
    // Each end keeps separate counts for its two directions: the server has read 12 frames and
    // written 1.
    EXPECT_EQ(link.client->GetFramesRead(), 1);
    EXPECT_EQ(link.server->GetFramesWritten(), 1);
}

TEST_P(NetworkSocketFamilyTest, DeadlinesEndReadsAndAccepts)
{
    Link link = MakeLink(GetParam(), 1);
    char buffer[8];
    link.server->SetDeadline(InMs(100));
    LXTime start = LXTime::Now();
    EXPECT_EQ(StatusOf([&] { (void)link.server->Read(buffer, 8, kPositionCurrent); }), -30393);
    // The lower bound shows that the read really waited, with 5 ms of slack for clock rounding;
    // the upper one is wide enough for a busy machine.
    EXPECT_GE(MsSince(start), 95);
    EXPECT_LT(MsSince(start), 2000);

    // The listener has a deadline of its own, apart from those of the connections it accepted.
    link.listener->SetDeadline(InMs(100));
    start = LXTime::Now();
    EXPECT_EQ(StatusOf([&] { (void)link.listener->Accept(); }), -30393);
    EXPECT_GE(MsSince(start), 95);
    EXPECT_LT(MsSince(start), 2000);
}

TEST_P(NetworkSocketFamilyTest, ALostPeerFailsWritesWithConnectionLost)
{
    Link link = MakeLink(GetParam(), 1);
    link.client.Reset();   // closes the client end
    // Keeps a write from waiting without end should the connection not fail as expected.
    link.server->SetDeadline(InMs(5000));
    int status = 0;
    const LXTime deadline = InMs(5000);
    while (status == 0 && LXTime::Now() < deadline)   // TCP takes the first bytes before the reset comes
        status = StatusOf([&] { link.server->Write("x", 1, kPositionCurrent); });
    // Writing to a closed peer raises SIGPIPE by default, which would end the process, so this
    // status can be seen only if the socket keeps the signal away.
    EXPECT_EQ(status, -30396);
}

TEST_P(NetworkSocketFamilyTest, APeerThatClosesEndsAReadShortWithoutError)
{
    Link link = MakeLink(GetParam(), 4);
    // Writes one frame of 4 bytes. The 5 bytes below go out through send because Write takes whole
    // frames and could not produce a partial one.
    link.client->Write("123456789", 1, kPositionCurrent);
    const char rest[] = "56789";
    ASSERT_EQ(send(link.client->GetDescriptor(), rest, 5, 0), 5);   // 9 bytes in all
    EXPECT_EQ(link.client->Shutdown(true, false), 0);                // the write side
    char buffer[40];
    // 9 bytes are two frames of 4 and one byte over. The end of the stream cuts the read short,
    // and the return value and the count include whole frames only.
    EXPECT_EQ(link.server->Read(buffer, 10, kPositionCurrent), 2);
    EXPECT_EQ(link.server->GetFramesRead(), 2);
    EXPECT_EQ(buffer[8], '9');   // the partial frame's byte is in the buffer, uncounted
    EXPECT_EQ(link.server->Read(buffer, 10, kPositionCurrent), 0);
}

TEST_P(NetworkSocketFamilyTest, ListeningOnAnAddressInUseIsABindFailure)
{
    ListenPtr first(new CNetworkListeningSocket(ListenAddress(GetParam(), "inuse"), AgentPtr(), 1));
    // Uses the address read back from the first listener, so for TCP it names the port that was
    // really taken and not port 0 again.
    EXPECT_EQ(StatusOf([&] { CNetworkListeningSocket second(first->GetLocalAddress(), AgentPtr(), 1); }), -3171);
}

TEST_P(NetworkSocketFamilyTest, ConnectionsThatCannotBeMadeReport30395)
{
    // A path nobody listens on; for TCP the port of a bound socket that does not listen.
    CNetworkSocket bound(CreateBoundStreamSocket(ListenAddress(GetParam(), "nobody"), -1), AgentPtr(), 1);
    // The bound socket lives to the end of the test and keeps its TCP port taken, so no other
    // program can start to listen there meanwhile.
    const CNetworkAddress nobody = bound.GetLocalAddress();
    if (GetParam() == "unix")
        unlink(nobody.Path());
    IOPtr client(new CNetworkIOSocket(nobody, AgentPtr(), 1));
    // TryConnect returns the status and Connect throws it. A fresh socket is used for each, so the
    // second result does not depend on the first attempt.
    EXPECT_EQ(client->TryConnect(), -30395);
    IOPtr again(new CNetworkIOSocket(nobody, AgentPtr(), 1));
    EXPECT_EQ(StatusOf([&] { again->Connect(); }), -30395);
    EXPECT_FALSE(again->IsConnected());
    char buffer[1];
    EXPECT_EQ(StatusOf([&] { (void)again->Read(buffer, 1, kPositionCurrent); }), -50);   // not connected
}

INSTANTIATE_TEST_SUITE_P(Families, NetworkSocketFamilyTest, testing::Values("unix", "ipv4", "ipv6"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(NetworkSocketTest, AResetPeerFailsReadsWithConnectionLost)
{
    Link link = MakeLink("ipv4", 1);
    // Lingering switched on with a time of 0 makes close send a TCP reset. An orderly close would
    // end the read short without an error, as in the family test above.
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(link.client->GetDescriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    link.client.Reset();   // a reset, not an orderly close
    char buffer[4];
    link.server->SetDeadline(InMs(5000));
    EXPECT_EQ(StatusOf([&] { (void)link.server->Read(buffer, 4, kPositionCurrent); }), -30396);
}

TEST(NetworkSocketTest, ConstructionErrors)
{
    // A local address of another family than the remote one.
    const CNetworkAddress local(TemporarySocketPath("local").c_str());
    // The local address is a Unix path and the remote one is IPv4; one socket cannot belong to two
    // families.
    EXPECT_EQ(StatusOf([&] { CNetworkIOSocket s(CNetworkAddress("127.0.0.1:9"), AgentPtr(), 1, local); }), -50);
    // The empty record is no address a socket can use.
    EXPECT_EQ(StatusOf([] { CNetworkListeningSocket s(kEmptyNetworkAddress, AgentPtr(), 1); }), -50);
    EXPECT_EQ(StatusOf([] { CNetworkListeningSocket s(CNetworkAddress("$Mach:[x]"), AgentPtr(), 1); }), -50);
    EXPECT_EQ(StatusOf([] { CNetworkIOSocket s(-1, AgentPtr(), 1); }), -50);
    // A descriptor that is no socket: getsockname fails, and the descriptor stays the caller's.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The constructor throws, so no destructor runs and nothing closes the descriptor. The caller
    // keeps it and closes it below, and the same holds for the unconnected socket.
    EXPECT_EQ(StatusOf([&] { CNetworkIOSocket s(fds[0], AgentPtr(), 1); }), -50);
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0);
    close(fds[0]);
    close(fds[1]);
    // An unconnected socket: getpeername fails, the descriptor stays open.
    const int lone = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(StatusOf([&] { CNetworkIOSocket s(lone, AgentPtr(), 1); }), -50);
    EXPECT_GE(fcntl(lone, F_GETFD), 0);
    close(lone);
}

TEST(NetworkSocketTest, TakenDescriptorsBecomeNonBlockingAndCloseOnExecAndAreClosedWithTheSocket)
{
    DescriptorPair pair;
    // From here on the CNetworkIOSocket owns this end and closes it.
    const int fd = pair.TakeA();
    {
        IOPtr socket(new CNetworkIOSocket(fd, AgentPtr(), 1));
        // A non-blocking descriptor lets the waiting happen in the socket's own wait, where
        // deadlines and control messages can end it, and not inside a system call.
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(socket->GetLocalAddress().Family(), kUnixAddressFamily);
        EXPECT_EQ(socket->GetDeadline(), kLXDeadlineForever);
        EXPECT_EQ(StatusOf([&] { socket->Connect(); }), -50);   // already connected
    }
    // The socket was the owner, so leaving the scope closed the descriptor and fcntl finds no open
    // file under that number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(NetworkSocketTest, WaitsPollHonourShortDeadlinesAndNeedNothingToWatch)
{
    DescriptorPair pair;
    IOPtr socket(new CNetworkIOSocket(pair.TakeA(), AgentPtr(), 1));
    // With -1 as descriptor and no agent there is nothing that could end an endless wait, so it
    // has to return true at once.
    EXPECT_TRUE(socket->Wait(true, false, -1, kLXDeadlineForever));   // nothing to watch: at once
    // No data has been sent yet, so a poll, a deadline that has just passed and a very short one
    // all have to report false and not hang.
    EXPECT_FALSE(socket->Wait(true, false, socket->GetDescriptor(), kLXDeadlineImmediate));
    EXPECT_FALSE(socket->Wait(true, false, socket->GetDescriptor(), LXTime::Now()));
    EXPECT_FALSE(socket->Wait(true, false, socket->GetDescriptor(), LXTime::Now() + 500));
    // A connected socket with an empty send buffer is writable straight away, even while there is
    // nothing to read.
    EXPECT_TRUE(socket->Wait(false, true, socket->GetDescriptor(), kLXDeadlineImmediate));   // writable
    ASSERT_EQ(write(pair.b, "r", 1), 1);
    EXPECT_TRUE(socket->Wait(true, false, socket->GetDescriptor(), kLXDeadlineImmediate));
    EXPECT_TRUE(socket->PollControl());   // no agent: nothing to serve
}

TEST(NetworkSocketTest, DescriptorsAbove1023AreRefusedBeforeSelect)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor 1500 needs a limit above it. A soft limit that is too low is raised to 1600 if
    // the hard limit allows it, and otherwise the test is skipped.
    if (limit.rlim_cur < 1600) {
        const rlimit raised{std::min<rlim_t>(limit.rlim_max, 1600), limit.rlim_max};
        if (raised.rlim_cur < 1600 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptors above 1023 here";
    }
    DescriptorPair pair;
    // Places a duplicate at 1500. The new socket owns that number, while the pair keeps its own
    // descriptor for the same end.
    ASSERT_EQ(dup2(pair.a, 1500), 1500);
    IOPtr socket(new CNetworkIOSocket(1500, AgentPtr(), 1));
    // A byte is ready, so the read could succeed. The refusal therefore comes from the descriptor
    // number: an fd_set has room for 0 to 1023, and setting bit 1500 would write past it.
    ASSERT_EQ(write(pair.b, "r", 1), 1);
    char buffer[1];
    EXPECT_EQ(StatusOf([&] { (void)socket->Read(buffer, 1, kPositionCurrent); }), -30397);
    EXPECT_EQ(StatusOf([&] { (void)socket->WaitReady(false, true); }), -30397);
    EXPECT_EQ(socket->GetFramesRead(), 0);
}

TEST(NetworkSocketTest, ControlMessagesAreDrainedAndHandledOnePerWakeUp)
{
    CCountedPtr<RecordingAgent> agent(new RecordingAgent);
    // A message is two 32-bit words, hence 8 bytes. Both messages are sent before the socket
    // exists and have to wait with the agent until something serves them.
    EXPECT_EQ(agent->SendControl(1, 2), 8);
    EXPECT_EQ(agent->SendControl(int32_t(0x80000000), -1), 8);
    DescriptorPair pair;
    IOPtr socket(new CNetworkIOSocket(pair.TakeA(), agent, 1));
    // Serving messages does not count as readiness, so the result is false although both were
    // handled.
    EXPECT_FALSE(socket->PollControl());   // serves what is there, then reports nothing ready
    EXPECT_EQ(agent->Messages(), (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {int32_t(0x80000000), -1}}));
    EXPECT_GE(agent->mEntered.load(), 1);
    // Each EnterBlocking has to be paired with a LeaveBlocking, also when the wait ended for a
    // control message.
    EXPECT_EQ(agent->mEntered.load(), agent->mLeft.load());
}

TEST(NetworkSocketTest, AControlMessageDuringAReadIsHandledAndTheReadGoesOn)
{
    CCountedPtr<RecordingAgent> agent(new RecordingAgent);
    DescriptorPair pair;
    IOPtr socket(new CNetworkIOSocket(pair.TakeA(), agent, 1));
    // -1 stands for a read that has not returned; a finished one would store 0 or more.
    std::atomic<int64_t> got{-1};
    char buffer[5] = {};
    LXSemaphore done(0);
    (new LambdaRunner([&] { got = socket->Read(buffer, 5, kPositionCurrent); }, &done))->Start();
    // Makes sure that the read has reached its wait, so the message below arrives during the read
    // and not before it.
    ASSERT_TRUE(WaitFor([&] { return agent->mEntered.load() >= 1; }));
    agent->SendControl(5, 6);
    ASSERT_TRUE(WaitFor([&] { return !agent->Messages().empty(); }));
    EXPECT_EQ(got.load(), -1);   // still waiting for data
    ASSERT_EQ(write(pair.b, "hello", 5), 5);
    // Waiting for the runner first means that the read is over, so got and buffer can be checked
    // without a race.
    ASSERT_EQ(done.Wait(InMs(5000)), 0);
    EXPECT_EQ(got.load(), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(agent->Messages(), (std::vector<std::pair<int32_t, int32_t>>{{5, 6}}));
}

TEST(NetworkSocketTest, TheAgentEndsABlockedReadAndABlockedAcceptPromptly)
{
    CCountedPtr<RecordingAgent> agent(new RecordingAgent);
    DescriptorPair pair;
    IOPtr socket(new CNetworkIOSocket(pair.TakeA(), agent, 1));
    // The socket and the listener share one agent, so the same wake-up is tried on a read and on
    // an accept.
    ListenPtr listener(new CNetworkListeningSocket(CNetworkAddress(TemporarySocketPath("wake").c_str()), agent, 1));
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "read" : "accept");
        // The first round leaves the stop flag set; without this the accept would end at its first
        // wake-up, before it was told to.
        agent->mStop = false;
        // The count goes on from round to round, so the wait below compares with its value now and
        // sees the entry made by this round's call.
        const int entered = agent->mEntered.load();
        std::atomic<int> status{0};
        LXSemaphore done(0);
        (new LambdaRunner(
             [&] {
                 char buffer[1];
                 status = StatusOf([&] {
                     if (which == 0)
                         (void)socket->Read(buffer, 1, kPositionCurrent);
                     else
                         (void)listener->Accept();
                 });
             },
             &done))
            ->Start();
        ASSERT_TRUE(WaitFor([&] { return agent->mEntered.load() > entered; }));
        const LXTime start = LXTime::Now();
        // The flag has to be set before the message is sent. The message wakes the call, and
        // LeaveBlocking then looks at the flag; in the other order the call could find it still
        // false and go back to waiting.
        agent->mStop = true;
        agent->SendControl(int32_t(0x80000000), -1);
        ASSERT_EQ(done.Wait(InMs(5000)), 0);
        // Neither object has a deadline set, so the wake-up is what ends the call.
        EXPECT_LT(MsSince(start), 500);
        EXPECT_EQ(status.load(), 77);
    }
}

TEST(NetworkSocketTest, LargeTransfersSurvivePartialReadsAndWrites)
{
    ListenPtr listener(new CNetworkListeningSocket(CNetworkAddress("127.0.0.1"), AgentPtr(), 1));
    IOPtr client(new CNetworkIOSocket(listener->GetLocalAddress(), AgentPtr(), 8));
    client->Connect();
    IOPtr server(new CNetworkIOSocket(listener->Accept(), AgentPtr(), 8));
    // 4 MiB, or 524288 frames of 8 bytes, is meant to exceed what the socket buffers take at once.
    // The writer therefore gets its own thread, as a single thread could block in Write before it
    // came to read.
    std::vector<uint8_t> data(4 << 20);
    // Takes bits 24 to 31 of the product, so byte 1 is 0x9E. Neighbouring stretches differ, which
    // makes lost or swapped pieces visible in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 2654435761u >> 24);
    LXSemaphore done(0);
    (new LambdaRunner([&] { client->Write(data.data(), int64_t(data.size() / 8), kPositionCurrent); }, &done))->Start();
    std::vector<uint8_t> got(data.size());
    // One Read call gathers the full count, however many pieces the kernel delivers it in.
    EXPECT_EQ(server->Read(got.data(), int64_t(got.size() / 8), kPositionCurrent), int64_t(data.size() / 8));
    ASSERT_EQ(done.Wait(InMs(10000)), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(client->GetFramesWritten(), int64_t(data.size() / 8));
}

TEST(NetworkSocketTest, OnlySocketFilesAreRemovedAsStalePaths)
{
    const std::string path = TemporarySocketPath("stale");
    const CNetworkAddress address(path.c_str());
    EXPECT_FALSE(CNetworkListeningSocket::RemoveStaleSocketPath(address));   // nothing there
    {
        CNetworkListeningSocket listener(address, AgentPtr(), 1);
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);   // closing a listener leaves its file
    // Binding to a Unix path fails while a file is there, so the leftover has to be removed before
    // the address can be used again, as the next listener shows.
    EXPECT_TRUE(CNetworkListeningSocket::RemoveStaleSocketPath(address));
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    CNetworkListeningSocket again(address, AgentPtr(), 1);   // the path is free again

    const std::string plain = TemporarySocketPath("plain");
    const int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // A regular file under the path is left alone and the result is false, so a mistaken path
    // costs no data. An IP address has no path to remove and gives false too.
    EXPECT_FALSE(CNetworkListeningSocket::RemoveStaleSocketPath(CNetworkAddress(plain.c_str())));
    EXPECT_EQ(lstat(plain.c_str(), &st), 0);
    EXPECT_FALSE(CNetworkListeningSocket::RemoveStaleSocketPath(CNetworkAddress("127.0.0.1:80")));
}

TEST(NetworkSocketTest, AWriteThatFailsCountsTheFramesAlreadyWritten)
{
    DescriptorPair pair;
    IOPtr writer(new CNetworkIOSocket(pair.TakeA(), AgentPtr(), 4));
    // 8 MiB are 2097152 frames of 4 bytes, so that the writer is still busy when the peer goes
    // away.
    const std::vector<uint8_t> data(8 << 20, 0x33);
    std::atomic<int> status{0};
    LXSemaphore done(0);
    (new LambdaRunner(
         [&] { status = StatusOf([&] { writer->Write(data.data(), int64_t(data.size() / 4), kPositionCurrent); }); },
         &done))
        ->Start();
    // Take some of it, then go away while the writer still has most of it to send.
    std::vector<uint8_t> some(4000);
    size_t taken = 0;
    // A stream read may return fewer bytes than asked for, so it repeats until 4000 bytes, or 1000
    // frames, have been taken.
    while (taken < some.size()) {
        const ssize_t n = read(pair.b, some.data() + taken, some.size() - taken);
        ASSERT_GT(n, 0);
        taken += size_t(n);
    }
    close(pair.TakeB());
    ASSERT_EQ(done.Wait(InMs(10000)), 0);
    EXPECT_EQ(status.load(), -30396);
    // The peer took 1000 frames, so at least that many were written. More may be counted, because
    // frames the kernel had accepted but the peer did not read are included; the full total would
    // mean that the write had finished.
    EXPECT_GE(writer->GetFramesWritten(), 1000);
    EXPECT_LT(writer->GetFramesWritten(), int64_t(data.size() / 4));
}
