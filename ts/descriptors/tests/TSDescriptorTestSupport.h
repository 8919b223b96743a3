#pragma once
// Test helpers: hex payloads, the dump lines of one typed descriptor, and the case table that each
// descriptor family's test runs (members checked by a function, the dump compared line by line).

#include "ts/core/TSSectionDescriptor.h"
#include "ts/testing/TSCaptureSink.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// "01 23 AB" -> bytes.
std::vector<uint8_t> Hex(const std::string& text);
// The descriptor's FillDebugEntry under a "Tag" root (MPEG tag names when mpegTags), as printed lines.
std::vector<TSDumpLine> DumpLines(const TSSectionDescriptor& descriptor, bool mpegTags = false);

// The descriptor class T built over the bytes, as the factory would build it.
template <class T> std::unique_ptr<TSSectionDescriptor> Build(uint8_t tag, const std::vector<uint8_t>& bytes)
{
    return std::make_unique<T>(nullptr, tag, uint32_t(bytes.size()), bytes.data());
}
template <class T> const T& As(const TSSectionDescriptor& d) { return dynamic_cast<const T&>(d); }

// The text as UTF-8 (at most 511 bytes).
std::string UTF8(const TCFString& text);

struct TSDescriptorCase {
    const char* name;
    std::function<std::unique_ptr<TSSectionDescriptor>(uint8_t, const std::vector<uint8_t>&)> make;
    uint8_t tag;
    const char* payload;
    std::function<void(const TSSectionDescriptor&)> check;
    std::vector<TSDumpLine> dump;   // below the "Tag" line
};

// Builds each case over an exact-size copy of its payload (a read past it shows under AddressSanitizer),
// checks tag, length and members, and compares the dump below the "Tag" line (MPEG tag names when
// mpegTags). With emptyDumpUnchecked, a case without dump lines does not compare its dump.
void RunDescriptorCases(const std::vector<TSDescriptorCase>& cases, bool mpegTags, bool emptyDumpUnchecked = false);
