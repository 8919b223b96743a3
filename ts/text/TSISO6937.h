#pragma once
// ISO/IEC 6937 text: a single-byte table and non-spacing diacritics (0xC0-0xDF) that compose with the
// letter after them.

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

// A new string of the decoded text (owned by the caller); a byte 0x00 ends the text early. Never null.
CFStringRef DecodeISO6937Text(const uint8_t* bytes, uint32_t length);
