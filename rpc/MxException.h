#pragma once
// Exceptions across a link: the 'LExc' element of an LException, the registry of exception tags and their
// throwers, the rethrow of a reply's exception, and the generic exception with its 'Egnx' element.

#include "rpc/MxElement.h"

#include <cstdint>
#include <exception>
#include <string>

class LException;

/// Takes the exception's element and throws; returning means it chose not to.
using MxExceptionThrower = void (*)(const uint8_t* element);

/// The 'LExc' element {type 10 id, type 8 code, string message, type 2 flag 1}.
MxElement MxWriteLException(const LException& exception);
/// Reads an 'LExc' element (an exception received from a peer, not registered with the thread); throws
/// the protocol error on any other shape.
LException MxReadLException(const uint8_t* element);
/// Enters the thrower for the tag unless one is registered; returns the registered thrower.
MxExceptionThrower MxRegisterExceptionType(uint32_t tag, MxExceptionThrower thrower);
/// Throws the exception the block holds (its registered thrower, else LException -1 "unregistered
/// exception type"); returns only when an exception is already propagating in this thread.
void MxRethrowReplyException(bool remote, const MxReplyBlock& block);
/// The element a typed entry stores for whatever it caught: an LException as it is, a std::exception as
/// code -2 with its text, anything else as code -1. Call from inside a catch block only.
void MxStoreCurrentException(MxReplyBlock& block) noexcept;

/// A code and a message; travels as 'Egnx' {type 8 version 1, type 8 code, type 48 message}.
class MxGenericException : public std::exception {
public:
    MxGenericException(int32_t code, const char* message);
    /// Reads an 'Egnx' element; a version above 100 throws -10101000.
    explicit MxGenericException(const uint8_t* element);
    const char* what() const noexcept override { return mMessage.c_str(); }
    int32_t GetCode() const { return mCode; }
    MxElement Serialize() const;

private:
    int32_t mCode = 0;
    std::string mMessage;
};
