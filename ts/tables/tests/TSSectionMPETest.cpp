// The MPE, MPE-FEC and INT dumps: the carried IPv4, IPv6 and UDP headers, payload hex lines that stop at
// the section's payload, and the INT's own descriptor decoder.
#include "ts/tables/TSSectionINT.h"
#include "ts/tables/TSSectionMPE.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/testing/TSCaptureSink.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<TSDumpLine>;

// The hex line of the 12 bytes "ABCDEFGHIJKL".
const char kLetterLine[] = "41424344  45464748    494A4B4C                  ABCDEFGHIJKL     ";
// Behind the 8-byte UDP header these make a datagram of 20 bytes, and their dump fits on one hex
// line.
const Bytes kLetters = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};

// Takes a by value, so it can be extended and returned while the caller's vector stays as it was.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An IPv4 header of 20 bytes (DF set) from 10.0.0.1 to 192.168.1.2, then the payload.
Bytes IPv4(uint8_t protocol, uint16_t fragmentOffset, uint16_t totalLength, const Bytes& payload)
{
    // Bit 0x4000 is DF, which the dump shows as flags 0x2 because the three flag bits are printed
    // as a number. The offset shares the word, so it must stay below 0x2000.
    const uint16_t flags = uint16_t(0x4000 | fragmentOffset);
    // 0x45 is version 4 with a header of 5 words, 20 bytes. The total length is the caller's claim
    // and need not match the payload, and the checksum 0xABCD is a fixed pattern, not a computed
    // sum.
    return Concat({0x45, 0x00, uint8_t(totalLength >> 8), uint8_t(totalLength), 0x00, 0x01, uint8_t(flags >> 8),
                   uint8_t(flags), 0x40, protocol, 0xAB, 0xCD, 10, 0, 0, 1, 192, 168, 1, 2},
                  payload);
}

Bytes UDP(const Bytes& data)
{
    // The length includes the 8-byte UDP header: the 12 letters give 20, shown as 0x14, and an
    // empty payload gives 8. The ports are fixed at 0x04D2 and 0x1F90, and the checksum at 0.
    const auto length = uint16_t(8 + data.size());
    return Concat({0x04, 0xD2, 0x1F, 0x90, uint8_t(length >> 8), uint8_t(length), 0x00, 0x00}, data);
}

// An IPv6 header of 40 bytes from 2001:db8::1 to ff02::fb, then the payload.
Bytes IPv6(uint8_t nextHeader, uint16_t payloadLength, const Bytes& payload)
{
    // The first four bytes pack version 6, traffic class 0xAB and flow label 0x12345. The payload
    // length is again the caller's claim, so a case can make it disagree with the bytes.
    Bytes h = {0x6A, 0xB1, 0x23, 0x45, uint8_t(payloadLength >> 8), uint8_t(payloadLength), nextHeader, 0xFF};
    const Bytes source = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const Bytes destination = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB};
    return Concat(Concat(Concat(h, source), destination), payload);
}

