/*
 * Checks how the service and network descriptor classes parse their payloads and what they print.
 * The whole content is a table of cases, which the single test at the end hands to the shared
 * runner. Many rows come in pairs, a well-formed payload and one that is too short or has spare
 * bytes. Together they fix which classes cut a value at the payload end, which leave fields at
 * zero and which drop an incomplete entry.
 */
#include "ts/descriptors/TSDVBServiceDescriptors.h"

#include "TSDescriptorTestSupport.h"

#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Case = TSDescriptorCase;

using Link = TSSectionDescriptor_Linkage;

// The rows have the form name, builder, tag, payload in hex, member check and expected dump lines
// as depth and text. The number formats in those lines are part of the check: service_type prints
// in decimal, linkage_type in hex.
const std::vector<Case> kCases = {
    {"network name", Build<TSSectionDescriptor_Network_Name>, 0x40, "41 42 43",
     [](const TSSectionDescriptor& d) {
         const auto& n = As<TSSectionDescriptor_Network_Name>(d);
         ASSERT_EQ(n.count, 3);
         // The name is a plain array with a separate count, so the string is built from a pointer
         // range and not from a terminated string.
         EXPECT_EQ(std::string(n.name.get(), n.name.get() + 3), "ABC");
     },
     {{1, "name chars ABC "}}},
    {"bouquet name keeps its selector byte; controls and high bytes print as dots",
     Build<TSSectionDescriptor_Bouquet_Name>, 0x47, "05 41 E9",
     [](const TSSectionDescriptor& d) {
         const auto& n = As<TSSectionDescriptor_Bouquet_Name>(d);
         ASSERT_EQ(n.count, 3);
         // The name holds the raw bytes: the leading 05 is counted and stored, not consumed as a
         // character set selector. Code that displays this name has to deal with it.
         EXPECT_EQ(n.name[0], 0x05);
     },
     {{1, "name chars .A. "}}},
    {"empty network name", Build<TSSectionDescriptor_Network_Name>, 0x40, "",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_Network_Name>(d).name, nullptr); },
     {{1, "name chars  "}}},
    {"service list", Build<TSSectionDescriptor_Service_List>, 0x41, "00 01 01 00 02 16 FF",
     [](const TSSectionDescriptor& d) {
         const auto& l = As<TSSectionDescriptor_Service_List>(d);
         // Entries are three bytes, a two-byte id and a type, so 7 / 3 = 2 entries and the
         // trailing FF is dropped. The second type, 0x16, appears as 22 in the dump.
         ASSERT_EQ(l.count, 2);
         EXPECT_EQ(l.entries[0].service_id, 1);
         EXPECT_EQ(l.entries[0].service_type, 1);
         EXPECT_EQ(l.entries[1].service_id, 2);
         EXPECT_EQ(l.entries[1].service_type, 0x16);
     },
     {{1, "Service ID 1 "}, {2, "service_id 1 "}, {2, "service_type 1 "},
      {1, "Service ID 2 "}, {2, "service_id 2 "}, {2, "service_type 22 "}}},
    {"service", Build<TSSectionDescriptor_Service>, 0x48, "01 00 03 41 42 43",
     [](const TSSectionDescriptor& d) {
         const auto& s = As<TSSectionDescriptor_Service>(d);
         EXPECT_EQ(s.service_type, 1);
         // The provider length is 00, so the next byte, 03, is read straight away as the length of
         // the service name.
         EXPECT_TRUE(s.service_provider_name.IsEmpty());
         EXPECT_EQ(UTF8(s.service_name), "ABC");
     },
     {{1, "service_type 1 "}, {1, "service_provider_name  "}, {1, "service_name ABC "}}},
    {"service name promising more than the descriptor holds: cut", Build<TSSectionDescriptor_Service>, 0x48,
     "19 02 50 51 40 41 42",
     [](const TSSectionDescriptor& d) {
         const auto& s = As<TSSectionDescriptor_Service>(d);
         EXPECT_EQ(s.service_type, 0x19);
         EXPECT_EQ(UTF8(s.service_provider_name), "PQ");
         EXPECT_EQ(UTF8(s.service_name), "AB");   // length 0x40 promised, two bytes present
     },
     {{1, "service_type 25 "}, {1, "service_provider_name PQ "}, {1, "service_name AB "}}},
    {"service provider running past the end: no service name", Build<TSSectionDescriptor_Service>, 0x48,
     "01 09 41",
     [](const TSSectionDescriptor& d) {
         // The provider claims 9 characters and gets the single one present. That uses up the
         // payload, so no length byte for the service name is left and the name stays empty.
         EXPECT_EQ(UTF8(As<TSSectionDescriptor_Service>(d).service_provider_name), "A");
         EXPECT_TRUE(As<TSSectionDescriptor_Service>(d).service_name.IsEmpty());
     },
     {{1, "service_type 1 "}, {1, "service_provider_name A "}, {1, "service_name  "}}},
    {"country availability", Build<TSSectionDescriptor_Country_Availability>, 0x49, "80 64 65 75",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<TSSectionDescriptor_Country_Availability>(d);
         // The first byte is split into the flag in its top bit and seven reserved bits: 80 gives
         // 1 and 0, while 7F in the next row gives 0 and 0x7F.
         EXPECT_EQ(c.country_availability_flag, 1);
         EXPECT_EQ(c.reserved_future_use, 0);
         ASSERT_EQ(c.count, 1);
         // A space, 0x20, fills the top byte above the three letters, so the dump shows " deu".
         // The parental rating descriptor leaves that byte 0 and prints a dot there.
         EXPECT_EQ(c.country_codes[0], 0x20646575u);
     },
     {{1, "country_availability_flag 1 "}, {1, "reserved__future_use 0x0 "}, {1, "country_code  deu"}}},
    {"country availability of one byte", Build<TSSectionDescriptor_Country_Availability>, 0x49, "7F",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<TSSectionDescriptor_Country_Availability>(d);
         EXPECT_EQ(c.country_availability_flag, 0);
         EXPECT_EQ(c.reserved_future_use, 0x7F);
         // One byte holds the flag but no country, so the count is 0 and the dump has no
         // country_code line.
         EXPECT_EQ(c.count, 0);
     },
     {{1, "country_availability_flag 0 "}, {1, "reserved__future_use 0x7F "}}},
    {"linkage type 8, hand-over 1, origin 0", Build<Link>, 0x4A, "00 01 00 02 00 03 08 10 00 04 00 05",
     [](const TSSectionDescriptor& d) {
         const auto& l = As<Link>(d);
         EXPECT_EQ(l.transport_stream_id, 1);
         EXPECT_EQ(l.original_network_id, 2);
         EXPECT_EQ(l.service_id, 3);
         EXPECT_EQ(l.linkage_type, 8);
         // The byte after linkage type 8 is 10: its high nibble is the hand-over type 1, its
         // lowest bit the origin type 0. With these values both the network id and the initial
         // service id are read.
         EXPECT_EQ(l.hand_over_type, 1);
         EXPECT_EQ(l.origin_type, 0);
         EXPECT_EQ(l.network_id, 4);
         EXPECT_EQ(l.initial_service_id, 5);
     },
     {{1, "transport_stream_id 1 "}, {1, "original_network_id 2 "}, {1, "service_id 3 "}, {1, "linkage_type 0x8 "},
      {1, "hand_over_type 0x1 "}, {1, "origin_type 0x0 "}, {1, "handover_network_id 4 "},
      {1, "handover_initial_service_id 5 "}}},
    {"linkage type 8, hand-over 0, origin 1: no ids", Build<Link>, 0x4A, "00 01 00 02 00 03 08 01 00 04 00 05",
     [](const TSSectionDescriptor& d) {
         const auto& l = As<Link>(d);
         EXPECT_EQ(l.hand_over_type, 0);
         EXPECT_EQ(l.origin_type, 1);
         // The bytes 00 04 00 05 are present as in the row before, but hand-over type 0 with
         // origin 1 does not read them. The ids stay 0, and the dump leaves out their two lines.
         EXPECT_EQ(l.network_id, 0);
         EXPECT_EQ(l.initial_service_id, 0);
     },
     {{1, "transport_stream_id 1 "}, {1, "original_network_id 2 "}, {1, "service_id 3 "}, {1, "linkage_type 0x8 "},
      {1, "hand_over_type 0x0 "}, {1, "origin_type 0x1 "}}},
    {"linkage of 6 bytes", Build<Link>, 0x4A, "00 01 00 02 00 03",
     [](const TSSectionDescriptor& d) {
         // The fixed part is 7 bytes: three two-byte ids and the linkage type. With 6 bytes even
         // the complete ids are not taken, so the result is all or nothing, and the dump still
         // prints the four fields as zeros.
         EXPECT_EQ(As<Link>(d).transport_stream_id, 0);
         EXPECT_EQ(As<Link>(d).service_id, 0);
     },
     {{1, "transport_stream_id 0 "}, {1, "original_network_id 0 "}, {1, "service_id 0 "}, {1, "linkage_type 0x0 "}}},
    {"NVOD reference of 13 bytes: two entries", Build<TSSectionDescriptor_NVOD_Reference>, 0x4B,
     "00 01 00 02 00 03 00 04 00 05 00 06 FF",
     [](const TSSectionDescriptor& d) {
         const auto& n = As<TSSectionDescriptor_NVOD_Reference>(d);
         // Three two-byte ids make an entry of 6 bytes, so 13 / 6 = 2 entries and the last byte is
         // ignored.
         ASSERT_EQ(n.count, 2);
         EXPECT_EQ(n.entries[0].transport_stream_id, 1);
         EXPECT_EQ(n.entries[0].original_network_id, 2);
         EXPECT_EQ(n.entries[0].service_id, 3);
         EXPECT_EQ(n.entries[1].service_id, 6);
     },
     {{1, "NVOD Reference "}, {1, "NVOD Reference "}}},
    {"time shifted service", Build<TSSectionDescriptor_Time_Shifted_Service>, 0x4C, "01 02",
     [](const TSSectionDescriptor& d) {
         // The id is big-endian: 01 02 is 1 * 256 + 2 = 258.
         EXPECT_EQ(As<TSSectionDescriptor_Time_Shifted_Service>(d).reference_service_id, 258);
     },
     {{1, "reference_service_id 258 "}}},
    {"time shifted service of one byte holds 0", Build<TSSectionDescriptor_Time_Shifted_Service>, 0x4C, "01",
     [](const TSSectionDescriptor& d) {
         // Half an id is not used: the result is 0, neither 1 nor 256.
         EXPECT_EQ(As<TSSectionDescriptor_Time_Shifted_Service>(d).reference_service_id, 0);
     },
     {{1, "reference_service_id 0 "}}},
    {"CA identifier with an odd byte", Build<TSSectionDescriptor_CA_Identifier>, 0x53, "01 00 17 22 FF",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<TSSectionDescriptor_CA_Identifier>(d);
         // The count is in two-byte ids while CA_system_ids is indexed by byte, so valid data ends
         // at index 2 * count = 4. The dump stops there and omits the FF.
         ASSERT_EQ(c.count, 2);
         EXPECT_EQ(c.CA_system_ids[4], 0xFF);   // copied, not counted
     },
     {{1, "CA_system_id 01 00 17 22 "}}},
    {"private data specifier", Build<TSSectionDescriptor_Private_Data_Specifier>, 0x5F, "00 00 00 28",
     [](const TSSectionDescriptor& d) {
         EXPECT_EQ(As<TSSectionDescriptor_Private_Data_Specifier>(d).private_data_specifier, 0x28u);
     },
     {{1, "private_data_specifier 0x28 "}}},
    {"service availability", Build<TSSectionDescriptor_Service_Availability>, 0x72, "80 00 01 00 02",
     [](const TSSectionDescriptor& d) {
         const auto& s = As<TSSectionDescriptor_Service_Availability>(d);
         EXPECT_EQ(s.availability_flag, 1);
         // After the flag byte four bytes remain, which are two cell ids. The count is in ids but
         // cell_ids is a byte array, so indexes 1 and 3 are the low bytes of the ids 1 and 2.
         ASSERT_EQ(s.count, 2);
         EXPECT_EQ(s.cell_ids[1], 1);
         EXPECT_EQ(s.cell_ids[3], 2);
     },
     {{1, "availability_flag 1 "}, {1, "reserved 0 "}, {1, "cell_ids 00 01 00 02 "}}},
    {"logical channel number", Build<TSSectionDescriptor_LCN>, 0x83, "00 01 FC 05",
     [](const TSSectionDescriptor& d) {
         const auto& l = As<TSSectionDescriptor_LCN>(d);
         // An entry takes four bytes, a service id and a 16-bit word. The last row has only three
         // bytes and must give no entry.
         ASSERT_EQ(l.entries.size(), 1u);
         EXPECT_EQ(l.entries[0].service_id, 1);
         // The word FC 05 has its top bit set, which is the visible flag. The other set bits in FC
         // must not reach the channel number, which is 5.
         EXPECT_EQ(l.entries[0].visible_service_flag, 1);
         EXPECT_EQ(l.entries[0].logical_channel_number, 5);
     },
     {{1, "service_id 1 "}, {1, "visible_service_flag 1 "}, {1, "logical_channel_number 5 "}}},
    {"logical channel number of 3 bytes", Build<TSSectionDescriptor_LCN>, 0x83, "00 01 FC",
     [](const TSSectionDescriptor& d) { EXPECT_TRUE(As<TSSectionDescriptor_LCN>(d).entries.empty()); }, {}},
};

TEST(TSDVBServiceDescriptorsTest, MembersAndDump)
{
    RunDescriptorCases(kCases, false);
}

}   // namespace
