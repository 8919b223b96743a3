#pragma once
// The short DVB tables: time and date (0x70), time offset (0x73), running status (0x71) and discontinuity
// information (0x7E). None has the long header; only the time offset table has a CRC_32.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include <cstdint>
#include <vector>

class TSSectionTDT : public TSSection {
public:
    TSSectionTDT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionTDT() override;

    // Always false: every time section counts as new.
    bool IsSameVersion(const TSSection& other) const override;
    // The short header, then "time".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    int64_t UTC_time = 0;   // seconds since 2001-01-01 00:00 UTC
};

class TSSectionTOT : public TSSection {
public:
    TSSectionTOT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionTOT() override;

    // Always false: every time section counts as new.
    bool IsSameVersion(const TSSection& other) const override;
    // The short header, "time", each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    int64_t UTC_time = 0;   // seconds since 2001-01-01 00:00 UTC
    std::vector<TSSectionDescriptor> descriptors;   // normally local time offsets
};

class TSSectionRST_Info : public TSSectionPart {
public:
    // Reads one entry at the reader and moves past it; under 72 bits left, everything stays 0.
    explicit TSSectionRST_Info(BitStream& reader);
    ~TSSectionRST_Info() override;

    // The four ids, "reserved_future_use" and "running_status" (hex).
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    uint16_t service_id = 0;
    uint16_t event_id = 0;
    uint8_t reserved_future_use = 0;   // 5 bits
    uint8_t running_status = 0;        // 3 bits
};

class TSSectionRST : public TSSection {
public:
    TSSectionRST(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionRST() override;

    // The short header, then each "RSTInfo".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<TSSectionRST_Info> infos;
};

class TSSectionDIT : public TSSection {
public:
    TSSectionDIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionDIT() override;

    // The short header, "transition_flag" and the reserved bits.
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t transition_flag = 0;
    uint8_t reserved = 0;   // the 7 bits after the flag
};
