#pragma once
// Routines over length-prefixed (Str255) strings, C strings and UTF-16 text, and a few system queries.
// A length-prefixed string is a length byte (0 to 255) and that many bytes; results stay within 255.

#include <MacTypes.h>

// Comparison and search.

// The first place where pattern lies wholly within the first n characters of text (the scan stops at its
// NUL); text itself for an empty pattern; null when there is none.
const char* CStringFindWithin(const char* text, const char* pattern, int n);
// True for n of 0 or below.
bool BytesEqual(const void* a, const void* b, int n);
bool PStringEqual(ConstStr255Param a, ConstStr255Param b);
// Both have at least n characters and their first n agree.
bool PStringPrefixEqual(ConstStr255Param a, ConstStr255Param b, int n);
bool PStringContains(ConstStr255Param text, ConstStr255Param needle);   // true for an empty needle
bool PStringEndsWith(ConstStr255Param text, ConstStr255Param suffix);
bool PStringContainsChar(ConstStr255Param text, UInt8 ch);
// The name's extension (dot included, a dot among its last six characters) equals extension, both
// upper-cased in the system script; false when the name has no such dot.
bool PStringExtensionEquals(ConstStr255Param name, ConstStr255Param extension);
// Collation order of two UTF-16 texts (digits as numbers, punctuation significant); an empty first text is
// -1 against a non-empty one, an empty second text 1. 0 when the comparison fails, and when equivalentIsEqual
// is set and the texts are equivalent.
int CompareUnicodeText(const UniChar* text1, int length1, const UniChar* text2, int length2, bool caseSensitive,
                       bool equivalentIsEqual);

// Editing.

void PStringCopy(ConstStr255Param source, StringPtr destination);
// Appends what fits; returns the new length.
int PStringAppend(StringPtr text, ConstStr255Param tail);
void PStringAppendChar(StringPtr text, UInt8 ch);
void PStringAppendSpace(StringPtr text);
// Appends the 'STR#' entry (resourceID, index) of the open resource files; returns the new length.
int PStringAppendIndString(StringPtr text, SInt16 resourceID, SInt16 index);
// Appends the decimal text of value; returns the new length.
int PStringAppendNumber(StringPtr text, SInt32 value);
// With a dot among the last six characters: extension gets the dot and what follows, the name is cut before
// it. Otherwise the name stays and extension is empty. Returns the name's length.
int PStringSplitExtension(StringPtr name, StringPtr extension);
int PStringDeleteExtension(StringPtr name);
// Copies without the leading spaces, keeping at least one character.
void PStringTrimLeadingSpaces(ConstStr255Param source, StringPtr destination);
void LowercaseASCII(UInt8* bytes, int length);
void PStringLowercaseASCII(StringPtr text);
void PStringUppercase(StringPtr text);   // in the system script
// "^0" ... "^3" replaced by s0 ... s3 (nothing for null); a caret before anything else stays.
void PStringReplacePlaceholders(StringPtr text, ConstStr255Param s0, ConstStr255Param s1, ConstStr255Param s2,
                                ConstStr255Param s3);

// Conversion.

SInt16 CStringLength16(const char* text);
// In place; a text of 256 characters or more keeps 255.
void CStringToPStringInPlace(char* text);
void PStringToCStringInPlace(UInt8* text);
// Copies at most size bytes and a NUL (destination holds size + 1), one byte fewer when the cut would split
// a two-byte character of the current script; nothing for a size of 0 or below.
void CStringCopyTruncated(const char* source, char* destination, int size);
void PStringCopyTruncated(ConstStr255Param source, StringPtr destination, int maximum);
double PStringToDouble(ConstStr255Param text);   // 0 when no number is read

// System queries.

// The application's text encoding is Mac OS Japanese (asked once).
bool IsJapaneseApplicationEncoding();
// The Gestalt answer, 0 when Gestalt fails.
SInt32 GetGestaltValue(OSType selector);
// Bytes 0-7: Microseconds() times TickCount(); bytes 8-15: UpTime() times TickCount(); both big-endian,
// modulo 2^64.
void FillTimeStamp16(UInt8 out[16]);
