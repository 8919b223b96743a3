/*
 * Tests the login handshake of a smart link from both ends. Two transports share a pair of
 * in-memory queues, and as a receive blocks, the accepting side or a scripted peer runs on a
 * second thread while the test thread plays the other side. What the second thread wrote is read
 * only after it has been joined. The response is compared with one computed through OpenSSL,
 * refusals are provoked with hand-made messages, and the last test takes the accepting side in
 * steps without any transport.
 */
#include "rpc/link/SmartHandshake.h"

#include "rpc/MxErrors.h"
#include "rpc/testing/MxTestTransports.h"

#include "foundation/LException.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <thread>

namespace {
// An accepting transport that records what AcceptLinkMode saw.
class Recording : public MxQueueTransport {
public:
    using MxQueueTransport::MxQueueTransport;
    // Takes whatever mode it is offered; the welcome of type 8 set here is what the connecting
    // side gets back.
    int32_t AcceptLinkMode(int32_t mode, MxElement& welcome, const MxElement& options) override
    {
        seenMode = mode;
        seenOptions = options;
        welcome = MxMakeTyped(8, int32_t(4242));
        return 0;
    }
    // Differs from the modes the tests offer, so an acceptor that was not asked shows up as a
    // mismatch.
    int32_t seenMode = -100;
    MxElement seenOptions;
};

// The channels are crossed: accepting reads a and writes b, connecting reads b and writes a. They
// are declared before the transports because members are initialised in that order.
struct Pair {
    std::shared_ptr<MxQueueTransport::Channel> a = std::make_shared<MxQueueTransport::Channel>();
    std::shared_ptr<MxQueueTransport::Channel> b = std::make_shared<MxQueueTransport::Channel>();
    Recording accepting{a, b};
    MxQueueTransport connecting{b, a};
};

// Computes the expected response on its own: HMAC-MD5 over the challenge as decimal text, then the
// four 32-bit words of the digest folded to 64 bits, words 1 and 3 in the high half, 0 and 2 in
// the low one. The challenge -1 is thus hashed as the two characters "-1". The key comes from the
// tested library, so this checks the calculation and not the key.
int64_t OracleResponse(int64_t challenge)
{
    uint8_t key[64];
    const uint32_t length = HandshakeLinkKey(key);
    // The longest text, that of INT64_MIN, has 20 characters.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%" PRId64, challenge);
    unsigned char mac[16];
    unsigned int size = 0;
    HMAC(EVP_md5(), key, int(length), reinterpret_cast<const unsigned char*>(text), size_t(n), mac, &size);
    EXPECT_EQ(size, 16u);
    auto w = [&](int i) { return MxLoad32(mac + 4 * i); };
    return int64_t(uint64_t(w(1) ^ w(3)) << 32 | (w(0) ^ w(2)));
}
}   // namespace

TEST(SmartHandshakeTest, ResponseMatchesOpenSSLHMAC)
{
    const int64_t kChallenges[] = {0, 1, -1, 42, -9876543210LL, INT64_MAX, INT64_MIN, 0x0123456789ABCDEFLL};
    for (int64_t c : kChallenges)
        EXPECT_EQ(ComputeHandshakeResponse(c), OracleResponse(c)) << c;
    EXPECT_NE(ComputeHandshakeResponse(1), ComputeHandshakeResponse(-1));
}

TEST(SmartHandshakeTest, ChallengesDiffer)
{
    const int64_t a = MakeHandshakeChallenge(), b = MakeHandshakeChallenge(), c = MakeHandshakeChallenge();
    // Fails only when all three values are equal, so one repeated pair is tolerated.
    EXPECT_FALSE(a == b && b == c);
}

// The modes against allowed modes 1: 0 and 32 are welcomed, 1 is refused on both sides.
TEST(SmartHandshakeTest, ModesAgainstAllowedModes)
{
    // Bit n of the mask admits mode n: 30 is binary 11110 and lets mode 3 through, while 1 has
    // only bit 0 set and refuses mode 1.
    const struct {
        uint8_t mode;
        uint32_t allowed;
        int32_t accept, connect;
    } kCases[] = {{0, 1, 0, 0}, {32, 1, 0, 0}, {1, 1, -10101005, -909}, {3, 30, 0, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.mode));
        Pair p;
        int32_t accepted = 99;
        std::thread server([&] { accepted = SmartHandshakeAccept(p.accepting, c.allowed); });
        MxElement welcome;
        const int32_t connected = SmartHandshakeConnect(p.connecting, welcome, c.mode, SmartHandshakeMachOptions(true));
        // A connecting side that refuses the mode sends no login, so the server would wait in
        // Receive and the join would hang. Disconnecting wakes it with -30396.
        if (connected != 0)
            p.connecting.Disconnect();
        // The join comes before the checks, as an ASSERT that returned with the thread still
        // joinable would end the program.
        server.join();
        EXPECT_EQ(connected, c.connect);
        if (c.connect == 0) {
            EXPECT_EQ(accepted, c.accept);
            EXPECT_EQ(p.accepting.seenMode, c.mode);
            ASSERT_EQ(p.accepting.seenOptions.Tag(), FourCC("stib"));
            EXPECT_EQ(p.accepting.seenOptions.Length(), 9u);
            EXPECT_EQ(p.accepting.seenOptions.Payload()[8], 1);
            EXPECT_EQ(welcome.Tag(), MxTypedTag(8));
        } else {
            EXPECT_EQ(accepted, -30396);   // the connecting side never answered
        }
    }
}

