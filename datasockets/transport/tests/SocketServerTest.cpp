// The server side in this process, met by hand-made clients: raw bytes, and link handshakes in modes
// the server must refuse or treat specially. Also the prompt end of every blocked wait when a link is
// destroyed.

#include "datasockets/transport/CBasicSocketTransport.h"
#include "datasockets/transport/CSmartLoginQueue.h"
#include "datasockets/transport/CSmartNetworkConnectionManager.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "datasockets/tests/SocketTestSupport.h"

#include "rpc/link/CSmartTransport.h"
#include "rpc/link/SmartHandshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

namespace {
std::unique_ptr<CSmartTransport> MakeLink(bool accepting, const std::string& address, int64_t deadlineMs = 0)
{
    return std::make_unique<CSmartTransport>(accepting, CNetworkAddress(address.c_str()), false, MxModuleList(),
                                             50000000, deadlineMs * 1000000);
}

/// A blocking raw connection to a UNIX-domain path.
int RawConnect(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/// Reads exactly n bytes within the time; false when fewer came.
bool ReadExactly(int fd, uint8_t* buffer, size_t n, int ms)
{
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        const ssize_t got = read(fd, buffer + done, n - done);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

/// Reads the server's 'Helo' element; true when it came whole.
bool ReadHello(int fd)
{
    uint8_t header[8];
    if (!ReadExactly(fd, header, 8, 2000) || MxLoad32(header) != kHandshakeHello)
        return false;
    std::vector<uint8_t> payload(MxLoad32(header + 4));
    return ReadExactly(fd, payload.data(), payload.size(), 2000);
}

/// Milliseconds until the server closes the connection (-1: not within the time).
int64_t MsUntilClosed(int fd, int ms)
{
    const LXTime start = LXTime::Now();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return MsSince(start);
    }
}

std::vector<uint8_t> Header(uint32_t tag, uint32_t length)
{
    std::vector<uint8_t> h(8);
    MxStore32(h.data(), tag);
    MxStore32(h.data() + 4, length);
    return h;
}

/// Runs a test body on an LX thread of its own: a server thread that raises an exception waits for the
/// main thread's group, which a main thread blocked in a socket wait does not give up.
void OffMainThread(std::function<void()> body)
{
    const bool ended = RunOnLXThread(
        [&] {
            try {
                body();
            } catch (const LException& e) {
                ADD_FAILURE() << "LException " << e.GetCode();
            }
        },
        60000);
    if (!ended)
        ADD_FAILURE() << "the test body did not end in time";
}

/// A hand-made client: a transport of ours over a new connection to the path.
std::unique_ptr<CBasicSocketTransport> ClientTransport(const std::string& path)
{
    CCountedPtr<CNetworkIOSocket> s(new CNetworkIOSocket(CNetworkAddress(path.c_str()), MakeCallerSocketAgent(), 1));
    s->Connect();
    return std::make_unique<CBasicSocketTransport>(CCountedPtr<CDataPullSocket>(s.Get()), nullptr, true, MxModuleList());
}
}   // namespace

// Before the handshake a client that announces a huge element, or sends garbage, is dropped at once; the
// listener goes on serving new clients.
TEST(SocketServerTest, StrangersAreDroppedBeforeTheHandshake)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("strangers");
        auto link = MakeLink(true, path);
        struct Case {
            const char* name;
            std::vector<uint8_t> bytes;
        };
        std::vector<uint8_t> garbage = Header(0x0BADF00D, 6);
        for (uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01})
            garbage.push_back(b);
        const Case kCases[] = {
            {"huge length", Header(kHandshakeLogin, 0x7FFFFFF0)},
            {"largest length", Header(0x41414141, 0xFFFFFFFF)},
            {"garbage element", garbage},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            const int fd = RawConnect(path);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(ReadHello(fd));
            ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
            const int64_t ms = MsUntilClosed(fd, 3000);
            EXPECT_GE(ms, 0) << "the server kept the connection";
            EXPECT_LT(ms, 1000);
            close(fd);
        }
        const int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(ReadHello(fd));
        close(fd);
    });
}

