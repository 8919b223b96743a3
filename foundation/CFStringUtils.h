#pragma once
// Conversions, edits, searches and comparisons of CFStrings. No function returns a null string: a failed
// CoreFoundation call gives an empty one.

#include "foundation/TCFString.h"

#include <CoreFoundation/CoreFoundation.h>

// CFStringGetSystemEncoding, asked once.
CFStringEncoding GetSystemTextEncoding();

// A new string from a format with %@ (CFStringCreateWithFormatAndArguments); kEmptyTCFString's string on
// failure.
TCFString FormatCFString(CFStringRef format, ...);

// At most maximumLength bytes of the text in the system encoding, NUL-terminated, into buffer (which holds
// maximumLength + 1 bytes). Text that does not fit is cut (a multi-byte character may be split); text that
// cannot be converted at all gives "<CANNOT DISPLAY>", cut likewise. Returns buffer.
char* CFStringToCString(const TCFString& text, int maximumLength, char* buffer);
