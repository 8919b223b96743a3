// Two real processes linked over each socket family: the test starts both ends as peer programs.

#include "rpc/link/tests/LinkTestProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
/// A TCP port that was free a moment ago on the loopback address of the family.
int FreePort(int family)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    close(fd);
    return port;
}

struct Family {
    const char* name;
    std::string (*address)();
};

std::string UnixAddress()
{
    static int counter = 0;
    return "/tmp/kpsocklink." + std::to_string(getpid()) + "." + std::to_string(++counter);
}
std::string Inet4Address() { return "127.0.0.1:" + std::to_string(FreePort(AF_INET)); }
std::string Inet6Address() { return "[::1]:" + std::to_string(FreePort(AF_INET6)); }

const Family kFamilies[] = {
    {"UNIX-domain", &UnixAddress},
    {"IPv4", &Inet4Address},
    {"IPv6", &Inet6Address},
};

void ExpectClean(LinkTestProcess& p, const char* who)
{
    const int status = p.Wait(20000);
    EXPECT_EQ(status, 0) << who << " exit; output:\n" << p.Output();
}

struct PathRemover {
    std::string path;
    ~PathRemover()
    {
        if (path[0] == '/')
            unlink(path.c_str());
    }
};
}   // namespace

// Calls both ways with nested callbacks and exceptions; the server calls over a connection that the
// client opened back on its request. Each side asks for main-thread serving once.
TEST(SocketLinkTest, CallsBothWaysOverEachFamily)
{
    for (const Family& f : kFamilies)
        for (const char* clientMain : {"0", "1"}) {
            SCOPED_TRACE(std::string(f.name) + ", client asks main " + clientMain);
            const std::string address = f.address();
            PathRemover remover{address};
            const char* serverMain = clientMain[0] == '1' ? "0" : "1";
            LinkTestProcess server({"server", address, serverMain, "calls"},
                                   serverMain[0] == '1' ? "PEER_SERVES_ON_MAIN=1" : nullptr);
            ASSERT_TRUE(server.WaitForLine("started", 10000)) << server.Output();
            LinkTestProcess client({"client", address, clientMain, "calls"},
                                   clientMain[0] == '1' ? "PEER_SERVES_ON_MAIN=1" : nullptr);
            EXPECT_TRUE(client.WaitForLine("exiting 0", 30000)) << client.Output();
            ExpectClean(client, "client");
            EXPECT_TRUE(server.WaitForLine("server calls", 10000)) << server.Output();
            ExpectClean(server, "server");
        }
}

// Killing either end ends the other's blocked calls with -30396 and brings its link down.
TEST(SocketLinkTest, KilledPeerEndsBlockedCalls)
{
    for (const Family& f : kFamilies)
        for (const char* survivor : {"client", "server"}) {
            SCOPED_TRACE(std::string(f.name) + ", " + survivor + " survives");
            const std::string address = f.address();
            PathRemover remover{address};
            const bool clientSurvives = std::string(survivor) == "client";
            LinkTestProcess server({"server", address, "0", clientSurvives ? "serve" : "kill"});
            ASSERT_TRUE(server.WaitForLine("started", 10000)) << server.Output();
            LinkTestProcess client({"client", address, "0", clientSurvives ? "kill" : "serve"});
            LinkTestProcess& alive = clientSurvives ? client : server;
            LinkTestProcess& victim = clientSurvives ? server : client;
            ASSERT_TRUE(alive.WaitForLine("calling", 20000)) << alive.Output();
            // Both calls are under way once the peer has started sleeping in them.
            ASSERT_TRUE(victim.WaitForLine("slow 2", 20000)) << victim.Output();
            const int64_t killed = LinkTestProcess::NowMs();
            victim.Kill();
            ASSERT_TRUE(alive.WaitForLine("call ended -30396", 5000)) << alive.Output();
            ASSERT_TRUE(alive.WaitForLine("thread call ended -30396", 5000)) << alive.Output();
            EXPECT_LT(LinkTestProcess::NowMs() - killed, 2000);
            ASSERT_TRUE(alive.WaitForLine("link down", 5000)) << alive.Output();
            ExpectClean(alive, survivor);
        }
}

