/*
 * Parses the DVB section that notifies receivers of IP/MAC streams, and prints it as a debug tree.
 * The constructor splits the payload into platform descriptors and notifications, each with a
 * target and an operational loop, and leaves the descriptors undecoded. Decoding happens in the
 * dump: FillDebugEntry passes each descriptor to TSDumpINTDescriptor, which takes a title from
 * INTLabel and lets FillINTFields add the fields beneath it. Those two choose by tag and must
 * agree on the layouts.
 */
#include "TSSectionINT.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/BitStream.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Adds fields of one descriptor as children of its heading, in the order of the calls. It holds
// references, so heading and descriptor must outlive it.
class Fields {
public:
    Fields(TSDebugEntry& heading, const TSSectionDescriptor& d) : mHeading(heading), mD(d) {}

    void Bytes(const char* name, uint32_t type, int32_t offset, int32_t count) const
    {
        // A count of zero or less still adds the named child, with no data. Rest and FillTelephone
        // rely on this when the descriptor ends before the field does.
        const bool some = count > 0;
        mHeading.AddChild(std::make_unique<TSDebugEntry>(name, type, some ? mD.data + offset : nullptr,
                                                         some ? count : 0));
    }
    // The bytes from offset to the end of the descriptor (none when it ends before).
    void Rest(const char* name, uint32_t type, int32_t offset) const { Bytes(name, type, offset, mD.length - offset); }
    // T sets the size handed to the entry, so callers name it: b[0] & 7 is an int and would
    // otherwise go in as four bytes.
    template <class T> void Value(const char* name, uint32_t type, T value) const
    {
        mHeading.AddChild(std::make_unique<TSDebugEntry>(name, type, &value, int32_t(sizeof value)));
    }
    // One group of fields per complete record of size bytes from offset.
    template <class F> void Records(int32_t offset, int32_t size, F&& each) const
    {
        // An incomplete last record is left out. With offset 6, size 6 and length 20 the records
        // start at 6 and 12; at 18 just 2 bytes remain and the loop ends.
        for (int32_t at = offset; mD.length - at >= size; at += size)
            each(at);
    }

private:
    TSDebugEntry& mHeading;
    const TSSectionDescriptor& mD;
};

// The name of the tag's layout, null for the generic form.
const char* INTLabel(const TSSectionDescriptor& d)
{
    switch (d.tag) {
    case 0x06: return "target_smartcard";
    case 0x07: return "target_MAC_address";
    case 0x08: return "target_serial_number";
    case 0x09: return "target_IP_address";
    case 0x0A: return "target_IPv6_address";
    case 0x0C: return "IP/MAC_platform_name";
    case 0x0D: return "IP/MAC_platform_provider_name";
    case 0x0E: return "target_MAC_address_range";
    case 0x0F: return "target_IP_slash";
    case 0x10: return "target_IP_source_slash";
    case 0x11: return "target_IPv6_slash";
    case 0x12: return "target_IPv6_source_slash";
    case 0x13: return "IP/MAC_stream_location";
    case 0x14: return "ISP_access_mode";
    case 0x57: return "telephone";
    case 0x5F: return "private_data_specifier";
    // Tag 0x73 has two layouts, told apart by length alone. FillINTFields makes the same test, and
    // the two must change together or the title will not fit the fields.
    case 0x73: return d.length == 3 ? "time_slice_fec_identifier" : "default_authority";
    case 0x77: return "time_slice_fec_identifier";
    default: return nullptr;
    }
}

