/*
 * Turns numbers and texts into the raw byte form that debug entries take. Numbers pass through a
 * temporary that keeps one copy per width and points at the chosen one, which gives host order on
 * any platform.
 */
#include "TSATSCDump.h"

#include "foundation/CFStringUtils.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// value in width host-order bytes.
struct Value {
    // Narrowing keeps the low bits: 0x1234 at width 1 becomes 0x34.
    Value(uint64_t value, int width) : v8(value), v4(uint32_t(value)), v2(uint16_t(value)), v1(uint8_t(value))
    {
        switch (width) {
        case 1: data = &v1; size = 1; break;
        case 2: data = &v2; size = 2; break;
        case 4: data = &v4; size = 4; break;
        default: data = &v8; size = 8; break;
        }
    }
    uint64_t v8;
    uint32_t v4;
    uint16_t v2;
    uint8_t v1;
    // Points into this same object, so a copied Value would still refer to the original's storage.
    const void* data;
    int32_t size;
};

}   // namespace

void ATSCDumpNumber(TSDebugEntry& entry, const char* name, uint32_t valueType, uint64_t value, int width)
{
    const Value v(value, width);
    TSDebugAddField(entry, name, valueType, v.data, v.size);
}

TSDebugEntry& ATSCDumpChild(TSDebugEntry& entry, const char* name, uint32_t valueType, uint64_t value, int width)
{
    const Value v(value, width);
    return *entry.AddChild(std::make_unique<TSDebugEntry>(name, valueType, v.data, v.size));
}

void ATSCDumpText(TSDebugEntry& entry, const char* name, CFStringRef text, int32_t bufferSize)
{
    std::vector<char> buffer(size_t(bufferSize), 0);
    CFStringToUTF8(TCFString(text, kTCFRetain), bufferSize, buffer.data());
    // Keeps strlen inside the buffer; bufferSize must be at least 1. The NUL is counted, so "abc"
    // is stored as 4 bytes.
    buffer.back() = 0;
    TSDebugAddField(entry, name, kTSDebugText, buffer.data(), int32_t(std::strlen(buffer.data()) + 1));
}

TSDebugEntry& ATSCDumpHeading(TSDebugEntry& entry, const char* label)
{
    return *entry.AddChild(std::make_unique<TSDebugEntry>(label));
}
