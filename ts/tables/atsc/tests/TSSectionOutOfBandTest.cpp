// The out-of-band network information, network text and short-form virtual channel tables.

#include "ts/tables/atsc/TSSectionOutOfBand.h"

#include "TSATSCTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace atsctest;

// The record count is written as given, independent of the records a test appends. The low four
// bits of the last byte are the subtype, which decides how the records are read.
TSSectionBuilder NIT(uint8_t records, uint8_t subtype)
{
    TSSectionBuilder b = TSSectionBuilder::Short(0xC2);
    b.Field(8, 0x85).Field(8, 9).Field(8, records).Field(4, 0xA).Field(4, subtype);
    return b;
}

TEST(TSSectionATSC_NIT, Records)
{
    // For 05 80 64 80 0C the number is 5. 0x8064 gives spacing unit 1 from the top bit and spacing
    // 100 from the low 14; 0x800C gives unit 1 and first frequency 12 from the low 15.
    struct Carrier {
        uint8_t n, spacingUnit;
        uint16_t spacing;
        uint8_t unit;
        uint16_t first;
    };
    // For 35 9F 0A BC DE F0 the first byte splits into system 3 and inner mode 5. 0x9F is split
    // flag 1 and format 0x1F, and the low 28 bits of the rest are the rate, 0xABCDEF0.
    struct Mode {
        uint8_t system, inner, split, format;
        uint32_t rate;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Carrier> carriers;
        std::vector<Mode> modes;
        size_t tableDescriptors;
    };
    // The byte after each record's fields is its descriptor count. In the second case it is 2,
    // followed by A0 01 FF and A1 00, and stepping over those five bytes brings the reader to the
    // next record.
    const Case cases[] = {
        {"carrier 05 80 64 80 0C", NIT(1, 1).Bytes({0x05, 0x80, 0x64, 0x80, 0x0C, 0x00}).Build(), {{5, 1, 100, 1, 12}}, {}, 0},
        {"descriptors after a record are skipped, the next record follows them",
         NIT(2, 1).Bytes({0x01, 0x00, 0x01, 0x00, 0x02, 0x02, 0xA0, 0x01, 0xFF, 0xA1, 0x00})
             .Bytes({0x02, 0x3F, 0xFF, 0x7F, 0xFF, 0x00}).Build(),
         {{1, 0, 1, 0, 2}, {2, 0, 0x3FFF, 0, 0x7FFF}}, {}, 0},
        {"two modulation modes promised, data for one: the second is zero",
         NIT(2, 2).Bytes({0x35, 0x9F, 0x0A, 0xBC, 0xDE, 0xF0, 0x00}).Build(false),
         {}, {{3, 5, 1, 0x1F, 0xABCDEF0}, {0, 0, 0, 0, 0}}, 0},
        {"subtype 3 stores nothing", NIT(2, 3).Bytes({0x00, 0x00}).Build(), {}, {}, 0},
        {"table descriptors up to the CRC",
         NIT(1, 1).Bytes({0x05, 0x80, 0x64, 0x80, 0x0C, 0x00}).Descriptor(0x90, {1, 2}).Descriptor(0x91, {}).Build(),
         {{5, 1, 100, 1, 12}}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed owns both the bytes and the section, so anything the section still refers to
        // stays valid for the whole loop body.
        const Parsed<TSSectionATSC_NIT> nit(c.bytes);
        EXPECT_EQ(nit->protocol_version, 0x85);
        EXPECT_EQ(nit->first_index, 9);
        EXPECT_EQ(nit->transmission_medium, 0xA);
        ASSERT_EQ(nit->carriers.size(), c.carriers.size());
        for (size_t i = 0; i < c.carriers.size(); ++i) {
            const TSSectionATSC_NIT_Carrier& r = nit->carriers[i];
            EXPECT_EQ(r.number_of_carriers, c.carriers[i].n) << i;
            EXPECT_EQ(r.spacing_unit, c.carriers[i].spacingUnit) << i;
            EXPECT_EQ(r.frequency_spacing, c.carriers[i].spacing) << i;
            EXPECT_EQ(r.frequency_unit, c.carriers[i].unit) << i;
            EXPECT_EQ(r.first_carrier_frequency, c.carriers[i].first) << i;
        }
        // Each case gives expectations for carriers or modes and leaves the other list empty, so a
        // record stored in the wrong list fails one of the two size checks.
        ASSERT_EQ(nit->modulation_modes.size(), c.modes.size());
        for (size_t i = 0; i < c.modes.size(); ++i) {
            const TSSectionATSC_NIT_ModulationMode& r = nit->modulation_modes[i];
            EXPECT_EQ(r.transmission_system, c.modes[i].system) << i;
            EXPECT_EQ(r.inner_coding_mode, c.modes[i].inner) << i;
            EXPECT_EQ(r.split_bitstream_mode, c.modes[i].split) << i;
            EXPECT_EQ(r.modulation_format, c.modes[i].format) << i;
            EXPECT_EQ(r.symbol_rate, c.modes[i].rate) << i;
        }
        // These are the table's own descriptors. The case with two descriptors behind a record
        // expects 0 here, so those of a record must not end up in this list.
        EXPECT_EQ(nit->descriptors.size(), c.tableDescriptors);
    }
    // Seven bytes after the header: nothing is read.
    const Parsed<TSSectionATSC_NIT> shortNIT(NIT(1, 1).Bytes({0x05, 0x80}).Build(false));
    EXPECT_EQ(shortNIT->protocol_version, 0);
    EXPECT_TRUE(shortNIT->carriers.empty());
}

// The header stops before the record count, because only the subtype 6 cases have one. They append
// it themselves; with subtype 5 whatever follows is read as table descriptors.
TSSectionBuilder NTT(uint8_t subtype)
{
    TSSectionBuilder b = TSSectionBuilder::Short(0xC3);
    b.Field(8, 1).Field(24, 0x656E67).Field(4, 0x5).Field(4, subtype);
    return b;
}

// One record: application_type, source_ID, the name bytes (mode, number_bytes, text: no compression byte),
// then the descriptors with their count.
void AddSourceName(TSSectionBuilder& b, int applicationType, uint16_t id, const Bytes& name,
                   const std::vector<Bytes>& descriptors)
{
    // The length in front of the name covers the mode and number_bytes as well as the text, so the
    // name "HI" has length 4.
    b.Field(1, uint64_t(applicationType)).Field(7, 0x7F).Field(16, id).Field(8, name.size()).Bytes(name);
    // This is the number of descriptors, not their size in bytes. Each element must be a complete
    // descriptor with tag, length and data, or the records after it are misread.
    b.Field(8, descriptors.size());
    for (const Bytes& d : descriptors)
        b.Bytes(d);
}

TEST(TSSectionNTT, SourceNames)
{
    struct Name {
        uint8_t applicationType;
        uint16_t id;
        std::vector<std::u16string> segment;   // zero or one text
        std::vector<uint8_t> descriptorTags;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Name> names;
        size_t tableDescriptors;
    };
    TSSectionBuilder padded = NTT(6).Field(8, 2);
    // name_length 10, number_bytes 4: the rest of the name is padding the segment does not read.
    AddSourceName(padded, 1, 0x1234, {0x00, 0x04, 'C', 'N', 'N', 'X', 0xEE, 0xEE, 0xEE, 0xEE}, {});
    // This record checks the position after the padded one. The reader has to move on by the 10 of
    // name_length and not by the 6 bytes that the segment uses, or it would start inside the 0xEE
    // padding.
    AddSourceName(padded, 0, 0x0042, {0x00, 0x02, 'H', 'I'}, {});
    TSSectionBuilder noName = NTT(6).Field(8, 2);
    // With length 0 there are not even mode and number_bytes. The next byte must be taken as the
    // descriptor count, 1, and not as a mode.
    AddSourceName(noName, 0, 7, {}, {{0x80, 0x00}});
    AddSourceName(noName, 0, 8, {0x00, 0x01, 'Z'}, {});
    TSSectionBuilder twoDescriptors = NTT(6).Field(8, 2);
    AddSourceName(twoDescriptors, 0, 1, {0x00, 0x01, 'A'}, {{0x80, 0x01, 0x11}, {0x81, 0x02, 0x22, 0x33}});
    AddSourceName(twoDescriptors, 1, 2, {0x00, 0x01, 'B'}, {});
    // It follows the last record and belongs to the table. The parser can tell it from a record
    // because the two promised records have been read by then.
    twoDescriptors.Descriptor(0x93, {5});
    // Three records are promised and one follows. What remains is the CRC, which must not become a
    // record or a table descriptor.
    TSSectionBuilder fewer = NTT(6).Field(8, 3);
    AddSourceName(fewer, 0, 1, {0x00, 0x01, 'A'}, {});
    const Case cases[] = {
        {"name_length 10 with number_bytes 4", padded.Build(),
         {{1, 0x1234, {u"CNNX"}, {}}, {0, 0x42, {u"HI"}, {}}}, 0},
        {"name_length 0: no segment, the descriptor count follows", noName.Build(),
         {{0, 7, {}, {0x80}}, {0, 8, {u"Z"}, {}}}, 0},
        {"two descriptors, the next record right after", twoDescriptors.Build(),
         {{0, 1, {u"A"}, {0x80, 0x81}}, {1, 2, {u"B"}, {}}}, 1},
        {"three promised, one there", fewer.Build(), {{0, 1, {u"A"}, {}}}, 0},
        {"subtype 5 has no records", NTT(5).Build(), {}, 0},
        {"subtype 5, its body read as table descriptors", NTT(5).Bytes({0x80, 0x00}).Build(), {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<TSSectionNTT> ntt(c.bytes);
        EXPECT_EQ(ntt->protocol_version, 1);
        EXPECT_EQ(ntt->ISO_639_language_code, 0x656E67u);   // not converted
        EXPECT_EQ(ntt->transmission_medium, 5);
        ASSERT_EQ(ntt->source_names.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            const TSSectionNTT_SourceName& r = ntt->source_names[i];
            EXPECT_EQ(r.application_type, c.names[i].applicationType) << i;
            EXPECT_EQ(r.source_ID, c.names[i].id) << i;
            // source_name is a list with no segment or one. The expected list has the same shape,
            // so an absent name and an empty text stay distinguishable.
            ASSERT_EQ(r.source_name.size(), c.names[i].segment.size()) << i;
            if (!r.source_name.empty()) {
                EXPECT_EQ(Text(r.source_name[0].text), c.names[i].segment[0]) << i;
            }
            ASSERT_EQ(r.descriptors.size(), c.names[i].descriptorTags.size()) << i;
            for (size_t j = 0; j < r.descriptors.size(); ++j)
                EXPECT_EQ(r.descriptors[j].tag, c.names[i].descriptorTags[j]) << i << " " << j;
        }
        EXPECT_EQ(ntt->descriptors.size(), c.tableDescriptors);
    }
    const Parsed<TSSectionNTT> ntt(twoDescriptors.Build());
    // The second descriptor's last data byte shows that its contents were read at the right place,
    // not just its tag.
    EXPECT_EQ(ntt->source_names[0].descriptors[1].data[1], 0x33);
    EXPECT_EQ(ntt->descriptors.at(0).data[0], 5);
}

TSSectionBuilder SVCT(uint8_t subtype)
{
    TSSectionBuilder b = TSSectionBuilder::Short(0xC4);
    // protocol_version is the low five bits of the first byte. The VCT_ID bytes end the part that
    // the subtypes share, and each test appends its own subtable.
    b.Field(3, 0).Field(5, 0x11).Field(4, 0x9).Field(4, subtype).Field(16, 0xBEEF);
    return b;
}

// A virtual channel record of transport_type 0 or 1.
void AddVirtualChannel(TSSectionBuilder& b, uint16_t number, int transportType, uint16_t id, const Bytes& descriptors = {},
                       bool withCount = false)
{
    // These fields and the next two take 6 bytes whatever the transport type. The number has 12
    // bits, so larger values would not fit.
    b.Field(4, 0).Field(12, number).Field(1, 1).Field(1, 0).Field(1, 1).Field(1, uint64_t(transportType)).Field(4, 0xC);
    b.Field(16, id).Field(8, 0x21);
    // Both branches write 24 bits, so a record has 9 bytes either way. A parser that reads the
    // wrong branch stays aligned, so the error shows in the fields and not in the records behind
    // it.
    if (transportType == 0)
        b.Field(16, 0x0304).Field(8, 0x55);
    else
        b.Field(1, 1).Field(3, 7).Field(4, 0x6).Field(16, 0xFFFF);
    // The count byte may be present only when the map's descriptors_included bit is set, so the
    // caller has to keep the two in step. The count is fixed at 1, so descriptors must hold
    // exactly one.
    if (withCount)
        b.Field(8, 1).Bytes(descriptors);
}

TEST(TSSectionATSC_SVCT, Subtables)
{
    {   // subtype 3: no subtable, the fields all the same.
        const Parsed<TSSectionATSC_SVCT> s(SVCT(3).Bytes({0, 0, 0, 0}).Build());
        EXPECT_EQ(s->protocol_version, 0x11);
        EXPECT_EQ(s->transmission_medium, 9);
        EXPECT_EQ(s->table_subtype, 3);
        EXPECT_EQ(s->VCT_ID, 0xBEEF);
        EXPECT_FALSE(s->defined_channels_map || s->virtual_channel_map || s->inverse_channel_map);
    }
    {   // Three records without descriptors: 27 bytes back to back.
        TSSectionBuilder b = SVCT(0);
        // The map header is 7 bytes: descriptors_included is the third bit of the first byte,
        // splice the top bit of the second, then come the activation time and the record count.
        b.Field(2, 0).Field(1, 0).Field(5, 0).Field(1, 1).Field(7, 0).Field(32, 0xA0B0C0D0).Field(8, 3);
        AddVirtualChannel(b, 100, 0, 1);
        AddVirtualChannel(b, 101, 1, 2);
        AddVirtualChannel(b, 102, 0, 3);
        const Parsed<TSSectionATSC_SVCT> s(b.Build());
        ASSERT_TRUE(s->virtual_channel_map);
        EXPECT_FALSE(s->defined_channels_map || s->inverse_channel_map);
        const TSSectionATSC_SVCT_VirtualChannelMap& m = *s->virtual_channel_map;
        EXPECT_EQ(m.descriptors_included, 0);
        EXPECT_EQ(m.splice, 1);
        EXPECT_EQ(m.activation_time, 0xA0B0C0D0u);
        ASSERT_EQ(m.channels.size(), 3u);
        // Number and source_ID rise together from record to record, so one misplaced byte after
        // any record breaks the following ones.
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const TSSectionATSC_SVCT_VirtualChannel& c = m.channels[size_t(i)];
            EXPECT_EQ(c.virtual_channel_number, 100 + i);
            EXPECT_EQ(c.source_ID, 1 + i);
            EXPECT_EQ(c.application_virtual_channel, 1);
            EXPECT_EQ(c.path_select, 1);
            EXPECT_EQ(c.channel_type, 0xC);
            EXPECT_EQ(c.CDS_reference, 0x21);
        }
        // transport_type 1: scrambled and video_standard, no program_number or MMS_reference.
        const TSSectionATSC_SVCT_VirtualChannel& t1 = m.channels[1];
        EXPECT_EQ(t1.transport_type, 1);
        EXPECT_EQ(t1.scrambled, 1);
        EXPECT_EQ(t1.video_standard, 6);
        EXPECT_EQ(t1.program_number, 0);
        EXPECT_EQ(t1.MMS_reference, 0);
        EXPECT_EQ(m.channels[0].program_number, 0x0304);
        EXPECT_EQ(m.channels[0].MMS_reference, 0x55);
        // Fields of the other transport type stay 0: this record has type 0 and therefore no
        // scrambled bit, although its data bytes are not zero.
        EXPECT_EQ(m.channels[0].scrambled, 0);
    }
    {   // Descriptors included: count, tag, length and 3 data bytes follow each record.
        TSSectionBuilder b = SVCT(0);
        // The 1 in the third bit announces a descriptor count behind every record; it has to agree
        // with the true passed to AddVirtualChannel below.
        b.Field(2, 0).Field(1, 1).Field(5, 0).Field(1, 0).Field(7, 0).Field(32, 5).Field(8, 2);
        AddVirtualChannel(b, 7, 0, 70, {0x80, 0x03, 1, 2, 3}, true);
        AddVirtualChannel(b, 8, 0, 80, {0x81, 0x03, 4, 5, 6}, true);
        const Parsed<TSSectionATSC_SVCT> s(b.Build());
        ASSERT_TRUE(s->virtual_channel_map);
        const auto& channels = s->virtual_channel_map->channels;
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(channels[0].descriptors_included, 1);
        // Reaching channel 8 means that the count byte and the five descriptor bytes of the first
        // record were stepped over.
        EXPECT_EQ(channels[1].virtual_channel_number, 8);
        EXPECT_EQ(channels[1].source_ID, 80);
    }
    {   // DCM_data_length 3 with 2 bytes left: two pairs.
        const Parsed<TSSectionATSC_SVCT> s(
            SVCT(1).Field(4, 0).Field(12, 0x123).Field(1, 0).Field(7, 3).Bytes({0x85, 0x02}).Build(false));
        ASSERT_TRUE(s->defined_channels_map);
        EXPECT_EQ(s->defined_channels_map->first_virtual_channel, 0x123);
        const auto& r = s->defined_channels_map->ranges;
        // Each entry is one byte: 0x85 has the top bit set and 5 in the low seven, 0x02 has it
        // clear and gives 2. The third promised entry is dropped and not stored as zeros.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].range_defined, 1);
        EXPECT_EQ(r[0].channels_count, 5);
        EXPECT_EQ(r[1].range_defined, 0);
        EXPECT_EQ(r[1].channels_count, 2);
    }
    {   // record_count 5 with data for 2 entries.
        // An entry is 4 bytes: source_ID, four reserved bits and a 12-bit number. The reserved
        // bits are ones, so 0xF222 must come out as 0x222.
        const Parsed<TSSectionATSC_SVCT> s(SVCT(2).Field(4, 0).Field(12, 0x010).Field(1, 0).Field(7, 5)
                                               .Field(16, 0x1111).Field(4, 0xF).Field(12, 0x222)
                                               .Field(16, 0x3333).Field(4, 0xF).Field(12, 0x444).Build(false));
        ASSERT_TRUE(s->inverse_channel_map);
        EXPECT_FALSE(s->defined_channels_map || s->virtual_channel_map);
        EXPECT_EQ(s->inverse_channel_map->first_map_index, 0x010);
        const auto& e = s->inverse_channel_map->entries;
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0].source_ID, 0x1111);
        EXPECT_EQ(e[0].virtual_channel_number, 0x222);
        EXPECT_EQ(e[1].source_ID, 0x3333);
        EXPECT_EQ(e[1].virtual_channel_number, 0x444);
    }
    {   // Seven bytes after the header: nothing.
        const Parsed<TSSectionATSC_SVCT> s(SVCT(2).Bytes({0x00, 0x10, 0x05}).Build(false));
        // SVCT wrote 0xBEEF into the data, so 0 shows that the size check comes before any field
        // is stored.
        EXPECT_EQ(s->VCT_ID, 0);
        EXPECT_FALSE(s->inverse_channel_map);
    }
}

}   // namespace
