/*
 * Decodes the 12-byte headers of two kinds of section and dumps the payload behind them. Both
 * constructors read fixed byte offsets through At and share ReadRealTimeParameters for bytes 8 to
 * 11, while PayloadLengthOf bounds the payload for both. Each FillDebugEntry adds the base fields
 * and its own, then passes Payload and PayloadLength to a dump function. An IP datagram is split
 * by its version nibble, and UDP content inside it goes on to TSDumpUDPDatagram. The dumps add
 * headings, fields and hex lines to one shared entry instead of nesting them.
 */
#include "TSSectionMPE.h"

#include "ts/core/TSDebugEntry.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kHeaderBytes = 12;

// Byte i of the copy, 0 past its end.
uint8_t At(const TSSection& s, int32_t i)
{
    // Reading 0 past the end lets the constructors decode a truncated section without a length
    // check per field.
    return i < s.length ? reinterpret_cast<const uint8_t*>(s.bytes.Get())[i] : 0;
}

struct RealTimeParameters {
    uint16_t delta_t;
    uint8_t table_boundary, frame_boundary;
    uint32_t address;
};

RealTimeParameters ReadRealTimeParameters(const TSSection& s)
{
    // Byte 9 is shared by four fields. With bytes 8 and 9 equal to 0x12 and 0x3D, delta_t is
    // 0x123, both boundary flags are 1, and the remaining low two bits, 01, become bits 17 and 16
    // of address.
    const uint8_t b8 = At(s, 8), b9 = At(s, 9), b10 = At(s, 10), b11 = At(s, 11);
    return {uint16_t(b8 << 4 | b9 >> 4), uint8_t(b9 >> 3 & 1), uint8_t(b9 >> 2 & 1),
            uint32_t(b9 & 3) << 16 | uint32_t(b10) << 8 | b11};
}

int32_t PayloadLengthOf(const TSSection& s)
{
    // The whole section is section_length + 3 bytes; taking off the 12 header bytes and a 4-byte
    // CRC leaves section_length - 13. A section_length of 100 gives 87, but a copy of only 50
    // bytes limits it to 38. The outer max turns a section too short for any payload into 0
    // instead of a negative length.
    return std::max(0, std::min<int32_t>(int32_t(s.section_length) - 13, s.length - kHeaderBytes));
}

void Heading(TSDebugEntry& entry, const char* name) { entry.AddChild(std::make_unique<TSDebugEntry>(name)); }

void Add(TSDebugEntry& entry, const char* name, uint32_t type, const void* data, int32_t length)
{
    entry.AddChild(std::make_unique<TSDebugEntry>(name, type, data, length));
}

// The size of T becomes the field's byte count, so callers name T explicitly: an expression such
// as b[0] >> 4 is an int and would otherwise be added as 4 bytes instead of 1.
template <class T> void AddValue(TSDebugEntry& entry, const char* name, uint32_t type, T value)
{
    Add(entry, name, type, &value, int32_t(sizeof value));
}

void AddText(TSDebugEntry& entry, const char* name, const char* text)
{
    // The count includes the terminating zero.
    Add(entry, name, kTSDebugText, text, int32_t(std::strlen(text) + 1));
}

// The field's bytes [offset, offset + count) all lie in the datagram.
bool Has(int32_t length, int32_t offset, int32_t count) { return length - offset >= count; }

