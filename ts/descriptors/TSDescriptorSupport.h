#pragma once
// Helpers the typed descriptor classes share: dump lines of one field, byte runs and texts, and the
// bounded text reader over a descriptor's own bytes.

#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSSectionEnvironment.h"

#include "foundation/BitStream.h"
#include "foundation/TCFString.h"

#include <cstdint>
#include <memory>

// One child line holding the value's sizeof(T) host-order bytes.
template <class T> inline TSDebugEntry* TSAddValue(TSDebugEntry& entry, const char* name, uint32_t valueType, const T& value)
{
    return entry.AddChild(std::make_unique<TSDebugEntry>(name, valueType, &value, int32_t(sizeof(T))));
}

// One child line over a byte run (no data when count is 0).
inline TSDebugEntry* TSAddBytes(TSDebugEntry& entry, const char* name, uint32_t valueType, const uint8_t* bytes,
                                int32_t count)
{
    return entry.AddChild(std::make_unique<TSDebugEntry>(name, valueType, count > 0 ? bytes : nullptr,
                                                         count > 0 ? count : 0));
}

// One text line: the UTF-8 form with its NUL, converted into a buffer of bufferSize bytes (a text that does
// not fit gives the empty line).
TSDebugEntry* TSAddText(TSDebugEntry& entry, const char* name, const TCFString& text, int32_t bufferSize,
                        uint32_t valueType = kTSDebugText);

// A length-prefixed text at the reader's byte position, never read past the reader's size; the reader
// skips the length byte and the text (stopping at its end).
void TSReadPrefixedText(const TSSectionEnvironmentRef& environment, BitStream& reader, TCFString& text,
                        uint32_t language);

// A copy of count bytes into an owned array, null for count 0.
std::unique_ptr<uint8_t[]> TSCopyBytes(const uint8_t* bytes, int32_t count);
