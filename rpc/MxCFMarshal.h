#pragma once
// CoreFoundation values as elements: a string as a type-48 element of UTF-8 text and a NUL.

#include "rpc/MxElement.h"

#include "foundation/TCFString.h"

/// A type-48 element of the string's UTF-8 bytes and a NUL.
MxElement MxWriteCFString(CFStringRef string);
/// The text of a string element; an element without bytes, of length 0 or without a final NUL, and text
/// that is not valid UTF-8, read as the empty string. The tag is not examined.
TCFString MxReadCFString(const uint8_t* element);
inline TCFString MxReadCFString(const MxElement& element) { return MxReadCFString(element.Bytes()); }
