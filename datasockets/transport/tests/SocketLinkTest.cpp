// Two real processes linked over each socket family: the test starts both ends as peer programs.

#include "datasockets/transport/CSmartLoginQueue.h"

#include "rpc/link/tests/LinkTestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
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

/// The threads of a process, from its task folder.
int ThreadCount(pid_t pid)
{
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

/// Waits until the process has the thread count again: the threads of a client that has gone take a
/// moment to end.
bool WaitForThreadCount(pid_t pid, int count, int ms)
{
    const int64_t end = LinkTestProcess::NowMs() + ms;
    while (ThreadCount(pid) != count) {
        if (LinkTestProcess::NowMs() > end)
            return false;
        usleep(10000);
    }
    return true;
}

// Connections that never log in, held open and opened again as the server closes them: each costs the
// server no thread, each is closed within the login window, and a good client links well inside it every
// time, also when there are more of them than the server has descriptors for (under the usual limit of
// 1024 the oldest make room). A locked-out client waits for idle windows on every try; a loaded machine
// only delays some tries, so most must link within 2 s and none may take two windows.
TEST(SocketLinkTest, IdleConnectionsDoNotLockOutAClient)
{
    constexpr int64_t kWindowMs = CSmartLoginQueue::kLoginWindow / 1000000;
    struct Case {
        const char* family;
        int connections;
        const char* fileLimit;   // the server's; null: the test runner's own
    };
    const Case kCases[] = {
        {"IPv4", 64, "PEER_FILE_LIMIT=1024"},     {"UNIX-domain", 64, "PEER_FILE_LIMIT=1024"},
        {"IPv4", 300, "PEER_FILE_LIMIT=1024"},    {"UNIX-domain", 300, "PEER_FILE_LIMIT=1024"},
        {"IPv4", 1000, "PEER_FILE_LIMIT=1024"},   {"UNIX-domain", 1000, "PEER_FILE_LIMIT=1024"},
        {"IPv4", 1000, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.family) + ", " + std::to_string(c.connections) + " idle connections, " +
                     (c.fileLimit ? c.fileLimit : "the runner's file limit"));
        const bool unixDomain = std::string(c.family) == "UNIX-domain";
        const std::string address = unixDomain ? UnixAddress() : Inet4Address();
        PathRemover remover{address};
        LinkTestProcess server({"server", address, "0", "serve"}, c.fileLimit);
        ASSERT_TRUE(server.WaitForLine("started", 10000)) << server.Output();
        const int idleThreads = ThreadCount(server.Pid());
        ASSERT_GT(idleThreads, 0);
        LinkTestProcess idle(SOCKET_IDLE_PEER, {address, std::to_string(c.connections), "60000"}, false);
        ASSERT_TRUE(idle.WaitForLine("idle " + std::to_string(c.connections), 30000)) << idle.Output();
        EXPECT_EQ(ThreadCount(server.Pid()), idleThreads);
        LinkTestProcess client({"client", address, "0", "tries"});
        EXPECT_TRUE(client.WaitForLine("exiting 0", 60000)) << client.Output();
        std::vector<int64_t> linkMs;
        for (const std::string& line : client.Lines())
            if (line.rfind("try ", 0) == 0 && line.find(" linked in ") != std::string::npos)
                linkMs.push_back(std::stoll(line.substr(line.find(" linked in ") + 11)));
        ASSERT_EQ(linkMs.size(), 10u) << client.Output();
        std::sort(linkMs.begin(), linkMs.end());
        EXPECT_LT(linkMs[7], 2000) << client.Output();   // eight of the ten
        EXPECT_LT(linkMs[9], 2 * kWindowMs) << client.Output();
        ExpectClean(client, "client");
        // While the server still serves, every idle connection has been closed, none later than its
        // login window (counted here from its connect, so with a margin for the backlog and a loaded
        // machine).
        const std::string closed = idle.WaitForLineStarting("every one closed, longest ", 30000);
        ASSERT_FALSE(closed.empty()) << idle.Output();
        EXPECT_LT(std::stoll(closed.substr(26)), kWindowMs + 2000) << idle.Output();
        EXPECT_FALSE(server.HasLine("exiting 0")) << server.Output();
        EXPECT_TRUE(WaitForThreadCount(server.Pid(), idleThreads, 20000)) << ThreadCount(server.Pid());
        LinkTestProcess finish({"client", address, "0", "finish"});
        ExpectClean(finish, "finishing client");
        ExpectClean(server, "server");
    }
}
