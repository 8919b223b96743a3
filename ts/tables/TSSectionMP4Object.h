#pragma once
// The ISO/IEC 14496 section (table_id 0x05): an SL packet header of unknown size, then an object
// descriptor update command that runs exactly to the CRC_32.

#include "ts/core/TSSection.h"
#include "ts/descriptors/TSMPEG4Descriptors.h"

#include <cstdint>
#include <memory>

class TSSectionMP4Object : public TSSection {
public:
    // Finds the command by its tag and a size field that ends it at the CRC; the first offset that fits wins.
    TSSectionMP4Object(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionMP4Object() override;

    // The header, "hdr length", then the command under "ObjectDescriptorUpdate".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    int32_t hdrLength = -1;   // bytes between the long header and the command; -1 without a command
    std::unique_ptr<TSMP4CmdObjectDescriptorUpdate> objectDescriptorUpdate;
};
