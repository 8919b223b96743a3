#pragma once
// DVB event and time descriptors: short event, extended event, component, content, parental rating, local
// time offset, and a pay-TV broadcaster's content transmission descriptor (built only directly). Times are
// seconds since 2001-01-01 00:00.

#include "TSTypedDescriptor.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <memory>
#include <vector>

class BitStream;

class TSSectionDescriptor_Short_Event : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Short_Event);
    uint32_t language = 0;   // converted
    TCFString event_name;
    TCFString text;
};

// One item of an extended event: two length-prefixed texts.
class TSExtendedEventItem {
public:
    // Reads both texts at the reader's position, never past its end.
    TSExtendedEventItem(const TSSectionEnvironmentRef& environment, BitStream& reader, uint32_t language);
    virtual ~TSExtendedEventItem();
    // "item_description" and "item" under entry.
    virtual void FillDebugEntry(TSDebugEntry& entry) const;

    TCFString item_description;
    TCFString item;
};

class TSSectionDescriptor_Extended_Event : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Extended_Event);
    uint8_t descriptor_number = 0, last_descriptor_number = 0;
    uint32_t language = 0;
    uint8_t length_of_items = 0;
    std::vector<std::unique_ptr<TSExtendedEventItem>> items;
    TCFString text;
};

class TSSectionDescriptor_Component : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Component);
    uint8_t stream_content = 0, component_type = 0, component_tag = 0;
    uint32_t language = 0;
    TCFString text;
};

// The four nibbles of one content record.
class TSSection_Content_Nibbles {
public:
    virtual ~TSSection_Content_Nibbles();
    virtual void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t content_nibble_level_1 = 0, content_nibble_level_2 = 0, user_nibble_1 = 0, user_nibble_2 = 0;
};

class TSSectionDescriptor_Content : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Content);
    int32_t count = 0;
    std::unique_ptr<TSSection_Content_Nibbles[]> nibbles;
};

struct TSParentalRatingEntry {
    uint32_t country_code = 0;   // 24 bits as transmitted
    uint8_t rating = 0;
};

class TSSectionDescriptor_Parental_Rating : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Parental_Rating);
    std::vector<TSParentalRatingEntry> entries;
};

struct TSLocalTimeOffsetEntry {
    char country_code[3] = {};
    uint8_t country_region_id = 0;
    uint8_t local_time_offset_polarity = 0;
    uint16_t local_time_offset = 0;   // minutes
    int64_t time_of_change = 0;       // seconds
    uint16_t next_time_offset = 0;    // minutes
};

class TSSectionDescriptor_LocalTimeOffset : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_LocalTimeOffset);
    std::vector<TSLocalTimeOffsetEntry> entries;
};

class TSSectionDescriptor_PremiereContentTransmission : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_PremiereContentTransmission);
    uint16_t transport_stream_id = 0, original_network_id = 0, service_id = 0;
    std::vector<int64_t> start_times;
};

// The three id lines of a record that begins with transport_stream_id, original_network_id, service_id.
void TSAppendServiceTriple(TSDebugEntry& entry, uint16_t transport_stream_id, uint16_t original_network_id,
                           uint16_t service_id);
