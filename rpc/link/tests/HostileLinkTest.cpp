// A hostile local client against an accepting link that takes connects from any process of the user:
// bogus connects never keep the peer slot, and a peer that links and never answers does not hold up the
// link's teardown.

#include "LinkTestProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
std::string Service(const char* tag)
{
    static int counter = 0;
    return "com.kinoport.hostile." + std::string(tag) + "." + std::to_string(getpid()) + "." +
           std::to_string(++counter);
}

/// Sends one hostile 'MxCt' and waits until the service has read it.
void SendBogusConnect(const std::string& service, const char* kind)
{
    LinkTestProcess hostile(LINK_HOSTILE_PEER, {"connect", service, kind}, false);
    EXPECT_TRUE(hostile.WaitForLine("sent", 20000)) << kind << ": " << hostile.Output();
    EXPECT_EQ(hostile.Wait(20000), 0) << kind;
}
}   // namespace

// Connects whose port right is no live connection, or one that cannot be answered, do not keep the server's
// peer slot: the genuine client that comes next links and calls.
TEST(HostileLinkTest, BogusConnectsLeaveThePeerSlotFree)
{
    const std::string name = Service("bogus");
    LinkTestProcess server({"server", name, "0", "serve"});
    ASSERT_TRUE(server.WaitForLine("address $Mach:[" + name + "]", 20000)) << server.Output();
    // The hostile peer connects to the service's socket once, without a look-up that waits for it.
    ASSERT_TRUE(server.WaitForLine("transport started", 20000)) << server.Output();
    // A full connection passes the layer's checks, but the server's answer cannot be sent through it.
    for (const char* kind : {"devnull", "pipe", "memfd", "closed", "dgram", "full"}) {
        SCOPED_TRACE(kind);
        SendBogusConnect(name, kind);
    }
    LinkTestProcess client({"client", name, "0", "simplecall"});
    EXPECT_EQ(client.Wait(20000), 0) << client.Output();
    EXPECT_EQ(server.Wait(20000), 0) << server.Output();
}

// A squatter links with a live socket and never answers the calling transport's 'MxPt': the server's
// teardown ends that wait at once, long before the link deadline.
TEST(HostileLinkTest, ASilentSquatterDoesNotHoldUpTheTeardown)
{
    const std::string name = Service("squat");
    LinkTestProcess server({"server", name, "0", "squatted"}, "MX_LINK_DEADLINE_MS=30000");
    ASSERT_TRUE(server.WaitForLine("address $Mach:[" + name + "]", 20000)) << server.Output();
    ASSERT_TRUE(server.WaitForLine("transport started", 20000)) << server.Output();
    LinkTestProcess squatter(LINK_HOSTILE_PEER, {"connect", name, "live", std::to_string(server.Pid())}, false);
    // Longer than the server's own wait for the link, so that a link that never came is told by its check.
    ASSERT_TRUE(server.WaitForLine("last step", 30000)) << server.Output() << squatter.Output();
    const int64_t last = LinkTestProcess::NowMs();
    EXPECT_EQ(server.Wait(20000), 0) << server.Output() << squatter.Output();
    // The teardown is timed by the server: the test's own scheduling on a loaded machine does not count.
    long long tornDown = -1;
    const std::string line = server.WaitForLineStarting("torn down in ", 0);
    ASSERT_EQ(std::sscanf(line.c_str(), "torn down in %lld ms", &tornDown), 1) << server.Output();
    EXPECT_LT(tornDown, 2000) << server.Output();
    // Seen from here it still ends far sooner than the 30 s link deadline.
    EXPECT_LT(LinkTestProcess::NowMs() - last, 15000) << server.Output();
    // The server did answer the connect: it had taken the squatter as its peer.
    EXPECT_TRUE(squatter.WaitForLine("answered", 20000)) << squatter.Output();
}