namespace {
// Drives the accepting side with hand-made answers to its 'Helo'.
int32_t AcceptAgainst(const std::function<MxElement(int64_t challenge)>& answer, MxElement* reply)
{
    Pair p;
    int32_t accepted = 99;
    std::thread server([&] {
        // An exception that left the thread function would end the program, so its code is handed
        // back like a returned status.
        try {
            accepted = SmartHandshakeAccept(p.accepting, 1);
        } catch (const LException& e) {
            accepted = e.GetCode();
        }
    });
    MxElement hello;
    EXPECT_EQ(p.connecting.Receive(hello), 0);
    EXPECT_EQ(hello.Tag(), kHandshakeHello);
    MxElementReader r(hello);
    EXPECT_EQ(MxReadType8(r), 1);
    uint32_t allowed = 0;
    MxReadTypedValue(r.Next(), 7, &allowed, 4);
    EXPECT_EQ(allowed, 1u);
    int64_t challenge = 0;
    MxReadTypedValue(r.Next(), 10, &challenge, 8);
    EXPECT_EQ(p.connecting.Send(answer(challenge)), 0);
    server.join();
    // The server has returned, so its reply is already queued. Callers that expect none pass null:
    // the link is still open, and a Receive on an empty queue would wait for ever.
    if (reply)
        (void)p.connecting.Receive(*reply);
    return accepted;
}

// The order of the children matters, as the accepting side reads them by position: version,
// response, mode.
MxElement Login(int32_t version, int64_t response, int32_t mode)
{
    MxElement e(kHandshakeLogin, 0);
    e.Append(MxMakeTyped(8, version));
    e.Append(MxMakeTyped(10, response));
    e.Append(MxMakeTyped(8, mode));
    return e;
}
}   // namespace

TEST(SmartHandshakeTest, AcceptingSideRefusals)
{
    // The version cases sit on both sides of the limits: 0 and 65535 pass, -1 and 65536 fail with
    // different codes. The "one bit off" case flips the lowest bit of a right response.
    const struct {
        const char* name;
        std::function<MxElement(int64_t)> answer;
        int32_t status;
        uint32_t replyTag;
    } kCases[] = {
        {"good", [](int64_t c) { return Login(1, ComputeHandshakeResponse(c), 0); }, 0, kHandshakeWelcome},
        {"version 0", [](int64_t c) { return Login(0, ComputeHandshakeResponse(c), 0); }, 0, kHandshakeWelcome},
        {"version 65535", [](int64_t c) { return Login(65535, ComputeHandshakeResponse(c), 0); }, 0, kHandshakeWelcome},
        {"one bit off", [](int64_t c) { return Login(1, ComputeHandshakeResponse(c) ^ 1, 0); }, -7111, kHandshakeFail},
        {"version -1", [](int64_t c) { return Login(-1, ComputeHandshakeResponse(c), 0); }, -10101009, kHandshakeFail},
        {"version 65536", [](int64_t c) { return Login(65536, ComputeHandshakeResponse(c), 0); }, -10101008,
         kHandshakeFail},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MxElement reply;
        EXPECT_EQ(AcceptAgainst(c.answer, &reply), c.status);
        EXPECT_EQ(reply.Tag(), c.replyTag);
        // The 'Fail' carries the status that the accepting side returns, so both sides end with
        // the same code.
        if (c.replyTag == kHandshakeFail) {
            MxElementReader r(reply);
            EXPECT_EQ(MxReadType8(r), c.status);
        }
    }
}

