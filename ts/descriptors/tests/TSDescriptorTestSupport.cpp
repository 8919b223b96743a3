#include "TSDescriptorTestSupport.h"

#include "ts/core/TSDebugEntry.h"

#include <cstdlib>

std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(uint8_t(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::vector<TSDumpLine> DumpLines(const TSSectionDescriptor& descriptor, bool mpegTags)
{
    TSDebugEntry root("Tag", mpegTags ? kTSDebugMpegDescriptorTag : kTSDebugDvbDescriptorTag, &descriptor.tag, 1);
    descriptor.FillDebugEntry(root);
    TSCaptureSink sink;
    root.Print(0);
    return sink.Take();
}
