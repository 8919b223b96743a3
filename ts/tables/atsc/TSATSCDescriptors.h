#pragma once
// The ATSC descriptors whose payloads are rating regions or multiple string structures: content advisory
// (0x87), extended channel name (0xA0) and component name (0xA3).

#include "TSATSCStrings.h"

#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <vector>

class TSSectionDescriptor_ATSC_Content_Advisory : public TSSectionDescriptor {
public:
    // The regions that fit, each starting after the previous one's description.
    TSSectionDescriptor_ATSC_Content_Advisory(const TSSectionEnvironmentRef& environment, uint32_t tag,
                                              uint32_t length, const uint8_t* bytes);
    ~TSSectionDescriptor_ATSC_Content_Advisory() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<ATSC_Rating_Region> regions;
};

class TSSectionDescriptor_ATSC_Component_Name : public TSSectionDescriptor {
public:
    TSSectionDescriptor_ATSC_Component_Name(const TSSectionEnvironmentRef& environment, uint32_t tag,
                                            uint32_t length, const uint8_t* bytes);
    ~TSSectionDescriptor_ATSC_Component_Name() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    ATSC_Multiple_String_Structure component_name_string;
};

class TSSectionDescriptor_ATSC_Extended_Channel_Name : public TSSectionDescriptor {
public:
    TSSectionDescriptor_ATSC_Extended_Channel_Name(const TSSectionEnvironmentRef& environment, uint32_t tag,
                                                   uint32_t length, const uint8_t* bytes);
    ~TSSectionDescriptor_ATSC_Extended_Channel_Name() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    ATSC_Multiple_String_Structure long_channel_name_text;
};
