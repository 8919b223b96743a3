/*
 * Parses DVB descriptors about networks, bouquets and services in their constructors, and prints
 * the results through FillDebugEntry. Payloads take one of three shapes: raw bytes copied whole,
 * fields read in order through a BitStream, or runs of fixed-size records. For most record runs
 * the constructor derives count from the payload length, and the debug method relies on that same
 * count to walk the array or size the byte dump, so the two must stay in step. Bytes that do not
 * make up a whole record are left out of the count.
 */
#include "TSDVBServiceDescriptors.h"

#include "TSDescriptorSupport.h"

#include <cstring>

// The base constructor has finished before the body after the macro runs, so the bodies can read
// data and this->length at once.
#define TS_BASE(Class)                                                                                          \
    Class::Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes) \
        : TSSectionDescriptor(environment, tag, length, bytes)

// ---- Network and bouquet names: kept as transmitted

TS_BASE(TSSectionDescriptor_Network_Name)
{
    // The name is not decoded to text here, unlike the names in the service descriptor. Its byte
    // count is stored beside it because printing needs an explicit size.
    count = this->length;
    name = TSCopyBytes(data, count);
}
TSSectionDescriptor_Network_Name::~TSSectionDescriptor_Network_Name() = default;
void TSSectionDescriptor_Network_Name::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddBytes(entry, "name chars", kTSDebugChars, name.get(), count);
}

TS_BASE(TSSectionDescriptor_Bouquet_Name)
{
    // Handled just like the network name: raw bytes plus their count.
    count = this->length;
    name = TSCopyBytes(data, count);
}
TSSectionDescriptor_Bouquet_Name::~TSSectionDescriptor_Bouquet_Name() = default;
void TSSectionDescriptor_Bouquet_Name::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddBytes(entry, "name chars", kTSDebugChars, name.get(), count);
}

// ---- Service list

void TSServiceListEntry::FillDebugEntry(TSDebugEntry& entry) const
{
    // The caller's parent line already shows service_id; it is repeated here so the child lines
    // describe the whole record.
    TSAddValue(entry, "service_id", kTSDebugDecimal, service_id);
    TSAddValue(entry, "service_type", kTSDebugDecimal, service_type);
}

TS_BASE(TSSectionDescriptor_Service_List)
{
    // Each record is a 16-bit id and an 8-bit type, so a length of 10 gives three entries and one
    // ignored byte. An empty list returns before allocating, with count at 0 so that the debug
    // loop does nothing.
    count = this->length / 3;
    if (count == 0)
        return;
    entries = std::make_unique<TSServiceListEntry[]>(size_t(count));
    BitStream r(data, this->length);
    for (int32_t i = 0; i < count; i++)
        if (r.GetBitsLeft() >= 24) {
            entries[i].service_id = uint16_t(r.ReadBits(16));
            entries[i].service_type = uint8_t(r.ReadBits(8));
        }
}
TSSectionDescriptor_Service_List::~TSSectionDescriptor_Service_List() = default;
void TSSectionDescriptor_Service_List::FillDebugEntry(TSDebugEntry& entry) const
{
    // The line added for the id is returned and becomes the parent of the entry's own lines.
    for (int32_t i = 0; i < count; i++)
        entries[i].FillDebugEntry(*TSAddValue(entry, "Service ID", kTSDebugDecimal, entries[i].service_id));
}

// ---- Service

TS_BASE(TSSectionDescriptor_Service)
{
    BitStream r(data, this->length);
    // Only the type byte is required here; what remains, possibly nothing, is left to the two text
    // reads.
    if (r.GetBitsLeft() < 8)
        return;
    service_type = uint8_t(r.ReadBits(8));
    // The provider must be read before the service name, because the first read moves the reader
    // on to the second length prefix. The language argument is 0 since this payload carries no
    // language code.
    TSReadPrefixedText(environment, r, service_provider_name, 0);
    TSReadPrefixedText(environment, r, service_name, 0);
}
TSSectionDescriptor_Service::~TSSectionDescriptor_Service() = default;
void TSSectionDescriptor_Service::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "service_type", kTSDebugDecimal, service_type);
    TSAddText(entry, "service_provider_name", service_provider_name, 256);
    TSAddText(entry, "service_name", service_name, 256);
}

// ---- Country availability

