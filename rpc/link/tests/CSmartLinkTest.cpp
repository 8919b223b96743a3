#include "LinkTestProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
std::string Service(const char* tag)
{
    static int counter = 0;
    return "com.kinoport.linktest." + std::string(tag) + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

void ExpectClean(LinkTestProcess& p, const char* who)
{
    const int status = p.Wait(20000);
    EXPECT_EQ(status, 0) << who << " exit; output:\n" << p.Output();
}
}   // namespace

// Calls both ways in every pair of serving modes, with nested callbacks; a busy default link gives a
// second thread its own calling transport; both ends exit cleanly.
TEST(CSmartLinkTest, CallsBothWaysInBothServingModes)
{
    for (const char* serverMain : {"0", "1"})
        for (const char* clientMain : {"0", "1"}) {
            SCOPED_TRACE(std::string("server asks main ") + serverMain + ", client asks main " + clientMain);
            const std::string name = Service("calls");
            // A side that asks for main-thread serving expects its calls to run on the peer's main thread.
            LinkTestProcess server({"server", name, serverMain, "calls"},
                                   serverMain[0] == '1' ? "PEER_SERVES_ON_MAIN=1" : nullptr);
            LinkTestProcess client({"client", name, clientMain, "calls"},
                                   clientMain[0] == '1' ? "PEER_SERVES_ON_MAIN=1" : nullptr);
            EXPECT_TRUE(client.WaitForLine("links 2", 20000)) << client.Output();
            EXPECT_TRUE(client.HasLine("added link kind 1 owned 1")) << client.Output();
            ExpectClean(client, "client");
            ExpectClean(server, "server");
        }
}

// The client looks the service up every retry interval until the server registers.
TEST(CSmartLinkTest, RetriesUntilTheServerRegisters)
{
    const std::string name = Service("retry");
    LinkTestProcess client({"client", name, "0", "linkonly"});
    usleep(400000);   // the client has been retrying meanwhile
    LinkTestProcess server({"server", name, "0", "serve"});
    // Timed from the server's last line before it registers, so that a slow process start (sanitizers,
    // a loaded machine) does not count.
    ASSERT_TRUE(server.WaitForLine("address $Mach:[" + name + "]", 10000)) << server.Output();
    const int64_t started = LinkTestProcess::NowMs();
    ASSERT_TRUE(client.WaitForLine("link up", 10000)) << client.Output();
    // Retries 50 ms apart: the link follows the registration well before the hub's 1 s tick (a hub that
    // missed the first retry's time links about 600 ms after it).
    EXPECT_LT(LinkTestProcess::NowMs() - started, 450) << client.Output();
    ExpectClean(client, "client");
    server.Kill();
}

// Nobody registers: the deadline-passed event fires after the (shortened) link deadline.
TEST(CSmartLinkTest, DeadlinePassesWhenNobodyRegisters)
{
    const int64_t started = LinkTestProcess::NowMs();
    LinkTestProcess client({"client", Service("nobody"), "0", "deadline"}, "MX_LINK_DEADLINE_MS=300");
    ASSERT_TRUE(client.WaitForLine("deadline passed", 10000)) << client.Output();
    const int64_t took = LinkTestProcess::NowMs() - started;
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 3000);
    EXPECT_FALSE(client.HasLine("link up"));
    ExpectClean(client, "client");
}

// Killing the peer: every blocked call ends with -30396 within a second, then link down and deadline passed.
TEST(CSmartLinkTest, KilledPeerEndsBlockedCallsAndTheLink)
{
    const std::string name = Service("kill");
    LinkTestProcess server({"server", name, "0", "serve"});
    LinkTestProcess client({"client", name, "0", "kill"}, "MX_LINK_DEADLINE_MS=400");
    ASSERT_TRUE(client.WaitForLine("calling", 10000)) << client.Output();
    usleep(300000);   // the second thread's call is under way too
    const int64_t killed = LinkTestProcess::NowMs();
    server.Kill();
    ASSERT_TRUE(client.WaitForLine("call ended -30396", 5000)) << client.Output();
    ASSERT_TRUE(client.WaitForLine("thread call ended -30396", 5000)) << client.Output();
    EXPECT_LT(LinkTestProcess::NowMs() - killed, 1000);
    ASSERT_TRUE(client.WaitForLine("deadline passed after loss", 5000)) << client.Output();
    EXPECT_LT(client.LineIndex("link down"), client.LineIndex("deadline passed after loss")) << client.Output();
    ExpectClean(client, "client");
}

