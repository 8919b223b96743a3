#pragma once
// The link handshake that opens every new link transport: the accepting side sends a random challenge
// ('Helo'), the connecting side answers with a keyed digest of it and the mode it wants ('Logi'), and the
// accepting side welcomes ('Welc') or refuses ('Fail').

#include "rpc/MxTransport.h"

#include <cstdint>
#include <functional>

constexpr uint32_t kHandshakeHello = FourCC("Helo");
constexpr uint32_t kHandshakeLogin = FourCC("Logi");
constexpr uint32_t kHandshakeWelcome = FourCC("Welc");
constexpr uint32_t kHandshakeFail = FourCC("Fail");
/// Options of a Mach calling link: one bool, the main-thread serving flag.
constexpr uint32_t kHandshakeMachOptions = FourCC("stib");

enum : int32_t {
    kHandshakeBadResponse = -7111,   // the response does not match the challenge
    kHandshakeModeNotOffered = -909, // the accepting side does not allow the wanted mode
};

/// The accepting side; 0 or a status (a refusal was sent for the accepting side's own refusals).
int32_t SmartHandshakeAccept(MxRemoteTransport& transport, uint32_t allowedModes);
/// The accepting side in steps, for a side that waits for many answers at once: its greeting, then its
/// reading of the answer. 0 with the 'Welc' to send in reply once acceptMode has taken the mode, or a
/// status with the 'Fail' to send for this side's own refusals (no reply when the peer refused); a
/// malformed answer throws the protocol error.
MxElement SmartHandshakeHello(uint32_t allowedModes, int64_t challenge);
using SmartHandshakeModeAcceptor = std::function<int32_t(int32_t mode, MxElement& welcome, const MxElement& options)>;
int32_t SmartHandshakeAnswer(const MxElement& answer, int64_t challenge, uint32_t allowedModes,
                             const SmartHandshakeModeAcceptor& acceptMode, MxElement& reply);
/// The connecting side; the welcome element's first child goes to welcome (empty when none).
int32_t SmartHandshakeConnect(MxRemoteTransport& transport, MxElement& welcome, uint8_t mode, const MxElement& options);
/// Whether a handshake status is a refusal (one side's checks said no) rather than a transport failure
/// (-30393 to -30399) or a malformed exchange (-1).
inline bool SmartHandshakeRefused(int32_t status)
{
    return status != 0 && status != -1 && !(status >= -30399 && status <= -30393);
}
/// A fresh challenge from the secure random source.
int64_t MakeHandshakeChallenge();
/// HMAC-MD5 of the challenge's decimal text under the link key, folded to 64 bits.
int64_t ComputeHandshakeResponse(int64_t challenge);

/// The Mach options element 'stib' {bool main-thread serving}.
MxElement SmartHandshakeMachOptions(bool mainThreadServing);

/// The link key: MX_LINK_KEY (hex, 1 to 64 bytes) read once, else the built-in key. An unusable setting
/// throws LException -50 at every use. Fills key (64 bytes, zero-padded); returns its length.
uint32_t HandshakeLinkKey(uint8_t (&key)[64]);
