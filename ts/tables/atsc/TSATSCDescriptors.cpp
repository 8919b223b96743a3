/*
 * Decodes three ATSC descriptors from the payload copy that the base class makes. Content advisory
 * walks its rating regions with one bit reader, while the two name descriptors pass the whole
 * payload to a string structure. All decoding happens in the constructors, so the dump methods
 * only read stored results.
 */
#include "TSATSCDescriptors.h"

#include "TSATSCDump.h"

#include "foundation/BitStream.h"

TSSectionDescriptor_ATSC_Content_Advisory::TSSectionDescriptor_ATSC_Content_Advisory(
    const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes)
    : TSSectionDescriptor(environment, tag, length, bytes)
{
    // The payload copy holds exactly the low 8 bits of length.
    BitStream reader(data, this->length);
    if (reader.GetBitsLeft() <= 7)
        return;
    reader.SkipBits(2);
    const uint32_t count = reader.ReadBits(6);
    // Both limits matter: count is at most 63, and a region needs 16 bits for its two leading
    // bytes. With count 2 but only 8 bits left after the first region, one is kept.
    while (regions.size() < count && reader.GetBitsLeft() > 15) {
        // A new region for each pass, since Parse appends dimensions and leaves fields it can't
        // read unchanged.
        ATSC_Rating_Region region;
        region.Parse(reader);
        regions.push_back(region);
    }
}

TSSectionDescriptor_ATSC_Content_Advisory::~TSSectionDescriptor_ATSC_Content_Advisory() = default;

void TSSectionDescriptor_ATSC_Content_Advisory::FillDebugEntry(TSDebugEntry& entry) const
{
    for (size_t i = 0; i < regions.size(); ++i)
        regions[i].FillDebugEntry(ATSCDumpChild(entry, "region", kTSDebugDecimal, i, 4));
}

// The base is built before the member, so data and this->length are already set here; a bare
// length would name the parameter.
TSSectionDescriptor_ATSC_Component_Name::TSSectionDescriptor_ATSC_Component_Name(
    const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes)
    : TSSectionDescriptor(environment, tag, length, bytes), component_name_string(environment, this->length, data)
{
}

TSSectionDescriptor_ATSC_Component_Name::~TSSectionDescriptor_ATSC_Component_Name() = default;

void TSSectionDescriptor_ATSC_Component_Name::FillDebugEntry(TSDebugEntry& entry) const
{
    component_name_string.FillDebugEntry(entry);
}

TSSectionDescriptor_ATSC_Extended_Channel_Name::TSSectionDescriptor_ATSC_Extended_Channel_Name(
    const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes)
    : TSSectionDescriptor(environment, tag, length, bytes), long_channel_name_text(environment, this->length, data)
{
}

TSSectionDescriptor_ATSC_Extended_Channel_Name::~TSSectionDescriptor_ATSC_Extended_Channel_Name() = default;

void TSSectionDescriptor_ATSC_Extended_Channel_Name::FillDebugEntry(TSDebugEntry& entry) const
{
    long_channel_name_text.FillDebugEntry(entry);
}