// Prints the flags, then five lengths, then the five number parts that follow each other without
// separators.
void FillTelephone(const Fields& f, const TSSectionDescriptor& d)
{
    const uint8_t* b = d.data;
    f.Value<uint32_t>("foreign_availability", kTSDebugDecimal, b[0] >> 5 & 1);
    f.Value<uint32_t>("connection_type", kTSDebugDecimal, b[0] & 0x1F);
    // The lengths are packed into two bytes as 2, 3, 2, 3 and 4 bits, below an unused top bit in
    // each. For example 0x49 0x37 gives 2, 2, 1, 3 and 7.
    const uint32_t lengths[5] = {uint32_t(b[1] >> 5 & 3), uint32_t(b[1] >> 2 & 7), uint32_t(b[1] & 3),
                                 uint32_t(b[2] >> 4 & 7), uint32_t(b[2] & 0x0F)};
    static const char* const kLengthNames[5] = {"country_prefix_length", "international_area_code_length",
                                                "operator_code_length", "national_area_code_length",
                                                "core_number_length"};
    static const char* const kNames[5] = {"country_prefix", "international_area_code", "operator_code",
                                          "national_area_code", "core_number"};
    // The lengths are shown as the descriptor states them, even where the text below is cut.
    for (int i = 0; i < 5; i++)
        f.Value<uint32_t>(kLengthNames[i], kTSDebugDecimal, lengths[i]);
    int32_t at = 3;
    for (int i = 0; i < 5; i++) {
        // Cut at the descriptor's end: the lengths are the descriptor's own claim.
        const int32_t count = std::min<int32_t>(int32_t(lengths[i]), d.length - at);
        // A negative count, once the offset has passed the end, becomes an empty field.
        f.Bytes(kNames[i], kTSDebugChars, at, count);
        // Moves by the stated length, not the cut one. With length 8 and parts of 2, 2 and 3, the
        // third starts at 7 and gets one byte; the offset then becomes 10, and the remaining parts
        // are empty instead of reading misplaced bytes.
        at += int32_t(lengths[i]);
    }
}

// Serves tag 0x77 and the three-byte form of 0x73.
void FillTimeSlice(const Fields& f, const TSSectionDescriptor& d)
{
    const uint8_t* b = d.data;
    // The first byte splits into 1, 2, 2 and 3 bits: 0xB2 gives time_slicing 1, mpe_fec 1,
    // reserved 2 and frame_size 2.
    f.Value<uint8_t>("time_slicing", kTSDebugDecimal, b[0] >> 7);
    f.Value<uint8_t>("mpe_fec", kTSDebugDecimal, b[0] >> 5 & 3);
    f.Value<uint8_t>("reserved_for_future_use", kTSDebugDecimal, b[0] >> 3 & 3);
    f.Value<uint8_t>("frame_size", kTSDebugDecimal, b[0] & 7);
    f.Value<uint8_t>("max_burst_duration", kTSDebugDecimal, b[1]);
    f.Value<uint8_t>("max_average_rate", kTSDebugDecimal, b[2] >> 4);
    f.Value<uint8_t>("time_slice_fec_id", kTSDebugDecimal, b[2] & 0x0F);
    // Without selector bytes the field is left out, where Rest alone would add an empty one.
    if (d.length >= 4)
        f.Rest("id_selector_bytes", kTSDebugHexBytes, 3);
}

