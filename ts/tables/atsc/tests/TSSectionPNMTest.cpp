// The program name and program information messages and the content identification section.

#include "ts/tables/atsc/TSSectionPNM.h"

#include "TSATSCTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace atsctest;

// The length goes into one byte ahead of the characters, so a text of more than 255 would wrap it;
// the longest used here has 40. An empty text still gives one byte, 0.
Bytes Name(const std::string& text)
{
    Bytes b{uint8_t(text.size())};
    for (char c : text)
        b.push_back(uint8_t(c));
    return b;
}

// The builder comes back unfinished: a test appends the count byte of the additional names and the
// descriptors, or leaves them out to get a cut section. The fixed fields take 80 bits, which with
// the 3 header bytes puts the program name's length byte at offset 13.
TSSectionBuilder PNM(uint8_t version, uint16_t id, const std::string& name, const std::string& alternate)
{
    TSSectionBuilder b = TSSectionBuilder::Short(0xC1);
    b.Field(3, 7).Field(5, version).Field(24, 0x656E67).Field(16, id).Field(8, 0xFF).Field(8, 4).Field(8, 5);
    // The second flag is the only one cleared, so reading it one bit early or late shows up as a
    // 1.
    b.Field(1, 1).Field(1, 0).Field(1, 1).Field(1, 1).Field(4, 0xF);
    return b.Bytes(Name(name)).Bytes(Name(alternate));
}

TEST(TSSectionATSC_PNM, Fields)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::u16string> additional;
        std::vector<uint8_t> descriptorTags;
    };
    // The count sits in the low 3 bits of a byte whose upper 5 are set: 0xF8 for none, 0xFA for
    // two. An empty additional name still counts and must keep its place in the list.
    const Case cases[] = {
        {"no additional names: the descriptors right after the count",
         PNM(9, 0x1234, "Movie", "Film").Field(5, 0x1F).Field(3, 0).Descriptor(0x80, {1}).Descriptor(0x81, {}).Build(),
         {}, {0x80, 0x81}},
        {"two additional names, then a descriptor",
         PNM(9, 0x1234, "Movie", "Film").Field(5, 0x1F).Field(3, 2).Bytes(Name("One")).Bytes(Name("")).Descriptor(0x82, {7})
             .Build(),
         {u"One", u""}, {0x82}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<TSSectionATSC_PNM> p(c.bytes);
        EXPECT_EQ(p->version_number, 9);
        EXPECT_EQ(p->table_id_extension, 0x1234);
        // The upper half of the key holds the table id above the 16-bit extension: 0xC1 << 16 |
        // 0x1234 = 0xC11234.
        EXPECT_EQ(p->GetKey() >> 32, 0xC11234u);
        EXPECT_EQ(p->ISO_639_language_code, 0x656E67u);
        EXPECT_EQ(p->sequence, 4);
        EXPECT_EQ(p->program_epoch_number, 5);
        EXPECT_EQ(p->display_name_when_not_auth, 1);
        EXPECT_EQ(p->use_alt_name_in_purchase_history, 0);
        EXPECT_EQ(p->use_alt_name_if_not_auth, 1);
        EXPECT_EQ(p->display_ratings, 1);
        EXPECT_EQ(Text(p->program_name), u"Movie");
        EXPECT_EQ(Text(p->alternate_program_name), u"Film");
        EXPECT_EQ(p->additional_name_count, int32_t(c.additional.size()));
        // A mismatch ends the test here, since the loop would otherwise index past the parsed
        // names.
        ASSERT_EQ(p->additional_names.size(), c.additional.size());
        for (size_t i = 0; i < c.additional.size(); ++i)
            EXPECT_EQ(Text(p->additional_names[i]), c.additional[i]) << i;
        ASSERT_EQ(p->descriptors.size(), c.descriptorTags.size());
        for (size_t i = 0; i < c.descriptorTags.size(); ++i)
            EXPECT_EQ(p->descriptors[i].tag, c.descriptorTags[i]) << i;
    }
}

// The other two sections differ from a in one field: b in the version, other in the extension. A
// new version stays the same table, a new extension makes a different one.
TEST(TSSectionATSC_PNM, VersionsAndTables)
{
    const Parsed<TSSectionATSC_PNM> a(PNM(1, 0x0042, "A", "").Field(8, 0xF8).Build());
    const Parsed<TSSectionATSC_PNM> b(PNM(2, 0x0042, "A", "").Field(8, 0xF8).Build());
    const Parsed<TSSectionATSC_PNM> other(PNM(1, 0x0043, "A", "").Field(8, 0xF8).Build());
    EXPECT_TRUE(a->IsSameTable(*b));
    EXPECT_FALSE(a->IsSameVersion(*b));
    EXPECT_TRUE(a->IsSameVersion(*a));
    EXPECT_FALSE(a->IsSameTable(*other));
}

