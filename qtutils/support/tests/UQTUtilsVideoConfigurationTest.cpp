/*
 * Builds QuickTime image descriptions byte by byte and checks which H.264 parameter sets
 * GetAVCVideoConfiguration extracts from them. A Description collects extension atoms through Ext,
 * and Get or GetBigEndian then completes its head and hands out a pointer into the vector. Record
 * supplies a small avcC payload that the cases damage in one place at a time. The expected results
 * cover the returned length, the NAL length size, and the bytes of the output buffer beyond the
 * result.
 */
#include "qtutils/support/UQTUtilsVideoConfiguration.h"

#include "parsers/h264/AVCFraming.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// An image description in host order with the given extension atoms behind its head.
struct Description {
    // The head stays zero apart from the size and the colour table id at byte 84. That id takes
    // the last two head bytes, so the first atom starts at byte 86.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(86, 0);
    Description()
    {
        const int16_t clut = -1;
        std::memcpy(&bytes[84], &clut, 2);
    }
    Description& Ext(const char* type, std::initializer_list<uint8_t> payload)
    {
        return Ext(type, std::vector<uint8_t>(payload));
    }
    Description& Ext(const char* type, const std::vector<uint8_t>& payload)
    {
        // An atom's size includes its own 8-byte header, so a 10-byte payload is stored with size
        // 18.
        AppendBE32(bytes, uint32_t(payload.size() + 8));
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    const ImageDescription* Get()
    {
        // The size is written here and not in Ext, so it also fits a vector that a test has
        // shortened. The pointer returned holds only until the vector grows again.
        const int32_t size = int32_t(bytes.size());
        std::memcpy(&bytes[0], &size, 4);
        return reinterpret_cast<const ImageDescription*>(bytes.data());
    }
    // The same description as a movie file stores it: the head big-endian.
    const ImageDescription* GetBigEndian()
    {
        // Get has to run first, as it writes the size in host order for the swaps to reverse. An
        // id of -1 is 0xFF twice and reads the same either way.
        Get();
        std::swap(bytes[0], bytes[3]);
        std::swap(bytes[1], bytes[2]);
        std::swap(bytes[84], bytes[85]);
        return reinterpret_cast<const ImageDescription*>(bytes.data());
    }
};

const std::vector<uint8_t> kSPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
const std::vector<uint8_t> kPPS = {0x68, 0xCE, 0x3C, 0x80};

// An avcC record: version 1, profile bytes, lengthSizeMinusOne, one SPS and one PPS.
std::vector<uint8_t> Record(uint8_t lengthSizeMinusOne, uint8_t spsHeader = 0x67)
{
    // The six upper bits of the fifth byte are set, so lengthSizeMinusOne 3 gives 0xFF and 1 gives
    // 0xFD. 0xE1 likewise holds a count of one SPS in its low five bits. The whole record takes 8
    // + 10 + 3 + 4 = 25 bytes.
    std::vector<uint8_t> r = {0x01, 0x42, 0xC0, 0x1E, uint8_t(0xFC | lengthSizeMinusOne), 0xE1, 0x00, uint8_t(kSPS.size())};
    r.insert(r.end(), kSPS.begin(), kSPS.end());
    // Byte 8 follows the fixed part and the 16-bit SPS length, so it is the NAL header of the SPS.
    r[8] = spsHeader;
    r.insert(r.end(), {0x01, 0x00, uint8_t(kPPS.size())});
    r.insert(r.end(), kPPS.begin(), kPPS.end());
    return r;
}

TEST(UQTUtilsVideoConfigurationTest, AvcCRecord)
{
    for (uint8_t lsm1 : {uint8_t(3), uint8_t(1)}) {
        SCOPED_TRACE(int(lsm1));
        const std::vector<uint8_t> record = Record(lsm1);
        Description d;
        // The colour atom comes first, so the search has to step over an unrelated extension to
        // reach the record.
        d.Ext("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1}).Ext("avcC", record);
        std::vector<uint8_t> out(256, 0);
        int nal = 0;
        ASSERT_EQ(UQTUtils::GetAVCVideoConfiguration(d.Get(), out.data(), 256, false, nal), int(record.size()));
        EXPECT_EQ(nal, lsm1 + 1);
        std::vector<uint8_t> expected = record;
        // The buffer started as zeros, so this requires the call to fill the rest of the capacity
        // with 0xFF.
        expected.resize(256, 0xFF);
        EXPECT_EQ(out, expected);

        // The file's byte order gives the same.
        std::vector<uint8_t> again(256, 0);
        EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(d.GetBigEndian(), again.data(), 256, false, nal),
                  int(record.size()));
        EXPECT_EQ(again, expected);
    }
}

TEST(UQTUtilsVideoConfigurationTest, AnnexBEqualsTheFramingOfTheSameRecord)
{
    const std::vector<uint8_t> record = Record(3);
    Description d;
    d.Ext("avcC", record);
    std::vector<uint8_t> out(128, 0), direct(128, 0);
    int nal = 0;
    const int n = UQTUtils::GetAVCVideoConfiguration(d.Get(), out.data(), 128, true, nal);
    const int m = AVCConfigToAnnexB(record.data(), int32_t(record.size()), direct.data(), 128);
    ASSERT_GT(m, 0);
    EXPECT_EQ(n, m);
    // All 128 bytes are compared, so both calls must also leave the same bytes behind the result.
    EXPECT_EQ(out, direct);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(UQTUtilsVideoConfigurationTest, RefusedAndSkippedExtensions)
{
    struct Case {
        const char* name;
        Description d;
        int capacity;
        int expected;
    };
    std::vector<Case> cases;
    {
        Description d;
        d.Ext("avcC", Record(3, 0x27));   // nal_ref_idc 1, type 7
        cases.push_back({"header 0x27 accepted", d, 256, int(Record(3).size())});
    }
    {
        Description d;
        d.Ext("avcC", Record(3, 0xA7));   // forbidden bit
        cases.push_back({"header 0xA7 refused", d, 256, 0});
    }
    {
        Description d;
        std::vector<uint8_t> r = Record(3);
        r[0] = 2;
        d.Ext("avcC", r);
        cases.push_back({"version 2", d, 256, 0});
    }
    {
        Description d;
        d.Ext("avcC", Record(3));
        // The capacity is 24 for a record of 25 bytes.
        cases.push_back({"payload larger than the capacity", d, int(Record(3).size()) - 1, 0});
    }
    {
        Description d;
        // Ext copies four bytes from the pointer and does not look for a terminator, so a type
        // made of zeros arrives intact.
        d.Ext("\0\0\0\0", std::vector<uint8_t>{}).Ext("avcC", Record(3));   // a type of 0 is passed over
        cases.push_back({"type 0 skipped", d, 256, int(Record(3).size())});
    }
    {
        Description d;
        d.Ext("avcC", Record(3));
        // Get later stores the shortened size of 118, while the atom, 33 bytes from byte 86,
        // claims to end at 119.
        d.bytes.resize(d.bytes.size() - 1);   // the record runs past the description
        cases.push_back({"extension past the size", d, 256, 0});
    }
    {
        Description d;
        d.Ext("avcC", Record(3));
        const int16_t zero = 0;
        std::memcpy(&d.bytes[84], &zero, 2);
        cases.push_back({"colour table id 0", d, 256, 0});
    }
    {
        Description d;
        d.Ext("avcC", Record(3));
        cases.push_back({"capacity below 16", d, 15, 0});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0x11 fill makes a partial write visible when a description is refused.
        std::vector<uint8_t> out(256, 0x11);
        int nal = 0;
        EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(c.d.Get(), out.data(), c.capacity, false, nal), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(out, std::vector<uint8_t>(256, 0x11));   // untouched
        }
    }
    int nal = 0;
    uint8_t out[16];
    EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(nullptr, out, 16, false, nal), 0);
    // The length size is set to 4 even without a description, although the variable started at 0.
    EXPECT_EQ(nal, 4);
}

