/*
 * Decodes three cable tables, a network information, a network text and a short-form channel
 * table, from the base class's bit reader into plain structs, and lists them for debugging. A
 * section constructor reads its fixed fields, picks the record type from table_subtype and passes
 * the same reader to the record constructors, which consume their own bytes. Reserved bits and
 * unwanted descriptors must still be stepped over, or later fields would be read from the wrong
 * place. Record constructors check the space for their fixed part first and leave the reader
 * untouched when it is too small.
 */
#include "TSSectionOutOfBand.h"

#include "TSATSCDump.h"

#include "foundation/BitStream.h"

namespace {

// count descriptors (tag, length, data) that nobody keeps.
void SkipDescriptors(BitStream& reader, uint32_t count, bool whileTwoBytesLeft)
{
    // One turn consumes 2 + length bytes: for 80 02 AA BB the tag is skipped, 2 is read as the
    // length, and two data bytes are skipped.
    for (uint32_t i = 0; i < count; ++i) {
        // With the flag set, the walk ends once a tag and length no longer fit. Without it, the
        // loop runs count times whatever is left; both callers pass an 8-bit count, so that is at
        // most 255 turns.
        if (whileTwoBytesLeft && reader.GetBitsLeft() <= 15)
            break;
        reader.SkipBytes(1);
        // The length has to be read before the skip, as the data starts right after it.
        reader.SkipBytes(int32_t(reader.ReadBits(8)));
    }
}

// The descriptors from the reader's position to the CRC.
void ReadTrailingDescriptors(const TSSection& section, BitStream& reader, std::vector<TSSectionDescriptor>& out)
{
    // The position counts from the start of the section, header included, so the difference is
    // what is still unread; the 4 taken off is the CRC. At byte 20 of a 40-byte section, 16 bytes
    // remain for descriptors.
    TSReadDescriptorLoop(section.environment, out, reader, section.length - reader.GetBytePosition() - 4);
}

}   // namespace

// ---- Network information

TSSectionATSC_NIT_Carrier::TSSectionATSC_NIT_Carrier(const TSSectionEnvironmentRef&, BitStream& reader)
{
    // 8+1+1+14+1+15 bits, the exact size of the record without its descriptors.
    if (reader.GetBitsLeft() < 40)
        return;
    number_of_carriers = uint8_t(reader.ReadBits(8));
    spacing_unit = uint8_t(reader.ReadBits(1));
    reader.SkipBits(1);
    frequency_spacing = uint16_t(reader.ReadBits(14));
    frequency_unit = uint8_t(reader.ReadBits(1));
    first_carrier_frequency = uint16_t(reader.ReadBits(15));
}

void TSSectionATSC_NIT_Carrier::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "number_of_carriers", kTSDebugDecimal, number_of_carriers, 1);
    ATSCDumpNumber(entry, "spacing_unit", kTSDebugDecimal, spacing_unit, 1);
    ATSCDumpNumber(entry, "frequency_spacing", kTSDebugDecimal, frequency_spacing, 2);
    ATSCDumpNumber(entry, "frequency_unit", kTSDebugDecimal, frequency_unit, 1);
    ATSCDumpNumber(entry, "first_carrier_frequency", kTSDebugDecimal, first_carrier_frequency, 2);
}

TSSectionATSC_NIT_ModulationMode::TSSectionATSC_NIT_ModulationMode(const TSSectionEnvironmentRef&,
                                                                   BitStream& reader)
{
    // 4+4+1+2+5+4+28 bits, again without the descriptors that follow the record.
    if (reader.GetBitsLeft() < 48)
        return;
    transmission_system = uint8_t(reader.ReadBits(4));
    inner_coding_mode = uint8_t(reader.ReadBits(4));
    split_bitstream_mode = uint8_t(reader.ReadBits(1));
    reader.SkipBits(2);
    modulation_format = uint8_t(reader.ReadBits(5));
    // These 4 bits pad the 28-bit symbol rate to a full 32-bit word.
    reader.SkipBits(4);
    symbol_rate = reader.ReadBits(28);
}