// Adds the fields of the tag's layout. A tag that gets a label in INTLabel needs its case here, or
// it prints in the generic form under a specific title.
void FillINTFields(const Fields& f, const TSSectionDescriptor& d)
{
    const uint8_t* b = d.data;
    switch (d.tag) {
    case 0x06:
        f.Value<uint32_t>("super_CA_system_id", kTSDebugHex, LoadBE32(b));
        if (d.length > 4)
            f.Rest("private_data", kTSDebugHexBytes, 4);
        break;
    case 0x07:
        f.Bytes("MAC_addr_mask", kTSDebugHexBytes, 0, 6);
        // One mask applies to a list of addresses: 18 bytes are the mask and two addresses. The
        // two IP address forms below are built the same way.
        f.Records(6, 6, [&](int32_t at) { f.Bytes("MAC_addr", kTSDebugHexBytes, at, 6); });
        break;
    case 0x08: f.Rest("serial", kTSDebugChars, 0); break;
    case 0x09:
        f.Bytes("IPv4_addr_mask", kTSDebugHexBytes, 0, 4);
        f.Records(4, 4, [&](int32_t at) { f.Bytes("IPv4_addr", kTSDebugHexBytes, at, 4); });
        break;
    case 0x0A:
        f.Bytes("IPv6_addr_mask", kTSDebugHexBytes, 0, 16);
        f.Records(16, 16, [&](int32_t at) { f.Bytes("IPv6_addr", kTSDebugHexBytes, at, 16); });
        break;
    case 0x0C:
    case 0x0D:
        // The language code is three characters; a descriptor of just those three gets an empty
        // name.
        f.Bytes("ISO_639_language_code", kTSDebugChars, 0, 3);
        f.Rest("name", kTSDebugChars, 3);
        break;
    case 0x0E:
        f.Records(0, 12, [&](int32_t at) {
            f.Bytes("MAC_addr_low", kTSDebugHexBytes, at, 6);
            f.Bytes("MAC_addr_high", kTSDebugHexBytes, at + 6, 6);
        });
        break;
    case 0x0F:
        // Here each address carries its own prefix length in a fifth byte, so no common mask comes
        // first.
        f.Records(0, 5, [&](int32_t at) {
            f.Bytes("IPv4_addr", kTSDebugHexBytes, at, 4);
            f.Bytes("IPv4_slash_mask", kTSDebugHexBytes, at + 4, 1);
        });
        break;
    case 0x10:
        // Source and destination each take 4 + 1 bytes, which makes 10 a record.
        f.Records(0, 10, [&](int32_t at) {
            f.Bytes("IPv4_source_addr", kTSDebugHexBytes, at, 4);
            f.Bytes("IPv4_source_slash_mask", kTSDebugHexBytes, at + 4, 1);
            f.Bytes("IPv4_dest_addr", kTSDebugHexBytes, at + 5, 4);
            f.Bytes("IPv4_dest_slash_mask", kTSDebugHexBytes, at + 9, 1);
        });
        break;
    case 0x11:
        f.Records(0, 17, [&](int32_t at) {
            f.Bytes("IPv6_addr", kTSDebugHexBytes, at, 16);
            f.Bytes("IPv6_slash_mask", kTSDebugHexBytes, at + 16, 1);
        });
        break;
    case 0x12:
        // The same pairing with 16-byte addresses: 17 bytes a side, so the destination starts at
        // 17 and its prefix length is at 33.
        f.Records(0, 34, [&](int32_t at) {
            f.Bytes("IPv6_source_addr", kTSDebugHexBytes, at, 16);
            f.Bytes("IPv6_source_slash_mask", kTSDebugHexBytes, at + 16, 1);
            f.Bytes("IPv6_dest_addr", kTSDebugHexBytes, at + 17, 16);
            f.Bytes("IPv6_dest_slash_mask", kTSDebugHexBytes, at + 33, 1);
        });
        break;
    case 0x13:
        f.Value<uint16_t>("network_id", kTSDebugHex, LoadBE16(b));
        f.Value<uint16_t>("original_network_id", kTSDebugHex, LoadBE16(b + 2));
        f.Value<uint16_t>("transport_stream_id", kTSDebugHex, LoadBE16(b + 4));
        f.Value<uint16_t>("service_id", kTSDebugHex, LoadBE16(b + 6));
        f.Value<uint8_t>("component_tag", kTSDebugHex, b[8]);
        break;
    case 0x14: f.Value<uint8_t>("access_mode", kTSDebugHex, b[0]); break;
    case 0x57: FillTelephone(f, d); break;
    case 0x5F:
        // Stored as a number: the bytes print in host order.
        f.Value<uint32_t>("private_data_specifier", kTSDebugHexBytes, LoadBE32(b));
        break;
    case 0x73:
        // Lengths other than 3 end here as plain bytes; the three-byte form goes on to the time
        // slice layout.
        if (d.length != 3) {
            f.Rest("Data", kTSDebugHexBytes, 0);
            break;
        }
        [[fallthrough]];
    case 0x77: FillTimeSlice(f, d); break;
    default:
        // An unknown tag shows its data twice, as hex and as characters, so that text in it can be
        // read.
        f.Value<uint8_t>("Length", kTSDebugDecimal, d.length);
        f.Rest("Data", kTSDebugHexBytes, 0);
        f.Rest("Data", kTSDebugChars, 0);
        break;
    }
}

// Takes the size from the field's own type, so it stays right when a field changes width.
template <class T> void AddField(TSDebugEntry& entry, const char* name, uint32_t type, const T& value)
{
    TSDebugAddField(entry, name, type, &value, int32_t(sizeof value));
}

}   // namespace

