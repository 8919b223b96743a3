#pragma once
// Service-information text: the character table chosen by a leading selector byte (or the language's
// default table), or ARIB text when the environment marks ISDB.

#include "ts/core/TSSectionEnvironment.h"

#include "foundation/TCFString.h"

#include <cstdint>

// Replaces text's string with the decoded length bytes (ARIB text is appended instead). language is a
// packed ISO 639 code (0: none). Undecodable bytes give "<CANNOT DECODE>", nothing to decode the empty text.
void TSDecodeText(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, TCFString& text,
                  uint32_t length, uint32_t language);

// The 8-bit length at bytes[0], then that many bytes decoded into text. Nothing at or past available
// bytes is read: a text running past them is cut there, and with no byte available the text is empty.
// Returns the length byte's value + 1 (1 when there was no byte).
int TSDecodeLengthPrefixedText(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                               int32_t available, TCFString& text, uint32_t language);

// The zero-terminated byte string decoded under environment.
TCFString TSDecodeCStringText(const TSSectionEnvironmentRef& environment, const char* text);