// The survivor links again when its peer comes back, whichever end that is.
TEST(SocketLinkTest, SurvivorRelinksWhenThePeerComesBack)
{
    for (const Family& f : kFamilies)
        for (const char* survivor : {"client", "server"}) {
            SCOPED_TRACE(std::string(f.name) + ", " + survivor + " survives");
            const std::string address = f.address();
            PathRemover remover{address};
            const bool clientSurvives = std::string(survivor) == "client";
            const char* other = clientSurvives ? "server" : "client";
            LinkTestProcess alive({survivor, address, "0", "relink"});
            if (!clientSurvives) {
                ASSERT_TRUE(alive.WaitForLine("started", 10000)) << alive.Output();
            }
            {
                LinkTestProcess first({other, address, "0", "serve"});
                ASSERT_TRUE(alive.WaitForLine("first link", 20000)) << alive.Output();
                first.Kill();
            }
            ASSERT_TRUE(alive.WaitForLine("link down", 5000)) << alive.Output();
            LinkTestProcess second({other, address, "0", "serve"});
            ASSERT_TRUE(alive.WaitForLine("relinked", 20000)) << alive.Output();
            ExpectClean(alive, survivor);
            ExpectClean(second, other);
        }
}

// Nobody at the other end: the deadline passes once, after the link deadline, on either side.
TEST(SocketLinkTest, DeadlinePassesWithoutAPeer)
{
    for (const char* side : {"client", "server"}) {
        SCOPED_TRACE(side);
        const std::string address = UnixAddress();
        PathRemover remover{address};
        const int64_t started = LinkTestProcess::NowMs();
        LinkTestProcess p({side, address, "0", "deadline"}, "PEER_LINK_DEADLINE_MS=300");
        ASSERT_TRUE(p.WaitForLine("deadline passed", 10000)) << p.Output();
        const int64_t took = LinkTestProcess::NowMs() - started;
        EXPECT_GE(took, 300);
        EXPECT_LT(took, 3000);
        EXPECT_FALSE(p.HasLine("link up"));
        ExpectClean(p, side);
    }
}

// Connections that never log in: at most 64 wait in their handshake (the rest are closed at once), each
// is closed at the link deadline, and a good client still links and calls.
TEST(SocketLinkTest, IdleConnectionsDoNotLockOutAClient)
{
    const int port = FreePort(AF_INET);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    LinkTestProcess server({"server", address, "0", "calls"}, "MX_LINK_DEADLINE_MS=3000", "PEER_FILE_LIMIT=1024");
    ASSERT_TRUE(server.WaitForLine("started", 10000)) << server.Output();
    LinkTestProcess idle(LINK_HOSTILE_PEER, {"idle", "127.0.0.1", std::to_string(port), "360", "15000"}, false);
    ASSERT_TRUE(idle.WaitForLine("idle 360", 20000)) << idle.Output();
    const int64_t opened = LinkTestProcess::NowMs();
    LinkTestProcess client({"client", address, "0", "calls"});
    EXPECT_TRUE(client.WaitForLine("exiting 0", 30000)) << client.Output();
    ExpectClean(client, "client");
    ExpectClean(server, "server");
    // Every idle connection was closed by the server: the excess at once, the others at the deadline.
    EXPECT_TRUE(idle.WaitForLine("closed 360", 20000)) << idle.Output();
    const std::string atOnce = idle.WaitForLineStarting("closed at once ", 0);
    ASSERT_FALSE(atOnce.empty()) << idle.Output();
    EXPECT_GE(std::stoi(atOnce.substr(15)), 360 - 64) << idle.Output();
    EXPECT_LT(LinkTestProcess::NowMs() - opened, 15000);
}
