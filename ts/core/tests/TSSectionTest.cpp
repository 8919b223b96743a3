/*
 * Checks how a section is parsed from raw bytes, how its 64-bit key is formed and compared, and
 * how the factory picks a typed class. Expected header values sit in a table that also covers cut
 * and inconsistent input. The key tests then use sections that differ in one property at a time,
 * such as version or section number. Small helpers for masks, BCD and GPS time are tested on plain
 * values, and the factory tests at the end install a factory and restore the earlier one.
 */
#include "ts/core/TSSection.h"

#include "ts/testing/TSSectionBuilder.h"

#include "foundation/CRC32MPEG2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <typeinfo>
#include <vector>

namespace {

// The 13 in section_length counts the bytes after the length field, so the whole section has 3 +
// 13 = 16. In 0xE1 0x00 the top three bits are set filler and the lower 13 give the PID 0x100.
const std::vector<uint8_t> kPat = {
    0x00,                    // table_id: PAT
    0xB0, 0x0D,              // syntax=1, section_length=13
    0x00, 0x01,              // transport_stream_id=1
    0xC1,                    // version=0, current_next=1
    0x00, 0x00,              // section_number, last_section_number
    0x00, 0x01, 0xE1, 0x00,  // program 1 -> PMT PID 0x100
    0xE8, 0xF9, 0x5E, 0x7D,  // CRC_32
};

TSSectionEnvironmentRef NewEnvironment() { return TSSectionEnvironmentRef(new TSSectionEnvironment); }

TEST(TSSectionTest, BuilderWritesTheHandWrittenPat)
{
    const auto built = TSSectionBuilder::Long(0x00, 1).Field(16, 1).Field(3, 7).Field(13, 0x100).Build();
    EXPECT_EQ(built, kPat);
    // Running the CRC over a section together with its own CRC_32 gives 0, which proves the stored
    // value without naming it.
    EXPECT_EQ(CRC32MPEG2(built.data(), int32_t(built.size()), 0xFFFFFFFF), 0u);
}

// longHeader and crc are the flags passed to the constructor, and the remaining fields are what it
// must produce. Flags and bytes are independent, so a case may contradict its own syntax bit.
struct HeaderCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool longHeader, crc;
    uint8_t tableID, syntax;
    uint16_t sectionLength, extension;
    uint8_t version, cni, sectionNumber, lastSectionNumber;
    uint32_t crc32;
    int32_t payloadLength, readerPosition;
    uint64_t key;
};

std::vector<uint8_t> Pmt200Of100()
{
    // section_length says 200, only 100 bytes are given.
    auto b = TSSectionBuilder::Long(0x02, 7, 3, true, 0, 0).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 0);
    std::vector<uint8_t> bytes = b.Build(false, 200);
    // The bytes from 12 on, after the 8-byte header and 4 bytes of PMT fields, are set to their
    // own index. The last four are then 0x60 to 0x63, so a CRC taken from the end of the data
    // reads 0x60616263.
    bytes.resize(100);
    for (size_t i = 12; i < 100; i++)
        bytes[i] = uint8_t(i);
    return bytes;
}

