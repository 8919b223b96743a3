/*
 * Checks how the typed classes for the VBI data, stream identifier, AC-3 and data broadcast
 * descriptors read their payload bytes, and which lines they print. Each row of the table pairs a
 * hex payload with a function that checks the members and with the expected dump, and one test
 * hands the whole table to the shared runner. Cut-off payloads are covered beside well-formed
 * ones. A second test builds one data broadcast descriptor by hand, to look at the raw bytes
 * behind its text line rather than at the printed form.
 */
#include "ts/descriptors/TSDVBStreamDescriptors.h"

#include "TSDescriptorTestSupport.h"

#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Case = TSDescriptorCase;

using VBI = TSSectionDescriptor_VBI_Data;
using AC3 = TSSectionDescriptor_AC3;
using DBID = TSSectionDescriptor_Data_Broadcast_ID;
using DB = TSSectionDescriptor_Data_Broadcast;

// A dump entry is the depth and the exact printed text, so trailing and doubled spaces count.
const std::vector<Case> kCases = {
    {"VBI lines", Build<VBI>, 0x45, "01 02 E5 17",
     [](const TSSectionDescriptor& d) {
         // A line byte splits into 2 reserved bits, 1 parity bit and 5 offset bits: 0xE5 is 11 1
         // 00101, giving 3, 1 and 5, and 0x17 is 00 0 10111, giving 0, 0 and 23.
         const auto& v = As<VBI>(d);
         ASSERT_EQ(v.services.size(), 1u);
         const TSVBIDataService& s = *v.services[0];
         EXPECT_EQ(s.data_service_id, 1);
         EXPECT_EQ(s.count, 2);
         ASSERT_NE(s.lines, nullptr);
         // A service with lines has no raw bytes; the raw case below checks the reverse.
         EXPECT_EQ(s.bytes, nullptr);
         EXPECT_EQ(s.lines[0].reserved, 3);
         EXPECT_EQ(s.lines[0].field_parity, 1);
         EXPECT_EQ(s.lines[0].line_offset, 5);
         EXPECT_EQ(s.lines[1].reserved, 0);
         EXPECT_EQ(s.lines[1].field_parity, 0);
         EXPECT_EQ(s.lines[1].line_offset, 23);
     },
     {{1, "vbi_data_service, id 1 "}, {2, "data_service_id 1 "}, {2, "data_service_descriptor_length 2 "},
      {2, "reserved 3 "}, {2, "field_parity 1 "}, {2, "line_offset 5 "},
      {2, "reserved 0 "}, {2, "field_parity 0 "}, {2, "line_offset 23 "}}},
    {"VBI raw bytes", Build<VBI>, 0x45, "00 03 41 42 43",
     [](const TSSectionDescriptor& d) {
         const auto& v = As<VBI>(d);
         ASSERT_EQ(v.services.size(), 1u);
         const TSVBIDataService& s = *v.services[0];
         // Id 0 does not carry lines, so the payload is kept as raw bytes. The dump shows them
         // twice, first as hex and then as characters.
         EXPECT_EQ(s.data_service_id, 0);
         ASSERT_EQ(s.count, 3);
         EXPECT_EQ(s.lines, nullptr);
         EXPECT_EQ(std::string(s.bytes.get(), s.bytes.get() + 3), "ABC");
     },
     {{1, "vbi_data_service, id 0 "}, {2, "data_service_id 0 "}, {2, "data_service_descriptor_length 3 "},
      {2, "reserved 41 42 43 "}, {2, "reserved ABC "}}},
    {"VBI id 4 of length 0: no lines", Build<VBI>, 0x45, "04 00",
     [](const TSSectionDescriptor& d) {
         const auto& v = As<VBI>(d);
         ASSERT_EQ(v.services.size(), 1u);
         EXPECT_EQ(v.services[0]->data_service_id, 4);
         EXPECT_EQ(v.services[0]->count, 0);
         EXPECT_EQ(v.services[0]->lines, nullptr);
     },
     {{1, "vbi_data_service, id 4 "}, {2, "data_service_id 4 "}, {2, "data_service_descriptor_length 0 "}}},
    {"VBI raw run past the end: cut to the bytes present", Build<VBI>, 0x45, "03 09 41 42",
     [](const TSSectionDescriptor& d) {
         const auto& v = As<VBI>(d);
         ASSERT_EQ(v.services.size(), 1u);
         // The transmitted length stays 9, while count gives the bytes really held, 2. Code that
         // walks the bytes must go by count.
         EXPECT_EQ(v.services[0]->data_service_descriptor_length, 9);
         ASSERT_EQ(v.services[0]->count, 2);
         EXPECT_EQ(v.services[0]->bytes[1], 0x42);
     },
     {{1, "vbi_data_service, id 3 "}, {2, "data_service_id 3 "}, {2, "data_service_descriptor_length 9 "},
      {2, "reserved 41 42 "}, {2, "reserved AB "}}},
    {"VBI lines past the end stay zero", Build<VBI>, 0x45, "02 02 E5",
     [](const TSSectionDescriptor& d) {
         const auto& s = *As<VBI>(d).services.at(0);
         // Line entries differ from raw bytes here: count stays at the promised 2 although one
         // byte is present, and the entry without a byte reads as zero.
         EXPECT_EQ(s.count, 2);
         EXPECT_EQ(s.lines[0].line_offset, 5);
         EXPECT_EQ(s.lines[1].line_offset, 0);
     },
     {{1, "vbi_data_service, id 2 "}, {2, "data_service_id 2 "}, {2, "data_service_descriptor_length 2 "},
      {2, "reserved 3 "}, {2, "field_parity 1 "}, {2, "line_offset 5 "},
      {2, "reserved 0 "}, {2, "field_parity 0 "}, {2, "line_offset 0 "}}},
    {"stream identifier", Build<TSSectionDescriptor_Stream_Identifier>, 0x52, "2A",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_Stream_Identifier>(d).component_tag, 0x2A); },
     {{1, "component_tag 0x2A "}}},
    {"AC-3 with a component type", Build<AC3>, 0x6A, "80 05",
     [](const TSSectionDescriptor& d) {
         const auto& a = As<AC3>(d);
         // 0x80 sets only the top flag, so the single byte behind it is the component type and
         // nothing is left for additional info.
         EXPECT_EQ(a.component_type_flag, 1);
         EXPECT_EQ(a.component_type, 5);
         EXPECT_EQ(a.additional_info_count, 0);
         EXPECT_EQ(a.additional_info, nullptr);
     },
     {{1, "component_type_flag 1 "}, {1, "bsid_flag 0 "}, {1, "mainid_flag 0 "}, {1, "asvc_flag 0 "},
      {1, "AC3_type 5 "}}},
    {"AC-3 with every field and additional info", Build<AC3>, 0x6A, "F0 01 02 03 04 AA BB",
     [](const TSSectionDescriptor& d) {
         const auto& a = As<AC3>(d);
         // 0xF0 sets all four flags. The optional bytes follow in flag order, 01 to 04, and the
         // rest, AA BB, is additional info.
         EXPECT_EQ(a.component_type, 1);
         EXPECT_EQ(a.bsid, 2);
         EXPECT_EQ(a.mainid, 3);
         EXPECT_EQ(a.asvc, 4);
         ASSERT_EQ(a.additional_info_count, 2);
         EXPECT_EQ(a.additional_info[0], 0xAA);
         EXPECT_EQ(a.additional_info[1], 0xBB);
     },
     {{1, "component_type_flag 1 "}, {1, "bsid_flag 1 "}, {1, "mainid_flag 1 "}, {1, "asvc_flag 1 "},
      {1, "AC3_type 1 "}, {1, "bsid 2 "}, {1, "mainid 3 "}, {1, "asvc 4 "}, {1, "additional_info AA BB "}}},
    {"AC-3 empty", Build<AC3>, 0x6A, "",
     [](const TSSectionDescriptor& d) {
         // Without a flag byte the flags read as 0. The dump still prints the four flags, but no
         // value lines.
         EXPECT_EQ(As<AC3>(d).component_type_flag, 0);
         EXPECT_EQ(As<AC3>(d).additional_info_count, 0);
     },
     {{1, "component_type_flag 0 "}, {1, "bsid_flag 0 "}, {1, "mainid_flag 0 "}, {1, "asvc_flag 0 "}}},
    {"data broadcast id of 2 bytes", Build<DBID>, 0x66, "01 23",
     [](const TSSectionDescriptor& d) {
         EXPECT_EQ(As<DBID>(d).data_broadcast_id, 0x0123);
         EXPECT_EQ(As<DBID>(d).id_selector_count, 0);
         // No selector bytes means a null pointer, yet the dump keeps its label with nothing after
         // it.
         EXPECT_EQ(As<DBID>(d).id_selector, nullptr);
     },
     {{1, "data_broadcast_id 0x123 "}, {1, "id_selector_bytes "}}},
    {"data broadcast id of 3 bytes", Build<DBID>, 0x66, "00 0A 7F",
     [](const TSSectionDescriptor& d) {
         EXPECT_EQ(As<DBID>(d).data_broadcast_id, 10);
         ASSERT_EQ(As<DBID>(d).id_selector_count, 1);
         EXPECT_EQ(As<DBID>(d).id_selector[0], 0x7F);
     },
     {{1, "data_broadcast_id 0xA "}, {1, "id_selector_bytes 7F "}}},
    {"data broadcast with a promised selector and nothing behind", Build<DB>, 0x64, "01 23 05 04",
     [](const TSSectionDescriptor& d) {
         const auto& b = As<DB>(d);
         EXPECT_EQ(b.data_broadcast_id, 0x0123);
         EXPECT_EQ(b.component_tag, 5);
         // The selector length says 4 but the payload ends there, so the selector stays empty and
         // the later fields keep their empty values. The dump then drops the selector line but
         // still prints language and text.
         EXPECT_TRUE(b.selector.empty());
         EXPECT_EQ(b.language, 0u);
         EXPECT_TRUE(b.text.IsEmpty());
     },
     {{1, "data_broadcast_id 0x123 "}, {1, "component_tag 0x5 "}, {1, "ISO_639_language_code "}, {1, "text  "}}},
    {"data broadcast with selector, language and text", Build<DB>, 0x64, "00 05 01 02 AB CD 65 6E 67 03 41 42 43",
     [](const TSSectionDescriptor& d) {
         const auto& b = As<DB>(d);
         EXPECT_EQ(b.selector, (std::vector<uint8_t>{0xAB, 0xCD}));
         // "eng" becomes the two-letter code behind a space, 0x20 'e' 'n'. That space is why the
         // dump line has two of them before "en".
         EXPECT_EQ(b.language, 0x20656Eu);
         EXPECT_EQ(UTF8(b.text), "ABC");
     },
     {{1, "data_broadcast_id 0x5 "}, {1, "component_tag 0x1 "}, {1, "selector_bytes AB CD "},
      {1, "ISO_639_language_code  en"}, {1, "text ABC "}}},
    {"data broadcast text cut at the descriptor's end", Build<DB>, 0x64, "00 05 01 00 64 65 75 09 15 C3 A4",   // UTF-8 selector, 9 promised, 3 present
     [](const TSSectionDescriptor& d) { EXPECT_EQ(UTF8(As<DB>(d).text), "\xC3\xA4"); },
     {{1, "data_broadcast_id 0x5 "}, {1, "component_tag 0x1 "}, {1, "ISO_639_language_code  de"},
      {1, "text \xC3\xA4 "}}},
};

TEST(TSDVBStreamDescriptorsTest, MembersAndDump)
{
    // The root gets the DVB tag names, and a row with an empty dump would be compared too.
    RunDescriptorCases(kCases, false);
}

TEST(TSDVBStreamDescriptorsTest, DataBroadcastTextLineCarriesUTF8BytesAndNul)
{
    // "ä" is one UTF-16 unit but two UTF-8 bytes: the line must hold both and the NUL.
    const std::vector<uint8_t> bytes = Hex("00 05 01 00 64 65 75 03 15 C3 A4");
    TSSectionDescriptor_Data_Broadcast d(nullptr, 0x64, uint32_t(bytes.size()), bytes.data());
    TSDebugEntry root("Tag", kTSDebugDvbDescriptorTag, &d.tag, 1);
    d.FillDebugEntry(root);
    // The text is the last line the descriptor adds, so it is the last child.
    const TSDebugEntry& text = *root.GetChildren().back();
    ASSERT_EQ(text.GetLength(), 3);
    // No length is passed, so the string is read up to the NUL that the line has to carry.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.GetData())), "\xC3\xA4");
}

}   // namespace