// A different key on the accepting side: 'Fail' {-7111}, and no calling transport.
TEST(CSmartLinkTest, WrongKeyGivesNoLink)
{
    const std::string name = Service("key");
    LinkTestProcess server({"server", name, "0", "serve"}, "MX_LINK_KEY=00112233445566778899");
    LinkTestProcess client({"client", name, "0", "wrongkey"});
    ASSERT_TRUE(client.WaitForLine("connect -7111", 10000)) << client.Output();
    EXPECT_FALSE(client.HasLine("failed")) << client.Output();
    ExpectClean(client, "client");
    server.Kill();
}

// With the shared-link policy the busy default link gives the thread a new shared link, which turns
// into a shared link (any thread, locked per call) at its first use.
TEST(CSmartLinkTest, NewSharedLinkBecomesSharedAtFirstUse)
{
    const std::string name = Service("shared");
    LinkTestProcess server({"server", name, "0", "calls"});
    LinkTestProcess client({"client", name, "0", "calls"}, "PEER_SHARED_LINKS=1");
    EXPECT_TRUE(client.WaitForLine("links 2", 20000)) << client.Output();
    EXPECT_TRUE(client.HasLine("added link kind 2 owned 0")) << client.Output();
    ExpectClean(client, "client");
    ExpectClean(server, "server");
}

// Addresses that carry a port name: the accepting side skips registration, the connecting side the
// look-up (each test peer registers or looks the service up itself and passes the port on).
TEST(CSmartLinkTest, PortNameAddressesLink)
{
    const std::string name = Service("byport");
    LinkTestProcess server({"server", name, "0", "serve"}, "PEER_BY_PORT=1");
    LinkTestProcess client({"client", name, "0", "simplecall"}, "PEER_BY_PORT=1");
    ASSERT_TRUE(client.WaitForLine("exiting 0", 20000)) << client.Output();
    ExpectClean(client, "client");
    ExpectClean(server, "server");
    for (LinkTestProcess* p : {&server, &client}) {
        bool byPort = false;
        for (const std::string& line : p->Lines()) {
            unsigned port = 0;
            char rest = 0;
            byPort |= std::sscanf(line.c_str(), "address $Mach:%u%c", &port, &rest) == 1 && port != 0;
        }
        EXPECT_TRUE(byPort) << p->Output();
    }
}

// A second connecting peer knocks while the first is linked: its 'MxCt' is ignored, it never links and
// its deadline passes, and the first link goes on undisturbed.
TEST(CSmartLinkTest, SecondPeerIsIgnoredWhileLinked)
{
    const std::string name = Service("second");
    LinkTestProcess server({"server", name, "0", "serve"});
    LinkTestProcess first({"client", name, "0", "simplecall"}, "PEER_LINGER=1");
    ASSERT_TRUE(first.WaitForLine("link up", 10000)) << first.Output();
    LinkTestProcess second({"client", name, "0", "deadline"}, "MX_LINK_DEADLINE_MS=500");
    ASSERT_TRUE(second.WaitForLine("deadline passed", 10000)) << second.Output();
    EXPECT_FALSE(second.HasLine("link up")) << second.Output();
    ExpectClean(second, "second client");
    ExpectClean(first, "first client");
    ExpectClean(server, "server");
}

// Serving modes 2 and 3, asked for by a link opened by hand: in mode 3 the peer's thread ends at once
// (the link dies); in mode 2 the peer runs the session handshake as a client over the link and keeps it.
TEST(CSmartLinkTest, ServingModesTwoAndThree)
{
    const std::string name = Service("modes");
    LinkTestProcess server({"server", name, "0", "serve"});
    LinkTestProcess client({"client", name, "0", "modes"});
    ASSERT_TRUE(client.WaitForLine("exiting 0", 20000)) << client.Output();
    for (const char* line : {"mode 3 handshake 0", "mode 3 link ended -30396", "mode 2 handshake 0",
                             "mode 2 session handshake served", "mode 2 link kept"})
        EXPECT_TRUE(client.HasLine(line)) << line << "\n" << client.Output();
    ExpectClean(client, "client");
    ExpectClean(server, "server");
}
