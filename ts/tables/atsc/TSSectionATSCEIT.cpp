#include "TSSectionATSCEIT.h"

#include "foundation/BitStream.h"

TSSectionATSC_EIT_Event::TSSectionATSC_EIT_Event(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    if (reader.GetBytesLeft() <= 11)
        return;
    reader.SkipBits(2);
    event_id = uint16_t(reader.ReadBits(14));
    start_time = TSGPSTimeToAbsoluteTime(reader.ReadBits(32));
    reader.SkipBits(2);
    ETM_location = uint8_t(reader.ReadBits(2));
    length_in_seconds = reader.ReadBits(20);
    const int32_t titleLength = int32_t(reader.ReadBits(8));
    const int32_t available = titleLength < reader.GetBytesLeft() ? titleLength : reader.GetBytesLeft();
    title.Parse(available, reader.GetData() + reader.GetBytePosition());
    reader.SkipBytes(available);
    reader.SkipBits(4);
    const int descriptorsLength = int(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, descriptorsLength);
}

TSSectionATSC_EIT::TSSectionATSC_EIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                     int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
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
    ETM_source_id = ETM_id >> 16;
    ETM_event_id = (ETM_id >> 2) & 0x3FFF;
    ETM_lower_two_bits = ETM_id & 3;
    const int32_t n = this->length - reader.GetBytePosition() - 4;
    if (n >= 0)
        extended_text_message.Parse(n, reader.GetData() + reader.GetBytePosition());
}

TSSectionETT::~TSSectionETT() = default;
