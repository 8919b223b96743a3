// Descriptors built with libbitstream's builders, read by our classes and by libdvbpsi's decoders: the
// fields must agree (BCD values as transmitted, languages in the converter's form). Where libdvbpsi
// misreads a field, libbitstream's own readers stand in for it.
#include "ts/descriptors/TSDVBEventDescriptors.h"
#include "ts/descriptors/TSDVBServiceDescriptors.h"
#include "ts/descriptors/TSDVBStreamDescriptors.h"
#include "ts/descriptors/TSDeliveryDescriptors.h"
#include "ts/descriptors/TSMPEG2Descriptors.h"
#include "ts/descriptors/TSMPEG4Descriptors.h"
#include "ts/descriptors/TSSectionDescriptor_Teletext.h"
#include "ts/tables/atsc/TSATSCDescriptors.h"

#include "foundation/CFStringUtils.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <bitstream/common.h>
#include <bitstream/mpeg/psi/descriptors.h>
#include <bitstream/mpeg/psi/desc_02.h>
#include <bitstream/mpeg/psi/desc_03.h>
#include <bitstream/mpeg/psi/desc_04.h>
#include <bitstream/mpeg/psi/desc_05.h>
#include <bitstream/mpeg/psi/desc_06.h>
#include <bitstream/mpeg/psi/desc_07.h>
#include <bitstream/mpeg/psi/desc_08.h>
#include <bitstream/mpeg/psi/desc_09.h>
#include <bitstream/mpeg/psi/desc_0a.h>
#include <bitstream/mpeg/psi/desc_0b.h>
#include <bitstream/mpeg/psi/desc_0c.h>
#include <bitstream/mpeg/psi/desc_0d.h>
#include <bitstream/mpeg/psi/desc_0e.h>
#include <bitstream/mpeg/psi/desc_0f.h>
#include <bitstream/mpeg/psi/desc_10.h>
#include <bitstream/mpeg/psi/desc_11.h>
#include <bitstream/mpeg/psi/desc_12.h>
#include <bitstream/mpeg/psi/desc_1b.h>
#include <bitstream/mpeg/psi/desc_1c.h>
#include <bitstream/dvb/si/desc_40.h>
#include <bitstream/dvb/si/desc_41.h>
#include <bitstream/dvb/si/desc_43.h>
#include <bitstream/dvb/si/desc_44.h>
#include <bitstream/dvb/si/desc_45.h>
#include <bitstream/dvb/si/desc_46.h>
#include <bitstream/dvb/si/desc_47.h>
#include <bitstream/dvb/si/desc_48.h>
#include <bitstream/dvb/si/desc_49.h>
#include <bitstream/dvb/si/desc_4a.h>
#include <bitstream/dvb/si/desc_4b.h>
#include <bitstream/dvb/si/desc_4c.h>
#include <bitstream/dvb/si/desc_4d.h>
#include <bitstream/dvb/si/desc_4e.h>
#include <bitstream/dvb/si/desc_50.h>
#include <bitstream/dvb/si/desc_52.h>
#include <bitstream/dvb/si/desc_53.h>
#include <bitstream/dvb/si/desc_54.h>
#include <bitstream/dvb/si/desc_55.h>
#include <bitstream/dvb/si/desc_56.h>
#include <bitstream/dvb/si/desc_58.h>
#include <bitstream/dvb/si/desc_5a.h>
#include <bitstream/dvb/si/desc_66.h>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_02.h>
#include <dvbpsi/dr_03.h>
#include <dvbpsi/dr_04.h>
#include <dvbpsi/dr_05.h>
#include <dvbpsi/dr_06.h>
#include <dvbpsi/dr_07.h>
#include <dvbpsi/dr_08.h>
#include <dvbpsi/dr_09.h>
#include <dvbpsi/dr_0a.h>
#include <dvbpsi/dr_0b.h>
#include <dvbpsi/dr_0d.h>
#include <dvbpsi/dr_0e.h>
#include <dvbpsi/dr_0f.h>
#include <dvbpsi/dr_10.h>
#include <dvbpsi/dr_11.h>
#include <dvbpsi/dr_12.h>
#include <dvbpsi/dr_1b.h>
#include <dvbpsi/dr_1c.h>
#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_43.h>
#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_47.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_49.h>
#include <dvbpsi/dr_4a.h>
#include <dvbpsi/dr_4c.h>
#include <dvbpsi/dr_4d.h>
#include <dvbpsi/dr_4e.h>
#include <dvbpsi/dr_50.h>
#include <dvbpsi/dr_52.h>
#include <dvbpsi/dr_53.h>
#include <dvbpsi/dr_54.h>
#include <dvbpsi/dr_55.h>
#include <dvbpsi/dr_56.h>
#include <dvbpsi/dr_58.h>
#include <dvbpsi/dr_5a.h>
#include <dvbpsi/dr_66.h>
#include <dvbpsi/dr_83.h>
#include <dvbpsi/dr_a0.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

// One descriptor: the built bytes (tag, length, payload), our typed class and libdvbpsi's record.
class Built {
public:
    // Zeroes the whole buffer, so payload bits that a builder leaves alone have a known value and
    // both readers see the same bytes on every run.
    Built() { std::memset(mBytes, 0, sizeof mBytes); }
    // Frees libdvbpsi's descriptor together with the record decoded from it. The psi pointers in
    // the tests point into that record, so they are good only as long as this object lives.
    ~Built()
    {
        if (mPsi)
            dvbpsi_DeleteDescriptors(mPsi);
    }
    // Index 0 is the tag, 1 the length and 2 the first payload byte, so Bytes()[6] in a test is
    // payload byte 4. Finish writing before calling Ours, Direct or Psi, which read the buffer at
    // the time of the call.
    uint8_t* Bytes() { return mBytes; }
    // Lets the factory pick the class from the tag byte, so a test also checks that the tag leads
    // to T: the cast gives null for another class. The object is owned here, and the next call of
    // Ours or Direct replaces it and ends the life of the reference returned before.
    template <class T> const T& Ours()
    {
        mOurs = TSSectionDescriptor::Create(nullptr, mBytes[0], mBytes[1], mBytes + 2, true);
        const T* typed = dynamic_cast<const T*>(mOurs.get());
        EXPECT_NE(typed, nullptr);
        return *typed;
    }
    // For a class the factory does not make (the tables never carry it in their loops).
    template <class T> const T& Direct()
    {
        // The reference is taken while the pointer still has type T. Moving the pointer into mOurs
        // passes on ownership but leaves the object where it is, so the reference stays good
        // afterwards.
        auto typed = std::make_unique<T>(nullptr, mBytes[0], mBytes[1], mBytes + 2);
        const T& result = *typed;
        mOurs = std::move(typed);
        return result;
    }
    // Made on first use and then kept, so repeated calls give the same descriptor. libdvbpsi
    // copies the payload at that moment, and later changes to the buffer would not reach it.
    dvbpsi_descriptor_t* Psi()
    {
        if (!mPsi)
            mPsi = dvbpsi_NewDescriptor(mBytes[0], mBytes[1], mBytes + 2);
        return mPsi;
    }

private:
    // Two header bytes and the longest payload that an 8-bit length can state.
    uint8_t mBytes[2 + 255];
    // Owns the object behind the reference that Ours or Direct returned last.
    std::unique_ptr<TSSectionDescriptor> mOurs;
    // Owned as a raw pointer, since it comes from a C library; it stays null in tests that never
    // ask for libdvbpsi's view.
    dvbpsi_descriptor_t* mPsi = nullptr;
};

// Packs three letters with the first one highest, "deu" becoming 0x646575. That is the form the
// language converter takes, so libdvbpsi's raw letters can go through the same conversion as ours.
uint32_t Code3(const uint8_t* c) { return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]; }

