/*
 * Checks how MPEG-2 systems descriptors split hand-written payload bytes into members and how they
 * print them. The bulk sits in a table whose rows pair one payload with a lambda that reads the
 * members through As and with the dump lines expected from the same bytes. MembersAndDump hands
 * that table to RunDescriptorCases. ShortPayloadsLeaveEveryMemberZero builds a few descriptors
 * itself, from payloads too short for their fixed fields. The table is const and its lambdas
 * capture nothing, so no row depends on another.
 */
#include "ts/descriptors/TSMPEG2Descriptors.h"

#include "TSDescriptorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Case = TSDescriptorCase;

using VS = TSSectionDescriptor_Video_Stream;
using Reg = TSSectionDescriptor_Registration;
using Lang = TSSectionDescriptor_ISO_639_Language;

// A row reads: name, builder, tag, payload in hex, member check, expected dump. The payload starts
// after the tag and length bytes. The number before a dump text is its depth, 1 for a direct child
// of the tag line, so an empty list expects nothing below the tag. Changing a payload byte usually
// means changing both the member check and the dump text.
const std::vector<Case> kCases = {
    {"video stream, MPEG-2", Build<VS>, 0x02, "9A 48 5F",
     [](const TSSectionDescriptor& d) {
         // 0x9A is 1 0011 0 1 0 in bits, which gives the first five members. With MPEG_1_only_flag
         // clear two more bytes follow: 0x48 whole, then 0x5F, whose top bits 01 and 0 are
         // chroma_format and frame_rate_extension_flag.
         const auto& v = As<VS>(d);
         EXPECT_EQ(v.multiple_frame_rate_flag, 1);
         EXPECT_EQ(v.frame_rate_code, 3);
         EXPECT_EQ(v.MPEG_1_only_flag, 0);
         EXPECT_EQ(v.constrained_parameter_flag, 1);
         EXPECT_EQ(v.still_picture_flag, 0);
         EXPECT_EQ(v.profile_and_level_indication, 0x48);
         EXPECT_EQ(v.chroma_format, 1);
         EXPECT_EQ(v.frame_rate_extension_flag, 0);
     },
     {{1, "multiple_frame_rate_flag 1 "}, {1, "frame_rate_code 0x3 "}, {1, "MPEG_1_only_flag 0 "},
      {1, "constarint_parameter_flag 1 "}, {1, "still_picture_flag 0 "}, {1, "profile_and_level_indication 72 "},
      {1, "chroma_format 1 "}, {1, "frame_rate_extension_flag 0 "}}},
    {"video stream, MPEG-1 only: the dump stops after still_picture_flag", Build<VS>, 0x02, "1D 48 5F",
     [](const TSSectionDescriptor& d) {
         // 0x1D is 0 0011 1 0 1 in bits. The set MPEG_1_only_flag means the extension bytes are
         // not part of the descriptor, so 48 5F must stay unread although they are in the payload.
         const auto& v = As<VS>(d);
         EXPECT_EQ(v.frame_rate_code, 3);
         EXPECT_EQ(v.MPEG_1_only_flag, 1);
         EXPECT_EQ(v.still_picture_flag, 1);
         EXPECT_EQ(v.profile_and_level_indication, 0);
         EXPECT_EQ(v.chroma_format, 0);
     },
     {{1, "multiple_frame_rate_flag 0 "}, {1, "frame_rate_code 0x3 "}, {1, "MPEG_1_only_flag 1 "},
      {1, "constarint_parameter_flag 0 "}, {1, "still_picture_flag 1 "}}},
    {"video stream, flag clear at length 1: zeros, lines present", Build<VS>, 0x02, "98",
     [](const TSSectionDescriptor& d) {
         // 0x98 leaves MPEG_1_only_flag clear, but the two extension bytes are absent. Their
         // members stay 0 and their lines are still expected, because the flag and not the length
         // decides which lines are printed.
         const auto& v = As<VS>(d);
         EXPECT_EQ(v.multiple_frame_rate_flag, 1);
         EXPECT_EQ(v.frame_rate_code, 3);
         EXPECT_EQ(v.profile_and_level_indication, 0);
     },
     {{1, "multiple_frame_rate_flag 1 "}, {1, "frame_rate_code 0x3 "}, {1, "MPEG_1_only_flag 0 "},
      {1, "constarint_parameter_flag 0 "}, {1, "still_picture_flag 0 "}, {1, "profile_and_level_indication 0 "},
      {1, "chroma_format 0 "}, {1, "frame_rate_extension_flag 0 "}}},
    {"audio stream", Build<TSSectionDescriptor_Audio_Stream>, 0x03, "DC",
     [](const TSSectionDescriptor& d) {
         // 0xDC is 1 1 01 1 100 in bits: two flags, a two-bit layer, the variable rate flag, and
         // three low bits that no member checked here covers.
         const auto& a = As<TSSectionDescriptor_Audio_Stream>(d);
         EXPECT_EQ(a.free_format_flag, 1);
         EXPECT_EQ(a.ID, 1);
         EXPECT_EQ(a.layer, 1);
         EXPECT_EQ(a.variable_rate_audio_indicator, 1);
     },
     {{1, "free_format_flag 1 "}, {1, "ID 1 "}, {1, "layer 1 "}, {1, "variable_rate_audio_indicator 1 "}}},
    {"hierarchy", Build<TSSectionDescriptor_Hierarchy>, 0x04, "F3 C5 C2 C1",
     [](const TSSectionDescriptor& d) {
         // The first byte splits into two nibbles, F and 3. The other three split 2 + 6 bits, so
         // 0xC5 gives reserved bits 3 and index 5.
         const auto& h = As<TSSectionDescriptor_Hierarchy>(d);
         EXPECT_EQ(h.reserved1, 0xF);
         EXPECT_EQ(h.hierarchy_type, 3);
         EXPECT_EQ(h.reserved2, 3);
         EXPECT_EQ(h.hierarchy_layer_index, 5);
         EXPECT_EQ(h.hierarchy_embedded_layer_index, 2);
         EXPECT_EQ(h.hierarchy_channel, 1);
     },
     {{1, "reserved1 0xF "}, {1, "hierarchy_type 3 "}, {1, "reserved2 0x3 "}, {1, "hierarchy_layer_index 5 "},
      {1, "reserved3 0x3 "}, {1, "hierarchy_embedded_layer_index 2 "}, {1, "reserved4 0x3 "},
      {1, "hierarchy_channel 1 "}}},
    {"registration of 6 bytes", Build<Reg>, 0x05, "48 44 4D 56 FF 1B",
     [](const TSSectionDescriptor& d) {
         // The identifier is the first four bytes, most significant first, and the dump prints
         // them as characters. What remains, 6 - 4 = 2 bytes, becomes the additional array.
         const auto& r = As<Reg>(d);
         EXPECT_EQ(r.format_identifier, 0x48444D56u);
         ASSERT_EQ(r.additional_identification_info_count, 2);
         EXPECT_EQ(r.additional_identification_info[0], 0xFF);
         EXPECT_EQ(r.additional_identification_info[1], 0x1B);
     },
     {{1, "format_identifier HDMV"}, {1, "additional_identification_infos FF 1B "}}},
    {"registration of 4 bytes: no array", Build<Reg>, 0x05, "41 43 2D 33",
     [](const TSSectionDescriptor& d) {
         // With 4 - 4 = 0 bytes left the pointer is null, so the count has to be checked before
         // the array is read. The dump keeps the array's line, with no bytes after the label.
         const auto& r = As<Reg>(d);
         EXPECT_EQ(r.format_identifier, 0x41432D33u);
         EXPECT_EQ(r.additional_identification_info_count, 0);
         EXPECT_EQ(r.additional_identification_info, nullptr);
     },
     {{1, "format_identifier AC-3"}, {1, "additional_identification_infos "}}},
    {"registration of 3 bytes: zero", Build<Reg>, 0x05, "41 43 2D",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<Reg>(d).format_identifier, 0u); },
     {{1, "format_identifier ...."}, {1, "additional_identification_infos "}}},
    {"data stream alignment", Build<TSSectionDescriptor_Data_Stream_Alignement>, 0x06, "02",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_Data_Stream_Alignement>(d).alignment_type, 2); },
     {{1, "alignement_type 2 "}}},
    {"target background grid", Build<TSSectionDescriptor_Target_Background_Grid>, 0x07, "0B 40 24 03",
     [](const TSSectionDescriptor& d) {
         // The four bytes form one 32-bit number, 0x0B402403, cut into 14, 14 and 4 bits. Neither
         // size ends on a byte boundary.
         const auto& g = As<TSSectionDescriptor_Target_Background_Grid>(d);
         EXPECT_EQ(g.horizontal_size, 720);   // 14 bits: 0x2D0
         EXPECT_EQ(g.vertical_size, 576);     // 14 bits: 0x240
         EXPECT_EQ(g.aspect_ratio_information, 3);
     },
     {{1, "horizontal_size 720 "}, {1, "vertical_size 576 "}, {1, "aspect_ratio_information 3 "}}},
    {"video window (built directly)", Build<TSSectionDescriptor_Video_Window>, 0x08, "00 28 00 52",
     [](const TSSectionDescriptor& d) {
         // The same 14 + 14 + 4 cut as the background grid: 0x0028 >> 2 is 10, the next 14 bits
         // hold 5, and the last nibble is 2.
         const auto& w = As<TSSectionDescriptor_Video_Window>(d);
         EXPECT_EQ(w.horizontal_offset, 10);
         EXPECT_EQ(w.vertical_offset, 5);
         EXPECT_EQ(w.window_priority, 2);
     },
     {{1, "horizontal_offset 10 "}, {1, "vertical_offset 5 "}, {1, "window_priority 2 "}}},
    {"CA with private bytes", Build<TSSectionDescriptor_CA>, 0x09, "17 22 E1 23 AA",
     [](const TSSectionDescriptor& d) {
         // 0xE123 carries three reserved bits, 111, above the 13-bit PID 0x123, which the dump
         // prints in decimal as 291. The fixed part takes four bytes, leaving 5 - 4 = 1 private
         // byte.
         const auto& c = As<TSSectionDescriptor_CA>(d);
         EXPECT_EQ(c.CA_system_ID, 0x1722);
         EXPECT_EQ(c.reserved, 7);
         EXPECT_EQ(c.CA_PID, 0x123);
         ASSERT_EQ(c.private_data_count, 1);
         EXPECT_EQ(c.private_data_byte[0], 0xAA);
     },
     {{1, "CA_system_id 0x1722 "}, {1, "reserved 0x7 "}, {1, "CA_PID 291 "}, {1, "private_data_bytes AA "}}},
    {"ISO 639 of 9 bytes: two entries, the ninth ignored", Build<Lang>, 0x0A, "64 65 75 01 71 61 61 00 65",
     [](const TSSectionDescriptor& d) {
         // An entry takes four bytes, three letters and one more byte, so 9 / 4 gives two entries.
         // The stored value can differ from the dump: "deu" is kept as a two-letter code with 0x20
         // in the high byte, while the line still shows the three letters.
         const auto& l = As<Lang>(d);
         ASSERT_EQ(l.count, 2);
         EXPECT_EQ(l.languages[0], 0x206465u);   // converted: "de "
         EXPECT_EQ(l.languages[1], 0x716161u);   // not in the table: as read
     },
     {{1, "language_data deu"}, {1, "language_data qaa"}}},
    {"ISO 639 of 3 bytes: none", Build<Lang>, 0x0A, "64 65 75",
     [](const TSSectionDescriptor& d) {
         // 3 / 4 is 0 entries, so there is neither an array nor any line below the tag.
         EXPECT_EQ(As<Lang>(d).count, 0);
         EXPECT_EQ(As<Lang>(d).languages, nullptr);
     },
     {}},
    {"system clock", Build<TSSectionDescriptor_System_Clock>, 0x0B, "85 7F",
     [](const TSSectionDescriptor& d) {
         // 0x85 is 1 0 000101 in bits: flag, reserved bit, six-bit integer. 0x7F is 011 11111:
         // exponent 3 and five reserved bits.
         const auto& s = As<TSSectionDescriptor_System_Clock>(d);
         EXPECT_EQ(s.external_clock_reference_indicator, 1);
         EXPECT_EQ(s.reserved1, 0);
         EXPECT_EQ(s.clock_accuracy_integer, 5);
         EXPECT_EQ(s.clock_accuracy_exponent, 3);
         EXPECT_EQ(s.reserved2, 0x1F);
     },
     {{1, "external_clock_reference_indicator 1 "}, {1, "reserved1 0 "}, {1, "clock_accuracy_integer 5 "},
      {1, "clock_accuracy_exponent 3 "}, {1, "reserved2 31 "}}},
    {"multiplex buffer utilization: 14-bit upper bound", Build<TSSectionDescriptor_Multiplex_Buffer_Utilization>,
     0x0C, "80 10 80 0B",
     [](const TSSectionDescriptor& d) {
         // Both halves start with one bit, but the lower bound uses all 15 bits that follow while
         // the upper bound drops the last one: 0x000B >> 1 is 5.
         const auto& m = As<TSSectionDescriptor_Multiplex_Buffer_Utilization>(d);
         EXPECT_EQ(m.bound_valid_flag, 1);
         EXPECT_EQ(m.LTW_offset_lower_bound, 0x10);
         EXPECT_EQ(m.reserved, 1);
         EXPECT_EQ(m.LTW_offset_upper_bound, 5);   // 0x000B's top 14 of 15 bits
     },
     {{1, "bound_valid_flag 1 "}, {1, "LTW_offset_lower_bound 16 "}, {1, "reserved 1 "},
      {1, "LTW_offset_upper_bound 5 "}}},
    {"copyright", Build<TSSectionDescriptor_Copyright>, 0x0D, "00 00 01 00 01 02",
     [](const TSSectionDescriptor& d) {
         // Four bytes, most significant first, make the identifier: 0x00000100 is 256. The two
         // bytes after them form the additional array.
         const auto& c = As<TSSectionDescriptor_Copyright>(d);
         EXPECT_EQ(c.copyright_identifier, 256u);
         ASSERT_EQ(c.additional_copyright_info_count, 2);
         EXPECT_EQ(c.additional_copyright_info[1], 2);
     },
     {{1, "copyright_identifier 256 "}, {1, "additional_copyright_info 01 02 "}}},
    {"maximum bitrate", Build<TSSectionDescriptor_Maximum_Bitrate>, 0x0E, "C0 3A 98",
     [](const TSSectionDescriptor& d) {
         // The top two bits of 0xC03A98 are reserved. The other 22 hold 0x3A98, which is 15000,
         // printed as stored without scaling.
         EXPECT_EQ(As<TSSectionDescriptor_Maximum_Bitrate>(d).reserved, 3);
         EXPECT_EQ(As<TSSectionDescriptor_Maximum_Bitrate>(d).maximum_bitrate, 15000u);
     },
     {{1, "reserved 0x3 "}, {1, "maximum_bitrate 15000 "}}},
    {"private data indicator", Build<TSSectionDescriptor_Private_Data_Indicator>, 0x0F, "51 75 69 6C",
     [](const TSSectionDescriptor& d) {
         // The member holds the four bytes as one big-endian number, and the dump shows the same
         // bytes as text.
         EXPECT_EQ(As<TSSectionDescriptor_Private_Data_Indicator>(d).private_data_indicator, 0x5175696Cu);
     },
     {{1, "private_data_indicator Quil"}}},
    {"smoothing buffer", Build<TSSectionDescriptor_Smoothing_Buffer>, 0x10, "C0 00 64 C0 10 00",
     [](const TSSectionDescriptor& d) {
         // Two groups of three bytes, each with 2 reserved bits above a 22-bit value: 0x000064 is
         // 100 and 0x001000 is 4096. One byte less, as in the next row, leaves even the complete
         // first group at 0.
         const auto& s = As<TSSectionDescriptor_Smoothing_Buffer>(d);
         EXPECT_EQ(s.reserved1, 3);
         EXPECT_EQ(s.sb_leak_rate, 100u);
         EXPECT_EQ(s.reserved2, 3);
         EXPECT_EQ(s.sb_size, 4096u);
     },
     {{1, "reserved1 3 "}, {1, "sb_leak_rate 100 "}, {1, "reserved2 3 "}, {1, "sb_size 4096 "}}},
    {"smoothing buffer of 5 bytes: zero", Build<TSSectionDescriptor_Smoothing_Buffer>, 0x10, "C0 00 64 C0 10",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_Smoothing_Buffer>(d).sb_leak_rate, 0u); },
     {{1, "reserved1 0 "}, {1, "sb_leak_rate 0 "}, {1, "reserved2 0 "}, {1, "sb_size 0 "}}},
    {"STD", Build<TSSectionDescriptor_STD>, 0x11, "FF",
     [](const TSSectionDescriptor& d) {
         // The flag is the lowest bit and the seven bits above it are reserved, so 0xFF gives 0x7F
         // and 1.
         EXPECT_EQ(As<TSSectionDescriptor_STD>(d).reserved, 0x7F);
         EXPECT_EQ(As<TSSectionDescriptor_STD>(d).leak_valid_flag, 1);
     },
     {{1, "reserved 0x7F "}, {1, "leak_valid_flag 1 "}}},
    {"IBP (built directly)", Build<TSSectionDescriptor_IBP>, 0x12, "80 0F",
     [](const TSSectionDescriptor& d) {
         // 0x800F holds two flags, 1 and 0, above a 14-bit length of 15.
         const auto& i = As<TSSectionDescriptor_IBP>(d);
         EXPECT_EQ(i.closed_gop_flag, 1);
         EXPECT_EQ(i.identical_gop_flag, 0);
         EXPECT_EQ(i.max_gop_length, 15);
     },
     {{1, "closed_gop_flag 1 "}, {1, "identical_gop_flag 0 "}, {1, "max_gop_length 15 "}}},
};