std::vector<HeaderCase> HeaderCases()
{
    const auto tot = TSSectionBuilder::Short(0x73).Field(40, 0xC07912450000).Bytes({0xF0, 0x00}).Build(true);
    // The section has 3 + 11 = 14 bytes, which puts the CRC at bytes 10 to 13, high byte first.
    const uint32_t totCRC = uint32_t(tot[10]) << 24 | uint32_t(tot[11]) << 16 | uint32_t(tot[12]) << 8 | tot[13];
    // Byte 0xC5 is 11 00010 1 in binary: version 2 and current_next 1. The class flag makes the
    // header read these fields, while the key, which follows the syntax bit, keeps just the
    // table_id.
    const auto longButNoSyntax = TSSectionBuilder::Short(0x40).Bytes({0x12, 0x34, 0xC5, 0x02, 0x03}).Build(false);
    // payloadLength counts from byte 3 even with a long header: the PAT gives 16 - 3 - 4 = 9
    // although the reader stands at 8. The key ignores the flags, so both PAT cases share one. For
    // the 7-byte input, the absent last_section_number counts as 0 in the key.
    return {
        {"PAT", kPat, true, true, 0x00, 1, 13, 1, 0, 1, 0, 0, 0xE8F95E7D, 9, 8, 0x0000000101000000},
        {"PAT without the flags", kPat, false, false, 0x00, 1, 13, 0, 0, 0, 0, 0, 0, 13, 3, 0x0000000101000000},
        {"length 200 of 100 bytes", Pmt200Of100(), true, true, 0x02, 1, 200, 7, 3, 1, 0, 0, 0x60616263, 93, 8,
         0x0002000701000000},
        {"short header with CRC", tot, false, true, 0x73, 0, 11, 0, 0, 0, 0, 0, totCRC, 7, 3, 0x0073000000000000},
        {"long-header class, syntax 0", longButNoSyntax, true, false, 0x40, 0, 5, 0x1234, 2, 1, 2, 3, 0, 5, 8,
         0x0040000000000000},
        // With a CRC the payload must exceed 4 bytes before one is read.
        {"CRC past the data", {0x02, 0xB0, 0xC8, 1, 2, 3, 4}, false, true, 0x02, 1, 200, 0, 0, 0, 0, 0, 0, 4, 3,
         0x0002010201040000},
        {"one payload byte before the CRC", {0x02, 0x30, 0xC8, 9, 1, 2, 3, 4}, false, true, 0x02, 0, 200, 0, 0, 0, 0,
         0, 0x01020304, 1, 3, 0x0002000000000000},
        // The header stays 0; the key still takes the table_id byte that is there.
        {"2 bytes", {0x02, 0xB0}, true, true, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0002000000000000},
        {"3 bytes", {0x42, 0xF0, 0x05}, true, true, 0x42, 1, 5, 0, 0, 0, 0, 0, 0, 0, 3, 0x0042000000000000},
    };
}

// Sizes come from the bytes given, not from section_length, which may claim more than there is.
TEST(TSSectionTest, ReadsTheGenericHeader)
{
    for (const HeaderCase& c : HeaderCases()) {
        SCOPED_TRACE(c.name);
        TSSection s(NewEnvironment(), c.bytes.data(), int32_t(c.bytes.size()), c.longHeader, c.crc);
        EXPECT_EQ(s.length, int32_t(c.bytes.size()));
        EXPECT_EQ(std::memcmp(s.bytes.Get(), c.bytes.data(), c.bytes.size()), 0);
        // -2 marks a PID that has not been set; parsing does not supply one.
        EXPECT_EQ(s.PID, -2);
        EXPECT_EQ(s.table_id, c.tableID);
        EXPECT_EQ(s.section_syntax_indicator, c.syntax);
        EXPECT_EQ(s.section_length, c.sectionLength);
        EXPECT_EQ(s.table_id_extension, c.extension);
        EXPECT_EQ(s.version_number, c.version);
        EXPECT_EQ(s.current_next_indicator, c.cni);
        EXPECT_EQ(s.section_number, c.sectionNumber);
        EXPECT_EQ(s.last_section_number, c.lastSectionNumber);
        EXPECT_EQ(s.CRC_32, c.crc32);
        EXPECT_EQ(s.payloadLength, c.payloadLength);
        EXPECT_EQ(s.reader.GetBytePosition(), c.readerPosition);
        EXPECT_EQ(s.reader.GetBitOffset(), 0);
        EXPECT_EQ(s.GetKey(), c.key) << std::hex << s.GetKey();
    }
}

// From the top, the key 0x0042123401030700 holds a zero byte, table_id 42, extension 1234,
// current_next 01, section 03, last section 07 and another zero byte. The version is left out, so
// composing with 99 gives the same key, and it has to be compared separately.
TEST(TSSectionTest, KeysIdentifyTheSectionOfATable)
{
    const auto v1 = TSSectionBuilder::Long(0x42, 0x1234, 5, true, 3, 7).Build();
    const auto v2 = TSSectionBuilder::Long(0x42, 0x1234, 6, true, 3, 7).Build();
    const auto other = TSSectionBuilder::Long(0x42, 0x1234, 5, true, 4, 7).Build();
    TSSection a(nullptr, v1.data(), int32_t(v1.size()), true, true);
    TSSection b(nullptr, v2.data(), int32_t(v2.size()), true, true);
    TSSection c(nullptr, other.data(), int32_t(other.size()), true, true);
    EXPECT_EQ(a.GetKey(), 0x0042123401030700u);
    EXPECT_EQ(a.GetKey(), TSSectionComposeKey(0x42, 0x1234, 99, 1, 3, 7));
    EXPECT_TRUE(a.IsSameTable(b));
    EXPECT_FALSE(a.IsSameVersion(b));
    EXPECT_TRUE(a.IsSameVersion(a));
    // The section number is part of the key, so section 4 does not count as the same table as
    // section 3.
    EXPECT_FALSE(a.IsSameTable(c));
    EXPECT_EQ(b.GetVersion(), 6);
}