std::string UTF8(const TCFString& text)
{
    char buffer[512];
    return CFStringToUTF8(text, sizeof buffer, buffer);
}

TEST(TSDescriptorsOracleTest, Registration)
{
    Built b;
    // The init functions of libbitstream write the tag, so they come first in a test. The fixed
    // part here is the four-byte identifier.
    desc05_init(b.Bytes());
    const uint8_t id[4] = {'H', 'D', 'M', 'V'};
    desc05_set_identifier(b.Bytes(), id);
    // Two bytes of additional info behind the identifier, written by hand at payload offsets 4 and
    // 5.
    b.Bytes()[6] = 0xFF;
    b.Bytes()[7] = 0x1B;
    // Four identifier bytes plus the two added ones. Both readers take the size of the additional
    // info from this length, so without it the two bytes would not be seen.
    desc_set_length(b.Bytes(), 6);
    const auto& ours = b.Ours<TSSectionDescriptor_Registration>();
    const dvbpsi_registration_dr_t* psi = dvbpsi_DecodeRegistrationDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.format_identifier, psi->i_format_identifier);
    ASSERT_EQ(ours.additional_identification_info_count, psi->i_additional_length);
    EXPECT_EQ(0, std::memcmp(ours.additional_identification_info.get(), psi->i_additional_info, 2));
}

TEST(TSDescriptorsOracleTest, CA)
{
    Built b;
    desc09_init(b.Bytes());
    // Two bytes of system id, two holding the PID and two of private data.
    desc_set_length(b.Bytes(), 6);
    desc09_set_sysid(b.Bytes(), 0x1722);
    // The PID has 13 bits and shares its first byte with three reserved ones. 0x1ABC uses the top
    // bit of the 13, so a mask that is too narrow would show.
    desc09_set_pid(b.Bytes(), 0x1ABC);
    b.Bytes()[6] = 0x55;
    b.Bytes()[7] = 0xAA;
    const auto& ours = b.Ours<TSSectionDescriptor_CA>();
    const dvbpsi_ca_dr_t* psi = dvbpsi_DecodeCADr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.CA_system_ID, psi->i_ca_system_id);
    EXPECT_EQ(ours.CA_PID, psi->i_ca_pid);
    ASSERT_EQ(ours.private_data_count, psi->i_private_length);
    EXPECT_EQ(0, std::memcmp(ours.private_data_byte.get(), psi->i_private_data, 2));
}

TEST(TSDescriptorsOracleTest, ISO639Language)
{
    Built b;
    desc0a_init(b.Bytes());
    // Three entries of four bytes, a code and an audio type. The length has to be set before the
    // entries are fetched, because desc0a_get_language returns null for an entry that lies beyond
    // it.
    desc_set_length(b.Bytes(), 12);
    // "qaa" belongs to the range reserved for local use and has no two-letter code, so the loop
    // also covers a language that the converter cannot shorten to a standard one.
    const char* codes[] = {"deu", "qaa", "eng"};
    for (uint8_t i = 0; i < 3; i++) {
        uint8_t* n = desc0a_get_language(b.Bytes(), i);
        desc0an_set_code(n, reinterpret_cast<const uint8_t*>(codes[i]));
        desc0an_set_audiotype(n, i);
    }
    const auto& ours = b.Ours<TSSectionDescriptor_ISO_639_Language>();
    const dvbpsi_iso639_dr_t* psi = dvbpsi_DecodeISO639Dr(b.Psi());
    ASSERT_NE(psi, nullptr);
    ASSERT_EQ(ours.count, psi->i_code_count);
    // libdvbpsi keeps the three letters while our class stores the converter's result. Its letters
    // therefore go through the same converter before the comparison.
    for (int i = 0; i < ours.count; i++)
        EXPECT_EQ(ours.languages[i], UQTUtils::ISO639_2ToISO639_1(Code3(psi->code[i].iso_639_code))) << i;
}

TEST(TSDescriptorsOracleTest, ServiceList)
{
    Built b;
    desc41_init(b.Bytes());
    // Three entries of three bytes, a 16-bit service id and a type; set first, because the entry
    // lookup is bounded by it.
    desc_set_length(b.Bytes(), 9);
    // 0x1234 has two different bytes, so swapped byte order would show, and 0xFFFE would show an
    // id read as signed.
    const uint16_t sids[] = {1, 0x1234, 0xFFFE};
    const uint8_t types[] = {1, 0x19, 0x02};
    for (uint8_t i = 0; i < 3; i++) {
        desc41n_set_sid(desc41_get_service(b.Bytes(), i), sids[i]);
        desc41n_set_type(desc41_get_service(b.Bytes(), i), types[i]);
    }
    const auto& ours = b.Ours<TSSectionDescriptor_Service_List>();
    const dvbpsi_service_list_dr_t* psi = dvbpsi_DecodeServiceListDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    ASSERT_EQ(ours.count, psi->i_service_count);
    for (int i = 0; i < ours.count; i++) {
        EXPECT_EQ(ours.entries[i].service_id, psi->i_service[i].i_service_id);
        EXPECT_EQ(ours.entries[i].service_type, psi->i_service[i].i_service_type);
    }
}

TEST(TSDescriptorsOracleTest, SatelliteDelivery)
{
    Built b;
    desc43_init(b.Bytes());
    desc_set_length(b.Bytes(), 11);
    // The _bcd setters take the digits as they are transmitted, so the hex constant is what goes
    // into the buffer. Both readers are expected to return it without converting it to binary.
    desc43_set_frequency_bcd(b.Bytes(), 0x01175000);
    desc43_set_position_bcd(b.Bytes(), 0x0192);
    // The next five setters fill one byte, here 1 01 10 1 10 for east, polarization 1, roll-off 2,
    // DVB-S2 and modulation 2. With differing neighbours, a field read one bit off would not
    // match.
    desc43_set_east(b.Bytes(), true);
    desc43_set_polarization(b.Bytes(), 1);
    desc43_set_rolloff(b.Bytes(), 2);
    desc43_set_dvbs2(b.Bytes(), true);
    desc43_set_modulation(b.Bytes(), 2);
    // The symbol rate takes 28 bits and the inner FEC the last 4, so the final bytes read 02 75 00
    // 03.
    desc43_set_symbolrate_bcd(b.Bytes(), 0x0275000);
    desc43_set_fecinner(b.Bytes(), 3);
    const auto& ours = b.Ours<TSSectionDescriptor_Delivery_Satellite>();
    const dvbpsi_sat_deliv_sys_dr_t* psi = dvbpsi_DecodeSatDelivSysDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.frequency, psi->i_frequency);
    EXPECT_EQ(ours.orbital_position, psi->i_orbital_position);
    EXPECT_EQ(ours.west_east_flag, psi->i_west_east_flag);
    EXPECT_EQ(ours.polarization, psi->i_polarization);
    EXPECT_EQ(ours.roll_off, psi->i_roll_off);
    EXPECT_EQ(ours.modulation_system, psi->i_modulation_system);
    EXPECT_EQ(ours.modulation_type, psi->i_modulation_type);
    EXPECT_EQ(ours.symbol_rate, psi->i_symbol_rate);
    EXPECT_EQ(ours.FEC_inner, psi->i_fec_inner);
    // A comparison with the written value as well: two readers that agree could still both be
    // wrong.
    EXPECT_EQ(ours.frequency, 0x01175000u);
}

