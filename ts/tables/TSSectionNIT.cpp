/*
 * Parses the network and bouquet tables in their constructors from the reader that the TSSection
 * base supplies, then dumps the stored results. Each table reads a descriptor loop first and then
 * builds transport stream entries, every entry taking its bytes from the same reader, so the reads
 * must stay in section order. The bouquet entry inherits the constructor and dump of the network
 * entry.
 */
#include "TSSectionNIT.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/BitStream.h"

TSSectionNIT_TransportStream::TSSectionNIT_TransportStream(const TSSectionEnvironmentRef& environment,
                                                           BitStream& reader)
{
    // The fixed part is 16 + 16 + 4 + 12 = 48 bits. Returning here leaves the reader where it was,
    // so a caller that loops must test for 48 bits itself.
    if (reader.GetBitsLeft() < 48)
        return;
    transport_stream_id = uint16_t(reader.ReadBits(16));
    original_network_id = uint16_t(reader.ReadBits(16));
    reader.SkipBits(4);
    transport_descriptors_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, transport_descriptors_length);
}

TSSectionNIT_TransportStream::~TSSectionNIT_TransportStream() = default;

void TSSectionNIT_TransportStream::FillDebugEntry(TSDebugEntry& entry) const
{
    TSDebugAddField(entry, "transport_stream_id", kTSDebugDecimal, &transport_stream_id, 2);
    TSDebugAddField(entry, "original_network_id", kTSDebugDecimal, &original_network_id, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionBAT_TransportStream::~TSSectionBAT_TransportStream() = default;

TSSectionNIT::TSSectionNIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // The two length fields are checked separately, so a section that ends after the network
    // descriptors still keeps them.
    if (reader.GetBitsLeft() > 15) {
        reader.SkipBits(4);
        network_descriptors_length = uint16_t(reader.ReadBits(12));
        TSReadDescriptorLoop(environment, descriptors, reader, network_descriptors_length);
    }
    if (reader.GetBitsLeft() >= 16) {
        reader.SkipBits(4);
        reader.SkipBits(12);   // transport_stream_loop_length: the entries run to the payload end
        // Without the 48-bit test, a short tail would add empty entries forever, since the entry
        // constructor consumes nothing there.
        while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 48)
            transportStreams.emplace_back(environment, reader);
    }
}

TSSectionNIT::~TSSectionNIT() = default;

void TSSectionNIT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddDescriptorList(entry, descriptors);
    TSDebugAddPartList(entry, "TS", transportStreams);
}

TSSectionBAT::TSSectionBAT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // Unlike the network table, this needs both 16-bit length fields up front, 32 bits in all, and
    // otherwise leaves the table empty.
    if (reader.GetBitsLeft() < 32)
        return;
    reader.SkipBits(4);
    bouquet_descriptors_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, bouquet_descriptors_length);
    reader.SkipBits(4);
    reader.SkipBits(12);   // transport_stream_loop_length
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 48)
        transportStreams.emplace_back(environment, reader);
}

TSSectionBAT::~TSSectionBAT() = default;

void TSSectionBAT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddDescriptorList(entry, descriptors);
    // The entries have the same fields as in the network table, but appear under a different
    // label.
    TSDebugAddPartList(entry, "TransportStream", transportStreams);
}