TEST(TSMPEG2DescriptorsTest, MembersAndDump)
{
    RunDescriptorCases(kCases, true);
}

TEST(TSMPEG2DescriptorsTest, ShortPayloadsLeaveEveryMemberZero)
{
    const std::vector<uint8_t> none;
    // Three bytes are one short of the four that Hierarchy needs. They are 0xFF so that a partial
    // read would show up as a nonzero member.
    const auto h = Build<TSSectionDescriptor_Hierarchy>(0x04, Hex("FF FF FF"));
    EXPECT_EQ(As<TSSectionDescriptor_Hierarchy>(*h).reserved1, 0);
    // CA also needs four bytes before its private data. With three, the PID is 0 and the private
    // pointer is null.
    const auto ca = Build<TSSectionDescriptor_CA>(0x09, Hex("FF FF FF"));
    EXPECT_EQ(As<TSSectionDescriptor_CA>(*ca).CA_PID, 0);
    EXPECT_EQ(As<TSSectionDescriptor_CA>(*ca).private_data_byte, nullptr);
    // An empty payload leaves MPEG_1_only_flag at 0, so the three extension lines are printed
    // along with the first five.
    const auto vs = Build<VS>(0x02, none);
    EXPECT_EQ(DumpLines(*vs, true).size(), 9u);   // tag and eight zero lines
    // One byte of the two needed: reading it alone would put ones into the high bits of
    // max_gop_length.
    const auto ibp = Build<TSSectionDescriptor_IBP>(0x12, Hex("FF"));
    EXPECT_EQ(As<TSSectionDescriptor_IBP>(*ibp).max_gop_length, 0);
}

}   // namespace