// The modes a connection may state and what each one gets.
TEST(SocketServerTest, LinkModesOfHandMadeClients)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("modes");
        auto link = MakeLink(true, path);
        MxElement boolOptions(kSocketCallOptions, 0);
        boolOptions.Append(MxMakeTyped<uint8_t>(2, 0));
        MxElement intOptions(kSocketCallOptions, 0);
        MxAppendType8(intOptions, 1);
        MxElement counterOptions(kSocketReverseOptions, 0);
        MxAppendType8(counterOptions, 7);
        struct Case {
            const char* name;
            uint8_t mode;
            const MxElement* options;
            int32_t handshake;   // SmartHandshakeConnect's status
            bool keptOpen;       // after a successful handshake
        };
        const MxElement none{};
        const Case kCases[] = {
            {"mode 5 is not offered", 5, &none, kHandshakeModeNotOffered, false},
            {"mode 0 is not offered", 0, &none, kHandshakeModeNotOffered, false},
            {"mode 1 with an int flag: dropped unanswered", 1, &intOptions, -30396, false},
            {"mode 2 without a pending reverse connect: dropped", 2, &counterOptions, 0, false},
            {"mode 3 before any watched connection: dropped", 3, &none, 0, false},
            {"mode 4: kept as the watched connection", 4, &none, 0, true},
            {"mode 1: served", 1, &boolOptions, 0, true},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            auto client = ClientTransport(path);
            MxElement welcome;
            int32_t status;
            try {
                status = SmartHandshakeConnect(*client, welcome, c.mode, *c.options);
            } catch (const LException& e) {
                status = e.GetCode();
            }
            EXPECT_EQ(status, c.handshake);
            if (status != 0)
                continue;
            // A closed connection ends the next receive at once; a kept one reaches the deadline.
            CCountedPtr<CDataPullSocket> pull = client->GetPullSocket();
            static_cast<CNetworkIOSocket*>(pull.Get())->SetDeadline(InMs(300));
            MxElement next;
            const int code = StatusOf([&] { (void)client->Receive(next); });
            EXPECT_EQ(code, c.keptOpen ? -30393 : 0) << "receive";
            if (!c.keptOpen) {
                EXPECT_EQ(client->Receive(next), -30396);
            }
        }
    });
}

// A client opens its service connection the moment its watched one is welcomed: the server must already
// know the watched one then, and serve the service connection (it starts its own handshake on it) rather
// than close it. Fresh pairs, one after another, as a client that relinks makes them.
TEST(SocketServerTest, ServiceConnectionRightAfterTheWatchedOneIsServed)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("watched");
        auto link = MakeLink(true, path);
        for (int i = 0; i < 20; i++) {
            SCOPED_TRACE(i);
            MxElement welcome;
            auto watched = ClientTransport(path);
            ASSERT_EQ(SmartHandshakeConnect(*watched, welcome, kSocketLinkWatch, MxElement(kSocketWatchOptions, 0)), 0);
            auto service = ClientTransport(path);
            ASSERT_EQ(SmartHandshakeConnect(*service, welcome, kSocketLinkService, MxElement(kSocketServiceOptions, 0)), 0);
            CCountedPtr<CDataPullSocket> pull = service->GetPullSocket();
            static_cast<CNetworkIOSocket*>(pull.Get())->SetDeadline(InMs(5000));
            MxElement first;
            ASSERT_EQ(StatusOf([&] { ASSERT_EQ(service->Receive(first), 0); }), 0);
            EXPECT_EQ(first.Tag(), FourCC("Qhsk"));
        }
    });
}

// Without a client's service link a reverse connect fails at once.
TEST(SocketServerTest, ReverseConnectWithoutServiceLink)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("noservice");
        auto link = MakeLink(true, path);
        const LXTime start = LXTime::Now();
        auto* manager = dynamic_cast<CSmartNetworkConnectionManager*>(link->GetManager());
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(StatusOf([&] { delete manager->Connect({}, MxModuleList()); }), -30396);
        EXPECT_EQ(manager->ConnectLink({}, MxModuleList()), nullptr);   // the link layer's form: no exception
        EXPECT_LT(MsSince(start), 100);
    });
}