TEST(TSSectionATSC_PNM, ShortSections)
{
    // 13 bytes: the base header alone.
    const Bytes full = PNM(9, 0x1234, "Movie", "Film").Field(8, 0xF8).Build();
    // These bytes do hold version 9 and the extension, yet both must stay 0: the fixed part on its
    // own counts as too short to parse.
    const Bytes thirteen(full.begin(), full.begin() + 13);
    const Parsed<TSSectionATSC_PNM> p(thirteen);
    EXPECT_EQ(p->version_number, 0);
    EXPECT_EQ(p->table_id_extension, 0);
    EXPECT_EQ(p->ISO_639_language_code, 0u);
    EXPECT_EQ(p->program_name.Length(), 0);
    EXPECT_EQ(p->alternate_program_name.Length(), 0);

    // A name whose length runs past the data is cut there; nothing after it is read.
    struct Case {
        const char* name;
        Bytes bytes;
        std::u16string program, alternate;
    };
    // Without the CRC the data ends with the names. The first case keeps the 13 fixed bytes, the
    // length byte and 6 of the 40 characters, hence 14 + 6.
    const Bytes longName = PNM(3, 1, std::string(40, 'N'), "").Build(false);
    const Case cases[] = {
        {"program name cut", Bytes(longName.begin(), longName.begin() + 14 + 6), std::u16string(6, u'N'), u""},
        {"alternate name's length byte is the last byte", [] {
             Bytes b = PNM(3, 1, "Hi", "").Build(false);
             // The last byte is the alternate name's length, 0. Set to 30 it promises characters
             // that don't follow, and the name must come out empty.
             b.back() = 30;
             return b;
         }(), u"Hi", u""},
        {"no byte for the alternate name", [] {
             Bytes b = PNM(3, 1, "Hi", "").Build(false);
             b.pop_back();
             return b;
         }(), u"Hi", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<TSSectionATSC_PNM> q(c.bytes);
        // A cut name doesn't discard the fixed fields before it.
        EXPECT_EQ(q->version_number, 3);
        EXPECT_EQ(Text(q->program_name), c.program);
        EXPECT_EQ(Text(q->alternate_program_name), c.alternate);
        EXPECT_TRUE(q->additional_names.empty());
        EXPECT_TRUE(q->descriptors.empty());
    }
}

TEST(TSSectionATSC_PIM, OnlyTheBase)
{
    const Bytes bytes = TSSectionBuilder::Short(0xC0).Bytes({1, 2, 3, 4, 5, 6}).Build();
    const Parsed<TSSectionATSC_PIM> p(bytes);
    EXPECT_EQ(p->table_id, 0xC0);
    // Six payload bytes and 4 of CRC; the 3 header bytes aren't counted.
    EXPECT_EQ(p->section_length, 10);
    EXPECT_FALSE(p->hasLongHeader);
    EXPECT_TRUE(p->hasCRC);
    EXPECT_EQ(p->CRC_32, TSTestCRC32(bytes.data(), bytes.size() - 4));
    // The reader still stands just behind the header, so the payload is left unread.
    EXPECT_EQ(p->reader.GetBytePosition(), 3);
}

TEST(TSSectionPCI, Fields)
{
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t contentID, duration;
        size_t descriptors;
    };
    // The fixed part is 32 + 24 + 4 + 12 bits, 9 bytes. The last case ends after 8, so contentID
    // stays 0 even though all its bits are present.
    const Case cases[] = {
        {"no descriptors", TSSectionBuilder::Long(0xC5, 1).Field(32, 0xCAFEF00D).Field(24, 0x013045).Field(4, 0xF)
                               .Field(12, 0).Build(), 0xCAFEF00D, 0x013045, 0},
        {"two descriptors", TSSectionBuilder::Long(0xC5, 1).Field(32, 1).Field(24, 2).BeginLoop().Descriptor(0x80, {1})
                                .Descriptor(0x81, {}).EndLoop().Build(), 1, 2, 2},
        {"eight bytes after the header: nothing read",
         TSSectionBuilder::Long(0xC5, 1).Field(32, 1).Field(24, 2).Field(8, 0xF0).Build(false), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<TSSectionPCI> p(c.bytes);
        EXPECT_TRUE(p->hasLongHeader);
        EXPECT_EQ(p->table_id_extension, 1);
        EXPECT_EQ(p->contentID, c.contentID);
        EXPECT_EQ(p->durationHMS, c.duration);
        EXPECT_EQ(p->descriptors.size(), c.descriptors);
    }
}

}   // namespace