// Needs length of at least 1, which TSDumpIPDatagram ensures, because b[0] is read without a
// check. The other header fields are tested one by one, so a cut header still shows what it has.
void DumpIPv4(TSDebugEntry& entry, const uint8_t* b, int32_t length)
{
    AddValue<uint8_t>(entry, "version", kTSDebugDecimal, b[0] >> 4);
    AddValue<uint8_t>(entry, "internetHeaderLength", kTSDebugHex, b[0] & 0x0F);
    if (Has(length, 1, 1))
        AddValue<uint8_t>(entry, "typeOfService", kTSDebugHex, b[1]);
    if (Has(length, 6, 1))
        AddValue<uint8_t>(entry, "flags", kTSDebugHex, b[6] >> 5);
    const bool haveOffset = Has(length, 6, 2);
    // The top three bits of byte 6 are the flags, so they are masked off: bytes 0x20 0x05 give
    // flags 1 and offset 5. The value is shown in the header's own units, not converted to bytes.
    const uint16_t fragmentOffset = haveOffset ? uint16_t((b[6] & 0x1F) << 8 | b[7]) : 0;
    if (haveOffset)
        AddValue<uint16_t>(entry, "fragmentOffset", kTSDebugHex, fragmentOffset);
    if (Has(length, 8, 1))
        AddValue<uint8_t>(entry, "timeToLive", kTSDebugHex, b[8]);
    if (Has(length, 9, 1))
        AddValue<uint8_t>(entry, "protocol", kTSDebugHex, b[9]);
    if (Has(length, 10, 2))
        AddValue<uint16_t>(entry, "headerChecksum", kTSDebugHex, LoadBE16(b + 10));
    char text[256];
    if (Has(length, 12, 4))
        AddText(entry, "sourceIPAddress", TSFormatIPv4Address(b + 12, text, sizeof text));
    if (Has(length, 16, 4))
        AddText(entry, "destinationIPAddress", TSFormatIPv4Address(b + 16, text, sizeof text));
    // Past this point length is at least 10, which is what makes the unchecked read of the total
    // length at b + 2 valid below.
    if (!Has(length, 9, 1))
        return;   // no protocol to go by

    switch (b[9]) {
    case 17: {
        // The header length field counts 32-bit words, so the usual value 5 means 20 bytes. With a
        // total length of 1500 but only 100 bytes present, n is 100 - 20 = 80. It is zero or
        // negative when the header claims everything there is, and then nothing is dumped.
        const int32_t headerLength = (b[0] & 0x0F) * 4;
        // total_length may claim more than the section holds: only what is there is shown.
        const int32_t n = std::min<int32_t>(LoadBE16(b + 2), length) - headerLength;
        // Only the fragment at offset 0 starts with the UDP header; later fragments are plain hex,
        // since their first bytes would be misread as ports. An offset-0 piece of 8 bytes or fewer
        // also goes to the hex branch.
        if (fragmentOffset == 0 && n > 8) {
            TSDumpUDPDatagram(entry, b + headerLength, n);
        } else if (n > 0) {
            Heading(entry, "------    UDP FRAGMENT    ------");
            entry.AddHexDump(b + headerLength, n, 0);
        }
        break;
    }
    // Ends quietly, without the heading that other protocol numbers get.
    case 59: break;
    default: Heading(entry, "!!!unexpected protocol!!!"); break;
    }
}

// As in DumpIPv4, b[0] must exist and each later field is shown only if all its bytes do.
void DumpIPv6(TSDebugEntry& entry, const uint8_t* b, int32_t length)
{
    AddValue<uint8_t>(entry, "version", kTSDebugDecimal, b[0] >> 4);
    if (Has(length, 0, 2))
        AddValue<uint8_t>(entry, "trafficClass", kTSDebugHex, uint8_t((b[0] & 0x0F) << 4 | b[1] >> 4));
    // The 20-bit label starts in the low nibble of byte 1, whose high nibble belongs to
    // trafficClass: bytes 0x12 0x34 0x56 give 0x23456.
    if (Has(length, 1, 3))
        AddValue<uint32_t>(entry, "flowLabel", kTSDebugHex, uint32_t(b[1] & 0x0F) << 16 | uint32_t(b[2]) << 8 | b[3]);
    if (Has(length, 4, 2))
        AddValue<uint16_t>(entry, "payloadLength", kTSDebugHex, LoadBE16(b + 4));
    if (Has(length, 6, 1))
        AddValue<uint8_t>(entry, "nextHeader", kTSDebugHex, b[6]);
    if (Has(length, 7, 1))
        AddValue<uint8_t>(entry, "hopLimit", kTSDebugHex, b[7]);
    char text[256];
    if (Has(length, 8, 16))
        AddText(entry, "sourceAddress", TSFormatIPv6Address(b + 8, text, sizeof text));
    if (Has(length, 24, 16))
        AddText(entry, "destinationAddress", TSFormatIPv6Address(b + 24, text, sizeof text));
    if (!Has(length, 6, 1))
        return;

    switch (b[6]) {
    case 17: {
        const int32_t payloadLength = LoadBE16(b + 4);
        // The IPv6 header is a fixed 40 bytes and the payload length excludes it. A datagram cut
        // inside the header makes n zero or negative, which the test below rejects before b + 40
        // is used. Extension headers are not followed, so one in b[6] ends in the default case.
        const int32_t n = std::min(payloadLength, length - 40);
        if (payloadLength > 8 && n > 0)
            TSDumpUDPDatagram(entry, b + 40, n);
        break;
    }
    case 59: break;
    default: Heading(entry, "!!!unexpected protocol!!!"); break;
    }
}

}   // namespace

