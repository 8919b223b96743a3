#pragma once
// The DVB event information table: present/following (0x4E actual, 0x4F other transport stream) and
// schedule (0x50-0x59 actual, 0x60-0x69 other). service_id is the section's table_id_extension.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include <cstdint>
#include <vector>

class TSSectionEIT_Event : public TSSectionPart {
public:
    // Reads one event at the reader and moves past it; under 96 bits left, everything stays 0 and empty.
    // The start time is decoded under the environment (ISDB streams carry Japan Standard Time).
    TSSectionEIT_Event(const TSSectionEnvironmentRef& environment, BitStream& reader);
    ~TSSectionEIT_Event() override;

    // "event_id", "start_time", "duration", "running_status", "free_CA_mode", each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t event_id = 0;
    int64_t start_time = 0;   // seconds since 2001-01-01 00:00 UTC
    int64_t duration = 0;     // seconds
    uint8_t running_status = 0;   // 3 bits
    uint8_t free_CA_mode = 0;
    uint16_t descriptors_loop_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
};

class TSSectionEIT : public TSSection {
public:
    TSSectionEIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionEIT() override;

    // The header, the four table fields, each "Events".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    uint8_t segment_last_section_number = 0;
    uint8_t last_table_id = 0;
    std::vector<TSSectionEIT_Event> events;
};
