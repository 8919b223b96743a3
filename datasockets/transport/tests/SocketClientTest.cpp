// The client side in this process, met by a hand-made server: the order of its connections and link
// modes, and its answers to reverse-connect requests.

#include "datasockets/transport/CBasicSocketTransport.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "datasockets/tests/SocketTestSupport.h"

#include "rpc/link/CSmartTransport.h"
#include "rpc/link/SmartHandshake.h"

#include "rpc/MxErrors.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
/// A server end of our own that records the mode and options each connection states.
class RecordingTransport : public CBasicSocketTransport {
public:
    explicit RecordingTransport(const CCountedPtr<CNetworkIOSocket>& socket)
        : CBasicSocketTransport(CCountedPtr<CDataPullSocket>(socket.Get()), nullptr, true, MxListLocalModules())
    {
    }
    int32_t AcceptLinkMode(int32_t mode, MxElement&, const MxElement& options) override
    {
        mMode = mode;
        mOptions = options;
        return 0;
    }
    int32_t mMode = -1;
    MxElement mOptions;
};

/// Accepts one connection and runs the accepting side of the link handshake on it.
std::unique_ptr<RecordingTransport> AcceptLinked(CNetworkListeningSocket& listening, LXTime deadline)
{
    listening.SetDeadline(deadline);
    const int fd = listening.Accept();
    CCountedPtr<CNetworkIOSocket> socket(new CNetworkIOSocket(fd, MakeCallerSocketAgent(), 1));
    auto t = std::make_unique<RecordingTransport>(socket);
    EXPECT_EQ(SmartHandshakeAccept(*t, kSocketAllowedModes), 0);
    return t;
}

MxElement ReverseRequest(int32_t counter, bool wellFormed)
{
    MxElement request(kReverseConnectRequest, 0);
    MxAppendType8(request, counter);
    if (wellFormed)
        request.Append(MxMakeTyped<uint8_t>(2, 0));
    else
        MxAppendType8(request, 0);   // the flag must be a typed boolean
    return request;
}
}   // namespace

// The client links with a watched connection (mode 4), then its service connection (mode 3), then a
// calling connection (mode 1, asking for serving on a connection thread). On the service connection it
// answers a well-formed 'thrQ' with 'thrR' and connects back in mode 2 with the request's counter; a
// malformed one is a protocol error and brings no connection.
TEST(SocketClientTest, ServiceLinkAndReverseConnectRequests)
{
    ASSERT_TRUE(RunOnLXThread(
        [] {
            try {
                const std::string path = TemporarySocketPath("handmade");
                CCountedPtr<CNetworkListeningSocket> listening(
                    new CNetworkListeningSocket(CNetworkAddress(path.c_str()), MakeCallerSocketAgent(), 5));
                auto client = std::make_unique<CSmartTransport>(false, CNetworkAddress(path.c_str()), false,
                                                                MxModuleList(), 50000000, 0);
                auto watched = AcceptLinked(*listening, InMs(5000));
                EXPECT_EQ(watched->mMode, kSocketLinkWatch);
                EXPECT_EQ(watched->mOptions.Tag(), kSocketWatchOptions);
                auto service = AcceptLinked(*listening, InMs(5000));
                EXPECT_EQ(service->mMode, kSocketLinkService);
                EXPECT_EQ(service->mOptions.Tag(), kSocketServiceOptions);
                // Link up on the client: it opens its calling transport before it serves the service link.
                auto calling = AcceptLinked(*listening, InMs(5000));
                EXPECT_EQ(calling->mMode, kSocketLinkCall);
                EXPECT_EQ(calling->mOptions.Tag(), kSocketCallOptions);
                uint8_t flag = 0xFF;
                MxReadTypedValue(MxElementReader(calling->mOptions).Next(), 2, &flag, 1);
                EXPECT_EQ(flag, 0);
                ASSERT_EQ(calling->Serve(true), 0);   // its session handshake: 'Qhsk'
                ASSERT_EQ(calling->Serve(true), 0);   // and 'Qbeg'
                ASSERT_EQ(MxTransport::Handshake(*service, 100), 0);

                MxElement reply;
                EXPECT_EQ(StatusOf([&] { (void)service->SendAndWait(reply, ReverseRequest(5, false)); }), kMxErrProtocol);
                EXPECT_EQ(StatusOf([&] { (void)AcceptLinked(*listening, InMs(300)); }), -30393);   // nothing came

                ASSERT_EQ(MxRemoteTransport::CallAndServe(*service, reply, ReverseRequest(7, true), kReverseConnectReply), 0);
                EXPECT_EQ(reply.Length(), 0u);
                auto back = AcceptLinked(*listening, InMs(5000));
                EXPECT_EQ(back->mMode, kSocketLinkReverse);
                EXPECT_EQ(back->mOptions.Tag(), kSocketReverseOptions);
                MxElementReader r(back->mOptions);
                EXPECT_EQ(MxReadType8(r), 7);
                client.reset();
            } catch (const LException& e) {
                ADD_FAILURE() << "LException " << e.GetCode();
            }
        },
        60000));
}
