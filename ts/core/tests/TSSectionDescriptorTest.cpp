/*
 * Checks the descriptor record and what is built on it: reading a loop of descriptors from a bit
 * reader, copying records, creating typed records through a replaceable factory, and dumping them
 * as lines. Loop cases come from a table that gives the bytes, the expected records and the final
 * reader position. The dump tests catch the printed lines in a sink and compare both text and
 * indent level. The test that installs a factory puts the earlier one back, because the setting
 * outlives the test.
 */
#include "ts/core/TSSectionDescriptor.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/testing/TSCaptureSink.h"

#include "foundation/BitStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>
#include <vector>

namespace {

struct Record {
    uint8_t tag;
    std::vector<uint8_t> payload;
};

// start is a byte position and loopLength is signed, as negative lengths are tried too. end is
// checked twice, as the value returned and as the position the reader is left at.
struct LoopCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int start;
    int loopLength;
    std::vector<Record> records;
    int end;
};

// The end is start plus loopLength, held between 0 and the data size: 0 + 100 over 7 bytes gives
// 7, and 4 - 10 gives 0. It does not depend on how far the descriptors reach. With a loop of 2,
// the 5-byte descriptor is read whole, yet the reader goes back to 2. A descriptor whose payload
// runs past the data is dropped.
const LoopCase kLoopCases[] = {
    {"loop length 0", {0x48, 0x01, 0xAA}, 0, 0, {}, 0},
    {"loop longer than the data", {0x48, 0x01, 0xAA, 0x49, 0x05, 0x01, 0x02}, 0, 100, {{0x48, {0xAA}}}, 7},
    {"descriptor past the loop end, inside the reader", {0x48, 0x03, 0x01, 0x02, 0x03, 0x99}, 0, 2,
     {{0x48, {0x01, 0x02, 0x03}}}, 2},
    {"descriptor past the reader", {0x48, 0x04, 0x01, 0x02}, 0, 4, {}, 4},
    {"under 2 bytes left", {0x00, 0x00, 0x48}, 2, 1, {}, 3},
    {"last loop byte is a tag", {0x40, 0x00, 0x48, 0x02, 0xAB, 0xCD, 0x77}, 0, 3, {{0x40, {}}, {0x48, {0xAB, 0xCD}}},
     3},
    {"descriptor of length 0", {0xFF, 0x42, 0x00, 0x43, 0x01, 0x05}, 1, 5, {{0x42, {}}, {0x43, {0x05}}}, 6},
    {"negative length moves back", {0x48, 0x01, 0xAA, 0x00, 0x00}, 4, -3, {}, 1},
    {"negative length stops at 0", {0x48, 0x01, 0xAA, 0x00, 0x00}, 4, -10, {}, 0},
};

TEST(TSSectionDescriptorTest, LoopReaderEdgeCases)
{
    const TSSectionEnvironmentRef environment(new TSSectionEnvironment);
    for (const LoopCase& c : kLoopCases) {
        SCOPED_TRACE(c.name);
        // Exact-size heap copy, so that a read past the reader shows under ASan.
        std::vector<uint8_t> bytes(c.bytes);
        BitStream reader(bytes.data(), int32_t(bytes.size()));
        reader.SetBytePosition(c.start);
        std::vector<TSSectionDescriptor> out;
        const uint8_t kept[] = {0x11};
        out.emplace_back(environment, 0x0E, 1, kept);   // appended to, never cleared
        EXPECT_EQ(TSReadDescriptorLoop(environment, out, reader, c.loopLength), c.end);
        EXPECT_EQ(reader.GetBytePosition(), c.end);
        EXPECT_EQ(reader.GetBitOffset(), 0);
        // The extra one is the record put in beforehand. This must be an ASSERT, since the loop
        // below indexes out[i + 1] and would run past a shorter vector.
        ASSERT_EQ(out.size(), c.records.size() + 1);
        EXPECT_EQ(out[0].tag, 0x0E);
        for (size_t i = 0; i < c.records.size(); i++) {
            const TSSectionDescriptor& d = out[i + 1];
            EXPECT_EQ(d.tag, c.records[i].tag);
            ASSERT_EQ(d.length, c.records[i].payload.size());
            EXPECT_EQ(std::vector<uint8_t>(d.data, d.data + d.length), c.records[i].payload);
            EXPECT_EQ(d.environment, environment);
        }
    }
}

