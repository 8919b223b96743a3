#pragma once
// Status codes of the RPC framework and its throw operations. Every code travels in 'Rerr' or inside an
// LException with the text "MxError" unless stated.

#include <cstdint>

enum : int32_t {
    kMxErrLookupFailed = -10101010,        // method look-up failed
    kMxErrHandshakeVersionLow = -10101009, // 'Qhsk' version below 1
    kMxErrHandshakeVersionHigh = -10101008,
    kMxErrReplyVersionLow = -10101007,     // 'Rhsk' version below 1
    kMxErrReplyVersionHigh = -10101006,
    kMxErrLinkModeRefused = -10101005,
    kMxErrProtocol = -10101002,            // malformed or unexpected element
    kMxErrSignatureTwice = -10101001,      // signature registered again with other entries
    kMxErrGenericTooNew = -10101000,       // "MxGenericException version too new"
    kMxErrNoRoute = -10100999,
    kMxErrBadRequest = -10100998,          // request without storage or with an unknown tag
    kMxErrTransportState = -10100997,
    kMxErrForeignModule = -10100996,
    kMxErrTableFull = -10100995,
    kMxErrUnboundOperation = -10100994,
    kMxErrUnknownMethod = -10100991,       // 'Qcal' with a method id that names no registered method
    kMxErrRegionAnswer = -10100990,
};

/// Throws LException (code, "MxError").
[[noreturn]] void MxThrowError(int32_t code);
/// Throws LException (-10101002, "MxError"): every reader of elements calls it on a malformed element.
[[noreturn]] void MxThrowProtocolError();
/// Throws LException (code, "unresolvable stub").
[[noreturn]] void MxThrowUnresolvableStub(int32_t code);
