/*
 * Runs a challenge-response exchange over a new transport: the accepting side greets with a random
 * number, the connecting side returns a keyed digest of it with its wanted mode, and the accepting
 * side recomputes the digest and replies. SmartHandshakeAccept is built from the same steps that a
 * caller may run separately, as long as it keeps the challenge between them. Each process settles
 * its key once, so two processes agree only when configured alike. Transport failures come back as
 * statuses, while malformed elements throw.
 */
#include "rpc/link/SmartHandshake.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/random.h>

namespace {
constexpr uint32_t kTypeBool = 2, kTypeUInt32 = 7, kTypeInt32 = 8, kTypeInt64 = 10;
constexpr int32_t kVersion = 1;

// Bytes past length stay zero, the padding HMAC needs for a key shorter than MD5's 64-byte block.
// HandshakeLinkKey refuses a key whose usable is still false.
struct LinkKey {
    uint8_t bytes[64] = {};
    uint32_t length = 0;
    bool usable = false;
};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// The built-in key: ten bytes and a zero, assembled here so that the whole key appears nowhere as data.
void BuiltInKey(LinkKey& key)
{
    static constexpr uint8_t kBytes[8] = {0x6B, 0x3E, 0xD1, 0x47, 0x9A, 0x22, 0xC5, 0x58};
    static constexpr uint16_t kMiddle = 0x0F8C;
    const uint8_t* b = kBytes;
    for (int i = 0; i < 10; ++i) {
        if (i == 4)
            key.bytes[i] = uint8_t(kMiddle >> 8);
        else if (i == 6)
            key.bytes[i] = uint8_t(kMiddle & 0xFF);
        else
            key.bytes[i] = *b++;
    }
    key.bytes[10] = 0;
    key.length = 11;
    key.usable = true;
}

const LinkKey& TheKey()
{
    // Runs once even when threads race here, so later changes to the environment have no effect,
    // and an unusable setting stays unusable instead of giving way to the built-in key.
    static const LinkKey key = [] {
        LinkKey k;
        const char* text = std::getenv("MX_LINK_KEY");
        if (!text || !*text) {
            BuiltInKey(k);
            return k;
        }
        const size_t n = std::strlen(text);
        // Two digits make a byte, so 128 digits is the limit; "0aFf" has n = 4 and gives the bytes
        // 0x0A and 0xFF with length 2.
        if (n % 2 != 0 || n / 2 > sizeof k.bytes) {
            std::fprintf(stderr, "MX_LINK_KEY is not a hex key of 1 to 64 bytes; links will be refused\n");
            return k;
        }
        for (size_t i = 0; i < n / 2; ++i) {
            const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                std::fprintf(stderr, "MX_LINK_KEY is not a hex key of 1 to 64 bytes; links will be refused\n");
                std::memset(k.bytes, 0, sizeof k.bytes);
                return k;
            }
            k.bytes[i] = uint8_t(hi << 4 | lo);
        }
        k.length = uint32_t(n / 2);
        k.usable = true;
        return k;
    }();
    return key;
}

// Hashes a followed by b as one message. The context is freed before the result is checked, so a
// failure throws without leaking it.
void MD5Of(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint8_t (&out)[16])
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int size = 0;
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, a, na) == 1 &&
                    EVP_DigestUpdate(ctx, b, nb) == 1 && EVP_DigestFinal_ex(ctx, out, &size) == 1 && size == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        ThrowLException(-108);
}

uint32_t Word(const uint8_t* p) { return MxLoad32(p); }

const uint8_t* NextChild(MxElementReader& r)
{
    const uint8_t* child = r.Next();
    if (!child)
        MxThrowProtocolError();
    return child;
}
template <class T>
T ReadTyped(MxElementReader& r, uint32_t type)
{
    T value{};
    MxReadTypedValue(NextChild(r), type, &value, sizeof value);
    return value;
}
}   // namespace

uint32_t HandshakeLinkKey(uint8_t (&key)[64])
{
    const LinkKey& k = TheKey();
    if (!k.usable)
        ThrowLException(-50);
    std::memcpy(key, k.bytes, sizeof key);
    return k.length;
}

