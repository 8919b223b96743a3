#pragma once
// The recording application's own table (table_id 0xFE on PID 0x1FFE, magic "Quil"): which PIDs hold which
// kinds of stream in which language, the service id, a UTC time stamp, a PCR value and content flags.

#include "TSStreamKind.h"

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <vector>

class TSSectionQRT : public TSSection {
public:
    TSSectionQRT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionQRT() override;

    // The same table with the same seed; the version number is not compared.
    bool IsSameVersion(const TSSection& other) const override;
    // The header, "magic", "seed", then each descriptor, the private ones by sub-tag.
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint32_t magic = 0;
    uint16_t seed = 0;
    std::vector<TSSectionDescriptor> descriptors;   // the whole loop, private or not
    uint32_t serviceID = 0;
    std::vector<TSStreamEntry> streams;   // in the order the descriptors list them
    uint64_t pcrTime = 0;
    int64_t utcTime = 0;   // seconds since 2001-01-01 UTC
    uint32_t contentFlags = 0;
    uint8_t protectionType = 0;
    uint32_t protectionValue = 0;   // 24 significant bits
};

// The tag of the private descriptors, whose first data byte selects their layout.
inline constexpr uint8_t kTSQRTDescriptorTag = 0xFE;
inline constexpr uint32_t kTSQRTMagic = 0x5175696C;   // "Quil"