void TSSectionATSC_NIT_ModulationMode::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "transmission_system", kTSDebugDecimal, transmission_system, 1);
    ATSCDumpNumber(entry, "inner_coding_mode", kTSDebugDecimal, inner_coding_mode, 1);
    ATSCDumpNumber(entry, "split_bitstream_mode", kTSDebugDecimal, split_bitstream_mode, 1);
    ATSCDumpNumber(entry, "modulation_format", kTSDebugDecimal, modulation_format, 1);
    ATSCDumpNumber(entry, "symbol_rate", kTSDebugDecimal, symbol_rate, 4);
}

TSSectionATSC_NIT::TSSectionATSC_NIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                     int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    // The fields up to table_subtype take 4 bytes; the check asks for 4 more behind them.
    if (reader.GetBytesLeft() <= 7)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    first_index = uint8_t(reader.ReadBits(8));
    const uint32_t records = reader.ReadBits(8);
    transmission_medium = uint8_t(reader.ReadBits(4));
    table_subtype = uint8_t(reader.ReadBits(4));
    // The subtype is fixed for the whole section, so at most one of the two vectors gets records.
    // For another subtype both stay empty, while the loop still steps over one descriptor list per
    // turn.
    for (uint32_t i = 0; i < records; ++i) {
        if (table_subtype == 1)
            carriers.emplace_back(this->environment, reader);
        else if (table_subtype == 2)
            modulation_modes.emplace_back(this->environment, reader);
        // A count byte and its descriptors follow each record. They must be passed here, or the
        // next record would start inside them. The count is read before the call, so the skipping
        // begins at the first tag.
        SkipDescriptors(reader, reader.ReadBits(8), false);
    }
    // Correct only after the record loop, because the size is worked out from where the reader
    // stands.
    ReadTrailingDescriptors(*this, reader, descriptors);
}

TSSectionATSC_NIT::~TSSectionATSC_NIT() = default;

void TSSectionATSC_NIT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "first_index", kTSDebugDecimal, first_index, 1);
    ATSCDumpNumber(entry, "transmission_medium", kTSDebugDecimal, transmission_medium, 1);
    ATSCDumpNumber(entry, "table_subtype", kTSDebugDecimal, table_subtype, 1);
    for (const TSSectionATSC_NIT_Carrier& carrier : carriers)
        carrier.FillDebugEntry(ATSCDumpHeading(entry, "CDS"));
    for (const TSSectionATSC_NIT_ModulationMode& mode : modulation_modes)
        mode.FillDebugEntry(ATSCDumpHeading(entry, "MMS"));
    TSDebugAddDescriptorList(entry, descriptors);
}

// ---- Network text

TSSectionNTT_SourceName::TSSectionNTT_SourceName(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // The fields up to the name length take 32 bits; the other 8 are the descriptor count, which
    // is there even when the name is empty.
    if (reader.GetBitsLeft() < 40)
        return;
    application_type = uint8_t(reader.ReadBits(1));
    reader.SkipBits(7);
    source_ID = uint16_t(reader.ReadBits(16));
    const int32_t nameLength = int32_t(reader.ReadBits(8));
    // Taken now, while the reader stands on the first byte of the name: at byte 12 with length 5,
    // the descriptor count is at byte 17.
    const int32_t end = reader.GetBytePosition() + nameLength;
    // An empty name adds no segment, so source_name being empty means there was no text. Otherwise
    // the name gets its own stream, cut to the bytes left if the stated length is larger.
    if (nameLength != 0) {
        // The segment never reads past the name.
        BitStream name(reader.GetData() + reader.GetBytePosition(),
                       nameLength < reader.GetBytesLeft() ? nameLength : reader.GetBytesLeft());
        // The false selects the form of segment that has no compression byte in front of its text.
        source_name.emplace_back(environment, name, false);
    }
    // The segment was read through the separate stream, so the section's reader has not moved yet.
    // This step carries it over the name.
    reader.SetBytePosition(end);
    const uint32_t count = reader.ReadBits(8);
    // Unlike the skipped lists of the other records, these descriptors are kept, so both the
    // header and the data are checked before a descriptor is built.
    for (uint32_t i = 0; i < count; ++i) {
        if (reader.GetBytesLeft() < 2)
            break;
        const uint8_t tag = uint8_t(reader.ReadBits(8));
        const uint8_t length = uint8_t(reader.ReadBits(8));
        // A descriptor whose data is cut short is dropped and ends the list; those before it stay.
        if (reader.GetBytesLeft() < length)
            break;
        descriptors.emplace_back(environment, tag, length, reader.GetData() + reader.GetBytePosition());
        // The descriptor got a pointer to its data, which does not move the reader, so the data is
        // passed here.
        reader.SkipBytes(length);
    }
}

