/*
 * Checks how the satellite, cable, terrestrial, cell list, cell frequency link and ISDB
 * terrestrial descriptors unpack their bit fields and print them. The table gives each payload
 * with its expected members and dump lines, and the shared runner goes through it. Several rows
 * are one byte short or end inside a loop, which fixes what the classes do with incomplete data. A
 * separate test looks at the width of the ISDB frequency line, which the printed text alone does
 * not show.
 */
#include "ts/descriptors/TSDeliveryDescriptors.h"

#include "TSDescriptorTestSupport.h"

#include "ts/core/TSDebugEntry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Case = TSDescriptorCase;

using Sat = TSSectionDescriptor_Delivery_Satellite;
using Cab = TSSectionDescriptor_Delivery_Cable;
using Ter = TSSectionDescriptor_Delivery_Terrestrial;
using Cells = TSSectionDescriptor_CellList;
using Link = TSSectionDescriptor_CellFrequencyLink;
using ISDB = TSSectionDescriptor_ISDB_Terrestrial_Delivery_System;

const std::vector<Case> kCases = {
    {"satellite", Build<Sat>, 0x43, "01 17 50 00 01 92 81 02 75 00 03",
     [](const TSSectionDescriptor& d) {
         const auto& s = As<Sat>(d);
         // Frequency, orbital position and symbol rate are BCD and stay as transmitted, so the hex
         // digits are the decimal ones: 0x0192 stands for 19.2 degrees.
         EXPECT_EQ(s.frequency, 0x01175000u);
         EXPECT_EQ(s.orbital_position, 0x0192);
         // The byte 0x81 is 1 00 00 0 01: east flag, polarization, roll-off, modulation system and
         // modulation type.
         EXPECT_EQ(s.west_east_flag, 1);
         EXPECT_EQ(s.polarization, 0);
         EXPECT_EQ(s.roll_off, 0);
         EXPECT_EQ(s.modulation_system, 0);
         EXPECT_EQ(s.modulation_type, 1);
         // The last four bytes, 02 75 00 03, hold 28 bits of symbol rate and then 4 bits of inner
         // FEC.
         EXPECT_EQ(s.symbol_rate, 0x0275000u);
         EXPECT_EQ(s.FEC_inner, 3);
     },
     {{1, "frequency 0x1175000 "}, {1, "orbital_position 0x192 "}, {1, "west_east_flag 1 "}, {1, "polarization H "},
      {1, "roll_off 0 "}, {1, "modulation_system DVB-S "}, {1, "modulation QPSK "}, {1, "symbol_rate 0x275000 "},
      {1, "FEC_inner 3/4 "}}},
    {"satellite, DVB-S2 8PSK vertical", Build<Sat>, 0x43, "01 23 45 67 01 30 A6 02 75 00 09",
     [](const TSSectionDescriptor& d) {
         const auto& s = As<Sat>(d);
         // 0xA6 is 1 01 00 1 10, so polarization 1, system 1 and type 2. The dump names them V,
         // DVB-S2 and 8PSK.
         EXPECT_EQ(s.west_east_flag, 1);
         EXPECT_EQ(s.polarization, 1);
         EXPECT_EQ(s.roll_off, 0);
         EXPECT_EQ(s.modulation_system, 1);
         EXPECT_EQ(s.modulation_type, 2);
     },
     {{1, "frequency 0x1234567 "}, {1, "orbital_position 0x130 "}, {1, "west_east_flag 1 "}, {1, "polarization V "},
      {1, "roll_off 0 "}, {1, "modulation_system DVB-S2 "}, {1, "modulation 8PSK "}, {1, "symbol_rate 0x275000 "},
      {1, "FEC_inner 9/10 "}}},
    {"satellite of 10 bytes", Build<Sat>, 0x43, "01 17 50 00 01 92 81 02 75 00",
     [](const TSSectionDescriptor& d) {
         // The layout needs 11 bytes. With 10 no field is taken, not even those that are wholly
         // present, and the dump prints the names belonging to code 0, such as FEC 1/2.
         EXPECT_EQ(As<Sat>(d).frequency, 0u);
         EXPECT_EQ(As<Sat>(d).west_east_flag, 0);
     },
     {{1, "frequency 0x0 "}, {1, "orbital_position 0x0 "}, {1, "west_east_flag 0 "}, {1, "polarization H "},
      {1, "roll_off 0 "}, {1, "modulation_system DVB-S "}, {1, "modulation None "}, {1, "symbol_rate 0x0 "},
      {1, "FEC_inner 1/2 "}}},
    {"cable", Build<Cab>, 0x44, "03 46 00 00 FF F2 03 00 69 00 03",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<Cab>(d);
         EXPECT_EQ(c.frequency, 0x03460000u);
         // FF F2 is 12 reserved bits, 0xFFF, followed by 4 bits of outer FEC, 2.
         EXPECT_EQ(c.reserved_future_use, 0xFFF);
         EXPECT_EQ(c.FEC_outer, 2);
         EXPECT_EQ(c.modulation, 3);
         EXPECT_EQ(c.symbol_rate, 0x0069000u);
         EXPECT_EQ(c.FEC_inner, 3);
     },
     {{1, "frequency 0x3460000 "}, {1, "reserved_future_use 4095 "}, {1, "FEC_outer RS "}, {1, "FEC_inner 3/4 "},
      {1, "modulation  64-QAM "}, {1, "symbol_rate 0x69000 "}}},
    {"cable of 10 bytes", Build<Cab>, 0x44, "03 46 00 00 FF F2 03 00 69 00",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<Cab>(d).reserved_future_use, 0); },
     {{1, "frequency 0x0 "}, {1, "reserved_future_use 0 "}, {1, "FEC_outer Auto "}, {1, "FEC_inner 1/2 "},
      {1, "modulation None "}, {1, "symbol_rate 0x0 "}}},
    {"terrestrial", Build<Ter>, 0x5A, "02 D3 44 40 1F 82 3B FF FF FF FF",
     [](const TSSectionDescriptor& d) {
         const auto& t = As<Ter>(d);
         // This frequency is plain binary in units of 10 Hz, not BCD: 0x02D34440 is 47400000, or
         // 474 MHz.
         EXPECT_EQ(t.centre_frequency, 47400000u);
         EXPECT_EQ(t.bandwidth, 0);
         EXPECT_EQ(t.reserved_future_use1, 0x1F);
         // 0x82 is 10 000 010: constellation 2, hierarchy 0, high-priority code rate 2. 0x3B is
         // 001 11 01 1: low-priority rate 1, guard 3, mode 1, other-frequency flag 1.
         EXPECT_EQ(t.constellation, 2);
         EXPECT_EQ(t.hierarchy_information, 0);
         EXPECT_EQ(t.code_rate_HP_stream, 2);
         EXPECT_EQ(t.code_rate_LP_stream, 1);
         EXPECT_EQ(t.guard_interval, 3);
         EXPECT_EQ(t.transmission_mode, 1);
         EXPECT_EQ(t.other_frequency_flag, 1);
         EXPECT_EQ(t.reserved_future_use2, 0xFFFFFFFFu);
     },
     {{1, "centre_frequency 47400000 "}, {1, "bandwidth 8 "}, {1, "reserved_future_use1 0x1F "},
      {1, "constellation  64-QAM "}, {1, "hierarchy_information None "}, {1, "code_rate_HP_stream 3/4 "},
      {1, "code_rate_LP_stream 2/3 "}, {1, "guard_interval 1/4 "}, {1, "transmission_mode 8k "},
      {1, "other_frequency_flag 1 "}, {1, "reserved_future_use2 0xFFFFFFFF "}}},
    {"terrestrial of 10 bytes", Build<Ter>, 0x5A, "02 D3 44 40 1F 82 3B FF FF FF",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<Ter>(d).centre_frequency, 0u); },
     {{1, "centre_frequency 0 "}, {1, "bandwidth 8 "}, {1, "reserved_future_use1 0x0 "},
      {1, "constellation QPSK "}, {1, "hierarchy_information None "}, {1, "code_rate_HP_stream 1/2 "},
      {1, "code_rate_LP_stream 1/2 "}, {1, "guard_interval 1/32 "}, {1, "transmission_mode 2k "},
      {1, "other_frequency_flag 0 "}, {1, "reserved_future_use2 0x0 "}}},
    {"cell list whose subcell loop overruns", Build<Cells>, 0x6C,
     "00 01 20 00 F0 00 01 00 20 10 05 40 00 40 00 00 10 02 07 00",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<Cells>(d);
         // The subcell loop claims 0x10 bytes but 10 are left. One subcell takes 8 of them; the
         // remaining 07 00 is too short for another and is dropped.
         ASSERT_EQ(c.cells.size(), 1u);
         EXPECT_EQ(c.cells[0].cell_id, 1);
         EXPECT_EQ(c.cells[0].cell_latitude, 0x2000);
         // Coordinates are signed: 0xF000 is -4096, and -4096 * 180 / 32768 gives the 22.50W of
         // the dump. Latitudes scale by 90 instead, so 0x2000 prints as 22.50N.
         EXPECT_EQ(c.cells[0].cell_longitude, -4096);
         // The two extents share three bytes, 12 bits each: 01 00 20 gives 0x010 and 0x020.
         EXPECT_EQ(c.cells[0].cell_extent_of_latitude, 0x010);
         EXPECT_EQ(c.cells[0].cell_extent_of_longitude, 0x020);
         ASSERT_EQ(c.cells[0].subcells.size(), 1u);
         EXPECT_EQ(c.cells[0].subcells[0].cell_id_extension, 5);
         EXPECT_EQ(c.cells[0].subcells[0].subcell_extent_of_longitude, 2);
     },
     {{1, "cell_id 1 "}, {1, "cell_latitude 22.50N"}, {1, "cell_longitude 22.50W"},
      {1, "cell_extend_of_latitude 0.04N"}, {1, "cell_extend_of_longitude 0.18E"}, {1, "  cell_id_extension 5 "},
      {1, "  subcell_latitude 45.00N"}, {1, "  subcell_longitude 90.00E"}, {1, "  subcell_extend_of_latitude 0.00N"},
      {1, "  subcell_extend_of_longitude 0.01E"}}},
    {"cell frequency link of 6 bytes: no cell", Build<Link>, 0x6D, "00 02 02 D3 44 40",
     [](const TSSectionDescriptor& d) { EXPECT_TRUE(As<Link>(d).cells.empty()); }, {}},
    {"cell frequency link with a subcell", Build<Link>, 0x6D, "00 02 02 D3 44 40 05 01 02 DF 79 40",
     [](const TSSectionDescriptor& d) {
         const auto& l = As<Link>(d);
         ASSERT_EQ(l.cells.size(), 1u);
         // The loop length 5 behind this frequency covers one subcell: a one-byte extension and a
         // four-byte frequency. The shorter row above lacks that length byte and yields no cell.
         EXPECT_EQ(l.cells[0].frequency, 47400000u);
         ASSERT_EQ(l.cells[0].subcells.size(), 1u);
         EXPECT_EQ(l.cells[0].subcells[0].transponder_frequency, 48200000u);
     },
     {{1, "cell_id 2 "}, {1, "frequency 47400000 "}, {1, "  cell_id_extension 1 "},
      {1, "  transponder_frequency 48200000 "}}},
    {"ISDB with a trailing byte", Build<ISDB>, 0xFA, "0D 35 0C F0 01",
     [](const TSSectionDescriptor& d) {
         const auto& i = As<ISDB>(d);
         // 0D 35 is 12 bits of area code, 0x0D3 or 211, then two bits each of guard interval and
         // mode, 01 and 01.
         EXPECT_EQ(i.area_code, 0x0D3);
         EXPECT_EQ(i.guard_interval, 1);
         EXPECT_EQ(i.transmission_mode, 1);
         // Codes count sevenths of a MHz and the result is cut to whole kHz: 0x0CF0 is 3312,
         // 3312000 / 7 is 473142, times 1000 is 473142000. The odd last byte makes no frequency.
         EXPECT_EQ(i.frequencies, (std::vector<int64_t>{473142000}));
     },
     {{1, "area_code 211 "}, {1, "guard_interval 1 "}, {1, "transmission_mode 1 "}, {1, "frequency 473142000 "}}},
    {"ISDB of one byte", Build<ISDB>, 0xFA, "0D",
     [](const TSSectionDescriptor& d) {
         EXPECT_EQ(As<ISDB>(d).area_code, 0);
         EXPECT_TRUE(As<ISDB>(d).frequencies.empty());
     },
     {{1, "area_code 0 "}, {1, "guard_interval 0 "}, {1, "transmission_mode 0 "}}},
    {"ISDB codes 15032 and 15033: the second passes 2^31", Build<ISDB>, 0xFA, "0D 35 3A B8 3A B9",
     [](const TSSectionDescriptor& d) {
         // 15033000 / 7 gives 2147571 kHz, and 2147571000 Hz no longer fits a signed 32-bit value,
         // hence the int64_t elements.
         EXPECT_EQ(As<ISDB>(d).frequencies, (std::vector<int64_t>{2147428000, 2147571000}));
     },
     {{1, "area_code 211 "}, {1, "guard_interval 1 "}, {1, "transmission_mode 1 "}, {1, "frequency 2147428000 "},
      {1, "frequency 2147571000 "}}},
};

TEST(TSDeliveryDescriptorsTest, MembersAndDump)
{
    RunDescriptorCases(kCases, false);
}

TEST(TSDeliveryDescriptorsTest, ISDBFrequencyLinesAreEightBytes)
{
    const std::vector<uint8_t> bytes = Hex("0D 35 3A B9");
    ISDB d(nullptr, 0xFA, uint32_t(bytes.size()), bytes.data());
    TSDebugEntry root("Tag", kTSDebugDvbDescriptorTag, &d.tag, 1);
    d.FillDebugEntry(root);
    const TSDebugEntry& line = *root.GetChildren().back();
    // Eight bytes keep a frequency above 2^31 positive in the dump.
    EXPECT_EQ(line.GetLength(), 8);
    EXPECT_EQ(line.GetNumericValue(), 2147571000u);
}

}   // namespace
