/*
 * Builds exceptions that carry a code, a message and a 64-bit ID, which copies share. The message
 * is held both as a CFString and as bytes behind a length byte, and SetMessage keeps the two in
 * step. Register notes a raised exception and the destructor notes it handled, so the notes pair
 * up object by object. Loading the program also installs a hook that lets exception guards read
 * the code.
 */
#include "LException.h"
#include "CFStringUtils.h"
#include "LXAtomic.h"
#include "LXThread.h"
#include "MxUID.h"

#include <ExceptionStatus.h>

#include <cstring>

namespace {

// Lets the platform layer's exception guards report an LException's code; others stay -1.
OSStatus LExceptionStatus()
{
    // Rethrows the exception being handled to learn its type, so this may only run inside a catch
    // block; elsewhere the bare throw terminates the process. Other types pass out to the hook's
    // caller.
    try {
        throw;
    } catch (const LException& e) {
        return e.GetCode();
    }
}
[[maybe_unused]] const bool sStatusHookInstalled = (SetExceptionStatusHook(LExceptionStatus), true);

volatile int32_t sExceptionCounter = 0;

int64_t NewExceptionID()
{
    const uint32_t n = uint32_t(LXAtomicAdd(1, &sExceptionCounter));
    const MxUID& uid = MxMakeProcessUID();
    // Bit 29 is forced on, so an ID is never 0. If the two UID words cancel out and n is 5, low is
    // 0x20000005.
    const uint32_t low = (uid.words[0] ^ uid.words[2] ^ (n & 0x1FFFFFFF)) | 0x20000000;
    const uint32_t high = uid.words[1] ^ uid.words[3];
    return int64_t((uint64_t(high) << 32) | low);
}

}   // namespace

LException::LException(int code, const char* message) : mCode(code), mExceptionID(NewExceptionID())
{
    CFStringRef text = nullptr;
    if (message && *message)
        text = CFStringCreateWithCString(kCFAllocatorDefault, message, GetSystemTextEncoding());
    // Non-empty text that cannot be converted gives an empty message, while null or empty text
    // gives the code, such as "(ID=-50)".
    if (message && *message && !text)
        SetMessage(EmptyCFString());
    else if (!text)
        SetMessage(FormatCFString(CFSTR("(ID=%d)"), code));
    else {
        SetMessage(text);
        CFRelease(text);
    }
    Register();
}

LException::LException(int code, CFStringRef message) : mCode(code), mExceptionID(NewExceptionID())
{
    if (!message || CFStringGetLength(message) == 0)
        SetMessage(FormatCFString(CFSTR("(ID=%d)"), code));
    else
        SetMessage(message);
    Register();
}

LException::LException(int code, CFStringRef message, int64_t exceptionID, LExceptionReceivedTag)
    : mCode(code), mExceptionID(exceptionID)
{
    // Keeps the ID it was given and does not call Register, so no raise is noted for it here.
    SetMessage(message ? message : EmptyCFString());
}

LException::LException(const LException& other)
    : std::exception(other), mCode(other.mCode), mMessage(other.mMessage), mExceptionID(other.mExceptionID)
{
    std::memcpy(mText, other.mText, sizeof mText);
    // Each copy is destroyed separately and notes its own handling, so it must also note its own
    // raise.
    Register();
}

LException& LException::operator=(const LException& other)
{
    if (this != &other) {
        mCode = other.mCode;
        mMessage = other.mMessage;
        std::memcpy(mText, other.mText, sizeof mText);
        mExceptionID = other.mExceptionID;
    }
    return *this;
}

LException::~LException()
{
    if (mRegistered)
        LXNoteExceptionHandled(mExceptionID);
}

const char* LException::what() const noexcept { return mText + 1; }

void LException::SetMessage(CFStringRef message)
{
    mMessage.Assign(message);
    mText[0] = 0;
    // Up to 254 bytes and a NUL follow the length byte, 256 bytes of mText in all. "(ID=-50)"
    // gives a length byte of 8.
    CFStringToCString(mMessage, 254, mText + 1);
    const size_t length = std::strlen(mText + 1);
    mText[0] = char(uint8_t(length > 254 ? 254 : length));
}

void LException::Register()
{
    LXNoteExceptionRaised();
    mRegistered = true;
}

// The empty literal picks the C-string constructor, where nullptr would be ambiguous, and yields
// the "(ID=...)" message.
void ThrowLException(int code) { throw LException(code, ""); }
void ThrowLException(int code, CFStringRef message) { throw LException(code, message); }
void ThrowLException(int code, const char* message) { throw LException(code, message); }