// A connection that stays silent after the greeting, or stops in the middle of its answer, is closed
// when its login window has passed, whatever the link deadline; meanwhile the server logs others in.
TEST(SocketServerTest, TheLoginWindowClosesWhatDoesNotLogIn)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("window");
        auto link = MakeLink(true, path, 60000);
        const LXTime opened = LXTime::Now();
        const int silent = RawConnect(path);
        const int half = RawConnect(path);
        ASSERT_GE(silent, 0);
        ASSERT_GE(half, 0);
        ASSERT_TRUE(ReadHello(silent));
        ASSERT_TRUE(ReadHello(half));
        const std::vector<uint8_t> header = Header(kHandshakeLogin, 40);
        ASSERT_EQ(write(half, header.data(), 5), 5);
        auto client = ClientTransport(path);
        MxElement welcome, options(kSocketCallOptions, 0);
        options.Append(MxMakeTyped<uint8_t>(2, 0));
        EXPECT_EQ(SmartHandshakeConnect(*client, welcome, kSocketLinkCall, options), 0);
        const int64_t windowMs = CSmartLoginQueue::kLoginWindow / 1000000;
        for (int fd : {silent, half}) {
            EXPECT_GE(MsUntilClosed(fd, int(windowMs) + 10000), 0);
            const int64_t ms = MsSince(opened);
            EXPECT_GE(ms, windowMs - 50);
            EXPECT_LT(ms, windowMs + 2000);
            close(fd);
        }
    });
}

// Destroying a link ends every wait of its threads promptly: the listener's accept, an accepted
// connection's handshake read, the client's read of a silent server and its connect retries.
TEST(SocketServerTest, DestroyingALinkEndsItsBlockedWaits)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("stop");
        {
            auto server = MakeLink(true, path);
            const int silent = RawConnect(path);   // holds a server thread in its handshake read
            ASSERT_GE(silent, 0);
            ASSERT_TRUE(ReadHello(silent));
            const LXTime start = LXTime::Now();
            server.reset();
            EXPECT_LT(MsSince(start), 1000);
            EXPECT_GE(MsUntilClosed(silent, 1000), 0);
            close(silent);
        }
        {
            // A listening socket that never answers: the client's service thread blocks reading 'Helo'.
            const std::string mutePath = TemporarySocketPath("mute");
            CCountedPtr<CNetworkListeningSocket> mute(
                new CNetworkListeningSocket(CNetworkAddress(mutePath.c_str()), nullptr, 5));
            auto client = MakeLink(false, mutePath);
            LXSleepMilliseconds(200);   // the client has connected and waits
            const LXTime start = LXTime::Now();
            client.reset();
            EXPECT_LT(MsSince(start), 1000);
        }
        {
            auto client = MakeLink(false, TemporarySocketPath("nobody"));   // retrying every 50 ms
            LXSleepMilliseconds(120);
            const LXTime start = LXTime::Now();
            client.reset();
            EXPECT_LT(MsSince(start), 1000);
        }
    });
}

// A socket file left by an earlier run is replaced; any other file at the path is left alone.
TEST(SocketServerTest, StalePathIsReplacedOnlyWhenItIsASocket)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("stale");
        {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            close(fd);   // the socket file stays behind
        }
        EXPECT_EQ(StatusOf([&] { MakeLink(true, path).reset(); }), 0);

        const std::string plain = TemporarySocketPath("plainfile");
        const int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(StatusOf([&] { MakeLink(true, plain).reset(); }), -3171);
        struct stat st{};
        ASSERT_EQ(stat(plain.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    });
}

// With the socket transport linked in, socket addresses get its manager; text that is no address fails.
TEST(SocketServerTest, SocketAddressesNeedTheRegisteredManager)
{
    OffMainThread([&] {
        const std::string path = TemporarySocketPath("family");
        auto link = MakeLink(true, path);
        EXPECT_NE(dynamic_cast<CSmartNetworkConnectionManager*>(link->GetManager()), nullptr);
        EXPECT_EQ(StatusOf([&] { MakeLink(true, std::string(200, 'x')); }), -50);
    });
}