TS_BASE(TSSectionDescriptor_Country_Availability)
{
    BitStream r(data, this->length);
    if (r.GetBitsLeft() < 8)
        return;
    // The flag is the top bit of the first byte and the other seven bits are kept as they are:
    // 0x80 gives flag 1 and reserved 0.
    country_availability_flag = uint8_t(r.ReadBits(1));
    reserved_future_use = uint8_t(r.ReadBits(7));
    // The byte already read is taken off before dividing, so a length of 7 gives two codes.
    count = (this->length - 1) / 3;
    if (count == 0)
        return;
    country_codes = std::make_unique<uint32_t[]>(size_t(count));
    // The OR puts an ASCII space in the unused top byte, making a four-character value for the
    // debug format. The letters GBR, 0x474252, become 0x20474252. Code that compares these values
    // with plain 24-bit codes must allow for that byte.
    for (int32_t i = 0; i < count; i++)
        country_codes[i] = (r.GetBitsLeft() >= 24 ? r.ReadBits(24) : 0) | 0x20000000u;
}
TSSectionDescriptor_Country_Availability::~TSSectionDescriptor_Country_Availability() = default;
void TSSectionDescriptor_Country_Availability::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "country_availability_flag", kTSDebugDecimal, country_availability_flag);
    TSAddValue(entry, "reserved__future_use", kTSDebugHex, reserved_future_use);
    for (int32_t i = 0; i < count; i++)
        TSAddValue(entry, "country_code", kTSDebugFourCC, country_codes[i]);
}

// ---- Linkage

TS_BASE(TSSectionDescriptor_Linkage)
{
    BitStream r(data, this->length);
    // Three 16-bit ids and the linkage type make seven bytes; with fewer, none of them is read.
    if (r.GetBytesLeft() < 7)
        return;
    transport_stream_id = uint16_t(r.ReadBits(16));
    original_network_id = uint16_t(r.ReadBits(16));
    service_id = uint16_t(r.ReadBits(16));
    linkage_type = uint8_t(r.ReadBits(8));
    // Only the mobile hand-over form is read further; other private data is ignored.
    if (linkage_type != 8 || r.GetBytesLeft() < 1)
        return;
    // One byte holds both selectors around three skipped bits: 0x21 gives hand_over_type 2 and
    // origin_type 1.
    hand_over_type = uint8_t(r.ReadBits(4));
    r.SkipBits(3);
    origin_type = uint8_t(r.ReadBits(1));
    // The two ids that follow are optional and have no markers, so the selectors alone decide what
    // the next bytes mean. With 0x20 both ids are read, network first. With 0x21 only the network
    // id is, and with hand_over_type 0 and origin_type 0 the initial service id directly follows
    // the selector byte.
    if (hand_over_type >= 1 && hand_over_type <= 3 && r.GetBytesLeft() >= 2)
        network_id = uint16_t(r.ReadBits(16));
    if (origin_type == 0 && r.GetBytesLeft() >= 2)
        initial_service_id = uint16_t(r.ReadBits(16));
}
TSSectionDescriptor_Linkage::~TSSectionDescriptor_Linkage() = default;
void TSSectionDescriptor_Linkage::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "transport_stream_id", kTSDebugDecimal, transport_stream_id);
    TSAddValue(entry, "original_network_id", kTSDebugDecimal, original_network_id);
    TSAddValue(entry, "service_id", kTSDebugDecimal, service_id);
    TSAddValue(entry, "linkage_type", kTSDebugHex, linkage_type);
    // These conditions repeat the selector tests of the constructor, so an id that does not apply
    // to this hand-over is not printed. A change to one set must be made in the other.
    if (linkage_type != 8)
        return;
    TSAddValue(entry, "hand_over_type", kTSDebugHex, hand_over_type);
    TSAddValue(entry, "origin_type", kTSDebugHex, origin_type);
    if (hand_over_type >= 1 && hand_over_type <= 3)
        TSAddValue(entry, "handover_network_id", kTSDebugDecimal, network_id);
    if (origin_type == 0)
        TSAddValue(entry, "handover_initial_service_id", kTSDebugDecimal, initial_service_id);
}

// ---- NVOD reference

TS_BASE(TSSectionDescriptor_NVOD_Reference)
{
    // A record is three 16-bit ids, six bytes in all, so a length of 13 gives two entries and one
    // ignored byte.
    count = this->length / 6;
    if (count == 0)
        return;
    entries = std::make_unique<TSNVODReferenceEntry[]>(size_t(count));
    BitStream r(data, this->length);
    for (int32_t i = 0; i < count; i++)
        if (r.GetBitsLeft() >= 48) {
            entries[i].transport_stream_id = uint16_t(r.ReadBits(16));
            entries[i].original_network_id = uint16_t(r.ReadBits(16));
            entries[i].service_id = uint16_t(r.ReadBits(16));
        }
}
TSSectionDescriptor_NVOD_Reference::~TSSectionDescriptor_NVOD_Reference() = default;
void TSSectionDescriptor_NVOD_Reference::FillDebugEntry(TSDebugEntry& entry) const
{
    for (int32_t i = 0; i < count; i++)
        entry.AddChild(std::make_unique<TSDebugEntry>("NVOD Reference"));
}

// ---- Time shifted service

