/*
 * Decodes the ATSC event information and extended text sections. The event section reads its
 * header fields, then builds events one after another from the shared reader, each leaving it
 * behind its descriptor loop. Titles and extended texts are decoded by string structures that work
 * from a pointer into the same data, so the reader must be moved past them separately. Sections or
 * events that are too short keep their default values.
 */
#include "TSSectionATSCEIT.h"

#include "TSATSCDump.h"

#include "foundation/BitStream.h"

TSSectionATSC_EIT_Event::TSSectionATSC_EIT_Event(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // The fixed fields take 10 bytes and the descriptor length 2 more, so 12 is the size of an
    // event with no title or descriptors.
    if (reader.GetBytesLeft() <= 11)
        return;
    reader.SkipBits(2);
    event_id = uint16_t(reader.ReadBits(14));
    start_time = TSGPSTimeToAbsoluteTime(reader.ReadBits(32));
    reader.SkipBits(2);
    ETM_location = uint8_t(reader.ReadBits(2));
    length_in_seconds = reader.ReadBits(20);
    const int32_t titleLength = int32_t(reader.ReadBits(8));
    // Cuts the title to the data left, so that both the parse and the skip stay inside the
    // section.
    const int32_t available = titleLength < reader.GetBytesLeft() ? titleLength : reader.GetBytesLeft();
    title.Parse(available, reader.GetData() + reader.GetBytePosition());
    // Parse used its own reader; without this skip the title bytes would be read as the descriptor
    // length.
    reader.SkipBytes(available);
    reader.SkipBits(4);
    const int descriptorsLength = int(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, descriptorsLength);
}

TSSectionATSC_EIT::TSSectionATSC_EIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                     int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    // The fields read below take exactly 7 bytes.
    if (reader.GetBytesLeft() <= 6)
        return;
    table_id_extension = uint16_t(reader.ReadBits(16));
    reader.SkipBits(2);
    version_number = uint8_t(reader.ReadBits(5));
    current_next_indicator = uint8_t(reader.ReadBits(1));
    section_number = uint8_t(reader.ReadBits(8));
    last_section_number = uint8_t(reader.ReadBits(8));
    protocol_version = uint8_t(reader.ReadBits(8));
    num_events_in_section = uint8_t(reader.ReadBits(8));
    // Stops early on truncated data, so events can hold fewer entries than num_events_in_section,
    // which keeps the declared number.
    while (events.size() < num_events_in_section && reader.GetBytesLeft() > 11)
        events.emplace_back(this->environment, reader);
}

TSSectionATSC_EIT::~TSSectionATSC_EIT() = default;

TSSectionETT::TSSectionETT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    if (reader.GetBitsLeft() < 40)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    ETM_id = reader.ReadBits(32);
    // ETM_id packs a 16-bit source, a 14-bit event id and 2 low bits. For 0x00051236 these are 5,
    // 1165 and 2; the mask removes the source bits that remain after the shift.
    ETM_source_id = ETM_id >> 16;
    ETM_event_id = (ETM_id >> 2) & 0x3FFF;
    ETM_lower_two_bits = ETM_id & 3;
    // Leaves out the 4 bytes of the closing CRC_32: length 60 at position 13 gives 43 bytes of
    // text.
    const int32_t n = this->length - reader.GetBytePosition() - 4;
    if (n >= 0)
        extended_text_message.Parse(n, reader.GetData() + reader.GetBytePosition());
}

TSSectionETT::~TSSectionETT() = default;

void TSSectionATSC_EIT_Event::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "event_id", kTSDebugDecimal, event_id, 2);
    ATSCDumpNumber(entry, "start_time", kTSDebugDateTime, uint64_t(start_time), 8);
    ATSCDumpNumber(entry, "ETM_location", kTSDebugDecimal, ETM_location, 1);
    ATSCDumpNumber(entry, "length_in_seconds", kTSDebugDecimal, uint64_t(length_in_seconds), 8);
    title.FillDebugEntry(entry);
    TSDebugAddDescriptorList(entry, descriptors);
}

void TSSectionATSC_EIT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    // The extension field of the header carries the source id in this table.
    ATSCDumpNumber(entry, "source_id", kTSDebugDecimal, table_id_extension, 2);
    ATSCDumpNumber(entry, "version_number", kTSDebugDecimal, version_number, 1);
    ATSCDumpNumber(entry, "current_next_indicator", kTSDebugDecimal, current_next_indicator, 1);
    ATSCDumpNumber(entry, "section_number", kTSDebugDecimal, section_number, 1);
    ATSCDumpNumber(entry, "last_section_number", kTSDebugDecimal, last_section_number, 1);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "num_events_in_section", kTSDebugDecimal, num_events_in_section, 1);
    // One heading per event, whose label gives way to the first field written, event_id.
    for (const TSSectionATSC_EIT_Event& event : events)
        event.FillDebugEntry(ATSCDumpHeading(entry, "Entries"));
}

void TSSectionETT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "ETM_id", kTSDebugHex, ETM_id, 4);
    ATSCDumpNumber(entry, "ETM_source_id", kTSDebugDecimal, ETM_source_id, 4);
    ATSCDumpNumber(entry, "ETM_event_id", kTSDebugDecimal, ETM_event_id, 4);
    ATSCDumpNumber(entry, "ETM_lower_two_bits", kTSDebugDecimal, ETM_lower_two_bits, 4);
    extended_text_message.FillDebugEntry(entry);
}