TEST(TSDescriptorsOracleTest, CableDelivery)
{
    Built b;
    desc44_init(b.Bytes());
    // The eleven bytes are four of frequency, two ending in the outer FEC, one of modulation and
    // four shared by symbol rate and inner FEC.
    desc_set_length(b.Bytes(), 11);
    desc44_set_frequency_bcd(b.Bytes(), 0x03460000);
    desc44_set_fecouter(b.Bytes(), 2);
    desc44_set_modulation(b.Bytes(), 3);
    // Symbol rate and inner FEC share a byte again: 0x0069000 and 5 end up as 00 69 00 05.
    desc44_set_symbolrate_bcd(b.Bytes(), 0x0069000);
    desc44_set_fecinner(b.Bytes(), 5);
    const auto& ours = b.Ours<TSSectionDescriptor_Delivery_Cable>();
    const dvbpsi_cable_deliv_sys_dr_t* psi = dvbpsi_DecodeCableDelivSysDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.frequency, psi->i_frequency);
    EXPECT_EQ(ours.FEC_outer, psi->i_fec_outer);
    EXPECT_EQ(ours.modulation, psi->i_modulation);
    EXPECT_EQ(ours.symbol_rate, psi->i_symbol_rate);
    EXPECT_EQ(ours.FEC_inner, psi->i_fec_inner);
}

TEST(TSDescriptorsOracleTest, TerrestrialDelivery)
{
    Built b;
    desc5a_init(b.Bytes());
    desc_set_length(b.Bytes(), 11);
    // In units of 10 Hz and plain binary, unlike the satellite and cable frequencies: 47400000
    // stands for 474 MHz.
    desc5a_set_frequency(b.Bytes(), 47400000);
    desc5a_set_bandwidth(b.Bytes(), 1);
    // Constellation 2, hierarchy 1 and high-priority rate 3 make one byte, 10 001 011. The next
    // holds low-priority rate 1, guard 2, mode 1 and the other-frequency flag, 001 10 01 1. The
    // two code rates differ, so a mix-up of the streams would show.
    desc5a_set_constellation(b.Bytes(), 2);
    desc5a_set_hierarchy(b.Bytes(), 1);
    desc5a_set_coderatehp(b.Bytes(), 3);
    desc5a_set_coderatelp(b.Bytes(), 1);
    desc5a_set_guard(b.Bytes(), 2);
    desc5a_set_transmission(b.Bytes(), 1);
    desc5a_set_otherfrequency(b.Bytes(), 1);
    const auto& ours = b.Ours<TSSectionDescriptor_Delivery_Terrestrial>();
    const dvbpsi_terr_deliv_sys_dr_t* psi = dvbpsi_DecodeTerrDelivSysDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.centre_frequency, psi->i_centre_frequency);
    EXPECT_EQ(ours.bandwidth, psi->i_bandwidth);
    EXPECT_EQ(ours.constellation, psi->i_constellation);
    EXPECT_EQ(ours.hierarchy_information, psi->i_hierarchy_information);
    EXPECT_EQ(ours.code_rate_HP_stream, psi->i_code_rate_hp_stream);
    EXPECT_EQ(ours.code_rate_LP_stream, psi->i_code_rate_lp_stream);
    EXPECT_EQ(ours.guard_interval, psi->i_guard_interval);
    EXPECT_EQ(ours.transmission_mode, psi->i_transmission_mode);
    EXPECT_EQ(ours.other_frequency_flag, psi->i_other_frequency_flag);
}

TEST(TSDescriptorsOracleTest, Service)
{
    Built b;
    desc48_init(b.Bytes());
    desc48_set_type(b.Bytes(), 0x19);
    const uint8_t provider[] = {'A', 'R', 'D'};
    const uint8_t name[] = {'D', 'a', 's', ' ', 'E', 'r', 's', 't', 'e'};
    // The provider goes in before the service name, because the name's place is found by skipping
    // the provider's length byte and text.
    desc48_set_provider(b.Bytes(), provider, sizeof provider);
    desc48_set_service(b.Bytes(), name, sizeof name);
    // Comes last, as the length is worked out from both names: type 1, provider 1 + 3, name 1 + 9,
    // together 15 bytes.
    desc48_set_length(b.Bytes());
    const auto& ours = b.Ours<TSSectionDescriptor_Service>();
    const dvbpsi_service_dr_t* psi = dvbpsi_DecodeServiceDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.service_type, psi->i_service_type);
    // libdvbpsi gives the name as bytes with a length and no conversion, so the string is made
    // from a range. It can be compared with our decoded text because the letters are plain ASCII,
    // which is the same in UTF-8.
    EXPECT_EQ(UTF8(ours.service_provider_name),
              std::string(psi->i_service_provider_name,
                          psi->i_service_provider_name + psi->i_service_provider_name_length));
    EXPECT_EQ(UTF8(ours.service_name),
              std::string(psi->i_service_name, psi->i_service_name + psi->i_service_name_length));
}

TEST(TSDescriptorsOracleTest, StreamIdentifierAndParentalRating)
{
    Built s;
    desc52_init(s.Bytes());
    desc_set_length(s.Bytes(), 1);
    desc52_set_component_tag(s.Bytes(), 0x2A);
    const auto& ours = s.Ours<TSSectionDescriptor_Stream_Identifier>();
    const dvbpsi_stream_identifier_dr_t* psi = dvbpsi_DecodeStreamIdentifierDr(s.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.component_tag, psi->i_component_tag);

    // A second object, since each one holds a single descriptor and its libdvbpsi record.
    Built p;
    desc55_init(p.Bytes());
    // Two entries of four bytes, three letters of country and one of rating, 0x0C and 0x0D.
    desc_set_length(p.Bytes(), 8);
    const char* countries[] = {"DEU", "FRA"};
    for (uint8_t i = 0; i < 2; i++) {
        uint8_t* n = desc55_get_rating(p.Bytes(), i);
        desc55n_set_country_code(n, reinterpret_cast<const uint8_t*>(countries[i]));
        desc55n_set_rating(n, uint8_t(0x0C + i));
    }
    const auto& rating = p.Ours<TSSectionDescriptor_Parental_Rating>();
    const dvbpsi_parental_rating_dr_t* psiRating = dvbpsi_DecodeParentalRatingDr(p.Psi());
    ASSERT_NE(psiRating, nullptr);
    ASSERT_EQ(rating.entries.size(), psiRating->i_ratings_number);
    for (size_t i = 0; i < rating.entries.size(); i++) {
        // Country codes are compared directly, without the language converter: both sides hold the
        // three letters packed into a number.
        EXPECT_EQ(rating.entries[i].country_code, psiRating->p_parental_rating[i].i_country_code);
        EXPECT_EQ(rating.entries[i].rating, psiRating->p_parental_rating[i].i_rating);
    }
}

// The other tags both decode, one row each: the bytes from libbitstream's builder where it has one, else
// written out; the check compares our record with libdvbpsi's.
struct Row {
    // Goes into the trace of a failure, so it tells which tag was being read.
    const char* name;
    // Gets the zeroed buffer and must fill in tag, length and payload. Both members are plain
    // function pointers, so the lambdas in the table cannot capture anything.
    void (*build)(uint8_t* d);
    // Takes the object by non-const reference, because Ours, Direct and Psi create and store what
    // they return.
    void (*check)(Built& b);
};

// Writes a whole descriptor by hand, with the length taken from the list. The list may have at
// most 255 bytes, which is the limit of the length byte as well as of the buffer behind the
// header.
void Payload(uint8_t* d, uint8_t tag, std::initializer_list<uint8_t> bytes)
{
    d[0] = tag;
    d[1] = uint8_t(bytes.size());
    std::copy(bytes.begin(), bytes.end(), d + 2);
}

// Both texts are arrays of letters without a closing NUL, so sizeof is the text length, 4 and 8.
// The lengths differ, so a name and a text that were swapped would not compare equal.
const uint8_t kText[] = {'N', 'e', 'w', 's'};
const uint8_t kMore[] = {'a', 't', ' ', 'e', 'i', 'g', 'h', 't'};

