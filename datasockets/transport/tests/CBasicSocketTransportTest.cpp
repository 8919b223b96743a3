// Message transports over a connected socket pair: the wire image, the receive path's bounds and
// failures, and the shareable transport's locking.

#include "datasockets/transport/CBasicSocketTransport.h"
#include "datasockets/transport/CSmartServiceThread.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "datasockets/tests/SocketTestSupport.h"

#include <gtest/gtest.h>

#include "foundation/LXAtomic.h"

#include <cstring>
#include <poll.h>
#include <vector>

namespace {
CCountedPtr<CNetworkIOSocket> SocketOver(int fd)
{
    // The agent lets other LX threads run while this one blocks on the socket.
    return CCountedPtr<CNetworkIOSocket>(new CNetworkIOSocket(fd, MakeCallerSocketAgent(), 1));
}

CBasicSocketTransport* TransportOver(int fd)
{
    return new CBasicSocketTransport(CCountedPtr<CDataPullSocket>(SocketOver(fd).Get()), nullptr, true, MxModuleList());
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

std::vector<uint8_t> Header(uint32_t tag, uint32_t length)
{
    std::vector<uint8_t> h(8);
    MxStore32(h.data(), tag);
    MxStore32(h.data() + 4, length);
    return h;
}

/// True when the peer of fd has closed or shut down its end within the time.
bool PeerClosed(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return read(fd, &c, 1) == 0;
}
}   // namespace

// The element travels as its own image: tag and length least significant byte first, then the payload.
TEST(CBasicSocketTransportTest, SendWritesTheElementImage)
{
    DescriptorPair pair;
    std::unique_ptr<CBasicSocketTransport> t(TransportOver(pair.TakeA()));
    MxElement e(0x51636F6E, 3, "abc");   // 'Qcon'
    ASSERT_EQ(t->Send(e), 0);
    uint8_t got[11] = {};
    ASSERT_EQ(read(pair.b, got, sizeof got), 11);
    const uint8_t expected[11] = {
        0x6E, 0x6F, 0x63, 0x51,   // tag 'Qcon'
        0x03, 0x00, 0x00, 0x00,   // length 3
        'a', 'b', 'c',            // payload
    };
    EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0);
}

// What arrives, and what the receive makes of it, before and after the session handshake opened the
// transport. A refused length allocates nothing and drops the connection.
TEST(CBasicSocketTransportTest, ReceiveBoundsAndFailures)
{
    struct Case {
        const char* name;
        uint32_t length;        // in the header
        uint32_t payloadSent;   // bytes that follow it before the writer closes
        bool open;
        int32_t expected;
    };
    const uint32_t limit = kSocketHandshakeMessageLimit;
    const Case kCases[] = {
        {"small element", 5, 5, false, 0},
        {"empty payload", 0, 0, false, 0},
        {"payload at the handshake limit", limit, limit, false, 0},
        {"payload one past the handshake limit", limit + 1, 0, false, -30396},
        {"largest length", 0xFFFFFFFF, 0, false, -30396},
        {"length that overflows with its header", 0xFFFFFFF9, 0, true, -30396},
        {"open: past the handshake limit", limit + 1, limit + 1, true, 0},
        {"open: past the message limit", kSocketMessageLimit + 1, 0, true, -30396},
        {"short payload", 10, 4, false, -30396},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DescriptorPair pair;
        std::unique_ptr<CBasicSocketTransport> t(TransportOver(pair.TakeA()));
        if (c.open) {
            ASSERT_TRUE(t->Open());
        }
        std::vector<uint8_t> bytes = Header(0x12345678, c.length);
        for (uint32_t i = 0; i < c.payloadSent; ++i)
            bytes.push_back(uint8_t(i * 7));
        const int writer = pair.TakeB();
        MxElement got;
        int32_t status = 0;
        // The writer runs beside the reading thread: a large payload does not fit the socket's buffer.
        ASSERT_TRUE(RunOnLXThread([&] {
            LXSemaphore written(0);
            (new LambdaRunner(
                 [&] {
                     WriteAll(writer, bytes);
                     shutdown(writer, SHUT_WR);
                 },
                 &written))
                ->Start();
            status = t->Receive(got);
            (void)written.Wait(InMs(10000));
        }));
        EXPECT_EQ(status, c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(got.Tag(), 0x12345678u);
            ASSERT_EQ(got.Length(), c.length);
            EXPECT_EQ(std::memcmp(got.Payload(), bytes.data() + 8, c.length), 0);
        } else {
            EXPECT_TRUE(got.IsEmpty());   // nothing was allocated for the refused element
        }
        if (c.payloadSent == 0 && c.expected != 0) {
            EXPECT_TRUE(PeerClosed(writer, 2000));   // a refused length drops the connection
        }
        close(writer);
    }
}

// A header that stops short is a lost connection.
TEST(CBasicSocketTransportTest, ShortHeaderIsALostConnection)
{
    DescriptorPair pair;
    std::unique_ptr<CBasicSocketTransport> t(TransportOver(pair.TakeA()));
    WriteAll(pair.b, {1, 2, 3, 4, 5});
    shutdown(pair.b, SHUT_WR);
    MxElement got;
    EXPECT_EQ(t->Receive(got), -30396);
}

// Closed (not ready): never handed out. Open without an owner: one caller at a time. With an owner
// thread: handed out without locking.
TEST(CBasicSocketTransportTest, ShareableTransportLocking)
{
    DescriptorPair pair;
    CBasicShareableSocketTransport t(CCountedPtr<CDataPullSocket>(SocketOver(pair.TakeA()).Get()), nullptr, false,
                                     MxModuleList());
    EXPECT_FALSE(t.TryLock());
    EXPECT_FALSE(t.Lock());
    t.SetReady(true);
    ASSERT_TRUE(t.Lock());
    bool otherGotIt = true;
    ASSERT_TRUE(RunOnLXThread([&] { otherGotIt = t.TryLock(); }));
    EXPECT_FALSE(otherGotIt);
    t.Unlock();
    ASSERT_TRUE(RunOnLXThread([&] {
        otherGotIt = t.TryLock();
        if (otherGotIt)
            t.Unlock();
    }));
    EXPECT_TRUE(otherGotIt);

    t.SetOwnerThread(LXCurrentThreadID());
    ASSERT_TRUE(t.Lock());
    EXPECT_TRUE(t.TryLock());   // no lock is taken for the owner's transport
    t.Unlock();
    t.Unlock();
}

// The client's pause before cycle c: none for the first, growing twentieths, then the whole interval.
TEST(CBasicSocketTransportTest, ServiceThreadBackOff)
{
    const struct {
        int32_t cycle;
        int64_t expected;
    } kCases[] = {{0, 0}, {1, 0}, {2, 100}, {3, 150}, {19, 950}, {20, 1000}, {57, 1000}};
    for (const auto& c : kCases)
        EXPECT_EQ(CSmartServiceThread::BackOffMilliseconds(c.cycle, 1000), c.expected) << "cycle " << c.cycle;
}
