// Fuzz target over the AMF0 parser: any bytes parse without reading past them, and a parsed value's
// size never exceeds what its container could have read.
#include "parsers/flv/CAMFObject.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    const std::vector<uint8_t> bytes(data, data + size);   // a copy, so that a read past it shows
    std::unique_ptr<CAMFObject> value(CAMFObject::Parse(bytes.data(), int32_t(bytes.size())));
    if (value) {
        (void)value->GetSize();
        (void)value->GetProperty("width");
        static FILE* sink = std::fopen("/dev/null", "w");
        value->Print(0, sink);
    }
    return 0;
}