void TSSectionNTT_SourceName::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "application_type", kTSDebugHex, application_type, 1);
    ATSCDumpNumber(entry, "ID ", kTSDebugDecimal, source_ID, 2);
    for (const ATSC_String_Segment& segment : source_name)
        ATSCDumpText(entry, "name", segment.text, 32);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionNTT::TSSectionNTT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    if (reader.GetBytesLeft() <= 7)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    ISO_639_language_code = reader.ReadBits(24);
    transmission_medium = uint8_t(reader.ReadBits(4));
    table_subtype = uint8_t(reader.ReadBits(4));
    // For another subtype the byte after table_subtype is not taken as a record count, and the
    // trailing descriptors are read from there.
    if (table_subtype == 6) {
        const uint32_t records = reader.ReadBits(8);
        // More than 10 bytes left is well above the 40 bits a record checks for, so a record built
        // here has its fixed fields and moves the reader on.
        while (source_names.size() < records && reader.GetBytesLeft() > 10)
            source_names.emplace_back(this->environment, reader);
    }
    ReadTrailingDescriptors(*this, reader, descriptors);
}

TSSectionNTT::~TSSectionNTT() = default;

void TSSectionNTT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "ISO_639_language_code", kTSDebugHex, ISO_639_language_code, 4);
    ATSCDumpNumber(entry, "transmission_medium", kTSDebugHex, transmission_medium, 1);
    ATSCDumpNumber(entry, "table_subtype", kTSDebugHex, table_subtype, 1);
    for (const TSSectionNTT_SourceName& name : source_names)
        name.FillDebugEntry(ATSCDumpHeading(entry, "SNS"));
    TSDebugAddDescriptorList(entry, descriptors);
}

// ---- Short-form virtual channels

TSSectionATSC_SVCT_DefinedChannelMap::TSSectionATSC_SVCT_DefinedChannelMap(const TSSectionEnvironmentRef&,
                                                                           BitStream& reader)
{
    // 4+12+1+7 bits: the first channel number and the range count.
    if (reader.GetBitsLeft() <= 23)
        return;
    reader.SkipBits(4);
    first_virtual_channel = uint16_t(reader.ReadBits(12));
    reader.SkipBits(1);
    const uint32_t count = reader.ReadBits(7);
    // A range is one byte and the count has 7 bits, so there are at most 127; data that ends early
    // gives fewer.
    for (uint32_t i = 0; i < count && reader.GetBitsLeft() >= 8; ++i) {
        TSSectionATSC_SVCT_Range range;
        // The top bit tells whether the run of channels is defined, the low 7 bits how long it is:
        // 0x85 is a defined run of 5. Runs follow one another from first_virtual_channel, so
        // starting at 100, a defined 5, an undefined 10 and a defined 2 cover 100-104, 105-114 and
        // 115-116.
        range.range_defined = uint8_t(reader.ReadBits(1));
        range.channels_count = uint8_t(reader.ReadBits(7));
        ranges.push_back(range);
    }
}

void TSSectionATSC_SVCT_DefinedChannelMap::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "first_virtual_channel", kTSDebugDecimal, first_virtual_channel, 2);
    for (const TSSectionATSC_SVCT_Range& range : ranges) {
        ATSCDumpNumber(entry, "range_defined", kTSDebugDecimal, range.range_defined, 1);
        ATSCDumpNumber(entry, "channels_count", kTSDebugDecimal, range.channels_count, 1);
    }
}

