/*
 * Decodes the two virtual channel table sections into channel records, then turns those records
 * into debug lines and lists of names by language. A section constructor reads its counts and
 * hands the one shared bit reader to each channel constructor in turn. Each channel starts where
 * the previous descriptor loop left the reader, so fields must be read in wire order and skipped
 * bits cannot be dropped. Descriptors are kept as raw records and parsed into typed ones just when
 * names are asked for. The two tables share the record layout but differ in which flag bits they
 * keep and how they treat a count larger than the data.
 */
#include "TSSectionVCT.h"

#include "TSATSCDescriptors.h"
#include "TSATSCDump.h"

#include "foundation/BitStream.h"
#include "foundation/CFStringUtils.h"

#include <memory>

namespace {

// Size of a record up to and including its 10-bit descriptor length: 14 bytes of name and 18 bytes
// of fields, 256 bits in all. The descriptors come on top of it.
constexpr int32_t kChannelFixedBytes = 32;

// Takes 14 bytes whatever the name's real length, so the caller must have checked that they are
// there. The length of 7 is passed explicitly, which keeps padding zeros in the string instead of
// ending it at the first one.
TCFString ReadShortName(BitStream& reader)
{
    UniChar units[7];
    for (UniChar& u : units)
        u = UniChar(reader.ReadBits(16));
    return TCFString(CFStringCreateWithCharacters(kCFAllocatorDefault, units, 7));
}

// The strings of one name descriptor, each joined from its non-empty segment texts.
void CollectStrings(const ATSC_Multiple_String_Structure& structure, std::vector<ATSC_Language_Text>& out)
{
    const TCFString space(" ");
    // Segments "News", "" and "Late" become "News Late": the empty one adds no second space. The
    // first flag keeps a space from leading the text. A string whose segments are all empty yields
    // no entry, so out can grow by fewer entries than there are strings.
    for (const ATSC_String& s : structure.strings) {
        TCFString joined;
        bool first = true;
        for (const ATSC_String_Segment& segment : s.segments) {
            const TCFString text(segment.text, kTCFRetain);
            if (text.IsEmpty())
                continue;
            joined = first ? text : ConcatCFStrings(ConcatCFStrings(joined, space), text);
            first = false;
        }
        if (!joined.IsEmpty())
            out.push_back({s.language, joined});
    }
}

}   // namespace

void ATSC_CollectDescriptorNames(const std::vector<TSSectionDescriptor>& descriptors,
                                 std::vector<ATSC_Language_Text>& out)
{
    for (const TSSectionDescriptor& d : descriptors) {
        // The typed descriptor is a local parsed afresh from the raw record on each call, so
        // whatever goes into out has to outlive it.
        if (d.tag == 0xA0) {
            const TSSectionDescriptor_ATSC_Extended_Channel_Name name(d.environment, d.tag, d.length, d.data);
            CollectStrings(name.long_channel_name_text, out);
        } else if (d.tag == 0xA3) {
            const TSSectionDescriptor_ATSC_Component_Name name(d.environment, d.tag, d.length, d.data);
            CollectStrings(name.component_name_string, out);
        }
    }
}

// ---- Terrestrial

TSSectionTVCT_Channel::TSSectionTVCT_Channel(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // A short record leaves the reader where it was and the members at their defaults. Checking
    // all 32 bytes once covers every fixed field read below.
    if (reader.GetBytesLeft() < kChannelFixedBytes)
        return;
    short_name = ReadShortName(reader);
    // These 4 bits and the two 10-bit numbers fill three bytes, so modulation_mode starts on a
    // byte boundary again.
    reader.SkipBits(4);
    major_channel_number = uint16_t(reader.ReadBits(10));
    minor_channel_number = uint16_t(reader.ReadBits(10));
    modulation_mode = uint8_t(reader.ReadBits(8));
    carrier_frequency = reader.ReadBits(32);
    channel_TSID = uint16_t(reader.ReadBits(16));
    program_number = uint16_t(reader.ReadBits(16));
    ETM_location = uint8_t(reader.ReadBits(2));
    access_controlled = uint8_t(reader.ReadBits(1));
    hidden = uint8_t(reader.ReadBits(1));
    // The long form table keeps path_select and out_of_band in these two bits.
    reader.SkipBits(2);
    hide_guide = uint8_t(reader.ReadBits(1));
    reader.SkipBits(3);
    service_type = uint8_t(reader.ReadBits(6));
    source_id = uint16_t(reader.ReadBits(16));
    reader.SkipBits(6);
    const int descriptorsLength = int(reader.ReadBits(10));
    TSReadDescriptorLoop(environment, descriptors, reader, descriptorsLength);
}