// Ownership is followed through the reference count of the environment: each record that holds it
// adds one, and destroying or overwriting the record gives it back.
TEST(TSSectionDescriptorTest, RecordIsAValueHoldingTheEnvironment)
{
    const TSSectionEnvironmentRef environment(new TSSectionEnvironment);
    const TSSectionEnvironmentRef other(new TSSectionEnvironment);
    // Large enough for the full length passed below, 0x103 = 259 bytes, of which the record takes
    // just 0x03 = 3.
    const uint8_t payload[300] = {1, 2, 3, 4};
    // Tag and length keep their low 8 bits.
    TSSectionDescriptor d(environment, 0x148, 0x103, payload);
    EXPECT_EQ(d.tag, 0x48);
    EXPECT_EQ(d.length, 3);
    EXPECT_EQ(d.data[2], 3);
    for (size_t i = 3; i < sizeof d.data; i++)
        ASSERT_EQ(d.data[i], 0) << i;   // fixed-offset reads of short payloads see 0
    // One reference is the local variable and one is in d.
    EXPECT_EQ(environment.use_count(), 2);
    {
        TSSectionDescriptor copy(d);
        EXPECT_EQ(environment.use_count(), 3);
        EXPECT_EQ(std::memcmp(copy.data, d.data, sizeof d.data), 0);
        // Three copies of d take the count from 3 to 6.
        std::vector<TSSectionDescriptor> list(3, d);
        EXPECT_EQ(environment.use_count(), 6);
        TSSectionDescriptor assigned(other, 0x40, 0, nullptr);
        EXPECT_EQ(other.use_count(), 2);
        // Assignment must drop the old environment and take the new one: other falls from 2 to 1,
        // and environment rises from 6 to 7.
        assigned = d;
        EXPECT_EQ(other.use_count(), 1);
        EXPECT_EQ(environment.use_count(), 7);
        EXPECT_EQ(assigned.tag, 0x48);
        EXPECT_EQ(assigned.length, 3);
    }
    // The inner scope has released five references: copy, the three list elements and assigned.
    EXPECT_EQ(environment.use_count(), 2);
    TSSectionDescriptor empty(nullptr, 0x05, 0, nullptr);
    EXPECT_EQ(empty.environment, nullptr);
}

// Stands in for a typed descriptor: it inherits the constructors and adds one named field, so its
// output can be told from that of the generic record.
struct TypedService : TSSectionDescriptor {
    using TSSectionDescriptor::TSSectionDescriptor;
    void FillDebugEntry(TSDebugEntry& entry) const override
    {
        entry.AddChild(std::make_unique<TSDebugEntry>("service_type", kTSDebugHex, &data[0], 1));
    }
};

// Knows tag 0x48 alone. Returning null is the agreed answer for other tags, and Create then builds
// the generic record.
std::unique_ptr<TSSectionDescriptor> ServiceOnlyFactory(const TSSectionEnvironmentRef& e, uint8_t tag, uint8_t length,
                                                        const uint8_t* bytes, bool)
{
    if (tag == 0x48)
        return std::make_unique<TypedService>(e, tag, length, bytes);
    return nullptr;
}

// Tag and length are cut to 8 bits on this path as well: 0x10A becomes 0x0A and 0x104 becomes 4.
TEST(TSSectionDescriptorTest, CreateWithoutAFactoryGivesTheGenericRecord)
{
    const TSSectionEnvironmentRef environment(new TSSectionEnvironment);
    const uint8_t payload[] = {'e', 'n', 'g', 0x01};
    auto d = TSSectionDescriptor::Create(environment, 0x10A, 0x104, payload, true);
    // The pointer is dereferenced so that typeid gives the type of the object itself, not of the
    // pointer.
    EXPECT_EQ(typeid(*d), typeid(TSSectionDescriptor));
    EXPECT_EQ(d->tag, 0x0A);
    EXPECT_EQ(d->length, 4);
    EXPECT_EQ(d->data[3], 0x01);
    EXPECT_EQ(environment.use_count(), 2);
}