TSSectionMPE::TSSectionMPE(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    // The two bytes are stored in reverse of their section order, so the array reads as
    // MAC_address_5 then MAC_address_6.
    mac_address_lo[0] = At(*this, 4);
    mac_address_lo[1] = At(*this, 3);
    const uint8_t b5 = At(*this, 5);
    // Byte 5 holds, from bit 5 down, two bits for each scrambling control, then llc_snap_flag and
    // current_next_indicator. The value 0xC3 gives 0, 0, 1 and 1.
    payload_scrambling_control = b5 >> 4 & 3;
    address_scrambling_control = b5 >> 2 & 3;
    llc_snap_flag = b5 >> 1 & 1;
    current_next_indicator = b5 & 1;
    section_number = At(*this, 6);
    last_section_number = At(*this, 7);
    const RealTimeParameters p = ReadRealTimeParameters(*this);
    delta_t = p.delta_t;
    table_boundary = p.table_boundary;
    frame_boundary = p.frame_boundary;
    address = p.address;
}

TSSectionMPE::~TSSectionMPE() = default;

int32_t TSSectionMPE::PayloadLength() const { return PayloadLengthOf(*this); }

const uint8_t* TSSectionMPE::Payload() const
{
    // Null exactly when PayloadLength is 0; a positive length also proves that the copy extends
    // past the header. The pointer refers into bytes, so it is valid only while that buffer is.
    return PayloadLength() > 0 ? reinterpret_cast<const uint8_t*>(bytes.Get()) + kHeaderBytes : nullptr;
}

void TSSectionMPE::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "mac_address_lo", kTSDebugHexBytes, mac_address_lo, 2);
    TSDebugAddField(entry, "payload_scrambling_control", kTSDebugDecimal, &payload_scrambling_control, 1);
    TSDebugAddField(entry, "address_scrambling_control", kTSDebugDecimal, &address_scrambling_control, 1);
    TSDebugAddField(entry, "llc_snap_flag", kTSDebugDecimal, &llc_snap_flag, 1);
    TSDebugAddField(entry, "current_next_indicator", kTSDebugDecimal, &current_next_indicator, 1);
    TSDebugAddField(entry, "section_number", kTSDebugDecimal, &section_number, 1);
    TSDebugAddField(entry, "last_section_number", kTSDebugDecimal, &last_section_number, 1);
    TSDebugAddField(entry, "delta_t", kTSDebugDecimal, &delta_t, 2);
    TSDebugAddField(entry, "table_boundary", kTSDebugDecimal, &table_boundary, 1);
    TSDebugAddField(entry, "frame_boundary", kTSDebugDecimal, &frame_boundary, 1);
    TSDebugAddField(entry, "address", kTSDebugHex, &address, 4);
    if (llc_snap_flag)
        TSDumpLLCSNAP(entry, Payload(), PayloadLength());
    else
        TSDumpIPDatagram(entry, Payload(), PayloadLength());
}

TSSectionMPEFEC::TSSectionMPEFEC(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    padding_columns = At(*this, 3);
    reserved_for_future_use = At(*this, 4);
    const uint8_t b5 = At(*this, 5);
    // Bits 5 to 1, the ones that hold the scrambling controls and llc_snap_flag in TSSectionMPE.
    reserved_for_future_use2 = b5 >> 1 & 31;
    current_next_indicator = b5 & 1;
    section_number = At(*this, 6);
    last_section_number = At(*this, 7);
    const RealTimeParameters p = ReadRealTimeParameters(*this);
    delta_t = p.delta_t;
    table_boundary = p.table_boundary;
    frame_boundary = p.frame_boundary;
    address = p.address;
}

TSSectionMPEFEC::~TSSectionMPEFEC() = default;

int32_t TSSectionMPEFEC::PayloadLength() const { return PayloadLengthOf(*this); }