TEST(UQTUtilsVideoConfigurationTest, SeparateParameterSets)
{
    Description d;
    d.Ext("spsn", kSPS).Ext("ppsn", kPPS);
    // Each set gets a four-byte start code although Annex B output was not asked for: 4 + 10 + 4 +
    // 4 = 22 bytes.
    std::vector<uint8_t> expected = {0, 0, 0, 1};
    expected.insert(expected.end(), kSPS.begin(), kSPS.end());
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), kPPS.begin(), kPPS.end());
    const int total = int(expected.size());
    std::vector<uint8_t> out(64, 0);
    int nal = 0;
    EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(d.Get(), out.data(), 64, false, nal), total);
    EXPECT_EQ(nal, 4);
    expected.resize(64, 0xFF);
    EXPECT_EQ(out, expected);
    // One byte less than the total gives 0 and not the SPS alone.
    EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(d.Get(), out.data(), total - 1, false, nal), 0);

    // A unit of the wrong NAL type is ignored; an spsn below 16 bytes ends everything.
    Description wrong;
    // Nine payload bytes make an atom of 17, above the 16-byte floor, so only the type decides:
    // 0x68 & 0x1F is 8, not the 7 of an SPS. The valid PPS alone yields nothing.
    wrong.Ext("spsn", {0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 0, 0}).Ext("ppsn", kPPS);   // a PPS in "spsn"
    EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(wrong.Get(), out.data(), 64, false, nal), 0);
    Description small;
    // The header 0x67 is a proper SPS here, but 7 payload bytes make an atom of only 15.
    small.Ext("spsn", {0x67, 0x42, 0x00, 0x1E, 0x00, 0x00, 0x00}).Ext("ppsn", kPPS);
    EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(small.Get(), out.data(), 64, false, nal), 0);
}

}   // namespace
