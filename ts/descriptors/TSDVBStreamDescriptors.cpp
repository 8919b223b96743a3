/*
 * Decodes DVB stream and data-broadcast payloads into fields and writes those fields out as debug
 * lines. Each constructor does the whole parse over the base class's data and length, mostly
 * through a BitStream that is read strictly in transmission order. FillDebugEntry later works from
 * the stored fields alone. Short payloads raise no error: a field that is not reached keeps its
 * zero default, and the lists are cut to what is present or padded with zeros. The VBI descriptor
 * hands one shared reader to a TSVBIDataService per service, so each service must leave the reader
 * where the next one starts.
 */
#include "TSDVBStreamDescriptors.h"

#include "TSDescriptorSupport.h"

#include "qtutils/support/UQTUtilsLanguage.h"

// Expands to the head of a constructor, and the braces after each use are its body. Inside that
// body plain length is the unsigned parameter, which hides the base member, hence this->length
// throughout.
#define TS_BASE(Class)                                                                                          \
    Class::Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes) \
        : TSSectionDescriptor(environment, tag, length, bytes)

// ---- VBI data

bool TSVBIDataService::HasLines(uint8_t id) { return id == 1 || id == 2 || (id >= 4 && id <= 7); }

TSVBIDataService::TSVBIDataService(BitStream& r)
{
    data_service_id = uint8_t(r.ReadBits(8));
    data_service_descriptor_length = uint8_t(r.ReadBits(8));
    count = data_service_descriptor_length;
    // A service without content leaves both arrays null, and the reader already stands at the next
    // service.
    if (count == 0)
        return;
    if (HasLines(data_service_id)) {
        // The array is sized by the announced length and starts zeroed, so lines missing from a
        // short payload remain as zero entries and count still includes them.
        lines = std::make_unique<TSVBILineEntry[]>(size_t(count));
        for (int32_t i = 0; i < count; i++)
            if (r.GetBitsLeft() >= 8) {
                // One byte per line: 0xE7 gives reserved 3, field_parity 1 and line_offset 7.
                lines[i].reserved = uint8_t(r.ReadBits(2));
                lines[i].field_parity = uint8_t(r.ReadBits(1));
                lines[i].line_offset = uint8_t(r.ReadBits(5));
            }
        return;
    }
    // The raw run holds only the bytes the descriptor has.
    const int32_t present = r.GetSize() - r.GetBytePosition();
    // With 10 bytes announced and 4 present, count becomes 4 while data_service_descriptor_length
    // keeps 10. The skip below then ends at the reader's end, which also ends the descriptor's
    // loop.
    count = count < present ? count : (present > 0 ? present : 0);
    bytes = TSCopyBytes(r.GetData() + r.GetBytePosition(), count);
    r.SkipBytes(count);
}

TSVBIDataService::~TSVBIDataService() = default;

void TSVBIDataService::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "data_service_id", kTSDebugDecimal, data_service_id);
    TSAddValue(entry, "data_service_descriptor_length", kTSDebugDecimal, data_service_descriptor_length);
    if (HasLines(data_service_id)) {
        for (int32_t i = 0; i < count && lines; i++) {
            TSAddValue(entry, "reserved", kTSDebugDecimal, lines[i].reserved);
            TSAddValue(entry, "field_parity", kTSDebugDecimal, lines[i].field_parity);
            TSAddValue(entry, "line_offset", kTSDebugDecimal, lines[i].line_offset);
        }
    } else {
        // The same bytes are listed twice, first as hexadecimal and then as characters.
        TSAddBytes(entry, "reserved", kTSDebugHexBytes, bytes.get(), count);
        TSAddBytes(entry, "reserved", kTSDebugChars, bytes.get(), count);
    }
}

TS_BASE(TSSectionDescriptor_VBI_Data)
{
    BitStream r(data, this->length);
    // A service needs at least its id and length bytes, so a single trailing byte is ignored.
    // Every pass consumes those 16 bits, so the loop ends even when services are empty.
    while (r.GetBytePosition() < this->length && r.GetBitsLeft() >= 16)
        services.push_back(std::make_unique<TSVBIDataService>(r));
}
TSSectionDescriptor_VBI_Data::~TSSectionDescriptor_VBI_Data() = default;
void TSSectionDescriptor_VBI_Data::FillDebugEntry(TSDebugEntry& entry) const
{
    // TSAddValue returns the new line, so the fields of a service nest below its id instead of
    // beside it.
    for (const auto& service : services)
        service->FillDebugEntry(*TSAddValue(entry, "vbi_data_service, id", kTSDebugDecimal, service->data_service_id));
}

// ---- Stream identifier

TS_BASE(TSSectionDescriptor_Stream_Identifier)
{
    if (this->length >= 1)
        component_tag = data[0];
}
TSSectionDescriptor_Stream_Identifier::~TSSectionDescriptor_Stream_Identifier() = default;
void TSSectionDescriptor_Stream_Identifier::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "component_tag", kTSDebugHex, component_tag);
}

// ---- AC-3

