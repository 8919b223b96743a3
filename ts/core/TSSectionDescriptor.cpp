/*
 * Reads descriptor loops into records that hold their payload inline, and dumps those records. The
 * loop reader stores base records; the typed class is created later, from the record's tag and
 * bytes, when FillDebugEntryTyped needs its fields. Create goes through the installed factory and
 * falls back to the base class. The factory must therefore be in place before a dump is to show
 * typed fields.
 */
#include "TSSectionDescriptor.h"

#include "TSDebugEntry.h"

#include "foundation/BitStream.h"

#include <algorithm>
#include <cstring>

namespace {

TSDescriptorFactory sDescriptorFactory = nullptr;

}   // namespace

// The length is cut to 8 bits before the copy, so at most 255 bytes reach the 256-byte array and
// its last byte stays 0. With null bytes the length is kept and the data is zero.
TSSectionDescriptor::TSSectionDescriptor(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length,
                                         const uint8_t* bytes)
    : tag(uint8_t(tag)), length(uint8_t(length)), data{}, environment(environment)
{
    if (this->length > 0 && bytes)
        std::memcpy(data, bytes, this->length);
}

TSSectionDescriptor::~TSSectionDescriptor() = default;

void TSSectionDescriptor::Dump() const
{
    TSDebugEntry root;
    FillDebugEntryTyped(root, true);
    root.Print(0);
}

void TSSectionDescriptor::FillDebugEntryTyped(TSDebugEntry& entry, bool mpegTags) const
{
    TSDebugAddField(entry, "Tag", mpegTags ? kTSDebugMpegDescriptorTag : kTSDebugDvbDescriptorTag, &tag, 1);
    // The tag has given the entry a value, so every typed field lands as a child.
    std::unique_ptr<TSSectionDescriptor> typed = Create(environment, tag, length, data, mpegTags);
    // The virtual call reaches the typed class's fields. For a tag without a typed class this is
    // the base form, so length and data show up here and again under "Raw Data".
    typed->FillDebugEntry(entry);
    typed.reset();
    auto raw = std::make_unique<TSDebugEntry>("Raw Data");
    // The qualified call bypasses overrides, so the raw bytes are printed even when a derived
    // class replaces FillDebugEntry.
    TSSectionDescriptor::FillDebugEntry(*raw);
    entry.AddChild(std::move(raw));
}

void TSSectionDescriptor::FillDebugEntry(TSDebugEntry& entry) const
{
    // Added as children directly, not by the filling rule, so a heading such as "Raw Data" keeps
    // its label.
    entry.AddChild(std::make_unique<TSDebugEntry>("Length", kTSDebugDecimal, &length, 1));
    entry.AddChild(std::make_unique<TSDebugEntry>("Data", kTSDebugHexBytes, data, length));
    entry.AddChild(std::make_unique<TSDebugEntry>("Data", kTSDebugChars, data, length));
}

std::unique_ptr<TSSectionDescriptor> TSSectionDescriptor::Create(const TSSectionEnvironmentRef& environment,
                                                                 uint32_t tag, uint32_t length, const uint8_t* bytes,
                                                                 bool mpegTags)
{
    // The factory sees the same low 8 bits of tag and length that the base constructor would keep.
    if (sDescriptorFactory)
        if (auto typed = sDescriptorFactory(environment, uint8_t(tag), uint8_t(length), bytes, mpegTags))
            return typed;
    return std::make_unique<TSSectionDescriptor>(environment, tag, length, bytes);
}

TSDescriptorFactory TSSetDescriptorFactory(TSDescriptorFactory factory)
{
    TSDescriptorFactory previous = sDescriptorFactory;
    sDescriptorFactory = factory;
    return previous;
}

int TSReadDescriptorLoop(const TSSectionEnvironmentRef& environment, std::vector<TSSectionDescriptor>& out,
                         BitStream& reader, int loopLength)
{
    // The sum is 64-bit so that a large loopLength cannot overflow. From position 10, a length of
    // 20 in a 25-byte reader ends at 25; from position 4, a length of -8 ends at 0 and reads
    // nothing.
    const int64_t wanted = int64_t(reader.GetBytePosition()) + loopLength;
    const int32_t end = int32_t(std::max<int64_t>(0, std::min<int64_t>(reader.GetSize(), wanted)));
    while (reader.GetBytePosition() < end) {
        // A single byte left cannot hold both tag and length.
        if (reader.GetBytesLeft() < 2)
            break;
        const uint8_t tag = reader.ReadUInt8();
        const uint8_t length = reader.ReadUInt8();
        if (reader.GetBytesLeft() < length)
            break;   // runs past the reader: dropped
        uint8_t payload[256];
        reader.ReadBytes(payload, length);
        out.emplace_back(environment, tag, length, payload);
    }
    // Moves the reader back when the last descriptor ran past the loop. With the end at 12, a
    // descriptor at 10 with 5 payload bytes leaves the reader at 17, and it returns to 12.
    return reader.SetBytePosition(end);
}

void TSDebugAddDescriptorList(TSDebugEntry& entry, const std::vector<TSSectionDescriptor>& descriptors)
{
    for (const TSSectionDescriptor& d : descriptors) {
        auto heading = std::make_unique<TSDebugEntry>("Descriptor");
        // The "Tag" field takes over the heading, so the label "Descriptor" gives way to the tag's
        // line.
        d.FillDebugEntryTyped(*heading, true);
        entry.AddChild(std::move(heading));
    }
}
