#pragma once
// The DVB network information (0x40 actual, 0x41 other network) and bouquet association (0x4A) tables:
// a descriptor loop of the network or bouquet, then one entry per transport stream.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include <cstdint>
#include <vector>

class TSSectionNIT_TransportStream : public TSSectionPart {
public:
    // Reads one entry at the reader and moves past it; under 48 bits left, everything stays 0 and empty.
    TSSectionNIT_TransportStream(const TSSectionEnvironmentRef& environment, BitStream& reader);
    ~TSSectionNIT_TransportStream() override;

    // "transport_stream_id", "original_network_id", each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    uint16_t transport_descriptors_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
};

// The same layout in a bouquet.
class TSSectionBAT_TransportStream : public TSSectionNIT_TransportStream {
public:
    using TSSectionNIT_TransportStream::TSSectionNIT_TransportStream;
    ~TSSectionBAT_TransportStream() override;
};

class TSSectionNIT : public TSSection {
public:
    TSSectionNIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionNIT() override;

    // The header, each network "Descriptor", each "TS".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t network_descriptors_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
    std::vector<TSSectionNIT_TransportStream> transportStreams;
};

class TSSectionBAT : public TSSection {
public:
    TSSectionBAT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionBAT() override;

    // The header, each bouquet "Descriptor", each "TransportStream".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t bouquet_descriptors_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
    std::vector<TSSectionBAT_TransportStream> transportStreams;
};
