#pragma once
// DVB stream and data-broadcast descriptors: VBI data (0x45), stream identifier (0x52), AC-3 (0x6A), data
// broadcast id (0x66) and data broadcast (0x64). The teletext class has its own header.

#include "TSTypedDescriptor.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <memory>
#include <vector>

class BitStream;

struct TSVBILineEntry {
    uint8_t reserved = 0;
    uint8_t field_parity = 0;
    uint8_t line_offset = 0;
};

// One service of a VBI data descriptor: lines for the line-based ids, raw bytes for the others.
class TSVBIDataService {
public:
    // Reads id, length and its lines or bytes; a raw run is cut at the reader's end.
    explicit TSVBIDataService(BitStream& reader);
    virtual ~TSVBIDataService();
    virtual void FillDebugEntry(TSDebugEntry& entry) const;

    // Whether the id carries line entries (1, 2, 4, 5, 6, 7) rather than raw bytes.
    static bool HasLines(uint8_t id);

    uint8_t data_service_id = 0;
    uint8_t data_service_descriptor_length = 0;   // as transmitted
    int32_t count = 0;                            // lines announced, or raw bytes present
    std::unique_ptr<TSVBILineEntry[]> lines;
    std::unique_ptr<uint8_t[]> bytes;
};

class TSSectionDescriptor_VBI_Data : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_VBI_Data);
    std::vector<std::unique_ptr<TSVBIDataService>> services;
};

class TSSectionDescriptor_Stream_Identifier : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Stream_Identifier);
    uint8_t component_tag = 0;
};

class TSSectionDescriptor_AC3 : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_AC3);
    uint8_t component_type_flag = 0, bsid_flag = 0, mainid_flag = 0, asvc_flag = 0, reserved = 0;
    uint8_t component_type = 0, bsid = 0, mainid = 0, asvc = 0;
    int32_t additional_info_count = 0;
    std::unique_ptr<uint8_t[]> additional_info;
};

class TSSectionDescriptor_Data_Broadcast_ID : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Data_Broadcast_ID);
    uint16_t data_broadcast_id = 0;
    int32_t id_selector_count = 0;
    std::unique_ptr<uint8_t[]> id_selector;
};

class TSSectionDescriptor_Data_Broadcast : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Data_Broadcast);
    uint16_t data_broadcast_id = 0;
    uint8_t component_tag = 0;
    std::vector<uint8_t> selector;
    uint32_t language = 0;   // converted
    TCFString text;
};