// Appends without clearing, so one vector can gather the names of several channels. The short name
// is pushed even when it is empty, which gives each channel at least one entry.
void TSSectionTVCT_Channel::GetNames(std::vector<ATSC_Language_Text>& out) const
{
    out.push_back({kATSCShortNameLanguage, short_name});
    ATSC_CollectDescriptorNames(descriptors, out);
}

void TSSectionTVCT_Channel::FillDebugEntry(TSDebugEntry& entry) const
{
    // The short name has to come first: its line becomes the channel's own line, and the fields
    // after it are nested one level deeper. The limit of 8 holds seven UTF-8 bytes and a NUL; a
    // longer text is shown empty.
    ATSCDumpText(entry, "short_name", short_name, 8);
    ATSCDumpNumber(entry, "major_channel_number", kTSDebugDecimal, major_channel_number, 2);
    ATSCDumpNumber(entry, "minor_channel_number", kTSDebugDecimal, minor_channel_number, 2);
    // The blank at the end of the name is part of the dumped line, and the golden dump expects it.
    ATSCDumpNumber(entry, "modulation_mode ", kTSDebugDecimal, modulation_mode, 1);
    ATSCDumpNumber(entry, "carrier_frequency", kTSDebugDecimal, carrier_frequency, 4);
    ATSCDumpNumber(entry, "channel_TSID", kTSDebugDecimal, channel_TSID, 2);
    ATSCDumpNumber(entry, "program_number", kTSDebugDecimal, program_number, 2);
    ATSCDumpNumber(entry, "ETM_location", kTSDebugDecimal, ETM_location, 1);
    ATSCDumpNumber(entry, "access_controlled", kTSDebugDecimal, access_controlled, 1);
    ATSCDumpNumber(entry, "hidden", kTSDebugDecimal, hidden, 1);
    ATSCDumpNumber(entry, "hide_guide", kTSDebugDecimal, hide_guide, 1);
    ATSCDumpNumber(entry, "service_type", kTSDebugDecimal, service_type, 1);
    ATSCDumpNumber(entry, "source_id", kTSDebugDecimal, source_id, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionTVCT::TSSectionTVCT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // 32 bits are the smallest complete body: version, count, 6 skipped bits and the 10-bit
    // descriptor length, with no channels. Anything shorter leaves all members at their defaults.
    if (reader.GetBitsLeft() < 32)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    const uint32_t count = reader.ReadBits(8);
    // The count comes from 8 bits, so at most 255 records are reserved, however little data
    // follows.
    channels.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        channels.emplace_back(this->environment, reader);
    reader.SkipBits(6);
    additional_descriptors_length = uint16_t(reader.ReadBits(10));
    TSReadDescriptorLoop(this->environment, descriptors, reader, additional_descriptors_length);
}

TSSectionTVCT::~TSSectionTVCT() = default;

void TSSectionTVCT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    for (const TSSectionTVCT_Channel& channel : channels)
        channel.FillDebugEntry(ATSCDumpHeading(entry, "Table"));
    TSDebugAddDescriptorList(entry, descriptors);
}

// ---- Long form