int64_t MakeHandshakeChallenge()
{
    // The kernel's source: no per-thread generator state that a thread ending at process exit could
    // leave behind.
    int64_t challenge = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&challenge);
    size_t got = 0;
    // getrandom can be interrupted or give fewer bytes than asked, so the loop fills on from got;
    // a zero return counts as failure and cannot spin it.
    while (got < sizeof challenge) {
        const ssize_t n = getrandom(bytes + got, sizeof challenge - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ThrowLException(-108);
        got += size_t(n);
    }
    return challenge;
}

int64_t ComputeHandshakeResponse(int64_t challenge)
{
    char text[32];
    // The digest covers the decimal characters without the terminating zero, so its input does not
    // depend on byte order; the longest text, for the lowest int64_t, has 20 characters.
    const int n = std::snprintf(text, sizeof text, "%" PRId64, challenge);
    uint8_t key[64];
    (void)HandshakeLinkKey(key);
    uint8_t inner[64], outer[64];
    for (int i = 0; i < 64; ++i) {
        inner[i] = key[i] ^ 0x36;
        outer[i] = key[i] ^ 0x5C;
    }
    uint8_t innerDigest[16], mac[16];
    MD5Of(inner, sizeof inner, reinterpret_cast<const uint8_t*>(text), size_t(n), innerDigest);
    MD5Of(outer, sizeof outer, innerDigest, sizeof innerDigest, mac);
    std::memset(key, 0, sizeof key);
    const uint32_t d0 = Word(mac), d1 = Word(mac + 4), d2 = Word(mac + 8), d3 = Word(mac + 12);
    // Folds by XOR, words 1 and 3 into the high half, words 0 and 2 into the low. For d0 to d3 =
    // 1, 2, 3, 4 that is 6 and 2, giving 0x0000000600000002; both ends must fold alike.
    return int64_t(uint64_t(d1 ^ d3) << 32 | uint64_t(d0 ^ d2));
}

MxElement SmartHandshakeHello(uint32_t allowedModes, int64_t challenge)
{
    MxElement hello(kHandshakeHello, 0);
    // SmartHandshakeConnect reads these children by position, so their order and types are part of
    // the protocol.
    hello.Append(MxMakeTyped(kTypeInt32, kVersion));
    hello.Append(MxMakeTyped(kTypeUInt32, allowedModes));
    hello.Append(MxMakeTyped(kTypeInt64, challenge));
    return hello;
}

// Sends nothing itself: the caller transmits reply unless it is empty, also when the status is a
// refusal. After the peer's own 'Fail' it stays empty.
int32_t SmartHandshakeAnswer(const MxElement& answer, int64_t challenge, uint32_t allowedModes,
                             const SmartHandshakeModeAcceptor& acceptMode, MxElement& reply)
{
    reply = MxElement();
    if (answer.IsEmpty())
        MxThrowProtocolError();
    MxElementReader r(answer);
    if (answer.Tag() == kHandshakeFail) {
        const int32_t code = ReadTyped<int32_t>(r, kTypeInt32);
        // A code of 0 or above becomes -1, so a peer's 'Fail' cannot read as success.
        return code < 0 ? code : -1;
    }
    if (answer.Tag() != kHandshakeLogin)
        MxThrowProtocolError();
    const int32_t version = ReadTyped<int32_t>(r, kTypeInt32);
    MxElement welcome;
    int32_t status;
    if (version < 0) {
        status = kMxErrHandshakeVersionLow;
    } else if (version > 0xFFFF) {
        status = kMxErrHandshakeVersionHigh;
    } else {
        const int64_t response = ReadTyped<int64_t>(r, kTypeInt64);
        const int32_t mode = ReadTyped<int32_t>(r, kTypeInt32);
        const MxElement options = MxElement::CopyOf(r.Next());
        // The response is checked first, so acceptMode runs only after a matching digest and an
        // allowed mode. allowedModes holds one bit per mode: 0x6 admits modes 1 and 2.
        if (response != ComputeHandshakeResponse(challenge))
            status = kHandshakeBadResponse;
        else if ((allowedModes & (1u << (uint32_t(mode) & 31))) == 0)
            status = kMxErrLinkModeRefused;
        else
            status = acceptMode(mode, welcome, options);
    }
    if (status == 0) {
        reply = MxElement(kHandshakeWelcome, 0);
        if (!welcome.IsEmpty())
            reply.Append(welcome);
        return 0;
    }
    reply = MxElement(kHandshakeFail, 0);
    reply.Append(MxMakeTyped(kTypeInt32, status));
    return status;
}