void TSDumpINTDescriptor(const TSSectionDescriptor& descriptor, TSDebugEntry& entry)
{
    auto heading = std::make_unique<TSDebugEntry>("Descriptor");
    // Declared outside the if because label may point into it until Set is called. The text takes
    // 8 characters and the terminator.
    char generic[16];
    const char* label = INTLabel(descriptor);
    if (!label) {
        snprintf(generic, sizeof generic, "Tag 0x%02X", descriptor.tag);
        label = generic;
    }
    heading->Set(label, kTSDebugHeading, nullptr, 0);
    FillINTFields(Fields(*heading, descriptor), descriptor);
    // The heading is filled before the move, since the pointer is empty afterwards.
    entry.AddChild(std::move(heading));
}

TSSectionINT::TSSectionINT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // The 16-bit extension holds two fields: 0x0142 is action_type 0x01 and platform_id_hash 0x42.
    action_type = uint8_t(table_id_extension >> 8);
    platform_id_hash = uint8_t(table_id_extension);
    // The fixed part is 24 + 8 + 4 + 12 = 48 bits. A shorter section keeps the two fields above
    // and has no descriptors or notifications.
    if (reader.GetBitsLeft() <= 47)
        return;
    platform_id = reader.ReadBits(24);
    processing_order = uint8_t(reader.ReadBits(8));
    reader.SkipBits(4);
    // The length is read while the arguments are evaluated, so the reader already stands at the
    // first descriptor when the loop begins.
    TSReadDescriptorLoop(environment, platformDescriptors, reader, int(reader.ReadBits(12)));
    // The smallest notification is two empty loops of 16 bits each, hence 32 bits. Each pass uses
    // up at least that much.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() > 31) {
        TSSectionINT_Notification notification;
        reader.SkipBits(4);
        TSReadDescriptorLoop(environment, notification.targetDescriptors, reader, int(reader.ReadBits(12)));
        reader.SkipBits(4);
        TSReadDescriptorLoop(environment, notification.operationalDescriptors, reader, int(reader.ReadBits(12)));
        notifications.push_back(std::move(notification));
    }
}

TSSectionINT::~TSSectionINT() = default;

// Lists the header fields itself instead of calling the base class, with the extension split in
// two. A field added to the base dump will not appear here on its own.
void TSSectionINT::FillDebugEntry(TSDebugEntry& entry) const
{
    AddField(entry, "table_id", kTSDebugTableId, table_id);
    AddField(entry, "PID", kTSDebugDecimal, PID);
    AddField(entry, "section_syntax_indicator", kTSDebugDecimal, section_syntax_indicator);
    AddField(entry, "section_length", kTSDebugDecimal, section_length);
    AddField(entry, "action_type", kTSDebugHex, action_type);
    AddField(entry, "platform_id_hash", kTSDebugHex, platform_id_hash);
    AddField(entry, "version_number", kTSDebugDecimal, version_number);
    AddField(entry, "current_next_indicator", kTSDebugDecimal, current_next_indicator);
    AddField(entry, "section_number", kTSDebugDecimal, section_number);
    AddField(entry, "last_section_number", kTSDebugDecimal, last_section_number);
    AddField(entry, "platform_id", kTSDebugHex, platform_id);
    AddField(entry, "processing_order", kTSDebugDecimal, processing_order);
    entry.AddChild(std::make_unique<TSDebugEntry>("------    PLATFORM DESCRIPTORS    ------"));
    for (const TSSectionDescriptor& d : platformDescriptors)
        TSDumpINTDescriptor(d, entry);
    unsigned long number = 0;
    for (const TSSectionINT_Notification& n : notifications) {
        char heading[64];
        // Numbers start at 1. Even a 20-digit number needs 59 bytes with the terminator, so 64 are
        // enough.
        snprintf(heading, sizeof heading, "--------    NOTIFICATION #%lu    --------", ++number);
        entry.AddChild(std::make_unique<TSDebugEntry>(heading));
        // Target descriptors come before operational ones, as in the section, with no heading
        // between the two groups.
        for (const TSSectionDescriptor& d : n.targetDescriptors)
            TSDumpINTDescriptor(d, entry);
        for (const TSSectionDescriptor& d : n.operationalDescriptors)
            TSDumpINTDescriptor(d, entry);
    }
}