TSSectionATSC_LVCT_Channel::TSSectionATSC_LVCT_Channel(const TSSectionEnvironmentRef& environment,
                                                       BitStream& reader)
{
    // The section constructor below tests the same limit before it creates a record, so this
    // return matters to other callers.
    if (reader.GetBytesLeft() < kChannelFixedBytes)
        return;
    short_name = ReadShortName(reader);
    reader.SkipBits(4);
    major_channel_number = uint16_t(reader.ReadBits(10));
    minor_channel_number = uint16_t(reader.ReadBits(10));
    modulation_mode = uint8_t(reader.ReadBits(8));
    carrier_frequency = reader.ReadBits(32);
    channel_TSID = uint16_t(reader.ReadBits(16));
    program_number = uint16_t(reader.ReadBits(16));
    // The bits still have to be consumed although the value is dropped, or the flags after them
    // would shift by two.
    reader.SkipBits(2);   // ETM_location
    access_controlled = uint8_t(reader.ReadBits(1));
    hidden = uint8_t(reader.ReadBits(1));
    path_select = uint8_t(reader.ReadBits(1));
    out_of_band = uint8_t(reader.ReadBits(1));
    hide_guide = uint8_t(reader.ReadBits(1));
    reader.SkipBits(3);
    service_type = uint8_t(reader.ReadBits(6));
    source_id = uint16_t(reader.ReadBits(16));
    reader.SkipBits(6);
    descriptors_length = uint16_t(reader.ReadBits(10));
    TSReadDescriptorLoop(environment, descriptors, reader, descriptors_length);
}

void TSSectionATSC_LVCT_Channel::GetNames(std::vector<ATSC_Language_Text>& out) const
{
    out.push_back({kATSCShortNameLanguage, short_name});
    ATSC_CollectDescriptorNames(descriptors, out);
}

// Unlike the terrestrial dump, this one shows neither ETM_location nor the channel's descriptors.
void TSSectionATSC_LVCT_Channel::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpText(entry, "short_name", short_name, 8);
    ATSCDumpNumber(entry, "major_channel_number", kTSDebugDecimal, major_channel_number, 2);
    ATSCDumpNumber(entry, "minor_channel_number", kTSDebugDecimal, minor_channel_number, 2);
    ATSCDumpNumber(entry, "modulation_mode", kTSDebugDecimal, modulation_mode, 1);
    ATSCDumpNumber(entry, "carrier_frequency", kTSDebugDecimal, carrier_frequency, 4);
    ATSCDumpNumber(entry, "channel_TSID", kTSDebugDecimal, channel_TSID, 2);
    ATSCDumpNumber(entry, "program_number", kTSDebugDecimal, program_number, 2);
    ATSCDumpNumber(entry, "access_controlled", kTSDebugDecimal, access_controlled, 1);
    ATSCDumpNumber(entry, "hidden", kTSDebugDecimal, hidden, 1);
    ATSCDumpNumber(entry, "path_select", kTSDebugDecimal, path_select, 1);
    ATSCDumpNumber(entry, "out_of_band", kTSDebugDecimal, out_of_band, 1);
    ATSCDumpNumber(entry, "hide_guide", kTSDebugDecimal, hide_guide, 1);
    ATSCDumpNumber(entry, "service_type", kTSDebugDecimal, service_type, 1);
    ATSCDumpNumber(entry, "source_id", kTSDebugDecimal, source_id, 2);
}

TSSectionATSC_LVCT::TSSectionATSC_LVCT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                       int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    if (reader.GetBytesLeft() < 2)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    num_channels_in_section = uint8_t(reader.ReadBits(8));
    // Both limits are needed: the count keeps the loop out of the table's own descriptors, and the
    // byte check ends it when fewer than 32 bytes remain. With a count of 3 and data for one
    // record, channels holds one entry while num_channels_in_section stays 3.
    while (channels.size() < num_channels_in_section && reader.GetBytesLeft() > kChannelFixedBytes - 1)
        channels.emplace_back(this->environment, reader);
    reader.SkipBits(6);
    additional_descriptors_length = uint16_t(reader.ReadBits(10));
    TSReadDescriptorLoop(this->environment, descriptors, reader, additional_descriptors_length);
}

TSSectionATSC_LVCT::~TSSectionATSC_LVCT() = default;

void TSSectionATSC_LVCT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "num_channels_in_section", kTSDebugDecimal, num_channels_in_section, 1);
    for (const TSSectionATSC_LVCT_Channel& channel : channels)
        channel.FillDebugEntry(ATSCDumpHeading(entry, "virtualChannel"));
}
