#pragma once
// Out-of-band cable service information in the ATSC table_id range: the network information table (0xC2:
// carrier definitions or modulation modes by index), the network text table (0xC3: source names in one
// language) and the short-form virtual channel table (0xC4). All use the short header.

#include "TSATSCStrings.h"

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <memory>
#include <vector>

class TSDebugEntry;

struct TSSectionATSC_NIT_Carrier {
    TSSectionATSC_NIT_Carrier() = default;
    // All 0 unless 40 bits are left.
    TSSectionATSC_NIT_Carrier(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t number_of_carriers = 0;
    uint8_t spacing_unit = 0;
    uint16_t frequency_spacing = 0;
    uint8_t frequency_unit = 0;
    uint16_t first_carrier_frequency = 0;
};

struct TSSectionATSC_NIT_ModulationMode {
    TSSectionATSC_NIT_ModulationMode() = default;
    // All 0 unless 48 bits are left.
    TSSectionATSC_NIT_ModulationMode(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t transmission_system = 0;
    uint8_t inner_coding_mode = 0;
    uint8_t split_bitstream_mode = 0;
    uint8_t modulation_format = 0;
    uint32_t symbol_rate = 0;
};

// Reads number_of_records records whatever is left (those past the data are zero); the per-record
// descriptors are skipped. The table's own descriptors, up to the CRC, are kept.
class TSSectionATSC_NIT : public TSSection {
public:
    TSSectionATSC_NIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionATSC_NIT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint8_t first_index = 0;
    uint8_t transmission_medium = 0;
    uint8_t table_subtype = 0;   // 1 carriers, 2 modulation modes
    std::vector<TSSectionATSC_NIT_Carrier> carriers;
    std::vector<TSSectionATSC_NIT_ModulationMode> modulation_modes;
    std::vector<TSSectionDescriptor> descriptors;
};

struct TSSectionNTT_SourceName {
    TSSectionNTT_SourceName() = default;
    // Nothing unless 40 bits are left; the next field follows name_length bytes after the name's start,
    // whatever its segment consumed.
    TSSectionNTT_SourceName(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t application_type = 0;
    uint16_t source_ID = 0;   // the application_ID when application_type is 1
    std::vector<ATSC_String_Segment> source_name;   // zero or one segment, without compression byte
    std::vector<TSSectionDescriptor> descriptors;
};

// Only the source name subtable (6) has records. The table's own descriptors, up to the CRC, are kept.
class TSSectionNTT : public TSSection {
public:
    TSSectionNTT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionNTT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint32_t ISO_639_language_code = 0;   // the 24 bits as read
    uint8_t transmission_medium = 0;
    uint8_t table_subtype = 0;
    std::vector<TSSectionNTT_SourceName> source_names;
    std::vector<TSSectionDescriptor> descriptors;
};

struct TSSectionATSC_SVCT_Range {
    uint8_t range_defined = 0;
    uint8_t channels_count = 0;
};

struct TSSectionATSC_SVCT_DefinedChannelMap {
    TSSectionATSC_SVCT_DefinedChannelMap() = default;
    TSSectionATSC_SVCT_DefinedChannelMap(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint16_t first_virtual_channel = 0;
    std::vector<TSSectionATSC_SVCT_Range> ranges;
};

struct TSSectionATSC_SVCT_VirtualChannel {
    TSSectionATSC_SVCT_VirtualChannel() = default;
    // All 0 unless the 9 fixed bytes are there; the descriptors, when included, are skipped.
    TSSectionATSC_SVCT_VirtualChannel(const TSSectionEnvironmentRef& environment, BitStream& reader,
                                      uint8_t descriptorsIncluded);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t descriptors_included = 0;   // the map's flag
    uint16_t virtual_channel_number = 0;
    uint8_t application_virtual_channel = 0;
    uint8_t path_select = 0;
    uint8_t transport_type = 0;   // 0 MPEG-2 transport
    uint8_t channel_type = 0;
    uint16_t source_ID = 0;   // the application_ID when application_virtual_channel is 1
    uint8_t CDS_reference = 0;
    uint16_t program_number = 0;   // transport_type 0
    uint8_t MMS_reference = 0;     // transport_type 0
    uint8_t scrambled = 0;         // other transport types
    uint8_t video_standard = 0;    // other transport types
};

struct TSSectionATSC_SVCT_VirtualChannelMap {
    TSSectionATSC_SVCT_VirtualChannelMap() = default;
    TSSectionATSC_SVCT_VirtualChannelMap(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t descriptors_included = 0;
    uint8_t splice = 0;
    uint32_t activation_time = 0;   // as read
    std::vector<TSSectionATSC_SVCT_VirtualChannel> channels;
};

struct TSSectionATSC_SVCT_InverseEntry {
    uint16_t source_ID = 0;
    uint16_t virtual_channel_number = 0;
};

struct TSSectionATSC_SVCT_InverseChannelMap {
    TSSectionATSC_SVCT_InverseChannelMap() = default;
    TSSectionATSC_SVCT_InverseChannelMap(const TSSectionEnvironmentRef& environment, BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    uint16_t first_map_index = 0;
    std::vector<TSSectionATSC_SVCT_InverseEntry> entries;
};

// One of the three subtables by table_subtype (0 virtual channel map, 1 defined channels map, 2 inverse
// channel map); the others stay null. The trailing descriptors are not read.
class TSSectionATSC_SVCT : public TSSection {
public:
    TSSectionATSC_SVCT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionATSC_SVCT() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t protocol_version = 0;
    uint8_t transmission_medium = 0;
    uint8_t table_subtype = 0;
    uint16_t VCT_ID = 0;
    std::unique_ptr<TSSectionATSC_SVCT_DefinedChannelMap> defined_channels_map;
    std::unique_ptr<TSSectionATSC_SVCT_VirtualChannelMap> virtual_channel_map;
    std::unique_ptr<TSSectionATSC_SVCT_InverseChannelMap> inverse_channel_map;
};
