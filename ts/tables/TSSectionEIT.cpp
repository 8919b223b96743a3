/*
 * Parses a DVB event information section into a list of events and writes both to a debug tree.
 * The section constructor reads the table's fixed fields, then lets each event read itself from
 * the shared reader, which must stand at an event's first bit each time. An event in turn hands
 * its descriptor loop to a common routine.
 */
#include "TSSectionEIT.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/text/TSMJDTime.h"

#include "foundation/BitStream.h"

TSSectionEIT_Event::TSSectionEIT_Event(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // 96 bits is the fixed part: 16 + 16 + 24 + 24 + 3 + 1 + 12.
    if (reader.GetBitsLeft() < 96)
        return;
    event_id = uint16_t(reader.ReadBits(16));
    TSMJDUTCTimeRecord start;
    start.mjd = uint16_t(reader.ReadBits(16));
    start.bcdTime = reader.ReadBits(24);
    start_time = TSDecodeMJDUTCTime(environment, start);
    // The duration is three BCD bytes: 0x01 0x45 0x30 is 1 h 45 min 30 s, or 6330 seconds.
    const int hours = TSBCDToInt(uint8_t(reader.ReadBits(8)));
    const int minutes = TSBCDToInt(uint8_t(reader.ReadBits(8)));
    const int seconds = TSBCDToInt(uint8_t(reader.ReadBits(8)));
    duration = int64_t(hours) * 3600 + minutes * 60 + seconds;
    running_status = uint8_t(reader.ReadBits(3));
    free_CA_mode = uint8_t(reader.ReadBits(1));
    descriptors_loop_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, descriptors_loop_length);
}

TSSectionEIT_Event::~TSSectionEIT_Event() = default;

void TSSectionEIT_Event::FillDebugEntry(TSDebugEntry& entry) const
{
    TSDebugAddField(entry, "event_id", kTSDebugDecimal, &event_id, 2);
    TSDebugAddField(entry, "start_time", kTSDebugDateTime, &start_time, 8);
    TSDebugAddField(entry, "duration", kTSDebugDuration, &duration, 8);
    TSDebugAddField(entry, "running_status", kTSDebugDecimal, &running_status, 1);
    TSDebugAddField(entry, "free_CA_mode", kTSDebugDecimal, &free_CA_mode, 1);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionEIT::TSSectionEIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // The four fields take 48 bits; a shorter section leaves them 0.
    if (reader.GetBitsLeft() > 47) {
        transport_stream_id = uint16_t(reader.ReadBits(16));
        original_network_id = uint16_t(reader.ReadBits(16));
        segment_last_section_number = uint8_t(reader.ReadBits(8));
        last_table_id = uint8_t(reader.ReadBits(8));
    }
    // The 96-bit test matches the event constructor's, so each pass moves the reader and no empty
    // event is stored.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 96)
        events.emplace_back(environment, reader);
}

TSSectionEIT::~TSSectionEIT() = default;

void TSSectionEIT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "transport_stream_id", kTSDebugDecimal, &transport_stream_id, 2);
    TSDebugAddField(entry, "original_network_id", kTSDebugDecimal, &original_network_id, 2);
    TSDebugAddField(entry, "segment_last_section_number", kTSDebugDecimal, &segment_last_section_number, 1);
    TSDebugAddField(entry, "last_table_id", kTSDebugDecimal, &last_table_id, 1);
    TSDebugAddPartList(entry, "Events", events);
}