TEST(TSSectionDescriptorTest, CreateUsesTheInstalledFactory)
{
    // The setter returns the factory it replaces, kept here for the restoring call at the end. The
    // checks between are EXPECTs, so a failed one does not skip that call.
    const TSDescriptorFactory previous = TSSetDescriptorFactory(&ServiceOnlyFactory);
    const uint8_t payload[] = {0x19};
    EXPECT_EQ(typeid(*TSSectionDescriptor::Create(nullptr, 0x48, 1, payload, false)), typeid(TypedService));
    EXPECT_EQ(typeid(*TSSectionDescriptor::Create(nullptr, 0x49, 1, payload, false)), typeid(TSSectionDescriptor));

    // The typed fields land under the tag entry, the raw bytes under "Raw Data".
    TSSectionDescriptor record(nullptr, 0x48, 1, payload);
    // Must exist before Dump, as it collects the lines printed from then on.
    TSCaptureSink sink;
    record.Dump();
    // The record is generic, yet service_type appears, because dumping goes through the factory to
    // a typed record. Byte 0x19 is not printable, so the text line shows a dot.
    const std::vector<TSDumpLine> expected = {
        {0, "Tag DESCR_SERVICE"}, {1, "service_type 0x19 "}, {1, "Raw Data "},
        {2, "Length 1 "},         {2, "Data 19 "},           {2, "Data . "},
    };
    EXPECT_EQ(sink.Take(), expected);
    TSSetDescriptorFactory(previous);
}

// With no typed class for the tag, the generic fields are the raw bytes themselves, so the same
// three lines come once under the tag and once more under "Raw Data".
TEST(TSSectionDescriptorTest, UnlistedTagShowsItsBytesTwice)
{
    const uint8_t payload[] = {'A', 'B'};
    TSSectionDescriptor record(nullptr, 0x99, 2, payload);
    TSCaptureSink sink;
    record.Dump();
    const std::vector<TSDumpLine> expected = {
        {0, "Tag 0x99"},      {1, "Length 2 "}, {1, "Data 41 42 "}, {1, "Data AB "},
        {1, "Raw Data "},     {2, "Length 2 "}, {2, "Data 41 42 "}, {2, "Data AB "},
    };
    EXPECT_EQ(sink.Take(), expected);
}

// An entry without a value is itself turned into the tag entry, while one that has a value is left
// alone and gets the tag as a child.
TEST(TSSectionDescriptorTest, TagEntryFollowsTheFillingRule)
{
    TSSectionDescriptor record(nullptr, 0x0A, 0, nullptr);
    // A heading is renamed "Tag"; with DVB tags only, 0x0A has no name.
    TSDebugEntry heading("Descriptor");
    record.FillDebugEntryTyped(heading, false);
    EXPECT_STREQ(heading.GetName(), "Tag");
    EXPECT_EQ(heading.GetValueType(), kTSDebugDvbDescriptorTag);
    char line[kTSDebugLineSize];
    heading.FormatLine(line, sizeof line);
    EXPECT_STREQ(line, "Tag 0x0A");

    // An entry that carries a value keeps it and gains a "Tag" child.
    const uint8_t one = 1;
    TSDebugEntry valued("count", kTSDebugDecimal, &one, 1);
    record.FillDebugEntryTyped(valued, true);
    EXPECT_STREQ(valued.GetName(), "count");
    // An ASSERT, because the next line takes the first child.
    ASSERT_FALSE(valued.GetChildren().empty());
    valued.GetChildren()[0]->FormatLine(line, sizeof line);
    EXPECT_STREQ(line, "Tag DESCR_ISO_639_LANGUAGE");
}

// Two records must give two children under root, in list order.
TEST(TSSectionDescriptorTest, DescriptorListAddsOneHeadingPerRecord)
{
    const uint8_t hdmv[] = {'H', 'D', 'M', 'V'};
    std::vector<TSSectionDescriptor> list = {{nullptr, 0x05, 4, hdmv}, {nullptr, 0x52, 0, nullptr}};
    TSDebugEntry root("PMT", kTSDebugDecimal, hdmv, 1);
    TSDebugAddDescriptorList(root, list);
    ASSERT_EQ(root.GetChildren().size(), 2u);
    TSCaptureSink sink;
    root.GetChildren()[1]->Print(0);
    // Both data lines remain for an empty payload. The hex form adds a space after each byte and
    // the text form one space after the whole text, which leaves "Data " and "Data  ".
    const std::vector<TSDumpLine> expected = {
        {0, "Tag DESCR_STREAM_ID"}, {1, "Length 0 "}, {1, "Data "},   {1, "Data  "},
        {1, "Raw Data "},           {2, "Length 0 "}, {2, "Data "},   {2, "Data  "},
    };
    EXPECT_EQ(sink.Take(), expected);
    char line[kTSDebugLineSize];
    root.GetChildren()[0]->FormatLine(line, sizeof line);
    EXPECT_STREQ(line, "Tag DESCR_REGISTRATION");
}

}   // namespace
