#pragma once
// Conversions, edits, searches and comparisons of CFStrings. No function returns a null string: a failed
// CoreFoundation call gives an empty one.

#include "foundation/TCFString.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

#include <ostream>
#include <string>

// CFStringGetSystemEncoding, asked once.
CFStringEncoding GetSystemTextEncoding();

// Conversions out of a string.

// UTF-8 with a NUL into buffer (empty when it does not fit); returns buffer.
char* CFStringToUTF8(const TCFString& text, CFIndex bufferSize, char* buffer);
// A malloc'ed NUL-terminated UTF-8 copy; the caller frees it.
char* CFStringCreateUTF8CString(const TCFString& text);
size_t CFStringUTF8Length(const TCFString& text);
// The first count UTF-16 units (at most the text's length); returns buffer.
UniChar* CFStringToUniChars(const TCFString& text, CFIndex count, UniChar* buffer);
// The text cut to 255 units.
void CFStringToHFSUniStr255(const TCFString& text, HFSUniStr255* name);
// At most maximumLength bytes of the text in the system encoding, NUL-terminated, into buffer (which holds
// maximumLength + 1 bytes). Text that does not fit is cut (a multi-byte character may be split); text that
// cannot be converted at all gives "<CANNOT DISPLAY>", cut likewise. Returns buffer.
char* CFStringToCString(const TCFString& text, int maximumLength, char* buffer);
// At most maximumLength (up to 255) bytes as a length-prefixed string: in the encoding the text converts to
// whole, else the system encoding, else cut. Returns buffer.
StringPtr CFStringToPascalString(const TCFString& text, Str255 buffer, int maximumLength);
// Whether the whole text fits in maximumLength bytes of the encoding (buffer holds maximumLength + 1).
bool CFStringToCStringInEncoding(const TCFString& text, int maximumLength, char* buffer, CFStringEncoding encoding);
bool CFStringToPascalStringInEncoding(const TCFString& text, Str255 buffer, int maximumLength, CFStringEncoding encoding);
// False, leaving out untouched, when the text cannot be converted.
bool CFStringToStdString(const TCFString& text, std::string& out, CFStringEncoding encoding);
// The whole text's bytes (loss byte '?' when lossy, else stopping at the first character without a form);
// returns the bytes written.
CFIndex CFStringToBytes(const TCFString& text, UInt8* buffer, CFIndex bufferSize, CFStringEncoding encoding, bool lossy,
                        bool externalRepresentation);
CFIndex CFStringGetByteLength(const TCFString& text, CFStringEncoding encoding, bool lossy, bool externalRepresentation);
// Writes CFStringToCString of at most 255 bytes; a null string prints as the empty string.
std::ostream& operator<<(std::ostream& out, const TCFString& text);
std::ostream& operator<<(std::ostream& out, CFStringRef text);

// Conversions into a string, and numbers.

// kEmptyTCFString's string when the bytes are not valid in the encoding.
TCFString CreateCFStringFromBytes(const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                                  bool externalRepresentation);
// strtod of the C text; *ok tells whether the whole text was a number.
double CFStringToDouble(const TCFString& text, bool* ok = nullptr);
// strtoll: the value of the leading digits whether or not the whole text was consumed.
SInt64 CFStringToSInt64(const TCFString& text, int base, bool* ok = nullptr);
// strtol: 0 unless the whole text was consumed; values beyond 32 bits saturate.
SInt32 CFStringToSInt32(const TCFString& text, int base, bool* ok = nullptr);
// The time in the current locale with the two styles; EmptyCFString on failure.
TCFString CreateDateTimeCFString(CFAbsoluteTime time, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle);

// New strings from strings.

TCFString NormalizeCFString(const TCFString& text, CFStringNormalizationForm form);
TCFString TrimCFString(const TCFString& text);
TCFString CapitalizeCFString(const TCFString& text);
TCFString UppercaseCFString(const TCFString& text);
TCFString LowercaseCFString(const TCFString& text);
TCFString ConcatCFStrings(const TCFString& a, const TCFString& b);
// A new string from a format with %@ (CFStringCreateWithFormatAndArguments); kEmptyTCFString's string on
// failure.
TCFString FormatCFString(CFStringRef format, ...);
// The text with the range replaced; a negative location or length leaves it unchanged. A location at or past
// the end inserts before the last unit.
TCFString CFStringReplaceRange(const TCFString& text, CFRange range, const TCFString& replacement);
// The first occurrence, or (all) every occurrence, searching the changed text again from its beginning.
TCFString ReplaceInCFString(const TCFString& text, const TCFString& find, const TCFString& replacement,
                            CFStringCompareFlags options, bool all);
// Every occurrence within the clamped range; a negative start or length leaves the text unchanged.
TCFString FindAndReplaceInCFString(const TCFString& text, const TCFString& find, const TCFString& replacement,
                                   CFIndex start, CFIndex length, CFStringCompareFlags options);
// Each UTF-16 unit of set replaced by replacement (removed when replacement is empty).
TCFString ReplaceCharactersInCFString(const TCFString& text, const TCFString& set, const TCFString& replacement);
// The first "^0" ... "^3" replaced by the non-empty replacements, in order; null counts as empty.
TCFString ReplaceCFStringPlaceholders(CFStringRef text, CFStringRef replacement0, CFStringRef replacement1 = nullptr,
                                      CFStringRef replacement2 = nullptr, CFStringRef replacement3 = nullptr);
// The extension with its dot (at most 13 characters after it), else the empty string.
TCFString CFStringGetExtension(const TCFString& name);
TCFString CFStringDeleteExtension(const TCFString& name);
// Decomposed, cut to maximumLength keeping the extension, every ':' made '_'.
TCFString MakeFileSystemName(const TCFString& name, int maximumLength);

// Searching and comparing.

// The first match; location kCFNotFound and length 0 when there is none.
CFRange FindInCFString(const TCFString& text, const TCFString& what, CFStringCompareFlags options);
// A match within the clamped range; location and length kCFNotFound when there is none.
CFRange FindInCFStringRange(const TCFString& text, CFIndex start, CFIndex length, const TCFString& what,
                            CFStringCompareFlags options);
bool CFStringHasPrefix(const TCFString& text, const TCFString& prefix, CFStringCompareFlags options);
bool CFStringEndsWithNoCase(const TCFString& text, const TCFString& suffix);
// -1, 0 or 1 for sorting names: case-insensitive, numbers by value. With ordered false only equality matters.
int CompareCFStringsForSort(const TCFString& a, const TCFString& b, bool ordered);

// Resources.

// The 'STR ' resource (index 0 or below) or the 'STR#' entry of the open resource files, in the system
// encoding. Loaded strings are cached for the process; a missing one is asked for again on each call.
TCFString GetResourceCFString(SInt16 resourceID, SInt16 index);