// An MPE section around the datagram: section_length from the datagram, with a CRC_32.
Bytes MPE(const Bytes& datagram, bool llcSnap = false)
{
    // Counts the 9 header bytes after the length field, the datagram and the 4 bytes of CRC. An
    // empty datagram gives 13. The field has 12 bits, so the sum must stay below 4096.
    const auto sectionLength = uint16_t(9 + datagram.size() + 4);
    // The shift binds tighter than the |, so the upper length bits land in the low half of the
    // second byte. In the sixth byte, 0x01 is current_next_indicator and 0x02 the LLC/SNAP flag.
    // The last four bytes hold delta_t 0x123, which is 291, both boundary flags clear, and address
    // 1.
    Bytes s = {0x3E, uint8_t(0xB0 | sectionLength >> 8), uint8_t(sectionLength), 0x55, 0x66,
               uint8_t(0x01 | (llcSnap ? 0x02 : 0)), 0x00, 0x00, 0x12, 0x30, 0x00, 0x01};
    s = Concat(s, datagram);
    // Covers everything written so far, so the datagram has to be in place before this step.
    const uint32_t crc = TSTestCRC32(s.data(), s.size());
    return Concat(s, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// The lines after the MPE section's header and fields.
Lines PayloadLines(const Bytes& section)
{
    // An exact-size copy: a read past it shows under AddressSanitizer.
    const auto copy = std::make_unique<uint8_t[]>(section.size());
    std::copy(section.begin(), section.end(), copy.get());
    const TSSectionMPE mpe(nullptr, copy.get(), int32_t(section.size()));
    TSCaptureSink sink;
    mpe.Dump();
    Lines lines = sink.Take();
    // These lines come before any payload, and their number does not depend on the datagram. A
    // field added to or taken from the MPE dump changes this number and shifts every expected
    // payload list.
    constexpr size_t kFixed = 15;   // 4 header lines and 11 fields
    EXPECT_GE(lines.size(), kFixed);
    // EXPECT_GE reports a short dump but does not stop the function. The min keeps the start
    // iterator inside the vector in that case and gives an empty list.
    return Lines(lines.begin() + std::min(kFixed, lines.size()), lines.end());
}

// What the IPv4 helper's header prints with protocol 17 and fragment offset 0. Cases that differ
// overwrite entry 5, the fragment offset, or entry 7, the protocol, by index, so the order here
// matters to them.
const Lines kIPv4Fields = {
    {1, "------   IP    ------ "},          {1, "version 4 "},
    {1, "internetHeaderLength 0x5 "},        {1, "typeOfService 0x0 "},
    {1, "flags 0x2 "},                       {1, "fragmentOffset 0x0 "},
    {1, "timeToLive 0x40 "},                 {1, "protocol 0x11 "},
    {1, "headerChecksum 0xABCD "},           {1, "sourceIPAddress 10.0.0.1 "},
    {1, "destinationIPAddress 192.168.1.2 "},
};

// Appends a case's own lines to a copy of the shared ones.
Lines With(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TSSectionMPETest, HeaderFields)
{
    const Bytes s = MPE({});
    TSSectionMPE mpe(nullptr, s.data(), int32_t(s.size()));
    mpe.SetPID(0x200);
    TSCaptureSink sink;
    mpe.Dump();
    // The section stores the two MAC bytes as 55 66, and the dump prints the second one first. PID
    // 0x200 appears as decimal 512.
    const Lines expected = {
        {0, "table_id TID_MPE"},           {1, "PID 512 "},
        {1, "section_syntax_indicator 1 "}, {1, "section_length 13 "},
        {1, "mac_address_lo 66 55 "},      {1, "payload_scrambling_control 0 "},
        {1, "address_scrambling_control 0 "}, {1, "llc_snap_flag 0 "},
        {1, "current_next_indicator 1 "},  {1, "section_number 0 "},
        {1, "last_section_number 0 "},     {1, "delta_t 291 "},
        {1, "table_boundary 0 "},          {1, "frame_boundary 0 "},
        {1, "address 0x1 "},
    };
    EXPECT_EQ(sink.Take(), expected);   // section_length 13: no payload dump
}

struct PayloadCase {
    const char* name;
    Bytes section;
    Lines expected;
};

TEST(TSSectionMPETest, DatagramDumps)
{
    // With the UDP header these make 17 bytes, shown as length 0x11. The IPv6 case claims a
    // payload of 21, 4 more than are there, and still expects exactly nine data bytes.
    const Bytes nine = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'};
    Bytes claimsMore = IPv4(17, 0, 200, UDP(kLetters));   // total_length 200, 40 bytes there
    // An IPv4 UDP payload is split into fields only if the fragment offset is 0 and there are more
    // than 8 bytes; otherwise it is shown raw as a fragment. IPv6 differs: with exactly 8 bytes
    // nothing follows the addresses. A cut header prints just the fields that are complete. The
    // IPv4 one has 11 bytes, so it ends after the protocol at byte 9, since the checksum needs
    // bytes 10 and 11. The IPv6 one has 7 bytes and ends with nextHeader at byte 6.
    const std::vector<PayloadCase> cases = {
        {"UDP of 20 bytes: four fields, DATA and one line of 12 bytes", MPE(IPv4(17, 0, 40, UDP(kLetters))),
         With(kIPv4Fields, {{1, "------    UDP    ------ "},
                            {1, "sourcePort 0x4D2 "},
                            {1, "destinationPort 0x1F90 "},
                            {1, "length 0x14 "},
                            {1, "checkSum 0x0 "},
                            {1, "------    DATA    ------ "},
                            {1, kLetterLine}})},
        {"UDP with a non-zero fragment offset: a fragment however long", MPE(IPv4(17, 3, 40, UDP(kLetters))),
         [] {
             // Works on a copy, as the shared list serves the other cases too. Offset 3 leaves the
             // flags line unchanged, because both come from separate bits of one word.
             Lines l = kIPv4Fields;
             l[5] = {1, "fragmentOffset 0x3 "};
             return With(l, {{1, "------    UDP FRAGMENT    ------ "},
                             {1, "04D21F90  00140000    41424344  45464748        ........ABCDEFGH "},
                             {1, "494A4B4C                                        IJKL             "}});
         }()},
        {"UDP payload of exactly 8 bytes: a fragment", MPE(IPv4(17, 0, 28, UDP({}))),
         With(kIPv4Fields, {{1, "------    UDP FRAGMENT    ------ "},
                            {1, "04D21F90  00080000                              ........         "}})},
        {"total_length past the payload: shown up to the payload's end", MPE(claimsMore),
         With(kIPv4Fields, {{1, "------    UDP    ------ "},
                            {1, "sourcePort 0x4D2 "},
                            {1, "destinationPort 0x1F90 "},
                            {1, "length 0x14 "},
                            {1, "checkSum 0x0 "},
                            {1, "------    DATA    ------ "},
                            {1, kLetterLine}})},
        {"IPv4 cut inside its header: only whole fields", MPE(Bytes{0x45, 0x00, 0x00, 0x30, 0x00, 0x01, 0x40, 0x00, 0x40, 0x11, 0xAB}),
         {{1, "------   IP    ------ "}, {1, "version 4 "}, {1, "internetHeaderLength 0x5 "},
          {1, "typeOfService 0x0 "}, {1, "flags 0x2 "}, {1, "fragmentOffset 0x0 "}, {1, "timeToLive 0x40 "},
          {1, "protocol 0x11 "}}},
        {"IPv4 of another protocol", MPE(IPv4(6, 0, 20, {})),
         [] {
             Lines l = kIPv4Fields;
             // With protocol 6 the fields are as usual, but a single message line takes the place
             // of the payload.
             l[7] = {1, "protocol 0x6 "};
             return With(l, {{1, "!!!unexpected protocol!!! "}});
         }()},
        {"IPv6 with UDP, payloadLength past the datagram", MPE(IPv6(17, 21, UDP(nine))),
         {{1, "------   IP    ------ "},
          {1, "version 6 "},
          {1, "trafficClass 0xAB "},
          {1, "flowLabel 0x12345 "},
          {1, "payloadLength 0x15 "},
          {1, "nextHeader 0x11 "},
          {1, "hopLimit 0xFF "},
          {1, "sourceAddress 2001:DB8:0:0:0:0:0:1 "},
          {1, "destinationAddress FF02:0:0:0:0:0:0:FB "},
          {1, "------    UDP    ------ "},
          {1, "sourcePort 0x4D2 "},
          {1, "destinationPort 0x1F90 "},
          {1, "length 0x11 "},
          {1, "checkSum 0x0 "},
          {1, "------    DATA    ------ "},
          {1, "41424344  45464748    49                        ABCDEFGHI        "}}},
        {"IPv6, next header 17, payloadLength 8: no UDP entries", MPE(IPv6(17, 8, UDP({}))),
         {{1, "------   IP    ------ "},
          {1, "version 6 "},
          {1, "trafficClass 0xAB "},
          {1, "flowLabel 0x12345 "},
          {1, "payloadLength 0x8 "},
          {1, "nextHeader 0x11 "},
          {1, "hopLimit 0xFF "},
          {1, "sourceAddress 2001:DB8:0:0:0:0:0:1 "},
          {1, "destinationAddress FF02:0:0:0:0:0:0:FB "}}},
        {"IPv6, no next header", MPE(Bytes{0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 59}),
         {{1, "------   IP    ------ "}, {1, "version 6 "}, {1, "trafficClass 0x0 "}, {1, "flowLabel 0x0 "},
          {1, "payloadLength 0x0 "}, {1, "nextHeader 0x3B "}}},
        {"another IP version", MPE(Bytes{0x50, 0x01}), {{1, "------   IP    ------ "}, {1, "version 5 "},
                                                        {1, "!!!wrong ipVersion!!! "}}},
        {"LLC/SNAP", MPE(Bytes{0xAA, 0xAA, 0x03}, true),
         {{1, "------    LLC_SNAP    ------ "},
          {1, "AAAA03                                          ...              "}}},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PayloadLines(c.section), c.expected);
    }
}

TEST(TSSectionMPETest, PayloadStopsAtTheBytesPresent)
{
    // section_length claims 100 bytes; 12 header bytes and 6 datagram bytes are there.
    const Bytes s = {0x3E, 0xB0, 100, 0x55, 0x66, 0x03, 0, 0, 0, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F'};
    // An exact-size heap copy, so that a read guided by the claimed 100 bytes would leave the
    // allocation and be noticed by AddressSanitizer.
    const auto copy = std::make_unique<uint8_t[]>(s.size());
    std::copy(s.begin(), s.end(), copy.get());
    const TSSectionMPE mpe(nullptr, copy.get(), int32_t(s.size()));
    // 18 bytes minus the 12 of the header. The claimed length alone would give 100 - 9 - 4 = 87.
    // No CRC is taken off here, because the claimed end lies beyond the bytes present.
    EXPECT_EQ(mpe.PayloadLength(), 6);
    TSCaptureSink sink;
    mpe.Dump();
    const Lines lines = sink.Take();
    // The 15 fixed lines, one heading and one hex line. The heading is LLC_SNAP because the flag
    // byte is 0x03.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[15], (TSDumpLine{1, "------    LLC_SNAP    ------ "}));
    EXPECT_EQ(lines[16], (TSDumpLine{1, "41424344  4546                                  ABCDEF           "}));
}

TEST(TSSectionMPETest, FECSection)
{
    // section_length 17 is 9 header bytes, 4 of RS data and 4 of CRC. 0x3F splits into two zero
    // bits, the 5 reserved bits as 31, and current_next_indicator 1. FF F7 FF FF gives delta_t
    // 4095, table_boundary 0, frame_boundary 1 and an address with all 18 bits set, so a field
    // read one bit off would show.
    Bytes s = {0x78, 0xB0, 0x11, 0x07, 0x00, 0x3F, 0x01, 0x02, 0xFF, 0xF7, 0xFF, 0xFF, 'R', 'S', '!', '?'};
    const uint32_t crc = TSTestCRC32(s.data(), s.size());
    s = Concat(s, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    TSSectionMPEFEC fec(nullptr, s.data(), int32_t(s.size()));
    // The largest value a 13-bit PID can have, printed as 8191.
    fec.SetPID(0x1FFF);
    TSCaptureSink sink;
    fec.Dump();
    const Lines expected = {
        {0, "table_id TID_MPE_FEC"},          {1, "PID 8191 "},
        {1, "section_syntax_indicator 1 "},    {1, "section_length 17 "},
        {1, "padding_columns 7 "},            {1, "reserved_for_future_use 0 "},
        {1, "reserved_for_future_use2 31 "},  {1, "current_next_indicator 1 "},
        {1, "section_number 1 "},             {1, "last_section_number 2 "},
        {1, "delta_t 4095 "},                 {1, "table_boundary 0 "},
        {1, "frame_boundary 1 "},             {1, "address 0x3FFFF "},
        {1, "------    RS_DATA    ------ "},
        {1, "5253213F                                        RS!?             "},
    };
    EXPECT_EQ(sink.Take(), expected);
}

TEST(TSSectionMPETest, AddressTexts)
{
    char text[256];
    const uint8_t v4[] = {255, 0, 10, 1};
    EXPECT_STREQ(TSFormatIPv4Address(v4, text, sizeof text), "255.0.10.1");
    const uint8_t v6[] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E};
    // Groups are upper-case hex without leading zeros, so 02 1A becomes 21A. A run of zero groups
    // is written out and not shortened to "::".
    EXPECT_STREQ(TSFormatIPv6Address(v6, text, sizeof text), "FE80:0:0:0:21A:2BFF:FE3C:4D5E");
}

// The dump of one INT descriptor: the heading and its children.
Lines INTLines(uint8_t tag, const Bytes& data)
{
    const TSSectionDescriptor d(nullptr, tag, uint32_t(data.size()), data.data());
    TSDebugEntry root("root");
    TSDumpINTDescriptor(d, root);
    TSCaptureSink sink;
    root.Print(0);
    Lines lines = sink.Take();
    // Drops the line of the root entry, which leaves the descriptor's heading at depth 1 and its
    // fields at depth 2.
    lines.erase(lines.begin());
    return lines;
}

struct INTCase {
    const char* name;
    // Chooses the decoder, though not always alone: 0x73 is read as time slicing when it has 3
    // bytes and as a default authority when it has 4.
    uint8_t tag;
    Bytes data;
    Lines expected;
};

TEST(TSSectionMPETest, INTDescriptors)
{
    const uint8_t specifier[4] = {0x00, 0x00, 0x00, 0x28};   // 0x28 read big-endian, printed as stored
    // The expected text is built from the memory bytes of a native integer: 28 00 00 00 on a
    // little-endian machine, 00 00 00 28 on a big-endian one. A fixed string would tie the test to
    // one byte order.
    uint32_t value = 0x28;
    char hostOrder[64];
    const auto* v = reinterpret_cast<const uint8_t*>(&value);
    snprintf(hostOrder, sizeof hostOrder, "private_data_specifier %02X %02X %02X %02X ", v[0], v[1], v[2], v[3]);
    // Repeated fields are printed only when whole. A MAC descriptor of 10 bytes gives the 6-byte
    // mask and drops the 4 left over, while 18 bytes give the mask and two addresses. The IP
    // address case likewise drops its last 3 bytes, and the IP slash case its last one. In the
    // time slicing case 0xD3 is 1 10 10 011: time_slicing 1, mpe_fec 2, reserved 2, frame_size 3.
    // The byte 0x25 then splits into rate 2 and id 5.
    const std::vector<INTCase> cases = {
        {"target_MAC_address of length 10: the mask only", 0x07, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {{1, "target_MAC_address "}, {2, "MAC_addr_mask 01 02 03 04 05 06 "}}},
        {"target_MAC_address with two addresses", 0x07, Bytes(18, 0xAB),
         {{1, "target_MAC_address "}, {2, "MAC_addr_mask AB AB AB AB AB AB "}, {2, "MAC_addr AB AB AB AB AB AB "},
          {2, "MAC_addr AB AB AB AB AB AB "}}},
        {"0x73 of length 3: time slicing", 0x73, {0xD3, 0x40, 0x25},
         {{1, "time_slice_fec_identifier "}, {2, "time_slicing 1 "}, {2, "mpe_fec 2 "},
          {2, "reserved_for_future_use 2 "}, {2, "frame_size 3 "}, {2, "max_burst_duration 64 "},
          {2, "max_average_rate 2 "}, {2, "time_slice_fec_id 5 "}}},
        {"0x73 of length 4: default authority", 0x73, {'a', 'b', 'c', 'd'},
         {{1, "default_authority "}, {2, "Data 61 62 63 64 "}}},
        {"0x77 with selector bytes", 0x77, {0x80, 0x01, 0x10, 0xAA, 0xBB},
         {{1, "time_slice_fec_identifier "}, {2, "time_slicing 1 "}, {2, "mpe_fec 0 "},
          {2, "reserved_for_future_use 0 "}, {2, "frame_size 0 "}, {2, "max_burst_duration 1 "},
          {2, "max_average_rate 1 "}, {2, "time_slice_fec_id 0 "}, {2, "id_selector_bytes AA BB "}}},
        {"tag 0x01: the generic form", 0x01, {'h', 0x01}, {{1, "Tag 0x01 "}, {2, "Length 2 "}, {2, "Data 68 01 "}, {2, "Data h. "}}},
        {"tag 0x0B: the generic form", 0x0B, {}, {{1, "Tag 0x0B "}, {2, "Length 0 "}, {2, "Data "}, {2, "Data  "}}},
        {"target_smartcard", 0x06, {0x00, 0x00, 0x01, 0x00, 0x77},
         {{1, "target_smartcard "}, {2, "super_CA_system_id 0x100 "}, {2, "private_data 77 "}}},
        {"target_serial_number", 0x08, {'S', 'N', '1'}, {{1, "target_serial_number "}, {2, "serial SN1 "}}},
        {"target_IP_address", 0x09, {255, 255, 255, 0, 10, 0, 0, 1, 10, 0, 0},
         {{1, "target_IP_address "}, {2, "IPv4_addr_mask FF FF FF 00 "}, {2, "IPv4_addr 0A 00 00 01 "}}},
        {"target_IPv6_address", 0x0A, Bytes(32, 0x11),
         {{1, "target_IPv6_address "}, {2, "IPv6_addr_mask 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 "},
          {2, "IPv6_addr 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 "}}},
        {"platform name", 0x0C, {'e', 'n', 'g', 'P', 'l'},
         {{1, "IP/MAC_platform_name "}, {2, "ISO_639_language_code eng "}, {2, "name Pl "}}},
        {"platform provider name shorter than its language code", 0x0D, {'e', 'n'},
         {{1, "IP/MAC_platform_provider_name "}, {2, "ISO_639_language_code en. "}, {2, "name  "}}},
        {"MAC address range", 0x0E, Concat(Bytes(6, 0), Bytes(6, 0xFF)),
         {{1, "target_MAC_address_range "}, {2, "MAC_addr_low 00 00 00 00 00 00 "}, {2, "MAC_addr_high FF FF FF FF FF FF "}}},
        {"IP slash", 0x0F, {10, 0, 0, 0, 8, 1},
         {{1, "target_IP_slash "}, {2, "IPv4_addr 0A 00 00 00 "}, {2, "IPv4_slash_mask 08 "}}},
        {"IP source slash", 0x10, {1, 2, 3, 4, 32, 5, 6, 7, 8, 24},
         {{1, "target_IP_source_slash "}, {2, "IPv4_source_addr 01 02 03 04 "}, {2, "IPv4_source_slash_mask 20 "},
          {2, "IPv4_dest_addr 05 06 07 08 "}, {2, "IPv4_dest_slash_mask 18 "}}},
        {"IPv6 slash", 0x11, Concat(Bytes(16, 0x22), {64}),
         {{1, "target_IPv6_slash "}, {2, "IPv6_addr 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 "},
          {2, "IPv6_slash_mask 40 "}}},
        {"IPv6 source slash", 0x12, Concat(Concat(Bytes(16, 0x33), {48}), Concat(Bytes(16, 0x44), {56})),
         {{1, "target_IPv6_source_slash "}, {2, "IPv6_source_addr 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 "},
          {2, "IPv6_source_slash_mask 30 "}, {2, "IPv6_dest_addr 44 44 44 44 44 44 44 44 44 44 44 44 44 44 44 44 "},
          {2, "IPv6_dest_slash_mask 38 "}}},
        {"stream location", 0x13, {0, 1, 0, 2, 0, 3, 0x12, 0x34, 9},
         {{1, "IP/MAC_stream_location "}, {2, "network_id 0x1 "}, {2, "original_network_id 0x2 "},
          {2, "transport_stream_id 0x3 "}, {2, "service_id 0x1234 "}, {2, "component_tag 0x9 "}}},
        {"ISP access mode", 0x14, {1}, {{1, "ISP_access_mode "}, {2, "access_mode 0x1 "}}},
        {"telephone", 0x57, {0x21, 0x55, 0x12, '4', '4', '2', '0', '7', '9'},
         {{1, "telephone "}, {2, "foreign_availability 1 "}, {2, "connection_type 1 "},
          {2, "country_prefix_length 2 "}, {2, "international_area_code_length 5 "}, {2, "operator_code_length 1 "},
          {2, "national_area_code_length 1 "}, {2, "core_number_length 2 "}, {2, "country_prefix 44 "},
          {2, "international_area_code 2079 "}, {2, "operator_code  "}, {2, "national_area_code  "},
          {2, "core_number  "}}},
        {"private data specifier in host order", 0x5F, Bytes(specifier, specifier + 4),
         {{1, "private_data_specifier "}, {2, hostOrder}}},
    };
    // The telephone case shows how short data is shared out. 0x55 and 0x12 announce lengths 2, 5,
    // 1, 1 and 2, which is 11 digits, but 6 are there. The country prefix takes "44", the area
    // code gets the remaining "2079" instead of 5 digits, and the other numbers come out empty.
    // The lengths are still printed as announced.
    for (const INTCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(INTLines(c.tag, c.data), c.expected);
    }
}

TEST(TSSectionMPETest, INTSection)
{
    // The extension 0x0112 carries two fields: action_type 1 in its high byte and platform_id_hash
    // 0x12 in its low byte. Then come the 24-bit platform_id and the 8-bit processing_order.
    auto b = TSSectionBuilder::Long(0x4C, 0x0112, 5).Field(24, 0x00015A).Field(8, 3);
    // The first loop describes the platform.
    b.BeginLoop().Descriptor(0x0C, {'e', 'n', 'g', 'X'}).EndLoop();
    // Two loops, target and operational, make up one notification, so both descriptors appear
    // under the heading NOTIFICATION #1. The order of the loops is what tells them apart, as
    // nothing in the bytes names them.
    b.BeginLoop().Descriptor(0x09, {255, 0, 0, 0}).EndLoop().BeginLoop().Descriptor(0x14, {2}).EndLoop();
    const Bytes s = b.Build();
    TSSectionINT section(nullptr, s.data(), int32_t(s.size()));
    section.SetPID(0x30);
    TSCaptureSink sink;
    section.Dump();
    // section_length 34 is 5 header bytes after the length field, 4 for platform_id and
    // processing_order, loops of 8, 8 and 5 bytes with their 2-byte lengths, and 4 of CRC.
    const Lines expected = {
        {0, "table_id TID_INT"},
        {1, "PID 48 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 34 "},
        {1, "action_type 0x1 "},
        {1, "platform_id_hash 0x12 "},
        {1, "version_number 5 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 0 "},
        {1, "last_section_number 0 "},
        {1, "platform_id 0x15A "},
        {1, "processing_order 3 "},
        {1, "------    PLATFORM DESCRIPTORS    ------ "},
        {1, "IP/MAC_platform_name "},
        {2, "ISO_639_language_code eng "},
        {2, "name X "},
        {1, "--------    NOTIFICATION #1    -------- "},
        {1, "target_IP_address "},
        {2, "IPv4_addr_mask FF 00 00 00 "},
        {1, "ISP_access_mode "},
        {2, "access_mode 0x2 "},
    };
    EXPECT_EQ(sink.Take(), expected);
}

}   // namespace
