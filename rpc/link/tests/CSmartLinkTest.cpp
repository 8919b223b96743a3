#include "LinkTestProcess.h"

#include <gtest/gtest.h>

#include <csignal>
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
    const int64_t started = LinkTestProcess::NowMs();
    LinkTestProcess server({"server", name, "0", "serve"});
    ASSERT_TRUE(client.WaitForLine("link up", 10000)) << client.Output();
    // Retries 50 ms apart: the link follows the registration well before the next 1 s tick.
    EXPECT_LT(LinkTestProcess::NowMs() - started, 700) << client.Output();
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