// The comparison with libdvbpsi shows that two readers agree. Where a row then compares a field
// with a literal, that ties the result to what the builder wrote, so a shared misreading would not
// pass.
const Row kRows[] = {
    {"0x02 video stream",
     [](uint8_t* d) {
         desc02_init(d);
         desc02_set_multiple_frame_rate(d, true);
         desc02_set_frame_rate_code(d, 3);
         // With this flag at 0 the standard adds profile and level, chroma format and the frame
         // rate extension behind the first byte. The setters further down write into that part.
         desc02_set_mpeg1_only_flag(d, false);
         desc02_set_constraint_parameter(d, false);
         desc02_set_still_picture(d, true);
         desc02_set_profile(d, 4);
         desc02_set_level(d, 8);
         desc02_set_chroma_format(d, 1);
         desc02_set_frame_rate_extension(d, true);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Video_Stream>();
         const dvbpsi_vstream_dr_t* psi = dvbpsi_DecodeVStreamDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.multiple_frame_rate_flag, psi->b_multiple_frame_rate);
         EXPECT_EQ(ours.frame_rate_code, psi->i_frame_rate_code);
         EXPECT_EQ(ours.constrained_parameter_flag, psi->b_constrained_parameter);
         EXPECT_EQ(ours.still_picture_flag, psi->b_still_picture);
         EXPECT_EQ(ours.profile_and_level_indication, psi->i_profile_level_indication);
         EXPECT_EQ(ours.chroma_format, psi->i_chroma_format);
         EXPECT_EQ(ours.frame_rate_extension_flag, psi->b_frame_rate_extension);
         // The profile sits above the four level bits, so 4 and 8 read together as 0x48.
         EXPECT_EQ(ours.profile_and_level_indication, 0x48);
     }},
    {"0x03 audio stream",
     [](uint8_t* d) {
         desc03_init(d);
         desc03_set_free_format_flag(d, true);
         desc03_set_layer(d, 2);
         desc03_set_vbr_flag(d, true);
         d[2] &= ~0x40;   // ID 0: no builder sets it
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Audio_Stream>();
         const dvbpsi_astream_dr_t* psi = dvbpsi_DecodeAStreamDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.free_format_flag, psi->b_free_format);
         EXPECT_EQ(ours.ID, psi->i_id);
         EXPECT_EQ(ours.layer, psi->i_layer);
         EXPECT_EQ(ours.variable_rate_audio_indicator, psi->b_variable_rate_audio_indicator);
         // The layer is a two-bit field beside single flags; 2 has differing bits, so a swap of
         // the two would show.
         EXPECT_EQ(ours.layer, 2);
     }},
    {"0x04 hierarchy",
     [](uint8_t* d) {
         desc04_init(d);
         desc04_set_type(d, 3);
         // 0x2A and 0x15 are 101010 and 010101, opposite patterns over the full six bits. An
         // exchange of the two indices or a lost bit cannot pass unnoticed.
         desc04_set_layer_index(d, 0x2A);
         desc04_set_embedded_layer_index(d, 0x15);
         desc04_set_channel(d, 0x33);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Hierarchy>();
         const dvbpsi_hierarchy_dr_t* psi = dvbpsi_DecodeHierarchyDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.hierarchy_type, psi->i_h_type);
         EXPECT_EQ(ours.hierarchy_layer_index, psi->i_h_layer_index);
         EXPECT_EQ(ours.hierarchy_embedded_layer_index, psi->i_h_embedded_layer);
         // libdvbpsi calls this field a priority, but it is the same six bits.
         EXPECT_EQ(ours.hierarchy_channel, psi->i_h_priority);
         EXPECT_EQ(ours.hierarchy_layer_index, 0x2A);
     }},
    {"0x06 data stream alignment",
     [](uint8_t* d) {
         desc06_init(d);
         desc06_set_alignment(d, 2);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Data_Stream_Alignement>();
         const dvbpsi_ds_alignment_dr_t* psi = dvbpsi_DecodeDSAlignmentDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.alignment_type, psi->i_alignment_type);
         EXPECT_EQ(ours.alignment_type, 2);
     }},
    {"0x07 target background grid",
     [](uint8_t* d) {
         desc07_init(d);
         // The two sizes take 14 bits each and the aspect ratio 4, 32 bits in all, so neither size
         // starts and ends on byte borders. 0x2AAA sets the top bit of its field.
         desc07_set_horizontal_size(d, 720);
         desc07_set_vertical_size(d, 0x2AAA);
         desc07_set_aspect_ratio_info(d, 3);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Target_Background_Grid>();
         const dvbpsi_target_bg_grid_dr_t* psi = dvbpsi_DecodeTargetBgGridDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.horizontal_size, psi->i_horizontal_size);
         EXPECT_EQ(ours.vertical_size, psi->i_vertical_size);
         EXPECT_EQ(ours.aspect_ratio_information, psi->i_pel_aspect_ratio);
         EXPECT_EQ(ours.horizontal_size, 720);
     }},
    {"0x08 video window",
     [](uint8_t* d) {
         desc08_init(d);
         // horizontal_offset 14 bits, vertical_offset 14 bits, window_priority 4 bits: 0x1234, 0x0567, 9
         const uint32_t v = 0x1234u << 18 | 0x0567u << 4 | 9u;
         // Written highest byte first: the three fields make 0x48D05679, so the payload is 48 D0
         // 56 79.
         d[2] = uint8_t(v >> 24), d[3] = uint8_t(v >> 16), d[4] = uint8_t(v >> 8), d[5] = uint8_t(v);
     },
     [](Built& b) {
         // Built directly, as the factory does not make this class.
         const auto& ours = b.Direct<TSSectionDescriptor_Video_Window>();
         const dvbpsi_vwindow_dr_t* psi = dvbpsi_DecodeVWindowDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.horizontal_offset, psi->i_horizontal_offset);
         EXPECT_EQ(ours.vertical_offset, psi->i_vertical_offset);
         EXPECT_EQ(ours.window_priority, psi->i_window_priority);
         EXPECT_EQ(ours.horizontal_offset, 0x1234);
     }},
    {"0x0B system clock",
     [](uint8_t* d) {
         desc0b_init(d);
         desc0b_set_external_clock_reference_indicator(d, true);
         // The integer has 6 bits and the exponent 3, which start the second byte. 0x2D is 101101,
         // with its top and bottom bits set, so a mask or shift that is off by one would change
         // it.
         desc0b_set_clock_accuracy_integer(d, 0x2D);
         desc0b_set_clock_accuracy_exponent(d, 5);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_System_Clock>();
         const dvbpsi_system_clock_dr_t* psi = dvbpsi_DecodeSystemClockDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.external_clock_reference_indicator, psi->b_external_clock_ref);
         EXPECT_EQ(ours.clock_accuracy_integer, psi->i_clock_accuracy_integer);
         EXPECT_EQ(ours.clock_accuracy_exponent, psi->i_clock_accuracy_exponent);
         EXPECT_EQ(ours.clock_accuracy_integer, 0x2D);
     }},
    {"0x0C multiplex buffer utilization",
     [](uint8_t* d) {
         desc0c_init(d);
         // The assignment to d[2] below writes the whole byte, so it has to repeat this flag as
         // 0x80 beside the upper seven bits of the lower bound.
         desc0c_set_bound_valid(d, true);
         // LTW_offset_lower_bound 0x1234, then reserved 1 and LTW_offset_upper_bound 0x6789
         d[2] = uint8_t(0x80 | 0x12), d[3] = 0x34, d[4] = uint8_t(0x80 | 0x67), d[5] = 0x89;
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Multiplex_Buffer_Utilization>();
         // libdvbpsi takes this tag for a layout of three bytes and refuses the four of the standard;
         // libbitstream reads only the flag, so the lower bound is checked against the bytes written.
         EXPECT_EQ(ours.bound_valid_flag != 0, desc0c_get_bound_valid(b.Bytes()));
         // The bound has 15 bits: 0x92 without its flag bit is 0x12, and with 0x34 behind it that
         // gives 0x1234.
         EXPECT_EQ(ours.LTW_offset_lower_bound, 0x1234);
     }},
    {"0x0D copyright",
     [](uint8_t* d) {
         desc0d_init(d);
         desc0d_set_copyright_identifier(d, 0x4D504547);
         uint8_t info[] = {1, 2, 3};
         // The additional info has no length of its own and runs to the end of the descriptor, so
         // its count of 3 comes from 7 payload bytes less the 4 of the identifier.
         desc0d_set_additional_copyright_info(d, info, sizeof info);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Copyright>();
         const dvbpsi_copyright_dr_t* psi = dvbpsi_DecodeCopyrightDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.copyright_identifier, psi->i_copyright_identifier);
         ASSERT_EQ(ours.additional_copyright_info_count, psi->i_additional_length);
         EXPECT_EQ(0, std::memcmp(ours.additional_copyright_info.get(), psi->i_additional_info, 3));
         EXPECT_EQ(ours.additional_copyright_info_count, 3);
     }},
    {"0x0E maximum bitrate",
     [](uint8_t* d) {
         desc0e_init(d);
         // The field has 22 bits. 0x2ABCDE sets the topmost one, so a reader that takes too few
         // bits from the first byte would lose it.
         desc0e_set_max_bitrate(d, 0x2ABCDE);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Maximum_Bitrate>();
         const dvbpsi_max_bitrate_dr_t* psi = dvbpsi_DecodeMaxBitrateDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.maximum_bitrate, psi->i_max_bitrate);
         EXPECT_EQ(ours.maximum_bitrate, 0x2ABCDEu);
     }},
    {"0x0F private data indicator",
     [](uint8_t* d) {
         desc0f_init(d);
         // Four different bytes, 41 42 43 44, so a reader that took them in the wrong order would
         // return another number.
         desc0f_set_private_indicator(d, 0x41424344);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Private_Data_Indicator>();
         const dvbpsi_private_data_dr_t* psi = dvbpsi_DecodePrivateDataDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.private_data_indicator, psi->i_private_data);
         EXPECT_EQ(ours.private_data_indicator, 0x41424344u);
     }},
    {"0x10 smoothing buffer",
     [](uint8_t* d) {
         desc10_init(d);
         // Leak rate and size are 22-bit fields, each in three bytes with two reserved bits in
         // front. Their values differ in every byte, so taking one for the other would show.
         desc10_set_sb_leak_rate(d, 0x123456);
         desc10_set_sb_size(d, 0x2FEDCB);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Smoothing_Buffer>();
         const dvbpsi_smoothing_buffer_dr_t* psi = dvbpsi_DecodeSmoothingBufferDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.sb_leak_rate, psi->i_sb_leak_rate);
         EXPECT_EQ(ours.sb_size, psi->i_sb_size);
         EXPECT_EQ(ours.sb_size, 0x2FEDCBu);
     }},
    {"0x11 STD",
     [](uint8_t* d) {
         desc11_init(d);
         desc11_set_leak_valid_flag(d, true);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_STD>();
         const dvbpsi_std_dr_t* psi = dvbpsi_DecodeSTDDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.leak_valid_flag, psi->b_leak_valid_flag);
         // The flag is the lowest bit of the only payload byte; the other seven are reserved and
         // must not get into the value.
         EXPECT_EQ(ours.leak_valid_flag, 1);
     }},
    {"0x12 IBP",
     [](uint8_t* d) {
         desc12_init(d);
         // The flags get opposite values, so reading one for the other would fail. They share the
         // first byte with the top six bits of the length: 1 0 100011, then 0x45.
         desc12_set_closed_gop_flag(d, true);
         desc12_set_identical_gop_flag(d, false);
         desc12_set_max_gop_length(d, 0x2345);
     },
     [](Built& b) {
         // Built directly, as with the video window.
         const auto& ours = b.Direct<TSSectionDescriptor_IBP>();
         const dvbpsi_ibp_dr_t* psi = dvbpsi_DecodeIBPDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.closed_gop_flag, psi->b_closed_gop_flag);
         EXPECT_EQ(ours.identical_gop_flag, psi->b_identical_gop_flag);
         EXPECT_EQ(ours.max_gop_length, psi->i_max_gop_length);
         EXPECT_EQ(ours.max_gop_length, 0x2345);
     }},
    {"0x1B MPEG-4 video",
     [](uint8_t* d) {
         desc1b_init(d);
         desc1b_set_mpeg4_visual_profile_and_level(d, 0xF3);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_MPEG4_Video>();
         const dvbpsi_mpeg4_video_dr_t* psi = dvbpsi_DecodeMPEG4VideoDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         // The cast brings libdvbpsi's value to the width of our one-byte field. 0xF3 has its top
         // bit set, so the two must be compared as unsigned bytes.
         EXPECT_EQ(ours.MPEG_4_visual_profile_and_level, uint8_t(psi->i_mpeg4_visual_profile_and_level));
         EXPECT_EQ(ours.MPEG_4_visual_profile_and_level, 0xF3);
     }},
    {"0x1C MPEG-4 audio",
     [](uint8_t* d) {
         desc1c_init(d);
         d[2] = 0x52;   // no builder sets the profile and level
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_MPEG4_Audio>();
         const dvbpsi_mpeg4_audio_dr_t* psi = dvbpsi_DecodeMPEG4AudioDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.MPEG_4_audio_profile_and_level, uint8_t(psi->i_mpeg4_audio_profile_and_level));
         EXPECT_EQ(ours.MPEG_4_audio_profile_and_level, 0x52);
     }},
    {"0x40 network name",
     [](uint8_t* d) {
         desc40_init(d);
         desc40_set_networkname(d, kMore, sizeof kMore);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Network_Name>();
         const dvbpsi_network_name_dr_t* psi = dvbpsi_DecodeNetworkNameDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         ASSERT_EQ(ours.count, psi->i_name_length);
         // The name is kept as transmitted bytes here, not as decoded text, so it is compared with
         // memcmp and without the UTF-8 helper. The counts are asserted first.
         EXPECT_EQ(0, std::memcmp(ours.name.get(), psi->i_name_byte, sizeof kMore));
         EXPECT_EQ(ours.count, int32_t(sizeof kMore));
     }},
    {"0x45 VBI data",
     [](uint8_t* d) {
         desc45_init(d);
         // Two services, each with an id byte, a length byte and two line bytes. It must be set
         // before desc45_get_data, which looks for a service only within the descriptor's length.
         desc_set_length(d, 8);
         uint8_t* n = desc45_get_data(d, 0);
         desc45n_set_service_id(n, 0x02);
         desc45n_set_data_length(n, 2);
         desc45n_set_field_parity(n, 0, true);
         desc45n_set_line_offset(n, 0, 7);
         desc45n_set_field_parity(n, 1, false);
         desc45n_set_line_offset(n, 1, 21);
         // The second service is found by stepping over the first with its data length, so the
         // first has to be filled in before this call.
         n = desc45_get_data(d, 1);
         desc45n_set_service_id(n, 0x06);
         desc45n_set_data_length(n, 2);
         desc45n_set_field_parity(n, 0, false);
         desc45n_set_line_offset(n, 0, 22);
         desc45n_set_field_parity(n, 1, true);
         desc45n_set_line_offset(n, 1, 9);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_VBI_Data>();
         // libdvbpsi's decoder of this tag reads its services at the wrong offsets, so libbitstream's
         // readers are the second reader here.
         ASSERT_EQ(ours.services.size(), 2u);
         for (uint8_t i = 0; i < 2; i++) {
             const TSVBIDataService& s = *ours.services[i];
             uint8_t* n = desc45_get_data(b.Bytes(), i);
             ASSERT_NE(n, nullptr);
             // The index is printed as an int, because a uint8_t would go to the stream as a
             // character.
             EXPECT_EQ(s.data_service_id, desc45n_get_service_id(n)) << int(i);
             ASSERT_EQ(s.count, desc45n_get_data_length(n)) << int(i);
             for (uint8_t j = 0; j < s.count; j++) {
                 // Our parity is a number and libbitstream's a bool, so ours is reduced to true or
                 // false before the comparison.
                 EXPECT_EQ(s.lines[j].field_parity != 0, desc45n_get_field_parity(n, j)) << int(i) << "," << int(j);
                 EXPECT_EQ(s.lines[j].line_offset, desc45n_get_line_offset(n, j)) << int(i) << "," << int(j);
             }
         }
         EXPECT_EQ(ours.services[1]->lines[0].line_offset, 22);
     }},
    {"0x47 bouquet name",
     [](uint8_t* d) {
         desc47_init(d);
         desc47_set_bouquetname(d, kText, sizeof kText);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Bouquet_Name>();
         const dvbpsi_bouquet_name_dr_t* psi = dvbpsi_DecodeBouquetNameDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         ASSERT_EQ(ours.count, psi->i_name_length);
         // Raw bytes again, as for the network name; libdvbpsi only calls its member differently.
         EXPECT_EQ(0, std::memcmp(ours.name.get(), psi->i_char, sizeof kText));
         EXPECT_EQ(ours.count, int32_t(sizeof kText));
     }},
    {"0x49 country availability",
     [](uint8_t* d) {
         desc49_init(d);
         // One byte with the flag and two country codes of three bytes.
         desc_set_length(d, 7);
         desc49_set_country_availability_flag(d, false);
         desc49n_set_code(desc49_get_code(d, 0), reinterpret_cast<const uint8_t*>("DEU"));
         desc49n_set_code(desc49_get_code(d, 1), reinterpret_cast<const uint8_t*>("AUT"));
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Country_Availability>();
         const dvbpsi_country_availability_dr_t* psi = dvbpsi_DecodeCountryAvailability(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.country_availability_flag, psi->b_country_availability_flag);
         ASSERT_EQ(ours.count, psi->i_code_count);
         ASSERT_EQ(ours.count, 2);
         // The mask keeps the 24 bits that hold the three letters, which is all that libdvbpsi's
         // three bytes can be compared with: "DEU" is 0x444555 on both sides.
         for (int i = 0; i < ours.count; i++)
             EXPECT_EQ(ours.country_codes[i] & 0xFFFFFF, Code3(psi->code[i].iso_639_code)) << i;
     }},
    {"0x4A linkage, mobile hand-over",
     [](uint8_t* d) {
         desc4a_init(d);
         desc4a_set_tsid(d, 0x1234);
         desc4a_set_onid(d, 0x5678);
         desc4a_set_sid(d, 0x9ABC);
         // Type 0x08 is the mobile hand-over, the one that brings the extra fields set below.
         desc4a_set_linkage(d, 0x08);
         desc4a_set_mobile_handover_type(d, 1);
         // An origin type of 0 means that an initial service id follows, and hand-over type 1
         // means that a network id does. With these values both optional ids are present.
         desc4a_set_mobile_origin_type(d, false);
         desc4a_set_mobile_nid(d, 0x002F);
         desc4a_set_mobile_initial_sid(d, 0x0044);
         // Last, when the fields that decide the size are in place: 7 fixed bytes, 1 for hand-over
         // and origin type, and 2 for each of the two ids make 12.
         desc4a_set_length(d);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Linkage>();
         const dvbpsi_linkage_dr_t* psi = dvbpsi_DecodeLinkageDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.transport_stream_id, psi->i_transport_stream_id);
         EXPECT_EQ(ours.original_network_id, psi->i_original_network_id);
         EXPECT_EQ(ours.service_id, psi->i_service_id);
         EXPECT_EQ(ours.linkage_type, psi->i_linkage_type);
         // libdvbpsi takes the hand-over type from the low half of its byte: libbitstream reads the rest.
         EXPECT_EQ(ours.hand_over_type, desc4a_get_mobile_handover_type(b.Bytes()));
         EXPECT_EQ(ours.origin_type, desc4a_get_mobile_origin_type(b.Bytes()));
         EXPECT_EQ(ours.network_id, desc4a_get_mobile_nid(b.Bytes()));
         EXPECT_EQ(ours.initial_service_id, desc4a_get_mobile_initial_sid(b.Bytes()));
         EXPECT_EQ(ours.initial_service_id, 0x44);
     }},
    {"0x4B NVOD reference",
     [](uint8_t* d) {
         desc4b_init(d);
         // Two references of three 16-bit ids. As in the other loops it is set first, so that the
         // lookup finds the entries.
         desc_set_length(d, 12);
         for (uint8_t i = 0; i < 2; i++) {
             uint8_t* n = desc4b_get_reference(d, i);
             // The high digit tells the three ids apart and the low one the two entries, so 0x3001
             // can only be the service id of the second reference.
             desc4bn_set_tsid(n, uint16_t(0x1000 + i));
             desc4bn_set_onid(n, uint16_t(0x2000 + i));
             desc4bn_set_sid(n, uint16_t(0x3000 + i));
         }
     },
     [](Built& b) {
         // Built directly, since the factory does not make this class either.
         const auto& ours = b.Direct<TSSectionDescriptor_NVOD_Reference>();
         // libdvbpsi's decoder of this tag gives no references, so libbitstream's readers are the second
         // reader here.
         ASSERT_EQ(ours.count, 2);
         for (uint8_t i = 0; i < 2; i++) {
             const uint8_t* n = desc4b_get_reference(b.Bytes(), i);
             ASSERT_NE(n, nullptr);
             EXPECT_EQ(ours.entries[i].transport_stream_id, desc4bn_get_tsid(n)) << int(i);
             EXPECT_EQ(ours.entries[i].original_network_id, desc4bn_get_onid(n)) << int(i);
             EXPECT_EQ(ours.entries[i].service_id, desc4bn_get_sid(n)) << int(i);
         }
         EXPECT_EQ(ours.entries[1].service_id, 0x3001);
     }},
    {"0x4C time-shifted service",
     [](uint8_t* d) {
         desc4c_init(d);
         desc4c_set_reference_sid(d, 0xBEEF);
     },
     [](Built& b) {
         const auto& ours = b.Direct<TSSectionDescriptor_Time_Shifted_Service>();
         const dvbpsi_tshifted_service_dr_t* psi = dvbpsi_DecodeTimeShiftedServiceDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.reference_service_id, psi->i_ref_service_id);
         // Two different bytes with the top bit set: this shows byte order, and that the id is
         // read as unsigned.
         EXPECT_EQ(ours.reference_service_id, 0xBEEF);
     }},
    {"0x4D short event",
     [](uint8_t* d) {
         desc4d_init(d);
         desc4d_set_lang(d, reinterpret_cast<const uint8_t*>("deu"));
         // The event name goes in before the text, whose place depends on the length of the name.
         desc4d_set_event_name(d, kText, sizeof kText);
         desc4d_set_text(d, kMore, sizeof kMore);
         // Adds up 3 bytes of language, 1 + 4 of name and 1 + 8 of text, so it can only follow the
         // two setters: 17 bytes.
         desc4d_set_length(d);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Short_Event>();
         const dvbpsi_short_event_dr_t* psi = dvbpsi_DecodeShortEventDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         // "deu" is stored in the converter's form on our side, so libdvbpsi's letters are
         // converted before they are compared.
         EXPECT_EQ(ours.language, UQTUtils::ISO639_2ToISO639_1(Code3(psi->i_iso_639_code)));
         EXPECT_EQ(UTF8(ours.event_name), std::string(psi->i_event_name, psi->i_event_name + psi->i_event_name_length));
         EXPECT_EQ(UTF8(ours.text), std::string(psi->i_text, psi->i_text + psi->i_text_length));
         EXPECT_EQ(UTF8(ours.text), "at eight");
     }},
    {"0x4E extended event",
     [](uint8_t* d) {
         desc4e_init(d);
         // The number of this descriptor and that of the last one share a byte, four bits each,
         // here 1 and 3.
         desc4e_set_desc_number(d, 1);
         desc4e_set_last_desc_number(d, 3);
         desc4e_set_lang(d, reinterpret_cast<const uint8_t*>("fra"));
         uint8_t description[] = {'W', 'h', 'o'}, item[] = {'A', 'n', 'n', 'a'};
         uint8_t description2[] = {'W', 'h', 'e', 'n'}, item2[] = {'8', 'h'};
         // Each item has two length bytes besides its texts: 2 + 3 + 4 and 2 + 4 + 2 make 17. This
         // total must stand before the items are fetched and before the text is set, as it bounds
         // the first and places the second.
         desc4e_set_items_length(d, uint8_t(2 + sizeof description + sizeof item + 2 + sizeof description2 +
                                            sizeof item2));
         uint8_t* n = desc4e_get_item(d, 0);
         desc4en_set_item_description(n, description, sizeof description);
         desc4en_set_item_text(n, item, sizeof item);
         // The way to the second item leads over the lengths stored in the first, so the first is
         // complete by now.
         n = desc4e_get_item(d, 1);
         desc4en_set_item_description(n, description2, sizeof description2);
         desc4en_set_item_text(n, item2, sizeof item2);
         uint8_t text[] = {'L', 'a', 't', 'e'};
         desc4e_set_text(d, text, sizeof text);
         desc4e_set_length(d);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Extended_Event>();
         const dvbpsi_extended_event_dr_t* psi = dvbpsi_DecodeExtendedEventDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.descriptor_number, psi->i_descriptor_number);
         EXPECT_EQ(ours.last_descriptor_number, psi->i_last_descriptor_number);
         EXPECT_EQ(ours.language, UQTUtils::ISO639_2ToISO639_1(Code3(psi->i_iso_639_code)));
         // The item count is asserted on both sides before the loop, which indexes libdvbpsi's
         // arrays with our count.
         ASSERT_EQ(ours.items.size(), size_t(psi->i_entry_count));
         ASSERT_EQ(ours.items.size(), 2u);
         for (size_t i = 0; i < ours.items.size(); i++) {
             EXPECT_EQ(UTF8(ours.items[i]->item_description),
                       std::string(psi->i_item_description[i],
                                   psi->i_item_description[i] + psi->i_item_description_length[i]))
                 << i;
             EXPECT_EQ(UTF8(ours.items[i]->item), std::string(psi->i_item[i], psi->i_item[i] + psi->i_item_length[i]))
                 << i;
         }
         EXPECT_EQ(UTF8(ours.text), std::string(psi->i_text, psi->i_text + psi->i_text_length));
     }},
    {"0x50 component",
     [](uint8_t* d) {
         // Two bytes of stream content and type, the tag and three letters of language come before
         // the text. The text has no length byte and runs to the end of the descriptor.
         desc50_init(d);
         desc50_set_stream_content(d, 2);
         desc50_set_component_type(d, 3);
         desc50_set_component_tag(d, 0x11);
         desc50_set_language(d, reinterpret_cast<const uint8_t*>("eng"));
         desc50_set_text(d, kMore, sizeof kMore);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Component>();
         const dvbpsi_component_dr_t* psi = dvbpsi_DecodeComponentDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.stream_content, psi->i_stream_content);
         EXPECT_EQ(ours.component_type, psi->i_component_type);
         EXPECT_EQ(ours.component_tag, psi->i_component_tag);
         EXPECT_EQ(ours.language, UQTUtils::ISO639_2ToISO639_1(Code3(psi->i_iso_639_code)));
         EXPECT_EQ(UTF8(ours.text), std::string(psi->i_text, psi->i_text + psi->i_text_length));
         EXPECT_EQ(ours.stream_content, 2);
         // libdvbpsi frees the decoded record but not the text it allocated for it.
         free(psi->i_text);
         // The record lives on until b is destroyed, so it must not keep a pointer to freed
         // memory. The text comparison above has to come before the free. The cast is needed
         // because the decoder's result is held as a pointer to const.
         const_cast<dvbpsi_component_dr_t*>(psi)->i_text = nullptr;
     }},
    {"0x53 CA identifier",
     [](uint8_t* d) {
         desc53_init(d);
         // Three ids of two bytes.
         desc_set_length(d, 6);
         const uint16_t ids[] = {0x0100, 0x1702, 0x4AE1};
         for (uint8_t i = 0; i < 3; i++)
             desc53n_set_ca_sysid(desc53_get_ca(d, i), ids[i]);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_CA_Identifier>();
         const dvbpsi_ca_identifier_dr_t* psi = dvbpsi_DecodeCAIdentifierDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         // Our count is the number of ids, not of bytes, so it can be compared with libdvbpsi's
         // directly.
         ASSERT_EQ(ours.count, psi->i_number);
         ASSERT_EQ(ours.count, 3);
         // libdvbpsi keeps only the first byte of each id: libbitstream reads them whole.
         for (uint8_t i = 0; i < 3; i++) {
             // The ids are stored as the transmitted bytes, two for each, so id i starts at 2 * i:
             // for i = 1 the bytes 17 and 02 give 0x1702.
             const uint16_t id = uint16_t(ours.CA_system_ids[2 * i] << 8 | ours.CA_system_ids[2 * i + 1]);
             EXPECT_EQ(id, desc53n_get_ca_sysid(desc53_get_ca(b.Bytes(), i))) << int(i);
             EXPECT_EQ(id >> 8, psi->p_system[i].i_ca_system_id) << int(i);
         }
     }},
    {"0x54 content",
     [](uint8_t* d) {
         desc54_init(d);
         desc_set_length(d, 4);
         uint8_t* n = desc54_get_content(d, 0);
         // The two levels are halves of one byte, 4 and 3 giving 0x43, and the user byte follows.
         // The second entry uses 0xF and 1, so the upper half is also tried with all its bits set.
         desc54n_set_content_l1(n, 4);
         desc54n_set_content_l2(n, 3);
         desc54n_set_user(n, 0x5A);
         n = desc54_get_content(d, 1);
         desc54n_set_content_l1(n, 0xF);
         desc54n_set_content_l2(n, 1);
         desc54n_set_user(n, 0xA5);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Content>();
         const dvbpsi_content_dr_t* psi = dvbpsi_DecodeContentDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         ASSERT_EQ(ours.count, psi->i_contents_number);
         ASSERT_EQ(ours.count, 2);
         for (int i = 0; i < ours.count; i++) {
             const TSSection_Content_Nibbles& n = ours.nibbles[i];
             // Our class splits both bytes into nibbles and libdvbpsi keeps them whole, so ours
             // are joined again: 4 << 4 | 3 is 0x43 and 5 << 4 | 0xA is 0x5A.
             EXPECT_EQ(n.content_nibble_level_1 << 4 | n.content_nibble_level_2, psi->p_content[i].i_type) << i;
             EXPECT_EQ(n.user_nibble_1 << 4 | n.user_nibble_2, psi->p_content[i].i_user_byte) << i;
         }
     }},
    {"0x56 teletext",
     [](uint8_t* d) {
         desc56_init(d);
         // Two entries of five bytes: three of language, one shared by type and magazine, and one
         // of page.
         desc_set_length(d, 10);
         const char* languages[] = {"deu", "eng"};
         for (uint8_t i = 0; i < 2; i++) {
             uint8_t* n = desc56_get_language(d, i);
             desc56n_set_code(n, reinterpret_cast<const uint8_t*>(languages[i]));
             // The type takes the upper five bits of its byte and the magazine the lower three, so
             // the entries carry 00010 001 and 00011 010. Type and magazine change together from
             // entry to entry, and each pair occurs once.
             desc56n_set_teletexttype(n, uint8_t(2 + i));
             desc56n_set_teletextmagazine(n, uint8_t(1 + i));
             desc56n_set_teletextpage(n, uint8_t(0x50 + i));
         }
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Teletext>();
         const dvbpsi_teletext_dr_t* psi = dvbpsi_DecodeTeletextDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         ASSERT_EQ(ours.entries.size(), size_t(psi->i_pages_number));
         ASSERT_EQ(ours.entries.size(), 2u);
         for (size_t i = 0; i < ours.entries.size(); i++) {
             const TSTeletextEntry& e = ours.entries[i];
             const dvbpsi_teletextpage_t& p = psi->p_pages[i];
             EXPECT_EQ(e.language, UQTUtils::ISO639_2ToISO639_1(Code3(p.i_iso6392_language_code))) << i;
             EXPECT_EQ(e.teletext_type, p.i_teletext_type) << i;
             EXPECT_EQ(e.teletext_magazine_number, p.i_teletext_magazine_number) << i;
             EXPECT_EQ(e.teletext_page_number, p.i_teletext_page_number) << i;
         }
     }},
    {"0x58 local time offset",
     [](uint8_t* d) {
         desc58_init(d);
         // One entry: 3 bytes of country, 1 of region and polarity, 2 of offset, 5 of time and 2
         // of the next offset.
         desc_set_length(d, 13);
         uint8_t* n = desc58_get_lto(d, 0);
         desc58n_set_country_code(n, reinterpret_cast<const uint8_t*>("DEU"));
         desc58n_set_country_region_id(n, 5);
         desc58n_set_lto_polarity(n, 1);
         // The offsets are BCD hours and minutes, so 0x0100 is 01:00 and not 256 minutes.
         desc58n_set_lt_offset(n, 0x0100);
         // 2026-03-29 01:00:00 UTC: MJD 61128
         desc58n_set_time_of_change(n, uint64_t(61128) << 24 | 0x010000);
         desc58n_set_next_offset(n, 0x0200);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_LocalTimeOffset>();
         const dvbpsi_local_time_offset_dr_t* psi = dvbpsi_DecodeLocalTimeOffsetDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         ASSERT_EQ(ours.entries.size(), size_t(psi->i_local_time_offsets_number));
         ASSERT_EQ(ours.entries.size(), 1u);
         const TSLocalTimeOffsetEntry& e = ours.entries[0];
         const dvbpsi_local_time_offset_t& p = psi->p_local_time_offset[0];
         EXPECT_EQ(0, std::memcmp(e.country_code, p.i_country_code, 3));
         EXPECT_EQ(e.country_region_id, p.i_country_region_id);
         EXPECT_EQ(e.local_time_offset_polarity, p.i_local_time_offset_polarity);
         // libdvbpsi keeps the times as transmitted (BCD, MJD); ours are minutes and seconds since 2001.
         EXPECT_EQ(p.i_local_time_offset, 0x0100);
         // The polarity of 1 does not make this negative: the sign stays in its own field, and a
         // user of the offset has to apply it.
         EXPECT_EQ(e.local_time_offset, 60);
         EXPECT_EQ(p.i_time_of_change, uint64_t(61128) << 24 | 0x010000);
         // 2001-01-01 is day 51910 of the same count, and 61128 - 51910 is 9218 whole days. The
         // 3600 seconds are the 01:00:00 of that day.
         EXPECT_EQ(e.time_of_change, int64_t(9218) * 86400 + 3600);
         EXPECT_EQ(p.i_next_time_offset, 0x0200);
         EXPECT_EQ(e.next_time_offset, 120);
     }},
    {"0x66 data broadcast id",
     [](uint8_t* d) {
         desc66_init(d);
         desc66_set_broadcast_id(d, 0x0123);
         const uint8_t selector[] = {9, 8, 7};
         // The selector fills what is left of the descriptor after the two id bytes, so its count
         // of 3 follows from a length of 5.
         desc66_set_selector_byte(d, selector, sizeof selector);
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_Data_Broadcast_ID>();
         const dvbpsi_data_broadcast_id_dr_t* psi = dvbpsi_DecodeDataBroadcastIdDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         EXPECT_EQ(ours.data_broadcast_id, psi->i_data_broadcast_id);
         ASSERT_EQ(ours.id_selector_count, psi->i_id_selector_len);
         ASSERT_EQ(ours.id_selector_count, 3);
         EXPECT_EQ(0, std::memcmp(ours.id_selector.get(), psi->p_id_selector, 3));
     }},
    {"0x83 logical channel numbers",
     [](uint8_t* d) {
         // service 0x0101 visible as 1, service 0x0202 hidden as 1023
         Payload(d, 0x83, {0x01, 0x01, 0xFC, 0x01, 0x02, 0x02, 0x7F, 0xFF});
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_LCN>();
         const dvbpsi_lcn_dr_t* psi = dvbpsi_DecodeLCNDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         ASSERT_EQ(ours.entries.size(), size_t(psi->i_number_of_entries));
         ASSERT_EQ(ours.entries.size(), 2u);
         // An entry is a service id, the visible flag in the top bit, five reserved bits and a
         // 10-bit number. FC 01 gives flag 1 and number 1; 7F FF gives flag 0 and 1023, the
         // largest number, with the reserved bits left out.
         for (size_t i = 0; i < ours.entries.size(); i++) {
             EXPECT_EQ(ours.entries[i].service_id, psi->p_entries[i].i_service_id) << i;
             EXPECT_EQ(ours.entries[i].visible_service_flag != 0, psi->p_entries[i].b_visible_service_flag != 0) << i;
             EXPECT_EQ(ours.entries[i].logical_channel_number, psi->p_entries[i].i_logical_channel_number) << i;
         }
         EXPECT_EQ(ours.entries[1].logical_channel_number, 1023);
     }},
    {"0xA0 ATSC extended channel name",
     [](uint8_t* d) {
         // one string in English, one segment: no compression, mode 0, four bytes
         Payload(d, 0xA0, {0x01, 'e', 'n', 'g', 0x01, 0x00, 0x00, 0x04, 'K', 'T', 'V', 'X'});
     },
     [](Built& b) {
         const auto& ours = b.Ours<TSSectionDescriptor_ATSC_Extended_Channel_Name>();
         const dvbpsi_extended_channel_name_dr_t* psi = dvbpsi_ExtendedChannelNameDr(b.Psi());
         ASSERT_NE(psi, nullptr);
         // libdvbpsi hands the multiple string structure over as it stands.
         ASSERT_EQ(psi->i_long_channel_name_length, b.Bytes()[1]);
         EXPECT_EQ(0, std::memcmp(psi->i_long_channel_name, b.Bytes() + 2, b.Bytes()[1]));
         // Index 0 is the first, and here the only, string of the structure. The name gets its own
         // variable so that it can be passed on as a TCFString.
         const TCFString name(ours.long_channel_name_text.GetString(0));
         // The letters start at offset 8: a string count, three letters of language, a segment
         // count, then compression, mode and byte count. The four bytes from there to 12 are the
         // name.
         EXPECT_EQ(UTF8(name), std::string(psi->i_long_channel_name + 8, psi->i_long_channel_name + 12));
     }},
};

// Runs the rows one after the other. A failed ASSERT inside a check ends only that row's function,
// so the rows behind it still run.
TEST(TSDescriptorsOracleTest, EveryOtherTagBothDecodeAlike)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // A new object for each row, so no bytes or records of the row before are left over, and
        // what libdvbpsi allocated is freed at the end of each pass.
        Built b;
        row.build(b.Bytes());
        row.check(b);
    }
}

}   // namespace
