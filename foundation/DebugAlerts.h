#pragma once
// Programming-error traps and debug alerts: the handler every pure virtual operation points to, the
// handler of failed library assertions, and modal alerts that report a signal, a status or an exception.
// Condition, error and file texts come as length-prefixed strings or, in the second forms, as C strings.

#include <MacTypes.h>

/// Writes "pure virtual method called\n" to the standard error stream and throws LException 999999.
[[noreturn]] void PureVirtualCalled();
/// Ends the process at once, writing nothing.
[[noreturn]] void LibraryAssertionFailed(const char* expression, const char* function, const char* file, long line);

/// "Continue" and "Debugger" return; "Quit" ends the application. Alert errors are thrown as LException.
void ShowSignalAlert(ConstStr255Param condition, const char* function, ConstStr255Param file, UInt32 line);
void ShowSignalAlert(const char* condition, const char* function, const char* file, UInt32 line);
/// A signal alert for "Status Code = <status>".
void ShowStatusAlert(OSStatus status, const char* function, ConstStr255Param file, UInt32 line);
void ShowStatusAlert(OSStatus status, const char* function, const char* file, UInt32 line);
void ShowExceptionAlert(ConstStr255Param error, const char* function, ConstStr255Param file, UInt32 line);
void ShowExceptionAlert(const char* error, const char* function, const char* file, UInt32 line);

/// How ThrowWithAlert reports before it throws: 0 not at all (the start value), 1 an exception alert,
/// 2 the code as debugger text.
enum : int { kThrowAlertNone = 0, kThrowAlertException = 1, kThrowAlertDebugger = 2 };
void SetThrowWithAlertMode(int mode);
int GetThrowWithAlertMode();
/// Reports by the alert mode, then throws LException with the code.
[[noreturn]] void ThrowWithAlert(int code, const char* function, ConstStr255Param file, UInt32 line);
[[noreturn]] void ThrowWithAlert(int code, const char* function, const char* file, UInt32 line);

/// DebugStr of the decimal number.
void DebugNumber(SInt32 n);
/// At most 255 characters behind a length byte; null copies as the empty string.
void CopyCStringToStr255(Str255 out, const char* text);