TSSectionATSC_SVCT_VirtualChannel::TSSectionATSC_SVCT_VirtualChannel(const TSSectionEnvironmentRef&,
                                                                     BitStream& reader,
                                                                     uint8_t descriptorsIncluded)
    : descriptors_included(descriptorsIncluded)
{
    // 6 common bytes and 3 that depend on the transport type. The map's flag is already stored by
    // then, so it is set even when the rest stays 0.
    if (reader.GetBytesLeft() <= 8)
        return;
    reader.SkipBits(4);
    virtual_channel_number = uint16_t(reader.ReadBits(12));
    application_virtual_channel = uint8_t(reader.ReadBits(1));
    reader.SkipBits(1);
    path_select = uint8_t(reader.ReadBits(1));
    transport_type = uint8_t(reader.ReadBits(1));
    channel_type = uint8_t(reader.ReadBits(4));
    source_ID = uint16_t(reader.ReadBits(16));
    CDS_reference = uint8_t(reader.ReadBits(8));
    // Both branches consume 24 bits, 16+8 here and 1+3+4+16 in the other, so what follows starts
    // at the same place. A change to one must keep that size.
    if (transport_type == 0) {
        program_number = uint16_t(reader.ReadBits(16));
        MMS_reference = uint8_t(reader.ReadBits(8));
    } else {
        scrambled = uint8_t(reader.ReadBits(1));
        reader.SkipBits(3);
        video_standard = uint8_t(reader.ReadBits(4));
        reader.SkipBits(16);
    }
    // The count byte exists only when the map's flag is set; reading it without the flag would eat
    // the first byte of the next channel.
    if (descriptors_included)
        SkipDescriptors(reader, reader.ReadBits(8), true);
}

void TSSectionATSC_SVCT_VirtualChannel::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "virtual_channel_number", kTSDebugDecimal, virtual_channel_number, 2);
    ATSCDumpNumber(entry, "application_virtual_channel", kTSDebugDecimal, application_virtual_channel, 1);
    ATSCDumpNumber(entry, "path_select", kTSDebugDecimal, path_select, 1);
    ATSCDumpNumber(entry, "transport_type", kTSDebugDecimal, transport_type, 1);
    ATSCDumpNumber(entry, "channel_type", kTSDebugDecimal, channel_type, 1);
    ATSCDumpNumber(entry, "ID", kTSDebugDecimal, source_ID, 2);
    ATSCDumpNumber(entry, "CDS_reference", kTSDebugDecimal, CDS_reference, 1);
    // Lists the pair of fields the constructor filled for this transport type; the other pair
    // still holds its zeros.
    if (transport_type == 0) {
        ATSCDumpNumber(entry, "program_number", kTSDebugDecimal, program_number, 2);
        ATSCDumpNumber(entry, "MMS_reference", kTSDebugDecimal, MMS_reference, 1);
    } else {
        ATSCDumpNumber(entry, "scrambled", kTSDebugDecimal, scrambled, 1);
        ATSCDumpNumber(entry, "video_standard", kTSDebugDecimal, video_standard, 1);
    }
}

TSSectionATSC_SVCT_VirtualChannelMap::TSSectionATSC_SVCT_VirtualChannelMap(
    const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // 2+1+5+1+7+32+8 bits, up to and including the channel count.
    if (reader.GetBitsLeft() <= 55)
        return;
    reader.SkipBits(2);
    descriptors_included = uint8_t(reader.ReadBits(1));
    reader.SkipBits(5);
    splice = uint8_t(reader.ReadBits(1));
    reader.SkipBits(7);
    activation_time = reader.ReadBits(32);
    const uint32_t count = reader.ReadBits(8);
    // 9 bytes is the fixed size of a channel, so the channel's own check passes. The flag applies
    // to the whole map but is handed to each channel, as it decides where that channel ends.
    for (uint32_t i = 0; i < count && reader.GetBytesLeft() >= 9; ++i)
        channels.emplace_back(environment, reader, descriptors_included);
}

