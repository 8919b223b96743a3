// Descriptors built with libbitstream's builders, read by our classes and by libdvbpsi's decoders: the
// fields must agree (BCD values as transmitted, languages in the converter's form).
#include "ts/descriptors/TSDVBEventDescriptors.h"
#include "ts/descriptors/TSDVBServiceDescriptors.h"
#include "ts/descriptors/TSDVBStreamDescriptors.h"
#include "ts/descriptors/TSDeliveryDescriptors.h"
#include "ts/descriptors/TSMPEG2Descriptors.h"

#include "foundation/CFStringUtils.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <bitstream/common.h>
#include <bitstream/mpeg/psi/descriptors.h>
#include <bitstream/mpeg/psi/desc_05.h>
#include <bitstream/mpeg/psi/desc_09.h>
#include <bitstream/mpeg/psi/desc_0a.h>
#include <bitstream/dvb/si/desc_41.h>
#include <bitstream/dvb/si/desc_43.h>
#include <bitstream/dvb/si/desc_44.h>
#include <bitstream/dvb/si/desc_48.h>
#include <bitstream/dvb/si/desc_52.h>
#include <bitstream/dvb/si/desc_55.h>
#include <bitstream/dvb/si/desc_5a.h>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_05.h>
#include <dvbpsi/dr_09.h>
#include <dvbpsi/dr_0a.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_43.h>
#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_52.h>
#include <dvbpsi/dr_55.h>
#include <dvbpsi/dr_5a.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One descriptor: the built bytes (tag, length, payload), our typed class and libdvbpsi's record.
class Built {
public:
    Built() { std::memset(mBytes, 0, sizeof mBytes); }
    ~Built()
    {
        if (mPsi)
            dvbpsi_DeleteDescriptors(mPsi);
    }
    uint8_t* Bytes() { return mBytes; }
    template <class T> const T& Ours()
    {
        mOurs = TSSectionDescriptor::Create(nullptr, mBytes[0], mBytes[1], mBytes + 2, true);
        const T* typed = dynamic_cast<const T*>(mOurs.get());
        EXPECT_NE(typed, nullptr);
        return *typed;
    }
    dvbpsi_descriptor_t* Psi()
    {
        if (!mPsi)
            mPsi = dvbpsi_NewDescriptor(mBytes[0], mBytes[1], mBytes + 2);
        return mPsi;
    }

private:
    uint8_t mBytes[2 + 255];
    std::unique_ptr<TSSectionDescriptor> mOurs;
    dvbpsi_descriptor_t* mPsi = nullptr;
};

uint32_t Code3(const uint8_t* c) { return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]; }

std::string UTF8(const TCFString& text)
{
    char buffer[512];
    return CFStringToUTF8(text, sizeof buffer, buffer);
}

TEST(TSDescriptorsOracleTest, Registration)
{
    Built b;
    desc05_init(b.Bytes());
    const uint8_t id[4] = {'H', 'D', 'M', 'V'};
    desc05_set_identifier(b.Bytes(), id);
    b.Bytes()[6] = 0xFF;
    b.Bytes()[7] = 0x1B;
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
    desc_set_length(b.Bytes(), 6);
    desc09_set_sysid(b.Bytes(), 0x1722);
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
    desc_set_length(b.Bytes(), 12);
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
    for (int i = 0; i < ours.count; i++)
        EXPECT_EQ(ours.languages[i], UQTUtils::ISO639_2ToISO639_1(Code3(psi->code[i].iso_639_code))) << i;
}

TEST(TSDescriptorsOracleTest, ServiceList)
{
    Built b;
    desc41_init(b.Bytes());
    desc_set_length(b.Bytes(), 9);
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
    desc43_set_frequency_bcd(b.Bytes(), 0x01175000);
    desc43_set_position_bcd(b.Bytes(), 0x0192);
    desc43_set_east(b.Bytes(), true);
    desc43_set_polarization(b.Bytes(), 1);
    desc43_set_rolloff(b.Bytes(), 2);
    desc43_set_dvbs2(b.Bytes(), true);
    desc43_set_modulation(b.Bytes(), 2);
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
    EXPECT_EQ(ours.frequency, 0x01175000u);
}

TEST(TSDescriptorsOracleTest, CableDelivery)
{
    Built b;
    desc44_init(b.Bytes());
    desc_set_length(b.Bytes(), 11);
    desc44_set_frequency_bcd(b.Bytes(), 0x03460000);
    desc44_set_fecouter(b.Bytes(), 2);
    desc44_set_modulation(b.Bytes(), 3);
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
    desc5a_set_frequency(b.Bytes(), 47400000);
    desc5a_set_bandwidth(b.Bytes(), 1);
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
    desc48_set_provider(b.Bytes(), provider, sizeof provider);
    desc48_set_service(b.Bytes(), name, sizeof name);
    desc48_set_length(b.Bytes());
    const auto& ours = b.Ours<TSSectionDescriptor_Service>();
    const dvbpsi_service_dr_t* psi = dvbpsi_DecodeServiceDr(b.Psi());
    ASSERT_NE(psi, nullptr);
    EXPECT_EQ(ours.service_type, psi->i_service_type);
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

    Built p;
    desc55_init(p.Bytes());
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
        EXPECT_EQ(rating.entries[i].country_code, psiRating->p_parental_rating[i].i_country_code);
        EXPECT_EQ(rating.entries[i].rating, psiRating->p_parental_rating[i].i_rating);
    }
}

}   // namespace
