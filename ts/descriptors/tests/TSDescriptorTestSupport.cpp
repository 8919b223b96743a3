/*
 * Turns the case tables into checks. For each row the runner converts the hex text, builds the
 * descriptor, checks its tag, length and members, then prints it into a capturing sink and
 * compares the lines.
 */
#include "TSDescriptorTestSupport.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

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
    // The sink has to exist before Print, so that it can collect the lines.
    TSCaptureSink sink;
    root.Print(0);
    return sink.Take();
}

std::string UTF8(const TCFString& text)
{
    char buffer[512];
    return CFStringToUTF8(text, sizeof buffer, buffer);
}

void RunDescriptorCases(const std::vector<TSDescriptorCase>& cases, bool mpegTags, bool emptyDumpUnchecked)
{
    for (const TSDescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Hex(c.payload);
        const auto d = c.make(c.tag, bytes);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->tag, c.tag);
        EXPECT_EQ(d->length, bytes.size());
        // A failed ASSERT inside the check leaves only that function, so the dump is still
        // compared.
        c.check(*d);
        if (emptyDumpUnchecked && c.dump.empty())
            continue;
        auto lines = DumpLines(*d, mpegTags);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].depth, 0);
        // The root line is dropped because the tables list only what lies below it.
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.dump);
    }
}