const uint8_t* TSSectionMPEFEC::Payload() const
{
    return PayloadLength() > 0 ? reinterpret_cast<const uint8_t*>(bytes.Get()) + kHeaderBytes : nullptr;
}

void TSSectionMPEFEC::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "padding_columns", kTSDebugDecimal, &padding_columns, 1);
    TSDebugAddField(entry, "reserved_for_future_use", kTSDebugDecimal, &reserved_for_future_use, 1);
    TSDebugAddField(entry, "reserved_for_future_use2", kTSDebugDecimal, &reserved_for_future_use2, 1);
    TSDebugAddField(entry, "current_next_indicator", kTSDebugDecimal, &current_next_indicator, 1);
    TSDebugAddField(entry, "section_number", kTSDebugDecimal, &section_number, 1);
    TSDebugAddField(entry, "last_section_number", kTSDebugDecimal, &last_section_number, 1);
    TSDebugAddField(entry, "delta_t", kTSDebugDecimal, &delta_t, 2);
    TSDebugAddField(entry, "table_boundary", kTSDebugDecimal, &table_boundary, 1);
    TSDebugAddField(entry, "frame_boundary", kTSDebugDecimal, &frame_boundary, 1);
    TSDebugAddField(entry, "address", kTSDebugHex, &address, 4);
    // The payload is shown as raw hex; no Reed-Solomon decoding takes place here.
    TSDumpRSData(entry, Payload(), PayloadLength());
}

char* TSFormatIPv4Address(const uint8_t* a, char* buffer, size_t size)
{
    // The longest result needs 16 bytes with its terminator; snprintf cuts the text if size is
    // smaller.
    snprintf(buffer, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buffer;
}

char* TSFormatIPv6Address(const uint8_t* a, char* buffer, size_t size)
{
    // Groups lose their leading zeros but runs of zero groups are not shortened to "::", so a
    // loopback address prints as 0:0:0:0:0:0:0:1. The longest text needs 40 bytes with its
    // terminator.
    snprintf(buffer, size, "%X:%X:%X:%X:%X:%X:%X:%X", LoadBE16(a), LoadBE16(a + 2), LoadBE16(a + 4),
             LoadBE16(a + 6), LoadBE16(a + 8), LoadBE16(a + 10), LoadBE16(a + 12), LoadBE16(a + 14));
    return buffer;
}

void TSDumpRSData(TSDebugEntry& entry, const uint8_t* bytes, int32_t length)
{
    if (length <= 0 || !bytes)
        return;
    Heading(entry, "------    RS_DATA    ------");
    entry.AddHexDump(bytes, length, 0);
}

void TSDumpLLCSNAP(TSDebugEntry& entry, const uint8_t* bytes, int32_t length)
{
    if (length <= 0 || !bytes)
        return;
    Heading(entry, "------    LLC_SNAP    ------");
    entry.AddHexDump(bytes, length, 0);
}

void TSDumpIPDatagram(TSDebugEntry& entry, const uint8_t* bytes, int32_t length)
{
    // This test also guarantees the first byte, from which the version is taken.
    if (length <= 0 || !bytes)
        return;
    Heading(entry, "------   IP    ------");
    switch (bytes[0] >> 4) {
    case 4: DumpIPv4(entry, bytes, length); break;
    case 6: DumpIPv6(entry, bytes, length); break;
    default:
        AddValue<uint8_t>(entry, "version", kTSDebugDecimal, bytes[0] >> 4);
        Heading(entry, "!!!wrong ipVersion!!!");
        break;
    }
}

void TSDumpUDPDatagram(TSDebugEntry& entry, const uint8_t* bytes, int32_t length)
{
    if (length <= 0 || !bytes)
        return;
    Heading(entry, "------    UDP    ------");
    static const char* const kFields[] = {"sourcePort", "destinationPort", "length", "checkSum"};
    // Field i sits at byte 2 * i, so a 5-byte piece shows the two ports and leaves out length and
    // checkSum.
    for (int i = 0; i < 4; i++)
        if (Has(length, 2 * i, 2))
            AddValue<uint16_t>(entry, kFields[i], kTSDebugHex, LoadBE16(bytes + 2 * i));
    // The data runs to the length passed in; the datagram's own length field is displayed but does
    // not limit it.
    if (length > 8) {
        Heading(entry, "------    DATA    ------");
        entry.AddHexDump(bytes + 8, length - 8, 0);
    }
}
