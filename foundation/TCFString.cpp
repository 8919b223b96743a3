#include "TCFString.h"

CFStringRef EmptyCFString()
{
    return CFSTR("");
}

// Constant-initialised (null stands for the empty string), so it is usable from any static initialiser.
constinit const TCFString kEmptyTCFString;

TCFString::TCFString(const char* text, CFStringEncoding encoding)
    : mString(text ? CFStringCreateWithCString(nullptr, text, encoding) : nullptr)
{
}

TCFString& TCFString::operator=(const TCFString& other) noexcept
{
    if (mString != other.mString) {
        CFStringRef old = mString;
        mString = other.mString;
        CFRetain(mString);
        CFRelease(old);
    }
    return *this;
}

TCFString& TCFString::operator=(TCFString&& other) noexcept
{
    if (this != &other) {
        CFRelease(mString);
        mString = std::exchange(other.mString, nullptr);
    }
    return *this;
}

void TCFString::Adopt(CFStringRef adopted) noexcept
{
    if (adopted == mString && adopted) {
        // Adopting the held object again means the caller passed us one more reference: drop it.
        CFRelease(adopted);
        return;
    }
    CFRelease(mString);
    mString = adopted;
}

void TCFString::Assign(CFStringRef retained) noexcept
{
    CFRetain(retained);
    CFRelease(mString);
    mString = retained;
}

bool TCFString::IsEmpty() const noexcept
{
    CFStringRef s = Get();
    return s == kEmptyTCFString.Get() || CFStringCompare(s, kEmptyTCFString.Get(), 0) == kCFCompareEqualTo;
}
