#pragma once
// The one exception type of the system: a Mac OS style status code and a message. Each live LException
// is registered with the LX thread it exists on, which runs in exception mode (group 2) meanwhile.

#include "foundation/TCFString.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <exception>

/// Selects the constructor that rebuilds an exception received from another process.
enum LExceptionReceivedTag { kLExceptionReceived };

class LException : public std::exception {
public:
    /// A null or empty message becomes "(ID=<code>)"; a message that cannot be converted, the empty one.
    LException(int code, const char* message);
    LException(int code, CFStringRef message);
    /// Keeps the id it was sent with and is not registered with the thread.
    LException(int code, CFStringRef message, int64_t exceptionID, LExceptionReceivedTag);
    LException(const LException& other);
    LException& operator=(const LException& other);
    ~LException() override;

    /// The message in the system encoding, at most 254 characters.
    const char* what() const noexcept override;
    int GetCode() const { return mCode; }
    CFStringRef GetMessage() const { return mMessage.Get(); }
    int64_t GetExceptionID() const { return mExceptionID; }

private:
    void SetMessage(CFStringRef message);
    void Register();

    int32_t mCode;
    TCFString mMessage;
    char mText[256];   // length byte, at most 254 characters, NUL
    bool mRegistered = false;
    int64_t mExceptionID;
};

/// Throws LException (code, empty message): its text is "(ID=<code>)".
[[noreturn]] void ThrowLException(int code);
[[noreturn]] void ThrowLException(int code, CFStringRef message);
[[noreturn]] void ThrowLException(int code, const char* message);