// Four payload bytes after the 8-byte header put 0xBE 0xEF at offsets 12 and 13. They replace the
// extension in the key, while the parsed table_id_extension stays 0x1111.
TEST(TSSectionTest, AtscProgramNameKeyTakesBytes12And13)
{
    const auto bytes = TSSectionBuilder::Long(0xC1, 0x1111).Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xBE, 0xEF, 0x00}).Build();
    TSSection s(nullptr, bytes.data(), int32_t(bytes.size()), true, true);
    EXPECT_EQ(s.table_id_extension, 0x1111);
    EXPECT_EQ(s.GetKey(), TSSectionComposeKey(0xC1, 0xBEEF, 0, 1, 0, 0));
}

// For these table ids the key carries a CRC of the content: its upper 16 bits go in the extension
// slot, the next byte in the section number and the lowest in the last section number.
TEST(TSSectionTest, AtscContentKeysFollowEveryByteBeforeTheCRC)
{
    for (uint8_t tableID : {0xC2, 0xC3, 0xC4}) {
        SCOPED_TRACE(int(tableID));
        const auto sample = TSSectionBuilder::Long(tableID, 0).Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).Build();
        const uint64_t base = TSSectionKey(sample.data(), int32_t(sample.size()));
        // The stored CRC, the last four bytes, is left out. That is why flipping a bit there keeps
        // the key, while a flip in an earlier byte changes it.
        const uint32_t crc = CRC32MPEG2(sample.data(), int32_t(sample.size() - 4), 0xFFFFFFFF);
        EXPECT_EQ(base, TSSectionComposeKey(tableID, uint16_t(crc >> 16), 0, 1, uint8_t(crc >> 8), uint8_t(crc)));
        for (size_t i = 0; i < sample.size(); i++) {
            auto flipped = sample;
            flipped[i] ^= 0x01;
            const uint64_t key = TSSectionKey(flipped.data(), int32_t(flipped.size()));
            if (i < sample.size() - 4)
                EXPECT_NE(key, base) << "byte " << i;
            else
                EXPECT_EQ(key, base) << "CRC byte " << i;
        }
    }
    // Under 4 bytes the CRC runs over nothing: its initial value.
    const uint8_t three[] = {0xC2, 0x00, 0x00};
    // With the initial value 0xFFFFFFFF the extension and both section number slots are filled
    // with ones, and the current_next slot is 0.
    EXPECT_EQ(TSSectionKey(three, 3), 0x00C2FFFF00FFFF00u);
}

