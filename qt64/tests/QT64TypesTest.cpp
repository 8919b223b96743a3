// The wire forms of the interface's own types, byte for byte.

#include "qt64/QT64Types.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Gives the code of the LException that Read throws, or 0 when the element is accepted. The value
// read is dropped, and an exception of another type escapes and fails the test.
template <class T> int32_t ReadCode(const MxElement& e)
{
    try {
        (void)MxWire<T>::Read(e.Bytes());
        return 0;
    } catch (const LException& x) {
        return x.GetCode();
    }
}

// Copies the first child whole: its 8-byte tag and length header plus the payload length it
// states. An empty container gives an empty vector, so a Write that appended nothing shows up as a
// mismatch. Later children are ignored.
std::vector<uint8_t> BytesOf(const MxElement& container)
{
    MxElementReader r(container);
    const uint8_t* child = r.Next();
    return child ? std::vector<uint8_t>(child, child + 8 + MxLengthOf(child)) : std::vector<uint8_t>();
}

TEST(QT64TypesTest, ReferencesTravelZeroExtended)
{
    MxElement c(FourCC("Rcal"), 0);
    // The top bit of this word is set, so a sign-extending Write would put FF bytes in the high
    // half instead of the zeros expected below.
    MxWire<QT64Handle>::Write(c, QT64Handle::FromWord(0x89ABCDEFu));
    const std::vector<uint8_t> expected = {
        0x12, 0x00, 0x00, 0x44,                           // typed element, type 18
        0x08, 0x00, 0x00, 0x00,                           // length 8
        0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0x00, 0x00,   // the address, high word 0
    };
    EXPECT_EQ(BytesOf(c), expected);

    // Read: the high word is ignored; anything but an 8-byte type-18 element is refused.
    EXPECT_EQ(MxWire<QT64Movie>::Read(MxMakeTyped(18, uint64_t(0xFFFF000012345678ull)).Bytes()).Word(), 0x12345678u);
    struct Case {
        const char* name;
        MxElement element;
    };
    // The first two cases have the right length but the wrong type, the third the right type but
    // half the length, so neither check can stand in for the other.
    const Case kRefused[] = {
        {"type 14", MxMakeTyped(14, uint64_t(16))},
        {"type 9", MxMakeTyped(9, uint64_t(16))},
        {"four bytes", MxElement(MxTypedTag(18), 4, "\x10\0\0\0")},
        {"untyped tag", MxElement(FourCC("zzzz"), 8, "\x10\0\0\0\0\0\0\0")},
        {"absent", MxElement()},
    };
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadCode<QT64Handle>(c.element), -10101002);
    }
}

TEST(QT64TypesTest, RecordsKeepTheirTagsAndLengths)
{
    const ComponentDescription cd{FourCC("spit"), FourCC("MooV"), FourCC("appl"), 1, 2};
    MxElement c(FourCC("Rcal"), 0);
    MxWire<QT64ComponentDescription>::Write(c, cd);
    const std::vector<uint8_t> bytes = BytesOf(c);
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x65, 0x44, 0x43, 0x71, 20, 0, 0, 0}));   // 'qCDe', 20
    // The payload is the struct's own memory image: five 4-byte fields, 20 bytes, which with the
    // header make the 28 asserted above.
    EXPECT_EQ(std::memcmp(bytes.data() + 8, &cd, 20), 0);
    MxElementReader r(c);
    const ComponentDescription back = MxWire<QT64ComponentDescription>::Read(r.Next());
    EXPECT_EQ(back.componentSubType, FourCC("MooV"));
    EXPECT_EQ(back.componentFlagsMask, 2u);

    const Rect rect{1, 2, 30, 40};
    MxElement rc(FourCC("Rcal"), 0);
    MxWire<QT64Rect>::Write(rc, rect);
    EXPECT_EQ(BytesOf(rc), (std::vector<uint8_t>{0x63, 0x65, 0x52, 0x71, 8, 0, 0, 0, 1, 0, 2, 0, 30, 0, 40, 0}));

    // Both tag and length must match exactly: 16 and 10 are short of 20, 9 is one over 8, and the
    // other two carry a right length under the other record's tag.
    EXPECT_EQ(ReadCode<QT64ComponentDescription>(MxElement(FourCC("qCDe"), 16)), -10101002);
    EXPECT_EQ(ReadCode<QT64ComponentDescription>(MxElement(FourCC("qCDe"), 10)), -10101002);
    EXPECT_EQ(ReadCode<QT64ComponentDescription>(MxElement(FourCC("qRec"), 20)), -10101002);
    EXPECT_EQ(ReadCode<QT64Rect>(MxElement(FourCC("qRec"), 9)), -10101002);
    EXPECT_EQ(ReadCode<QT64Rect>(MxElement(FourCC("qCDe"), 8)), -10101002);
}

// A flag byte passes as it came; the bool trait would fold it to 1.
TEST(QT64TypesTest, FlagBytesPassUnchanged)
{
    const uint8_t two = 2;
    const MxElement e = MxMakeTyped(2, &two, 1);
    EXPECT_EQ(MxWire<QT64Byte>::Read(e.Bytes()).value, 2);
    EXPECT_TRUE(MxWire<bool>::Read(e.Bytes()));
    MxElement c(FourCC("Rcal"), 0);
    MxWire<QT64Byte>::Write(c, QT64Byte{0xFE});
    EXPECT_EQ(BytesOf(c), (std::vector<uint8_t>{0x02, 0, 0, 0x44, 1, 0, 0, 0, 0xFE}));
    // The same single byte under type 4 is refused, so a matching length alone is not enough.
    EXPECT_EQ(ReadCode<QT64Byte>(MxMakeTyped(4, &two, 1)), -10101002);
}

}   // namespace
