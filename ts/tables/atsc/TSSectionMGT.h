#pragma once
// The ATSC master guide table (0xC7: the other PSIP tables with their PIDs, versions and sizes) and system
// time table (0xCD: the current GPS time).

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <vector>

struct TSSectionMGT_Table {
    TSSectionMGT_Table() = default;
    // All 0 unless the 11 fixed bytes are there; then the fields and the entry's descriptor loop.
    TSSectionMGT_Table(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint16_t table_type = 0;
    uint8_t reserved1 = 0;
    uint16_t table_type_PID = 0;   // 13 bits
    uint8_t reserved2 = 0;
    uint8_t table_type_version_number = 0;   // 5 bits
    uint32_t number_bytes = 0;
    uint8_t reserved3 = 0;
    uint16_t table_type_descriptors_length = 0;   // 12 bits
    std::vector<TSSectionDescriptor> descriptors;
};

class TSSectionMGT : public TSSection {
public:
    TSSectionMGT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionMGT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint16_t tables_defined = 0;
    std::vector<TSSectionMGT_Table> tables;
    uint8_t reserved = 0;   // the 4 bits as read
    uint16_t descriptors_length = 0;
    std::vector<TSSectionDescriptor> descriptors;
};

class TSSectionSTT : public TSSection {
public:
    TSSectionSTT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionSTT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    int64_t system_time = 0;   // seconds since 2001-01-01; GPS_UTC_offset not applied
    uint8_t GPS_UTC_offset = 0;
    uint16_t daylight_savings = 0;   // kept whole
    std::vector<TSSectionDescriptor> descriptors;   // up to the CRC
};
