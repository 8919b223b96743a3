// The master guide and system time tables over sections from the test builder.

#include "ts/tables/atsc/TSSectionMGT.h"

#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed part is 88 bits, so 11 bytes precede the descriptors. Reserved fields are all ones,
// and the descriptor length is the true size; a test that needs a wrong one writes the fields
// itself.
void AddEntry(TSSectionBuilder& b, uint16_t type, uint16_t pid, uint8_t version, uint32_t size, const Bytes& descr)
{
    b.Field(16, type).Field(3, 7).Field(13, pid).Field(3, 7).Field(5, version).Field(32, size).Field(4, 0xF)
        .Field(12, descr.size()).Bytes(descr);
}

TEST(TSSectionMGT, Entries)
{
    TSSectionBuilder b = TSSectionBuilder::Long(0xC7, 0, 4);
    b.Field(8, 0).Field(16, 2);
    // The four different bytes of the size would expose a wrong byte order. The second entry has
    // version 31, the largest that five bits hold, and no descriptors.
    AddEntry(b, 0x0000, 0x1FFB, 3, 0x01020304, {0x80, 0x01, 0xAA});
    AddEntry(b, 0x0100, 0x1D00, 31, 500, {});
    // The outer loop has its own reserved bits and length in front. The expected length of 4
    // covers the tag, the length byte and two data bytes.
    b.BeginLoop().Descriptor(0x81, {1, 2}).EndLoop();
    const Bytes bytes = b.Build();
    const TSSectionMGT mgt(nullptr, bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(mgt.tables_defined, 2);
    ASSERT_EQ(mgt.tables.size(), 2u);
    const TSSectionMGT_Table& t = mgt.tables[0];
    EXPECT_EQ(t.table_type, 0);
    EXPECT_EQ(t.reserved1, 7);
    EXPECT_EQ(t.table_type_PID, 0x1FFB);
    EXPECT_EQ(t.reserved2, 7);
    EXPECT_EQ(t.table_type_version_number, 3);
    EXPECT_EQ(t.number_bytes, 0x01020304u);
    EXPECT_EQ(t.reserved3, 0xF);
    // The length counts bytes, not descriptors: one descriptor with a tag, a length byte and one
    // data byte makes 3.
    EXPECT_EQ(t.table_type_descriptors_length, 3);
    ASSERT_EQ(t.descriptors.size(), 1u);
    EXPECT_EQ(t.descriptors[0].tag, 0x80);
    EXPECT_EQ(t.descriptors[0].data[0], 0xAA);
    EXPECT_EQ(mgt.tables[1].table_type, 0x100);
    EXPECT_EQ(mgt.tables[1].table_type_version_number, 31);
    EXPECT_EQ(mgt.reserved, 0xF);
    EXPECT_EQ(mgt.descriptors_length, 4);
    ASSERT_EQ(mgt.descriptors.size(), 1u);
    EXPECT_EQ(mgt.descriptors[0].tag, 0x81);
}

TEST(TSSectionMGT, ShortAndEmpty)
{
    {   // tables_defined 3 with bytes for two: nothing after the entries.
        TSSectionBuilder b = TSSectionBuilder::Long(0xC7, 0);
        b.Field(8, 0).Field(16, 3);
        AddEntry(b, 1, 0x100, 0, 10, {});
        AddEntry(b, 2, 0x101, 0, 10, {});
        const Bytes bytes = b.Build(false);   // no CRC: the data ends with the second entry
        const TSSectionMGT mgt(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(mgt.tables.size(), 2u);
        // With no data after the second entry, the outer loop's fields keep their zeros; a
        // reserved field that had been read would show ones.
        EXPECT_EQ(mgt.reserved, 0);
        EXPECT_EQ(mgt.descriptors_length, 0);
        EXPECT_TRUE(mgt.descriptors.empty());
    }
    {   // tables_defined 0: the outer loop follows right away.
        TSSectionBuilder b = TSSectionBuilder::Long(0xC7, 0);
        // With no entries, the loop's two length bytes directly follow the count. Length 3 is the
        // tag 0x81, its length 1 and the byte 9.
        b.Field(8, 0).Field(16, 0).BeginLoop().Descriptor(0x81, {9}).EndLoop();
        const Bytes bytes = b.Build();
        const TSSectionMGT mgt(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_TRUE(mgt.tables.empty());
        EXPECT_EQ(mgt.descriptors_length, 3);
        ASSERT_EQ(mgt.descriptors.size(), 1u);
        EXPECT_EQ(mgt.descriptors[0].data[0], 9);
    }
    {   // An entry's descriptor loop runs past the section: what fits, then the entry loop ends.
        TSSectionBuilder b = TSSectionBuilder::Long(0xC7, 0);
        b.Field(8, 0).Field(16, 2);
        // The length promises 200 bytes, but the two descriptors take 3 + 4 = 7. Both are
        // complete, so both are kept, although the loop is cut short.
        b.Field(16, 1).Field(3, 7).Field(13, 0x100).Field(3, 7).Field(5, 0).Field(32, 0).Field(4, 0xF)
            .Field(12, 200).Descriptor(0x80, {1}).Descriptor(0x81, {2, 3});
        const Bytes bytes = b.Build(false);
        const TSSectionMGT mgt(nullptr, bytes.data(), int32_t(bytes.size()));
        ASSERT_EQ(mgt.tables.size(), 1u);
        EXPECT_EQ(mgt.tables[0].descriptors.size(), 2u);
        // The count promises a second entry, but the clipped loop has used all the data, so the
        // table list ends at one.
        EXPECT_EQ(mgt.reader.GetBitsLeft(), 0);
    }
    {   // Header only.
        // The byte 5 is present in the data, yet protocol_version is expected to be 0: below the
        // minimum size no field is stored.
        const Bytes bytes = TSSectionBuilder::Long(0xC7, 0).Field(8, 5).Build(false);
        const TSSectionMGT mgt(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(mgt.protocol_version, 0);
        EXPECT_TRUE(mgt.tables.empty());
    }
}

TEST(TSSectionSTT, Fields)
{
    // gps counts seconds from 1980-01-06 and time from 2001-01-01. For 86400 + 3 the result is
    // -7666 days plus one day and 3 seconds, which is -7665 days plus 3.
    struct Case {
        const char* name;
        uint32_t gps;
        Bytes descriptors;
        int64_t time;
        size_t count;
    };
    // 1980-01-06 is 7666 days before 2001-01-01.
    const Case cases[] = {
        {"GPS epoch, no descriptors", 0, {}, -7666LL * 86400, 0},
        {"one 5-byte descriptor", 86400 + 3, {0xA0, 0x03, 1, 2, 3}, -7665LL * 86400 + 3, 1},
        {"two descriptors", 0, {0xA0, 0x00, 0xA1, 0x01, 7}, -7666LL * 86400, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptors have no length field of their own and run up to the CRC. The case
        // without descriptors therefore also shows that the CRC is not parsed as one.
        const Bytes bytes = TSSectionBuilder::Long(0xCD, 0)
                                .Field(8, 1)
                                .Field(32, c.gps)
                                .Field(8, 18)
                                .Field(16, 0xC123)
                                .Bytes(c.descriptors)
                                .Build();
        const TSSectionSTT stt(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(stt.protocol_version, 1);
        EXPECT_EQ(stt.system_time, c.time);
        // The offset is reported but not applied: system_time above is expected without the 18
        // seconds taken off, so a caller who wants UTC has to do that.
        EXPECT_EQ(stt.GPS_UTC_offset, 18);
        EXPECT_EQ(stt.daylight_savings, 0xC123);
        ASSERT_EQ(stt.descriptors.size(), c.count);
        if (c.count) {
            EXPECT_EQ(stt.descriptors[0].tag, 0xA0);
        }
    }
    // Five body bytes are fewer than the eight of the fixed fields, so even the complete time
    // value 99 is not taken over.
    const Bytes shortSTT = TSSectionBuilder::Long(0xCD, 0).Field(8, 1).Field(32, 99).Build(false);
    const TSSectionSTT stt(nullptr, shortSTT.data(), int32_t(shortSTT.size()));
    EXPECT_EQ(stt.protocol_version, 0);
    EXPECT_EQ(stt.system_time, 0);
}

}   // namespace