TEST(TSSectionTest, MatchesMaskedBytes)
{
    const auto pmt = TSSectionBuilder::Long(0x02, 1).Build();
    const auto pat = TSSectionBuilder::Long(0x00, 1).Build();
    TSSection pmtSection(nullptr, pmt.data(), int32_t(pmt.size()), true, true);
    TSSection patSection(nullptr, pat.data(), int32_t(pat.size()), true, true);
    const uint8_t pmtValue[] = {0x02};
    const uint8_t fullMask[] = {0xFF};
    EXPECT_TRUE(pmtSection.Matches(pmtValue, fullMask, 1));
    EXPECT_FALSE(patSection.Matches(pmtValue, fullMask, 1));
    const uint8_t zeros[4] = {};
    // A zero mask byte matches whatever the value is, so even 0x02 passes here. Such positions
    // have to be skipped before the value is read, as pmtValue holds one byte for a count of 4.
    EXPECT_TRUE(pmtSection.Matches(pmtValue, zeros, 4));
    EXPECT_TRUE(patSection.Matches(zeros, zeros, 4));
    // The value byte is compared unmasked: 0x02 & 0x0F == 0x02.
    const uint8_t lowNibble[] = {0x0F};
    const uint8_t value12[] = {0x12};
    EXPECT_TRUE(pmtSection.Matches(pmtValue, lowNibble, 1));
    // 0x02 & 0x0F is 0x02, which can't equal 0x12: a value with bits outside its mask does not
    // match.
    EXPECT_FALSE(pmtSection.Matches(value12, lowNibble, 1));

    // Past the copy only a zero mask matches, and nothing there is read.
    const uint8_t shortBytes[] = {0x02, 0xB0, 0x00};
    TSSection tiny(nullptr, shortBytes, 3, false, false);
    const uint8_t value[8] = {0x02};
    uint8_t mask[8] = {0xFF};
    EXPECT_TRUE(tiny.Matches(value, mask, 8));
    // Byte 5 lies past the 3-byte copy, so a single mask bit there is enough to fail, even though
    // the value byte is 0.
    mask[5] = 0x01;
    EXPECT_FALSE(tiny.Matches(value, mask, 8));
}

// In 0xDB, binary 11 01101 1, the middle five bits give version 13. The second array has the same
// byte, but its syntax bit is clear, so the version is 0, as it is when the data is too short.
TEST(TSSectionTest, RawHeaderHelpers)
{
    const uint8_t longBytes[] = {0x02, 0xB0, 0x0D, 0x00, 0x01, 0xDB, 0x00, 0x00};   // version 13
    const uint8_t shortBytes[] = {0x70, 0x70, 0x05, 0x00, 0x01, 0xDB};
    EXPECT_EQ(TSSectionVersionOf(longBytes, 8), 13);
    EXPECT_EQ(TSSectionVersionOf(shortBytes, 6), 0);
    EXPECT_EQ(TSSectionVersionOf(longBytes, 2), 0);
    const uint8_t length12[] = {0xFA, 0xBC};
    // The upper four bits of the first byte are dropped: 0xFABC gives 0xABC.
    EXPECT_EQ(TSReadLength12(length12), 0xABC);
    EXPECT_EQ(TSSectionKeyMask(false, false, false, false), 0x00FF000000000000u);
    EXPECT_EQ(TSSectionKeyMask(true, true, true, true), 0x00FFFFFFFFFFFF00u);
    // The table_id byte is in the mask even with all flags false; the third flag adds the section
    // number byte.
    EXPECT_EQ(TSSectionKeyMask(false, false, true, false), 0x00FF000000FF0000u);
    EXPECT_EQ(TSBCDToInt(0x59), 59);
    EXPECT_EQ(TSBCDToInt(0x00), 0);
    EXPECT_EQ(TSBCDToInt(0x9A), 100);   // not checked for BCD: 9 * 10 + 10
    // The high byte holds the hours and the low byte the minutes, both in BCD.
    EXPECT_EQ(TSBCDTimeToMinutes(0x2359), 23 * 60 + 59);
    EXPECT_EQ(TSBCDTimeToMinutes(0x0130), 90);
}

// Results count seconds from 2001-01-01, so earlier times are negative. The GPS count is added to
// its epoch of 1980-01-06 as it is, with no correction for leap seconds.
TEST(TSSectionTest, GpsTimeToAbsoluteTime)
{
    using namespace std::chrono;
    const int64_t gpsEpoch = duration_cast<seconds>(sys_days{1980y / 1 / 6} - sys_days{2001y / 1 / 1}).count();
    const int64_t since1904 = duration_cast<seconds>(sys_days{1904y / 1 / 1} - sys_days{2001y / 1 / 1}).count();
    EXPECT_EQ(TSGPSTimeToAbsoluteTime(0), gpsEpoch);
    EXPECT_LT(gpsEpoch, 0);
    EXPECT_EQ(TSGPSTimeToAbsoluteTime(1000000000), gpsEpoch + 1000000000);
    // 2^32 - 2398809600: the 1904-based sum wraps to its first second.
    EXPECT_EQ(TSGPSTimeToAbsoluteTime(1896157695), gpsEpoch + 1896157695);
    // The sum is held in 32 bits: 1896157696 + 2398809600 = 2^32 becomes 0, so the result jumps
    // back to the start of 1904 and counts on from there.
    EXPECT_EQ(TSGPSTimeToAbsoluteTime(1896157696), since1904);
    EXPECT_EQ(TSGPSTimeToAbsoluteTime(1896157696 + 86400), since1904 + 86400);
}

