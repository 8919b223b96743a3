#pragma once
// The IP/MAC notification table (0x4C): platform descriptors, then target and operational descriptor loops
// per notification; its dump decodes the INT descriptor tags itself.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <vector>

struct TSSectionINT_Notification {
    std::vector<TSSectionDescriptor> targetDescriptors;
    std::vector<TSSectionDescriptor> operationalDescriptors;
};

class TSSectionINT : public TSSection {
public:
    TSSectionINT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionINT() override;

    // Its own header order (action_type and platform_id_hash in place of ID), the platform descriptors, then
    // each notification's descriptors under a numbered heading.
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t action_type = 0;        // high byte of table_id_extension
    uint8_t platform_id_hash = 0;   // low byte
    uint32_t platform_id = 0;       // 24 bits
    uint8_t processing_order = 0;
    std::vector<TSSectionDescriptor> platformDescriptors;
    std::vector<TSSectionINT_Notification> notifications;
};

// One heading per descriptor added to entry, named and filled by the INT tags (unknown tags: "Tag 0x%02X"
// with the raw bytes).
void TSDumpINTDescriptor(const TSSectionDescriptor& descriptor, TSDebugEntry& entry);
