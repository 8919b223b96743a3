/*
 * Shared helpers that turn a text into a debug line, read a length-prefixed text without leaving
 * the payload, and copy raw bytes into an owned array.
 */
#include "TSDescriptorSupport.h"

#include "ts/text/TSDecodeText.h"

#include "foundation/CFStringUtils.h"

#include <cstring>
#include <vector>

TSDebugEntry* TSAddText(TSDebugEntry& entry, const char* name, const TCFString& text, int32_t bufferSize,
                        uint32_t valueType)
{
    std::vector<char> buffer(size_t(bufferSize), 0);
    CFStringToUTF8(text, bufferSize, buffer.data());
    // The forced NUL keeps strlen inside the buffer, so bufferSize must be at least 1. "abc" gives
    // a line of 4 bytes.
    buffer.back() = 0;
    return entry.AddChild(
        std::make_unique<TSDebugEntry>(name, valueType, buffer.data(), int32_t(std::strlen(buffer.data()) + 1)));
}

void TSReadPrefixedText(const TSSectionEnvironmentRef& environment, BitStream& reader, TCFString& text,
                        uint32_t language)
{
    const int32_t position = reader.GetBytePosition();
    const int32_t available = reader.GetSize() - position;
    const int consumed = TSDecodeLengthPrefixedText(environment, reader.GetData() + position,
                                                    available > 0 ? available : 0, text, language);
    // With size 20, position 15 and 9 bytes consumed, the reader stops at 20 instead of 24.
    reader.SetBytePosition(position + consumed > reader.GetSize() ? reader.GetSize() : position + consumed);
}

std::unique_ptr<uint8_t[]> TSCopyBytes(const uint8_t* bytes, int32_t count)
{
    if (count <= 0)
        return nullptr;
    auto out = std::make_unique<uint8_t[]>(size_t(count));
    std::memcpy(out.get(), bytes, size_t(count));
    return out;
}