TS_BASE(TSSectionDescriptor_AC3)
{
    BitStream r(data, this->length);
    if (r.GetBitsLeft() >= 8) {
        component_type_flag = uint8_t(r.ReadBits(1));
        bsid_flag = uint8_t(r.ReadBits(1));
        mainid_flag = uint8_t(r.ReadBits(1));
        asvc_flag = uint8_t(r.ReadBits(1));
        reserved = uint8_t(r.ReadBits(4));
        // The optional bytes follow in flag order and have no tags, so these four reads must keep
        // this order. A first byte of 0xC5 sets the first two flags, and the next two bytes are
        // component_type and bsid.
        if (component_type_flag)
            component_type = uint8_t(r.ReadBits(8));
        if (bsid_flag)
            bsid = uint8_t(r.ReadBits(8));
        if (mainid_flag)
            mainid = uint8_t(r.ReadBits(8));
        if (asvc_flag)
            asvc = uint8_t(r.ReadBits(8));
    }
    const int32_t position = r.GetBytePosition();
    // Whatever follows the optional bytes is kept raw. In that example a length of 4 leaves the
    // position at 3 and one byte of additional info.
    additional_info_count = position < this->length ? this->length - position : 0;
    additional_info = TSCopyBytes(data + position, additional_info_count);
}
TSSectionDescriptor_AC3::~TSSectionDescriptor_AC3() = default;
void TSSectionDescriptor_AC3::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "component_type_flag", kTSDebugDecimal, component_type_flag);
    TSAddValue(entry, "bsid_flag", kTSDebugDecimal, bsid_flag);
    TSAddValue(entry, "mainid_flag", kTSDebugDecimal, mainid_flag);
    TSAddValue(entry, "asvc_flag", kTSDebugDecimal, asvc_flag);
    if (component_type_flag)
        TSAddValue(entry, "AC3_type", kTSDebugDecimal, component_type);
    if (bsid_flag)
        TSAddValue(entry, "bsid", kTSDebugDecimal, bsid);
    if (mainid_flag)
        TSAddValue(entry, "mainid", kTSDebugDecimal, mainid);
    if (asvc_flag)
        TSAddValue(entry, "asvc", kTSDebugDecimal, asvc);
    if (additional_info_count > 0)
        TSAddBytes(entry, "additional_info", kTSDebugHexBytes, additional_info.get(), additional_info_count);
}

// ---- Data broadcast id

TS_BASE(TSSectionDescriptor_Data_Broadcast_ID)
{
    BitStream r(data, this->length);
    if (r.GetBitsLeft() >= 16)
        data_broadcast_id = uint16_t(r.ReadBits(16));
    if (this->length >= 3) {
        // The selector has no length field and runs to the end of the payload: a length of 5 gives
        // 3 bytes.
        id_selector_count = this->length - 2;
        id_selector = std::make_unique<uint8_t[]>(size_t(id_selector_count));
        for (int32_t i = 0; i < id_selector_count; i++)
            id_selector[i] = r.GetBitsLeft() >= 8 ? uint8_t(r.ReadBits(8)) : 0;
    }
}
TSSectionDescriptor_Data_Broadcast_ID::~TSSectionDescriptor_Data_Broadcast_ID() = default;
void TSSectionDescriptor_Data_Broadcast_ID::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "data_broadcast_id", kTSDebugHex, data_broadcast_id);
    TSAddBytes(entry, "id_selector_bytes", kTSDebugHexBytes, id_selector.get(), id_selector_count);
}

// ---- Data broadcast

TS_BASE(TSSectionDescriptor_Data_Broadcast)
{
    BitStream r(data, this->length);
    // The id, the tag and the selector length take 4 bytes together; with fewer, nothing is
    // decoded.
    if (r.GetBitsLeft() < 32)
        return;
    data_broadcast_id = uint16_t(r.ReadBits(16));
    component_tag = uint8_t(r.ReadBits(8));
    const uint32_t selectorLength = r.ReadBits(8);
    // The announced length is only an upper limit, and selector.size() tells how many bytes were
    // there.
    for (uint32_t i = 0; i < selectorLength && r.GetBitsLeft() >= 8; i++)
        selector.push_back(uint8_t(r.ReadBits(8)));
    if (r.GetBitsLeft() >= 24) {
        // The language has to be converted first, because the text reader takes it as an argument.
        language = UQTUtils::ISO639_2ToISO639_1(r.ReadBits(24));
        TSReadPrefixedText(environment, r, text, language);
    }
}
TSSectionDescriptor_Data_Broadcast::~TSSectionDescriptor_Data_Broadcast() = default;
void TSSectionDescriptor_Data_Broadcast::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "data_broadcast_id", kTSDebugHex, data_broadcast_id);
    TSAddValue(entry, "component_tag", kTSDebugHex, component_tag);
    if (!selector.empty())
        TSAddBytes(entry, "selector_bytes", kTSDebugHexBytes, selector.data(), int32_t(selector.size()));
    TSAddValue(entry, "ISO_639_language_code", kTSDebugLanguage, language);
    TSAddText(entry, "text", text, 512);
}
