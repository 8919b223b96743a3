#pragma once
// The ATSC event information table (0xCB: the events of one virtual channel with their titles) and extended
// text table (0xCC: the long text of a channel or event, addressed by its ETM_id).

#include "TSATSCStrings.h"

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <vector>

struct TSSectionATSC_EIT_Event {
    TSSectionATSC_EIT_Event() = default;
    // All 0 unless the 12 fixed bytes are there; a title cut short decodes as far as the data goes.
    TSSectionATSC_EIT_Event(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint16_t event_id = 0;
    int64_t start_time = 0;   // seconds since 2001-01-01
    uint8_t ETM_location = 0;
    int64_t length_in_seconds = 0;
    ATSC_Multiple_String_Structure title;
    std::vector<TSSectionDescriptor> descriptors;
};

// Built without the long header, which it reads itself into the base fields (table_id_extension is the
// source_id).
class TSSectionATSC_EIT : public TSSection {
public:
    TSSectionATSC_EIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionATSC_EIT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint8_t num_events_in_section = 0;
    std::vector<TSSectionATSC_EIT_Event> events;
};

class TSSectionETT : public TSSection {
public:
    TSSectionETT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionETT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint32_t ETM_id = 0;
    uint32_t ETM_source_id = 0;        // ETM_id >> 16
    uint32_t ETM_event_id = 0;         // (ETM_id >> 2) & 0x3FFF
    uint32_t ETM_lower_two_bits = 0;   // ETM_id & 3
    ATSC_Multiple_String_Structure extended_text_message;   // the bytes up to the CRC
};