// ---- Factory frame ----

struct TypedPmt : TSSection {
    // Passes true for both flags, so a typed section reads the long header and the CRC, which a
    // generic one leaves at 0.
    TypedPmt(const TSSectionEnvironmentRef& e, const uint8_t* b, int32_t n) : TSSection(e, b, n, true, true) {}
};

// Reads the first byte unchecked, so it needs at least one. Null makes Create fall back to a
// generic section.
std::unique_ptr<TSSection> PmtOnlyFactory(const TSSectionEnvironmentRef& e, const uint8_t* b, int32_t n)
{
    if (b[0] == 0x02)
        return std::make_unique<TypedPmt>(e, b, n);
    return nullptr;
}

TEST(TSSectionTest, CreateWithoutAFactoryGivesGenericSections)
{
    const uint8_t two[] = {0x02, 0xB0};
    // Two bytes are too few for a header, so Create gives a 16-byte section of zeros. Even
    // table_id 0x02 is lost and the key is 0, unlike with the constructor, which keeps that byte
    // for the key.
    auto tiny = TSSection::Create(nullptr, two, 2);
    EXPECT_EQ(typeid(*tiny), typeid(TSSection));
    EXPECT_EQ(tiny->length, 16);
    EXPECT_EQ(tiny->table_id, 0);
    EXPECT_EQ(tiny->section_length, 0);
    EXPECT_EQ(tiny->GetKey(), 0u);
    EXPECT_FALSE(tiny->hasLongHeader);
    EXPECT_FALSE(tiny->hasCRC);

    const auto pmt = TSSectionBuilder::Long(0x02, 5, 1).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 0).Build();
    auto generic = TSSection::Create(nullptr, pmt.data(), int32_t(pmt.size()));
    EXPECT_EQ(typeid(*generic), typeid(TSSection));
    EXPECT_EQ(generic->table_id, 0x02);
    // The bytes carry extension 5 and version 1, but a generic section is made with both flags
    // false and does not read them.
    EXPECT_EQ(generic->table_id_extension, 0);
    EXPECT_EQ(generic->version_number, 0);
    EXPECT_EQ(generic->CRC_32, 0u);

    generic->SetPID(0x1FF);
    // Creating the section anew from the same bytes would lose the PID, which is not in them, so
    // CreateTyped has to carry it over.
    auto again = generic->CreateTyped();
    EXPECT_EQ(again->PID, 0x1FF);
    EXPECT_EQ(again->length, generic->length);
}

// The same PMT bytes are first read as a generic section and then through the factory. The
// extension 5 appears only in the typed one, which must also keep the PID and the environment.
TEST(TSSectionTest, CreateUsesTheInstalledFactory)
{
    const TSSectionFactory previous = TSSetSectionFactory(&PmtOnlyFactory);
    const auto pmt = TSSectionBuilder::Long(0x02, 5, 1).Build();
    const auto tsdt = TSSectionBuilder::Long(0x03, 5, 1).Build();
    TSSectionEnvironmentRef environment = NewEnvironment();
    TSSection generic(environment, pmt.data(), int32_t(pmt.size()), false, false);
    generic.SetPID(0x100);
    auto typed = generic.CreateTyped();
    EXPECT_EQ(typeid(*typed), typeid(TypedPmt));
    EXPECT_EQ(typed->PID, 0x100);
    EXPECT_EQ(typed->table_id_extension, 5);
    EXPECT_EQ(typed->environment, environment);
    // The factory returns null for table_id 0x03, so the result is a plain TSSection.
    EXPECT_EQ(typeid(*TSSection::Create(environment, tsdt.data(), int32_t(tsdt.size()))), typeid(TSSection));
    // Puts back the earlier factory, so that tests run later do not get TypedPmt objects.
    TSSetSectionFactory(previous);
}

}   // namespace