void TSSectionATSC_SVCT_VirtualChannelMap::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "descriptors_included", kTSDebugDecimal, descriptors_included, 1);
    ATSCDumpNumber(entry, "splice", kTSDebugDecimal, splice, 1);
    ATSCDumpNumber(entry, "activation_time", kTSDebugDecimal, activation_time, 4);
    for (const TSSectionATSC_SVCT_VirtualChannel& channel : channels)
        channel.FillDebugEntry(ATSCDumpHeading(entry, "virtualChannel"));
}

TSSectionATSC_SVCT_InverseChannelMap::TSSectionATSC_SVCT_InverseChannelMap(const TSSectionEnvironmentRef&,
                                                                           BitStream& reader)
{
    if (reader.GetBitsLeft() <= 23)
        return;
    reader.SkipBits(4);
    first_map_index = uint16_t(reader.ReadBits(12));
    reader.SkipBits(1);
    const uint32_t count = reader.ReadBits(7);
    // An entry is 16+4+12 bits. One that is cut short is left out rather than stored half filled.
    for (uint32_t i = 0; i < count && reader.GetBitsLeft() >= 32; ++i) {
        TSSectionATSC_SVCT_InverseEntry e;
        e.source_ID = uint16_t(reader.ReadBits(16));
        reader.SkipBits(4);
        e.virtual_channel_number = uint16_t(reader.ReadBits(12));
        entries.push_back(e);
    }
}

void TSSectionATSC_SVCT_InverseChannelMap::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "first_map_index", kTSDebugDecimal, first_map_index, 2);
    for (const TSSectionATSC_SVCT_InverseEntry& e : entries) {
        ATSCDumpNumber(entry, "source_ID", kTSDebugDecimal, e.source_ID, 2);
        ATSCDumpNumber(entry, "virtual_channel_number", kTSDebugDecimal, e.virtual_channel_number, 2);
    }
}

TSSectionATSC_SVCT::TSSectionATSC_SVCT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                       int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    // 4 bytes are read here, and at least 4 more must follow for the subtable. A shorter section
    // leaves the three pointers null.
    if (reader.GetBytesLeft() <= 7)
        return;
    reader.SkipBits(3);
    protocol_version = uint8_t(reader.ReadBits(5));
    transmission_medium = uint8_t(reader.ReadBits(4));
    table_subtype = uint8_t(reader.ReadBits(4));
    VCT_ID = uint16_t(reader.ReadBits(16));
    // The low half of the second byte chooses the map: 0x02 gives medium 0 and subtype 2, the
    // inverse map. A chosen map is created even if its data is too short, so a non-null pointer
    // may lead to a map of zeros.
    switch (table_subtype) {
    case 0:
        virtual_channel_map = std::make_unique<TSSectionATSC_SVCT_VirtualChannelMap>(this->environment, reader);
        break;
    case 1:
        defined_channels_map = std::make_unique<TSSectionATSC_SVCT_DefinedChannelMap>(this->environment, reader);
        break;
    case 2:
        inverse_channel_map = std::make_unique<TSSectionATSC_SVCT_InverseChannelMap>(this->environment, reader);
        break;
    // The subtype is still stored and listed, but no map exists for it.
    default:
        break;
    }
}

TSSectionATSC_SVCT::~TSSectionATSC_SVCT() = default;

void TSSectionATSC_SVCT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "transmission_medium", kTSDebugDecimal, transmission_medium, 1);
    ATSCDumpNumber(entry, "table_subtype", kTSDebugDecimal, table_subtype, 1);
    ATSCDumpNumber(entry, "VCT_ID", kTSDebugDecimal, VCT_ID, 2);
    // The pointers are tested, not table_subtype: a section that was too short has subtype 0 by
    // default, yet no virtual channel map.
    if (defined_channels_map)
        defined_channels_map->FillDebugEntry(ATSCDumpHeading(entry, "DCM"));
    if (virtual_channel_map)
        virtual_channel_map->FillDebugEntry(ATSCDumpHeading(entry, "VCM"));
    if (inverse_channel_map)
        inverse_channel_map->FillDebugEntry(ATSCDumpHeading(entry, "ICM"));
}
