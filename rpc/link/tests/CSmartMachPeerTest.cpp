// A transport given its peer process links with that process only, on either side of the link.

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"

#include <gtest/gtest.h>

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
}   // namespace

// Whose 'MxCt' each side takes: with no peer named, any process's (0 when the sender is not known);
// with one, that process's alone.
TEST(CSmartMachPeerTest, ConnectsAreTakenFromThePeerOnly)
{
    const int32_t peer = 4242;
    struct Case {
        const char* what;
        bool accepting;
        int32_t peer;
        int32_t sender;
        bool taken;
    };
    const Case cases[] = {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A connecting side finds no service and keeps retrying; neither side links here.
        CSmartTransport transport(c.accepting, CNetworkAddress(Address("taken").c_str()), false, MxModuleList(),
                                  50000000, 0, c.peer);
        EXPECT_EQ(transport.GetPeerProcess(), c.peer);
        auto* manager = dynamic_cast<CSmartMachConnectionManager*>(transport.GetManager());
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->AcceptsConnectFrom(c.sender), c.taken);
        EXPECT_FALSE(manager->IsLinkUp());
    }
}
