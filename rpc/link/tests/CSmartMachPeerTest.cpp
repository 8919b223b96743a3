// A transport given its peer process links with that process only, on either side of the link.

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"

#include "foundation/LXThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
std::string Address(const char* tag)
{
    static int counter = 0;
    return "$Mach:[com.kinoport.peertest." + std::string(tag) + "." + std::to_string(getpid()) + "." +
           std::to_string(++counter) + "]";
}

/// Whose 'MxCt' each side takes, case by case; the failed cases are named on the standard error stream
/// and counted. Runs with the LX runtime, whose threads a transport uses and frees.
int CheckConnectsTaken()
{
    if (LXInitialize() != 0)
        return 100;
    const int32_t peer = 4242;
    struct Case {
        const char* what;
        bool accepting;
        int32_t peer;
        int32_t sender;
        bool taken;
    };
    const Case kCases[] = {
        {"connecting, no peer, unknown sender", false, 0, 0, true},
        {"connecting, no peer, any sender", false, 0, 17, true},
        {"connecting, the peer", false, peer, peer, true},
        {"connecting, another process", false, peer, peer + 1, false},
        {"connecting, unknown sender", false, peer, 0, false},
        {"accepting, no peer, any sender", true, 0, 17, true},
        {"accepting, the peer", true, peer, peer, true},
        {"accepting, another process", true, peer, peer + 1, false},
        {"accepting, unknown sender", true, peer, 0, false},
    };
    int failed = 0;
    for (const Case& c : kCases) {
        // A connecting side finds no service and keeps retrying; neither side links here.
        auto transport = std::make_unique<CSmartTransport>(c.accepting, CNetworkAddress(Address("taken").c_str()),
                                                           false, MxModuleList(), 50000000, 0, c.peer);
        auto* manager = dynamic_cast<CSmartMachConnectionManager*>(transport->GetManager());
        const bool ok = transport->GetPeerProcess() == c.peer && manager &&
                        manager->AcceptsConnectFrom(c.sender) == c.taken && !manager->IsLinkUp();
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", c.what);
            ++failed;
        }
        transport.reset();
    }
    LXJoinFinishedThreads();
    return failed;
}
}   // namespace

// With no peer named, any process's 'MxCt' is taken (0 when the sender is not known); with one, that
// process's alone, on either side.
TEST(CSmartMachPeerTest, ConnectsAreTakenFromThePeerOnly)
{
    // A freshly started child: earlier tests of this process leave threads, which a forked child would
    // inherit the state of.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(CheckConnectsTaken()), testing::ExitedWithCode(0), "");
}
