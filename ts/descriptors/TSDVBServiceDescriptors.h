/*
 * Holds the decoded form of these descriptors as plain data. Each class derives from
 * TSSectionDescriptor, takes its common members from TS_DESCRIPTOR_CONSTRUCTOR and adds fields
 * that start at zero. Repeated content sits in an owned array with its length beside it in count,
 * except for the logical channels, which use a vector. The CA and cell identifier arrays keep
 * transmitted bytes, not host-order numbers, so a reader has to join the byte pairs itself.
 */
#pragma once
// DVB service and network descriptors: network and bouquet names, service list, service, country
// availability, linkage, NVOD reference, time shifted service, CA identifier, private data specifier,
// service availability and logical channel numbers.

#include "TSTypedDescriptor.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <memory>
#include <vector>

class TSSectionDescriptor_Network_Name : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Network_Name);
    // The array has no size of its own, so count is what bounds a walk over name.
    int32_t count = 0;
    std::unique_ptr<uint8_t[]> name;   // as transmitted, a selector byte included
};

class TSSectionDescriptor_Bouquet_Name : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Bouquet_Name);
    int32_t count = 0;
    std::unique_ptr<uint8_t[]> name;
};

// This entry writes its own dump lines, while the NVOD and logical channel entries below leave
// that to their descriptor.
struct TSServiceListEntry {
    uint16_t service_id = 0;
    uint8_t service_type = 0;
    void FillDebugEntry(TSDebugEntry& entry) const;
};

class TSSectionDescriptor_Service_List : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Service_List);
    int32_t count = 0;
    std::unique_ptr<TSServiceListEntry[]> entries;
};

class TSSectionDescriptor_Service : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Service);
    uint8_t service_type = 0;
    TCFString service_provider_name;
    TCFString service_name;
};

class TSSectionDescriptor_Country_Availability : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Country_Availability);
    uint8_t country_availability_flag = 0;
    uint8_t reserved_future_use = 0;
    int32_t count = 0;
    // Four characters fill the 32 bits, so a value never equals the bare 24-bit three-letter code.
    std::unique_ptr<uint32_t[]> country_codes;   // a blank, then the three letters
};

class TSSectionDescriptor_Linkage : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Linkage);
    uint16_t transport_stream_id = 0, original_network_id = 0, service_id = 0;
    uint8_t linkage_type = 0, hand_over_type = 0, origin_type = 0;
    // These stay 0 when not filled, so check linkage_type before reading them: DVB carries them
    // for mobile hand-over linkage only.
    uint16_t network_id = 0, initial_service_id = 0;
};

struct TSNVODReferenceEntry {
    uint16_t service_id = 0;
    uint16_t original_network_id = 0;
    uint16_t transport_stream_id = 0;
};

class TSSectionDescriptor_NVOD_Reference : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_NVOD_Reference);
    int32_t count = 0;
    std::unique_ptr<TSNVODReferenceEntry[]> entries;
};

class TSSectionDescriptor_Time_Shifted_Service : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Time_Shifted_Service);
    uint16_t reference_service_id = 0;   // 0 under two bytes
};

class TSSectionDescriptor_CA_Identifier : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_CA_Identifier);
    // Counts identifiers, not bytes: identifier i is bytes 2i and 2i + 1, high byte first, so 0x12
    // 0x34 is 0x1234.
    int32_t count = 0;
    std::unique_ptr<uint8_t[]> CA_system_ids;   // as transmitted, room for count * 2 + 2 bytes
};

class TSSectionDescriptor_Private_Data_Specifier : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Private_Data_Specifier);
    uint32_t private_data_specifier = 0;
};

class TSSectionDescriptor_Service_Availability : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Service_Availability);
    uint8_t availability_flag = 0, reserved = 0;
    // Counts cells, so the third cell id starts at byte 4.
    int32_t count = 0;
    std::unique_ptr<uint8_t[]> cell_ids;   // count * 2 bytes as transmitted
};

struct TSLogicalChannelEntry {
    uint16_t service_id = 0;
    uint8_t visible_service_flag = 0;
    uint16_t logical_channel_number = 0;
};

class TSSectionDescriptor_LCN : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_LCN);
    std::vector<TSLogicalChannelEntry> entries;
};
