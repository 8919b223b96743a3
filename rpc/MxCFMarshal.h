#pragma once
// CoreFoundation values as elements: a string as a type-48 element of UTF-8 text and a NUL, a data block
// as 'TcfD' holding its bytes.

#include "rpc/MxElement.h"

#include "foundation/TCFString.h"

#include <CoreFoundation/CFData.h>

/// A type-48 element of the string's UTF-8 bytes and a NUL.
MxElement MxWriteCFString(CFStringRef string);
/// The text of a string element; an element without bytes, of length 0 or without a final NUL, and text
/// that is not valid UTF-8, read as the empty string. The tag is not examined.
TCFString MxReadCFString(const uint8_t* element);
inline TCFString MxReadCFString(const MxElement& element) { return MxReadCFString(element.Bytes()); }

/// 'TcfD' with the data's bytes (length 0 for null data).
MxElement MxWriteCFData(CFDataRef data);
/// A new data block from a 'TcfD' element; no element or another tag is the protocol error.
TCFType<CFDataRef> MxReadCFData(const uint8_t* element);
inline TCFType<CFDataRef> MxReadCFData(const MxElement& element) { return MxReadCFData(element.Bytes()); }
