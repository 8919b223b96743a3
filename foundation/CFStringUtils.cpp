#include "CFStringUtils.h"

#include <algorithm>
#include <cstring>

CFStringEncoding GetSystemTextEncoding()
{
    static const CFStringEncoding encoding = CFStringGetSystemEncoding();
    return encoding;
}

TCFString FormatCFString(CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(nullptr, nullptr, format, args);
    va_end(args);
    return s ? TCFString(s) : kEmptyTCFString;
}

char* CFStringToCString(const TCFString& text, int maximumLength, char* buffer)
{
    buffer[0] = 0;
    if (text.IsEmpty())
        return buffer;
    const CFIndex room = CFIndex(std::max(maximumLength, 0)) + 1;
    if (CFStringGetCString(text, buffer, room, GetSystemTextEncoding()) ||
        CFStringGetCString(text, buffer, room, CFStringGetSystemEncoding()))
        return buffer;
    // As a rule the text is too long: convert it whole and cut.
    char scratch[1024];
    if (!CFStringGetCString(text, scratch, sizeof scratch, GetSystemTextEncoding()) &&
        !CFStringGetCString(text, scratch, sizeof scratch, CFStringGetSystemEncoding()))
        strcpy(scratch, "<CANNOT DISPLAY>");
    size_t n = maximumLength > 0 ? std::min(strlen(scratch), size_t(maximumLength)) : 0;
    memcpy(buffer, scratch, n);
    buffer[n] = 0;
    return buffer;
}
