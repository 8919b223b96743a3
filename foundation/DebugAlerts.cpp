/*
 * Reports programming errors, either by ending or unwinding the caller or by showing a modal
 * alert. The C-string forms copy their texts into Str255 buffers and call the length-prefixed
 * forms, which build their alert in RunDebugAlert. ThrowWithAlert chooses its report from
 * sThrowAlertMode, the one piece of shared state, and then throws.
 */
#include "foundation/DebugAlerts.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <CarbonCore/Debugging.h>
#include <HIServices/ExitToShell.h>
#include <HIToolbox/Dialogs.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> sThrowAlertMode{kThrowAlertNone};

TCFString FromStr255(ConstStr255Param text)
{
    if (!text)
        return TCFString();
    return TCFString(CFStringCreateWithPascalString(nullptr, text, GetSystemTextEncoding()));
}

void RunDebugAlert(CFStringRef titleFormat, ConstStr255Param text, const char* function, ConstStr255Param file,
                   UInt32 line)
{
    AlertStdCFStringAlertParamRec param;
    // Must come first: it fills the whole record, and the assignments below override only some of
    // its fields.
    if (OSStatus e = GetStandardAlertDefaultParams(&param, kStdCFStringAlertVersionOne))
        ThrowLException(e);
    param.movable = false;
    param.helpButton = false;
    param.defaultText = CFSTR("Continue");
    param.cancelText = CFSTR("Debugger");
    param.otherText = CFSTR("Quit");
    param.defaultButton = kAlertStdAlertOKButton;
    param.cancelButton = kAlertStdAlertCancelButton;
    param.position = 0x700A;
    const TCFString title = FormatCFString(titleFormat, FromStr255(text).Get());
    // %s needs a real C string, so a null function name becomes an empty one. The cast makes the
    // argument match %u whatever integer type UInt32 is.
    const TCFString message = FormatCFString(CFSTR("Function: %s\nFile: %@\nLine: #%u\n"), function ? function : "",
                                             FromStr255(file).Get(), unsigned(line));
    DialogRef alert = nullptr;
    if (OSStatus e = CreateStandardAlert(kAlertStopAlert, title, message, &param, &alert))
        ThrowLException(e);
    DialogItemIndex hit = 0;
    if (OSStatus e = RunStandardAlert(alert, nullptr, &hit))
        ThrowLException(e);
    if (hit == kAlertStdAlertOtherButton)
        ExitToShell();
}

}   // namespace

void PureVirtualCalled()
{
    static const char kMessage[] = "pure virtual method called\n";
    std::fputs(kMessage, stderr);
    // Flushed before the throw, which ends the process if it meets a noexcept function or finds no
    // handler.
    std::fflush(stderr);
    ThrowLException(999999);
}

// The language run time's pure virtual slot handler: ours stands in every pure virtual slot.
extern "C" void __cxa_pure_virtual() { PureVirtualCalled(); }

void LibraryAssertionFailed(const char*, const char*, const char*, long)
{
    // Restores the default action so that a SIGABRT handler installed earlier does not run before
    // the process ends.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// Boost calls these instead of its own handler when assertions are routed to the application.
namespace boost {
// Boost declares these two functions and leaves their definition to the application, so the names
// and parameter types must match its declarations exactly.
void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
    LibraryAssertionFailed(expr, function, file, line);
}
void assertion_failed_msg(char const* expr, char const*, char const* function, char const* file, long line)
{
    LibraryAssertionFailed(expr, function, file, line);
}
}   // namespace boost

void ShowSignalAlert(ConstStr255Param condition, const char* function, ConstStr255Param file, UInt32 line)
{
    RunDebugAlert(CFSTR("Signal Raised\n\nCondition: %@"), condition, function, file, line);
}

void ShowSignalAlert(const char* condition, const char* function, const char* file, UInt32 line)
{
    Str255 c, f;
    CopyCStringToStr255(c, condition);
    CopyCStringToStr255(f, file);
    // The Str255 arguments select the length-prefixed overload, so this call does not recurse.
    ShowSignalAlert(c, function, f, line);
}

void ShowStatusAlert(OSStatus status, const char* function, ConstStr255Param file, UInt32 line)
{
    // The longest text is 14 characters plus the 11 of -2147483648, 26 bytes with the NUL.
    char text[32];
    std::snprintf(text, sizeof text, "Status Code = %d", int(status));
    Str255 c;
    CopyCStringToStr255(c, text);
    ShowSignalAlert(c, function, file, line);
}

void ShowStatusAlert(OSStatus status, const char* function, const char* file, UInt32 line)
{
    Str255 f;
    CopyCStringToStr255(f, file);
    ShowStatusAlert(status, function, f, line);
}

void ShowExceptionAlert(ConstStr255Param error, const char* function, ConstStr255Param file, UInt32 line)
{
    RunDebugAlert(CFSTR("Exception Thrown\n\nError: %@"), error, function, file, line);
}

void ShowExceptionAlert(const char* error, const char* function, const char* file, UInt32 line)
{
    Str255 e, f;
    CopyCStringToStr255(e, error);
    CopyCStringToStr255(f, file);
    ShowExceptionAlert(e, function, f, line);
}

// Relaxed order is enough because the mode guards no other data; a thread only needs to read a
// whole value.
void SetThrowWithAlertMode(int mode) { sThrowAlertMode.store(mode, std::memory_order_relaxed); }
int GetThrowWithAlertMode() { return sThrowAlertMode.load(std::memory_order_relaxed); }

void ThrowWithAlert(int code, const char* function, ConstStr255Param file, UInt32 line)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", code);
    Str255 decimal;
    CopyCStringToStr255(decimal, text);
    // A mode outside the three constants reports nothing, like kThrowAlertNone. In exception mode
    // the throw below is reached only if the alert returns: "Quit" ends the application, and an
    // alert that fails throws its own code instead.
    switch (GetThrowWithAlertMode()) {
    case kThrowAlertException: ShowExceptionAlert(decimal, function, file, line); break;
    case kThrowAlertDebugger: DebugStr(decimal); break;
    default: break;
    }
    ThrowLException(code);
}

void ThrowWithAlert(int code, const char* function, const char* file, UInt32 line)
{
    Str255 f;
    CopyCStringToStr255(f, file);
    ThrowWithAlert(code, function, f, line);
}

void DebugNumber(SInt32 n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(n));
    Str255 decimal;
    CopyCStringToStr255(decimal, text);
    DebugStr(decimal);
}

void CopyCStringToStr255(Str255 out, const char* text)
{
    // A 300-character text is cut to 255, which fills out[1] to out[255] exactly; "abc" gives the
    // length byte 3 and three characters. No NUL is written, so readers must go by the length
    // byte. For null, n is 0 and the copy is skipped.
    const size_t n = text ? std::min<size_t>(std::strlen(text), 255) : 0;
    out[0] = UInt8(n);
    if (n)
        std::memcpy(out + 1, text, n);
}