// A hand-made client links (watched, then service connection) and answers the server's reverse connect
// by connecting back with the request's counter, or with an older one: only the current counter gives
// the server a calling transport; the old one is dropped and the reverse connect gives up after about
// a second.
TEST(SocketServerTest, ReverseConnectTakesOnlyTheCurrentCounter)
{
    OffMainThread([&] {
        for (const int32_t offset : {0, -1}) {
            SCOPED_TRACE(offset == 0 ? "current counter" : "old counter");
            const std::string path = TemporarySocketPath(offset == 0 ? "current" : "old");
            auto link = MakeLink(true, path);
            MxElement welcome;
            auto watched = ClientTransport(path);
            ASSERT_EQ(SmartHandshakeConnect(*watched, welcome, kSocketLinkWatch, MxElement(kSocketWatchOptions, 0)), 0);
            auto service = ClientTransport(path);
            ASSERT_EQ(SmartHandshakeConnect(*service, welcome, kSocketLinkService, MxElement(kSocketServiceOptions, 0)), 0);
            ASSERT_EQ(service->Serve(true), 0);   // the server's session handshake: 'Qhsk'
            ASSERT_EQ(service->Serve(true), 0);   // and 'Qbeg'
            // Link up on the server: its default link asks for a connection back.
            MxElement request;
            ASSERT_EQ(service->Receive(request), 0);
            ASSERT_EQ(request.Tag(), kReverseConnectRequest);
            MxElementReader r(request);
            const int32_t counter = MxReadType8(r);
            uint8_t mainThread = 0xFF;
            MxReadTypedValue(r.Next(), 2, &mainThread, 1);
            EXPECT_EQ(mainThread, 0);
            const LXTime asked = LXTime::Now();
            ASSERT_EQ(service->Send(MxElement(kReverseConnectReply, 0)), 0);

            auto back = ClientTransport(path);
            MxElement options(kSocketReverseOptions, 0);
            MxAppendType8(options, counter + offset);
            ASSERT_EQ(SmartHandshakeConnect(*back, welcome, kSocketLinkReverse, options), 0);
            if (offset == 0) {
                ASSERT_EQ(back->Serve(true), 0);   // the calling transport's session handshake
                ASSERT_EQ(back->Serve(true), 0);
                const LXTime end = InMs(5000);
                while (!link->GetFirstLinkTransport() && LXTime::Now() < end)
                    LXSleepMilliseconds(5);
                EXPECT_NE(link->GetFirstLinkTransport(), nullptr);
            } else {
                MxElement next;
                EXPECT_EQ(back->Receive(next), -30396);   // dropped
                // The link-up ends once the reverse connect has given up, without a calling transport.
                const LXTime end = InMs(5000);
                while (!link->IsLinkUp() && LXTime::Now() < end)
                    LXSleepMilliseconds(5);
                EXPECT_TRUE(link->IsLinkUp());
                EXPECT_GE(MsSince(asked), 900);
                EXPECT_LT(MsSince(asked), 3000);
                EXPECT_EQ(link->GetFirstLinkTransport(), nullptr);

                // An answer that comes after the server gave up is dropped too, and does not stand in the
                // way of the next reverse connect.
                auto late = ClientTransport(path);
                MxElement lateOptions(kSocketReverseOptions, 0);
                MxAppendType8(lateOptions, counter);
                ASSERT_EQ(SmartHandshakeConnect(*late, welcome, kSocketLinkReverse, lateOptions), 0);
                CCountedPtr<CDataPullSocket> latePull = late->GetPullSocket();
                static_cast<CNetworkIOSocket*>(latePull.Get())->SetDeadline(InMs(2000));
                int32_t lateStatus = 0;
                EXPECT_EQ(StatusOf([&] { lateStatus = late->Receive(next); }), 0);   // not kept waiting
                EXPECT_EQ(lateStatus, -30396);
                auto* manager = dynamic_cast<CSmartNetworkConnectionManager*>(link->GetManager());
                ASSERT_NE(manager, nullptr);
                std::atomic<MxTransport*> made{nullptr};
                LXSemaphore connected(0);
                (new LambdaRunner([&] { made = manager->ConnectLink({}, MxModuleList()); }, &connected))->Start();
                CCountedPtr<CDataPullSocket> pull = service->GetPullSocket();
                static_cast<CNetworkIOSocket*>(pull.Get())->SetDeadline(InMs(3000));
                ASSERT_EQ(service->Receive(request), 0);
                MxElementReader again(request);
                const int32_t next_counter = MxReadType8(again);
                EXPECT_GT(next_counter, counter);
                ASSERT_EQ(service->Send(MxElement(kReverseConnectReply, 0)), 0);
                auto second = ClientTransport(path);
                MxElement secondOptions(kSocketReverseOptions, 0);
                MxAppendType8(secondOptions, next_counter);
                ASSERT_EQ(SmartHandshakeConnect(*second, welcome, kSocketLinkReverse, secondOptions), 0);
                ASSERT_EQ(second->Serve(true), 0);
                ASSERT_EQ(second->Serve(true), 0);
                ASSERT_EQ(connected.Wait(InMs(5000)), 0);
                EXPECT_NE(made.load(), nullptr);
                delete made.load();
            }
        }
    });
}