int32_t SmartHandshakeAccept(MxRemoteTransport& transport, uint32_t allowedModes)
{
    const int64_t challenge = MakeHandshakeChallenge();
    int32_t status = transport.Send(SmartHandshakeHello(allowedModes, challenge));
    if (status != 0)
        return status;
    MxElement answer;
    status = transport.Receive(answer);
    if (status != 0)
        return status;
    MxElement reply;
    status = SmartHandshakeAnswer(
        answer, challenge, allowedModes,
        [&transport](int32_t mode, MxElement& welcome, const MxElement& options) {
            return transport.AcceptLinkMode(mode, welcome, options);
        },
        reply);
    if (!reply.IsEmpty())
        (void)transport.Send(reply);   // the welcome or refusal stands whatever the send gives
    return status;
}

// Listens first, the mirror of SmartHandshakeAccept; two connecting sides would both wait for a
// greeting. welcome is written only on success.
int32_t SmartHandshakeConnect(MxRemoteTransport& transport, MxElement& welcome, uint8_t mode, const MxElement& options)
{
    MxElement hello;
    int32_t status = transport.Receive(hello);
    if (status != 0)
        return status;
    if (hello.IsEmpty() || hello.Tag() != kHandshakeHello)
        MxThrowProtocolError();
    MxElementReader r(hello);
    const int32_t version = ReadTyped<int32_t>(r, kTypeInt32);
    if (version < 0)
        return kMxErrHandshakeVersionHigh;
    if (version > 0xFFFF)
        return kMxErrHandshakeVersionLow;
    const uint32_t allowed = ReadTyped<uint32_t>(r, kTypeUInt32);
    const int64_t challenge = ReadTyped<int64_t>(r, kTypeInt64);
    // Returns before any login is sent, while the accepting side still expects one, so the
    // transport is out of step for other messages.
    if ((allowed & (1u << (mode & 31))) == 0)
        return kHandshakeModeNotOffered;
    MxElement login(kHandshakeLogin, 0);
    login.Append(MxMakeTyped(kTypeInt32, kVersion));
    login.Append(MxMakeTyped(kTypeInt64, ComputeHandshakeResponse(challenge)));
    login.Append(MxMakeTyped(kTypeInt32, int32_t(mode)));
    if (!options.IsEmpty())
        login.Append(options);
    status = transport.Send(login);
    if (status != 0)
        return status;
    MxElement answer;
    status = transport.Receive(answer);
    if (status != 0)
        return status;
    MxElementReader a(answer);
    if (answer.Tag() == kHandshakeFail) {
        const int32_t code = ReadTyped<int32_t>(a, kTypeInt32);
        // Only 0 is replaced, since it would read as success; positive codes pass through, unlike
        // in SmartHandshakeAnswer.
        return code == 0 ? -1 : code;
    }
    // Only an explicit welcome opens the link: anything else is a protocol fault, not a success.
    if (answer.IsEmpty() || answer.Tag() != kHandshakeWelcome)
        MxThrowProtocolError();
    welcome = MxElement::CopyOf(a.Next());
    return 0;
}

// Passed as options to SmartHandshakeConnect, the element becomes the login's last child and
// reaches the other side's acceptMode.
MxElement SmartHandshakeMachOptions(bool mainThreadServing)
{
    MxElement options(kHandshakeMachOptions, 0);
    const uint8_t flag = mainThreadServing ? 1 : 0;
    options.Append(MxMakeTyped(kTypeBool, &flag, 1));
    return options;
}
