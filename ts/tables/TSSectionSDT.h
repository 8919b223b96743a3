#pragma once
// The DVB service description (0x42 actual, 0x46 other transport stream) and selection information (0x7F,
// partial transport streams) tables.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include <cstdint>
#include <vector>

class TSSectionSDT_Service : public TSSectionPart {
public:
    // Reads one entry at the reader and moves past it; under 40 bits left, everything stays 0 and empty.
    TSSectionSDT_Service(const TSSectionEnvironmentRef& environment, BitStream& reader);
    ~TSSectionSDT_Service() override;

    // "service_id", the flags, "running_status" (decimal), "free_CA_mode", each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t service_id = 0;
    uint8_t EIT_schedule_flag = 0;
    uint8_t EIT_present_following_flag = 0;
    uint8_t running_status = 0;   // 3 bits
    uint8_t free_CA_mode = 0;
    uint16_t descriptors_loop_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
};

class TSSectionSDT : public TSSection {
public:
    TSSectionSDT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionSDT() override;

    // The header, "original_network_id", each "Service".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t original_network_id = 0;
    std::vector<TSSectionSDT_Service> services;
};

class TSSectionSIT_Service : public TSSectionPart {
public:
    // Reads one entry at the reader and moves past it; under 32 bits left, everything stays 0 and empty.
    TSSectionSIT_Service(const TSSectionEnvironmentRef& environment, BitStream& reader);
    ~TSSectionSIT_Service() override;

    // "service_id", "DVB_reserved_future_use", "running_status", "service_loop_length", each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t service_id = 0;
    uint8_t DVB_reserved_future_use = 0;   // 1 bit
    uint8_t running_status = 0;            // 3 bits
    uint16_t service_loop_length = 0;      // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
};

class TSSectionSIT : public TSSection {
public:
    TSSectionSIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionSIT() override;

    // The header, the two loop fields, each transmission-info "Descriptor", each "Servicer".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t DVB_reserved_for_future_use = 0;     // the 4 bits before the loop length
    uint16_t transmission_info_loop_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
    std::vector<TSSectionSIT_Service> services;
};