TS_BASE(TSSectionDescriptor_Time_Shifted_Service)
{
    // The id is big-endian: bytes 0x12 and 0x34 give 0x1234. Extra bytes are ignored, and a
    // shorter payload leaves the field untouched.
    if (this->length >= 2)
        reference_service_id = uint16_t(data[0] << 8 | data[1]);
}
TSSectionDescriptor_Time_Shifted_Service::~TSSectionDescriptor_Time_Shifted_Service() = default;
void TSSectionDescriptor_Time_Shifted_Service::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "reference_service_id", kTSDebugDecimal, reference_service_id);
}

// ---- CA identifier

TS_BASE(TSSectionDescriptor_CA_Identifier)
{
    if (this->length < 2)
        return;
    count = this->length / 2;
    // The two spare bytes make room for an odd last byte, since the copy below takes the full
    // length. A length of 5 gives count 2 and a 6-byte buffer, of which 5 bytes are filled.
    CA_system_ids = std::make_unique<uint8_t[]>(size_t(count) * 2 + 2);
    std::memcpy(CA_system_ids.get(), data, this->length);   // an odd last byte is kept, not counted
}
TSSectionDescriptor_CA_Identifier::~TSSectionDescriptor_CA_Identifier() = default;
void TSSectionDescriptor_CA_Identifier::FillDebugEntry(TSDebugEntry& entry) const
{
    // Whole ids only: the size comes from count, so an odd last byte does not appear in the
    // output.
    TSAddBytes(entry, "CA_system_id", kTSDebugHexBytes, CA_system_ids.get(), count * 2);
}

// ---- Private data specifier

TS_BASE(TSSectionDescriptor_Private_Data_Specifier)
{
    BitStream r(data, this->length);
    // All four bytes must be present, as the value is read in one piece; anything after them is
    // ignored.
    if (r.GetBitsLeft() >= 32)
        private_data_specifier = r.ReadBits(32);
}
TSSectionDescriptor_Private_Data_Specifier::~TSSectionDescriptor_Private_Data_Specifier() = default;
void TSSectionDescriptor_Private_Data_Specifier::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "private_data_specifier", kTSDebugHex, private_data_specifier);
}

// ---- Service availability

TS_BASE(TSSectionDescriptor_Service_Availability)
{
    BitStream r(data, this->length);
    if (r.GetBitsLeft() < 8)
        return;
    availability_flag = uint8_t(r.ReadBits(1));
    reserved = uint8_t(r.ReadBits(7));
    // The flag byte is excluded and each id takes two bytes, so a length of 6 gives two ids and
    // one dropped byte. A length of 1 gives none.
    count = (this->length - 1) / 2;
    // The copy works from data directly, so the + 1 is what skips the flag byte, whatever the
    // reader's position. The ids stay in transmitted byte order and are printed as bytes, not as
    // numbers.
    cell_ids = TSCopyBytes(data + 1, count * 2);
}
TSSectionDescriptor_Service_Availability::~TSSectionDescriptor_Service_Availability() = default;
void TSSectionDescriptor_Service_Availability::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "availability_flag", kTSDebugDecimal, availability_flag);
    TSAddValue(entry, "reserved", kTSDebugDecimal, reserved);
    TSAddBytes(entry, "cell_ids", kTSDebugHexBytes, cell_ids.get(), count * 2);
}

// ---- Logical channel numbers

TS_BASE(TSSectionDescriptor_LCN)
{
    BitStream r(data, this->length);
    // One record is 16 + 1 + 5 + 10 bits, exactly four bytes, so the reader is byte-aligned again
    // at each pass. A shorter remainder ends the loop.
    while (r.GetBytePosition() < this->length && r.GetBitsLeft() >= 32) {
        TSLogicalChannelEntry e;
        e.service_id = uint16_t(r.ReadBits(16));
        e.visible_service_flag = uint8_t(r.ReadBits(1));
        r.SkipBits(5);
        // The number is the low ten bits, at most 1023. If the record's last two bytes are 0xFC05,
        // the flag is 1, the five set bits are skipped and the channel is 5.
        e.logical_channel_number = uint16_t(r.ReadBits(10));
        entries.push_back(e);
    }
}
TSSectionDescriptor_LCN::~TSSectionDescriptor_LCN() = default;
void TSSectionDescriptor_LCN::FillDebugEntry(TSDebugEntry& entry) const
{
    // Records are printed in transmitted order as groups of three sibling lines, with no parent
    // node for each service.
    for (const TSLogicalChannelEntry& e : entries) {
        TSAddValue(entry, "service_id", kTSDebugDecimal, e.service_id);
        TSAddValue(entry, "visible_service_flag", kTSDebugDecimal, e.visible_service_flag);
        TSAddValue(entry, "logical_channel_number", kTSDebugDecimal, e.logical_channel_number);
    }
}
