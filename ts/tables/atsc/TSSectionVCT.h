#pragma once
// The ATSC virtual channel tables: terrestrial (0xC8) and the long form of cable systems (0xC9). Each
// channel can also list its names in every language it carries.

#include "TSATSCStrings.h"

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <vector>

class TSDebugEntry;

// One name of a channel: a string language (as ATSC_String holds it) or kATSCShortNameLanguage.
struct ATSC_Language_Text {
    uint32_t language = 0;
    TCFString text;
};

// The language value of a channel's short name.
inline constexpr uint32_t kATSCShortNameLanguage = 0x01000000;

// For each extended channel name (0xA0) and component name (0xA3) descriptor in order, each string whose
// non-empty segment texts, joined by one space, give a non-empty text. Other tags are passed over.
void ATSC_CollectDescriptorNames(const std::vector<TSSectionDescriptor>& descriptors,
                                 std::vector<ATSC_Language_Text>& out);

struct TSSectionTVCT_Channel {
    TSSectionTVCT_Channel() = default;
    // All 0 and no name unless the 32 fixed bytes are there; then the fields and the descriptor loop.
    TSSectionTVCT_Channel(const TSSectionEnvironmentRef& environment, BitStream& reader);

    // Appends the short name, then the descriptors' names.
    void GetNames(std::vector<ATSC_Language_Text>& out) const;
    void FillDebugEntry(TSDebugEntry& entry) const;

    TCFString short_name;   // the seven code units as read, zeros included
    uint16_t major_channel_number = 0;
    uint16_t minor_channel_number = 0;
    uint8_t modulation_mode = 0;
    uint32_t carrier_frequency = 0;
    uint16_t channel_TSID = 0;
    uint16_t program_number = 0;
    uint8_t ETM_location = 0;
    uint8_t access_controlled = 0;
    uint8_t hidden = 0;
    uint8_t hide_guide = 0;
    uint8_t service_type = 0;
    uint16_t source_id = 0;
    std::vector<TSSectionDescriptor> descriptors;
};

struct TSSectionATSC_LVCT_Channel {
    TSSectionATSC_LVCT_Channel() = default;
    TSSectionATSC_LVCT_Channel(const TSSectionEnvironmentRef& environment, BitStream& reader);

    void GetNames(std::vector<ATSC_Language_Text>& out) const;
    void FillDebugEntry(TSDebugEntry& entry) const;

    TCFString short_name;
    uint16_t major_channel_number = 0;
    uint16_t minor_channel_number = 0;
    uint8_t modulation_mode = 0;
    uint32_t carrier_frequency = 0;
    uint16_t channel_TSID = 0;
    uint16_t program_number = 0;
    uint8_t access_controlled = 0;
    uint8_t hidden = 0;
    uint8_t path_select = 0;
    uint8_t out_of_band = 0;
    uint8_t hide_guide = 0;
    uint8_t service_type = 0;
    uint16_t source_id = 0;
    uint16_t descriptors_length = 0;
    std::vector<TSSectionDescriptor> descriptors;
};

// Reads exactly num_channels_in_section records: those past the data are empty.
class TSSectionTVCT : public TSSection {
public:
    TSSectionTVCT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionTVCT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    std::vector<TSSectionTVCT_Channel> channels;
    uint16_t additional_descriptors_length = 0;
    std::vector<TSSectionDescriptor> descriptors;
};

// Stops at the last complete record.
class TSSectionATSC_LVCT : public TSSection {
public:
    TSSectionATSC_LVCT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionATSC_LVCT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint8_t num_channels_in_section = 0;
    std::vector<TSSectionATSC_LVCT_Channel> channels;
    uint16_t additional_descriptors_length = 0;
    std::vector<TSSectionDescriptor> descriptors;
};
