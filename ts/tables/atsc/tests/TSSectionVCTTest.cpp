// The terrestrial and long-form virtual channel tables, and the channel name lists.

#include "ts/tables/atsc/TSSectionVCT.h"

#include "TSATSCTestSupport.h"

#include "qtutils/support/UQTUtilsLanguage.h"

#include <gtest/gtest.h>

namespace {

using namespace atsctest;

// The values to write for one channel record, independent of the parsed classes, so one record can
// be fed to both table types.
struct Channel {
    std::u16string shortName;   // up to 7 units, padded with zeros
    uint16_t major = 0, minor = 0;
    uint8_t modulation = 0;
    uint32_t carrier = 0;
    uint16_t tsid = 0, program = 0;
    // twoBits are the two bits between hidden and hide_guide: the long-form table reads them as
    // path_select and out_of_band, the terrestrial one passes over them.
    uint8_t etm = 0, access = 0, hidden = 0, twoBits = 0, hideGuide = 0, serviceType = 0;
    uint16_t sourceID = 0;
    Bytes descriptors;   // whole descriptors
};

// Writes 14 bytes of name, 16 of fixed fields and a 2-byte loop length, so a record takes 32 bytes
// plus its descriptors; kFull comes to 35. The fields must stay in this order, as both parsers go
// by bit position.
void AddChannel(TSSectionBuilder& b, const Channel& c)
{
    // A shorter name is filled up with zero units and a longer one is cut, so the fields after it
    // don't move.
    for (size_t i = 0; i < 7; ++i)
        b.Field(16, i < c.shortName.size() ? c.shortName[i] : 0);
    b.Field(4, 0xF).Field(10, c.major).Field(10, c.minor).Field(8, c.modulation).Field(32, c.carrier);
    b.Field(16, c.tsid).Field(16, c.program).Field(2, c.etm).Field(1, c.access).Field(1, c.hidden);
    b.Field(2, c.twoBits).Field(1, c.hideGuide).Field(3, 7).Field(6, c.serviceType).Field(16, c.sourceID);
    // The loop length is 10 bits behind 6 filler bits, unlike the 4 and 12 bits written for the
    // PCI section.
    b.BeginLoop(6, 10).Bytes(c.descriptors).EndLoop();
}

// The count is written as given, not taken from channels, so a test can promise more or fewer
// records than the data holds.
Bytes VCT(uint8_t tableID, int count, const std::vector<Channel>& channels, const Bytes& additional, bool crc = true)
{
    // 0x0ABC is the table id extension and 3 the version, which the first test reads back.
    TSSectionBuilder b = TSSectionBuilder::Long(tableID, 0x0ABC, 3);
    b.Field(8, 0).Field(8, uint64_t(count));
    for (const Channel& c : channels)
        AddChannel(b, c);
    b.BeginLoop(6, 10).Bytes(additional).EndLoop();
    return b.Build(crc);
}

// Neighbouring numbers mostly differ, so a shifted or swapped field shows. The descriptor is
// whole: tag 0xA1, length 1, data 0x99.
const Channel kFull = {u"WXYZ-HD", 7, 1, 4, 0x11223344, 0x0102, 3, 2, 1, 0, 3, 1, 2, 0x4455, {0xA1, 0x01, 0x99}};

TEST(TSSectionTVCT, Fields)
{
    // The additional loop holds one descriptor without data, just tag and length, so its length is
    // 2.
    const Parsed<TSSectionTVCT> t(VCT(0xC8, 1, {kFull}, {0x80, 0x00}));
    EXPECT_EQ(t->table_id_extension, 0x0ABC);
    EXPECT_EQ(t->version_number, 3);
    ASSERT_EQ(t->channels.size(), 1u);
    const TSSectionTVCT_Channel& c = t->channels[0];
    EXPECT_EQ(Text(c.short_name), u"WXYZ-HD");
    EXPECT_EQ(c.major_channel_number, 7);
    EXPECT_EQ(c.minor_channel_number, 1);
    EXPECT_EQ(c.modulation_mode, 4);
    EXPECT_EQ(c.carrier_frequency, 0x11223344u);
    EXPECT_EQ(c.channel_TSID, 0x0102);
    EXPECT_EQ(c.program_number, 3);
    EXPECT_EQ(c.ETM_location, 2);
    EXPECT_EQ(c.access_controlled, 1);
    EXPECT_EQ(c.hidden, 0);
    EXPECT_EQ(c.hide_guide, 1);
    EXPECT_EQ(c.service_type, 2);
    EXPECT_EQ(c.source_id, 0x4455);
    ASSERT_EQ(c.descriptors.size(), 1u);
    EXPECT_EQ(c.descriptors[0].tag, 0xA1);
    EXPECT_EQ(c.descriptors[0].data[0], 0x99);
    EXPECT_EQ(t->additional_descriptors_length, 2);
    ASSERT_EQ(t->descriptors.size(), 1u);
    EXPECT_EQ(t->descriptors[0].tag, 0x80);
}

TEST(TSSectionATSC_LVCT, FieldsFromTheBitsTheTerrestrialTableSkips)
{
    const Parsed<TSSectionATSC_LVCT> l(VCT(0xC9, 1, {kFull}, {}));
    EXPECT_EQ(l->num_channels_in_section, 1);
    ASSERT_EQ(l->channels.size(), 1u);
    const TSSectionATSC_LVCT_Channel& c = l->channels[0];
    EXPECT_EQ(Text(c.short_name), u"WXYZ-HD");
    EXPECT_EQ(c.path_select, 1);   // twoBits 3
    EXPECT_EQ(c.out_of_band, 1);
    EXPECT_EQ(c.access_controlled, 1);
    EXPECT_EQ(c.hide_guide, 1);
    EXPECT_EQ(c.source_id, 0x4455);
    EXPECT_EQ(c.descriptors_length, 3);
    EXPECT_EQ(c.descriptors.size(), 1u);

    Channel other = kFull;
    // With 3 both bits were set and couldn't be told apart. Binary 10 shows that path_select is
    // the upper bit and out_of_band the lower.
    other.twoBits = 2;
    other.etm = 0;
    const Parsed<TSSectionATSC_LVCT> m(VCT(0xC9, 1, {other}, {}));
    EXPECT_EQ(m->channels[0].path_select, 1);
    EXPECT_EQ(m->channels[0].out_of_band, 0);
    const Parsed<TSSectionTVCT> t(VCT(0xC8, 1, {other}, {}));
    EXPECT_EQ(t->channels[0].ETM_location, 0);
    // Still 1 with twoBits changed, so the terrestrial parser steps over exactly those two bits.
    EXPECT_EQ(t->channels[0].hide_guide, 1);
}

TEST(TSSectionVCT, ChannelCounts)
{
    struct Case {
        const char* name;
        uint8_t tableID;
        int count;
        size_t channels;
        size_t additional;   // table descriptors found
    };
    // Three channels promised, data for one: the bytes after it are the additional descriptor loop.
    const Case cases[] = {
        {"TVCT appends empty records", 0xC8, 3, 3, 1},
        {"L-VCT stops at the last complete record", 0xC9, 3, 1, 1},
        {"TVCT count 0", 0xC8, 0, 0, 0},
        {"L-VCT count 0", 0xC9, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Behind the one 35-byte record come 2 bytes of loop length, 3 of descriptor and the CRC,
        // too few for a second record of at least 32 bytes. Both parsers must then go on to the
        // loop from where the first record ended.
        const Bytes bytes = VCT(c.tableID, c.count, {kFull}, {0x80, 0x01, 0x42});
        if (c.tableID == 0xC8) {
            const Parsed<TSSectionTVCT> t(bytes);
            ASSERT_EQ(t->channels.size(), c.channels);
            // Index 0 is the real record; the ones after it were promised but have no data and
            // must hold defaults.
            for (size_t i = 1; i < c.channels; ++i) {
                EXPECT_EQ(t->channels[i].short_name.Length(), 0);
                EXPECT_EQ(t->channels[i].source_id, 0);
                EXPECT_TRUE(t->channels[i].descriptors.empty());
            }
            // That length would be the first name unit, 'W' or 0x0057, whose low 10 bits give 87
            // and not the 3 checked below.
            if (c.count == 0)
                continue;   // the first record's bytes are then read as the loop length
            EXPECT_EQ(t->additional_descriptors_length, 3);
            ASSERT_EQ(t->descriptors.size(), c.additional);
            EXPECT_EQ(t->descriptors[0].data[0], 0x42);
        } else {
            const Parsed<TSSectionATSC_LVCT> l(bytes);
            // This keeps the promised number even when fewer records are stored, 3 against 1 in
            // the second case, so code that walks the channels must go by channels.size().
            EXPECT_EQ(l->num_channels_in_section, c.count);
            ASSERT_EQ(l->channels.size(), c.channels);
            if (c.count == 0)
                continue;
            EXPECT_EQ(l->additional_descriptors_length, 3);
            EXPECT_EQ(l->descriptors.size(), c.additional);
        }
    }
    // A section of the header alone.
    const Bytes header = TSSectionBuilder::Long(0xC8, 1).Field(8, 0).Build(false);
    const Parsed<TSSectionTVCT> t(header);
    EXPECT_TRUE(t->channels.empty());
    EXPECT_EQ(t->protocol_version, 0);
}

TEST(TSSectionVCT, ShortNameKeepsItsTrailingZeroUnits)
{
    Channel c = kFull;
    c.shortName = u"KABC";
    const Parsed<TSSectionTVCT> t(VCT(0xC8, 1, {c}, {}));
    // The explicit length is needed: built from the pointer alone, the string would end at the
    // first zero and have 4 units instead of 7.
    EXPECT_EQ(Text(t->channels[0].short_name), std::u16string(u"KABC\0\0\0", 7));
    const Parsed<TSSectionATSC_LVCT> l(VCT(0xC9, 1, {c}, {}));
    EXPECT_EQ(l->channels[0].short_name.Length(), 7);
}

TEST(TSSectionVCT, GetNames)
{
    // Each descriptor is put together by hand as tag, one length byte and the encoded strings, so
    // the strings must stay within 255 bytes.
    Bytes twoWords = {0xA0};
    const Bytes s = Strings({{"eng", {"Public", "Television"}}});
    twoWords.push_back(uint8_t(s.size()));
    twoWords.insert(twoWords.end(), s.begin(), s.end());
    Bytes allEmpty = {0xA0};
    const Bytes e = Strings({{"fra", {"", ""}}});
    allEmpty.push_back(uint8_t(e.size()));
    allEmpty.insert(allEmpty.end(), e.begin(), e.end());
    Bytes component = {0xA3};
    // The empty middle segment must not leave a second space: the expected text is "Audio
    // principal".
    const Bytes cs = Strings({{"spa", {"Audio", "", "principal"}}, {"deu", {"Ton"}}});
    component.push_back(uint8_t(cs.size()));
    component.insert(component.end(), cs.begin(), cs.end());
    const Bytes otherTag = {0x87, 0x01, 0xC0};

    // For an entry with shortName set, language is null and must not be read; the expected code is
    // then the constant.
    struct Name {
        bool shortName;
        const char* language;   // of the string, through the converter
        std::u16string text;
    };
    struct Case {
        const char* name;
        Bytes descriptors;
        std::vector<Name> names;
    };
    const Case cases[] = {
        {"no descriptors", {}, {{true, nullptr, u"WXYZ-HD"}}},
        {"two segments joined by one space", twoWords, {{true, nullptr, u"WXYZ-HD"}, {false, "eng", u"Public Television"}}},
        {"a string of empty segments adds nothing", allEmpty, {{true, nullptr, u"WXYZ-HD"}}},
        {"component names, other tags passed over",
         [&] {
             Bytes b = otherTag;
             b.insert(b.end(), component.begin(), component.end());
             return b;
         }(),
         {{true, nullptr, u"WXYZ-HD"}, {false, "spa", u"Audio principal"}, {false, "deu", u"Ton"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel = kFull;
        channel.descriptors = c.descriptors;
        const Parsed<TSSectionTVCT> t(VCT(0xC8, 1, {channel}, {}));
        const Parsed<TSSectionATSC_LVCT> l(VCT(0xC9, 1, {channel}, {}));
        // The entry already in the list shows whether GetNames clears it. It also shifts the
        // results, so name i is found at fromT[i + 1] but at fromL[i].
        std::vector<ATSC_Language_Text> fromT = {{7, TCFString("kept")}};
        std::vector<ATSC_Language_Text> fromL;
        t->channels.at(0).GetNames(fromT);
        l->channels.at(0).GetNames(fromL);
        ASSERT_EQ(fromT.size(), c.names.size() + 1);
        EXPECT_EQ(fromT[0].language, 7u);   // appended, nothing removed
        ASSERT_EQ(fromL.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            const Name& n = c.names[i];
            uint32_t language = kATSCShortNameLanguage;
            // The three letters are packed with the first one highest, so "eng" becomes 0x656E67
            // before it is converted.
            if (!n.shortName)
                language = UQTUtils::ISO639_2ToISO639_1(uint32_t(n.language[0]) << 16 | uint32_t(n.language[1]) << 8 |
                                                        uint32_t(n.language[2]));
            EXPECT_EQ(fromT[i + 1].language, language) << i;
            EXPECT_EQ(Text(fromT[i + 1].text), n.text) << i;
            EXPECT_EQ(fromL[i].language, language) << i;
            EXPECT_EQ(Text(fromL[i].text), n.text) << i;
        }
    }
    // The value lies just above 24 bits, so no three packed letters can equal it.
    EXPECT_EQ(kATSCShortNameLanguage, 0x01000000u);

    // An empty short name is listed all the same.
    std::vector<ATSC_Language_Text> names;
    // A default-built channel needs no section. Its empty short name gives an entry, whereas a
    // descriptor string of empty segments gives none.
    TSSectionTVCT_Channel().GetNames(names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].language, 0x01000000u);
    EXPECT_EQ(names[0].text.Length(), 0);
}

}   // namespace