TEST(SmartHandshakeTest, FailAnswersAndMalformedMessages)
{
    // On the accepting side a positive code from the peer comes out as -1, while the connecting
    // side below passes 5 through unchanged.
    MxElement fail5(kHandshakeFail, 0);
    fail5.Append(MxMakeTyped(8, int32_t(5)));
    EXPECT_EQ(AcceptAgainst([&](int64_t) { return fail5; }, nullptr), -1);
    MxElement other(FourCC("Qcal"), 0);
    EXPECT_EQ(AcceptAgainst([&](int64_t) { return other; }, nullptr), -10101002);

    // The connecting side: 'Fail' {5} gives 5, 'Fail' {0} gives -1, anything but 'Welc' is a protocol fault.
    for (const auto& c : {std::pair<int32_t, int32_t>{5, 5}, {0, -1}, {-7111, -7111}}) {
        Pair p;
        std::thread server([&] {
            MxElement hello(kHandshakeHello, 0);
            hello.Append(MxMakeTyped(8, int32_t(1)));
            hello.Append(MxMakeTyped(7, uint32_t(1)));
            hello.Append(MxMakeTyped(10, int64_t(7)));
            (void)p.accepting.Send(hello);
            // The login is taken off the queue but not checked, so the challenge 7 above could be
            // any number.
            MxElement login;
            (void)p.accepting.Receive(login);
            MxElement f(kHandshakeFail, 0);
            f.Append(MxMakeTyped(8, c.first));
            (void)p.accepting.Send(f);
        });
        MxElement welcome;
        EXPECT_EQ(SmartHandshakeConnect(p.connecting, welcome, 0, MxElement()), c.second);
        server.join();
    }
    Pair p;
    std::thread server([&] {
        MxElement hello(kHandshakeHello, 0);
        hello.Append(MxMakeTyped(8, int32_t(1)));
        hello.Append(MxMakeTyped(7, uint32_t(1)));
        hello.Append(MxMakeTyped(10, int64_t(7)));
        (void)p.accepting.Send(hello);
        MxElement login;
        (void)p.accepting.Receive(login);
        (void)p.accepting.Send(MxElement(FourCC("Wxyz"), 0));
    });
    MxElement welcome;
    try {
        (void)SmartHandshakeConnect(p.connecting, welcome, 0, MxElement());
        ADD_FAILURE() << "no protocol fault";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -10101002);
    }
    // The fault is caught above so that control gets here; destroying a thread that was not joined
    // ends the program.
    server.join();
}

// The accepting side in steps, as a side that waits for many answers at once takes them: the mode is
// put to the acceptor only once the response holds, and the acceptor's refusal is what the 'Fail' says.
TEST(SmartHandshakeTest, AnswerInStepsAsksTheAcceptorOnlyForAGoodLogin)
{
    const int64_t challenge = MakeHandshakeChallenge();
    struct Case {
        const char* name;
        MxElement answer;
        int32_t acceptorSays;
        int32_t status;
        int acceptorCalls;
        uint32_t replyTag;   // 0: no reply
    };
    MxElement peerFail(kHandshakeFail, 0);
    peerFail.Append(MxMakeTyped(8, int32_t(-4)));
    const Case kCases[] = {
        {"good", Login(1, ComputeHandshakeResponse(challenge), 2), 0, 0, 1, kHandshakeWelcome},
        {"acceptor refuses", Login(1, ComputeHandshakeResponse(challenge), 2), -77, -77, 1, kHandshakeFail},
        {"wrong response", Login(1, ComputeHandshakeResponse(challenge) + 1, 2), 0, -7111, 0, kHandshakeFail},
        {"mode not allowed", Login(1, ComputeHandshakeResponse(challenge), 3), 0, -10101005, 0, kHandshakeFail},
        {"peer refused", peerFail, 0, -4, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        MxElement reply;
        // The mask has only bit 2 set, so the login with mode 3 is refused before the acceptor is
        // asked, and calls stays 0.
        const int32_t status = SmartHandshakeAnswer(
            c.answer, challenge, 1u << 2,
            [&](int32_t mode, MxElement& welcome, const MxElement&) {
                ++calls;
                EXPECT_EQ(mode, 2);
                welcome = MxMakeTyped(8, int32_t(9));
                return c.acceptorSays;
            },
            reply);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(calls, c.acceptorCalls);
        // An empty reply counts as tag 0, which the "peer refused" case expects: a 'Fail' is not
        // answered with another.
        EXPECT_EQ(reply.IsEmpty() ? 0u : reply.Tag(), c.replyTag);
        MxElementReader r(reply);
        // When the acceptor refuses, the 9 it had put in welcome is dropped and the 'Fail' holds
        // its -77 instead.
        if (c.replyTag == kHandshakeFail) {
            EXPECT_EQ(MxReadType8(r), c.status);
        }
        if (c.replyTag == kHandshakeWelcome) {
            EXPECT_EQ(MxReadType8(r), 9);
        }
    }
    // The greeting of the steps is the one SmartHandshakeAccept sends.
    const MxElement hello = SmartHandshakeHello(30, challenge);
    MxElementReader h(hello);
    EXPECT_EQ(hello.Tag(), kHandshakeHello);
    EXPECT_EQ(MxReadType8(h), 1);
}
