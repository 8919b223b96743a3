// The conventions every adapter of the utility interface shares, and the inspection method served by
// its message entry in this process.

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64Records.h"

#include "qt64/tests/QT64TestCalls.h"

#include "rpc/MxErrors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The code of the LException the call ends with, or 0.
template <class F> int32_t CodeOf(F call)
{
    try {
        call();
        // Only LException is turned into a code. Another exception type leaves this helper and
        // fails the test that called it.
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

// Leaves freed blocks of about the sizes an atom grows to full of 0xAB, so that bytes nobody wrote
// would show.
void DirtyTheHeap()
{
    // All blocks are held until every one is filled. Freeing each at once would let malloc hand
    // out the same block again, and only one per size would be dirtied.
    std::vector<void*> blocks;
    for (size_t size : {64, 100, 108, 128, 256, 300, 308, 512, 1024}) {
        for (int i = 0; i < 4; ++i) {
            void* p = std::malloc(size);
            std::memset(p, 0xAB, size);
            blocks.push_back(p);
        }
    }
    for (void* p : blocks)
        std::free(p);
}

// A length of 0 still makes an atom that carries a tag, which the tests below treat as a different
// case from an absent MxAtom().
MxAtom AtomOf(uint32_t tag, size_t length, uint8_t fill)
{
    std::vector<uint8_t> bytes(length, fill);
    return MxAtom(MxElement(tag, uint32_t(length), bytes.data()));
}

// Checks the half-open range from..to. An empty range passes, which the capacity test relies on
// when no zero bytes were added.
bool AllAre(const uint8_t* p, size_t from, size_t to, uint8_t value)
{
    for (size_t i = from; i < to; ++i)
        if (p[i] != value)
            return false;
    return true;
}

// Runs the two steps an adapter takes in order: prepare the buffer for the capacity, then, in some
// rows, set the size that was really used.
TEST(UQTUtils64ConventionsTest, AtomBufferFollowsTheCapacityRule)
{
    const uint32_t kTag = FourCC("zDat");
    // Without a used size the final length is the larger of the incoming length and the capacity:
    // 10 bytes with capacity 100 give 100, while 300 bytes stay 300. With a used size that size
    // decides, even above the capacity, and a negative one gives 0.
    const struct {
        const char* name;
        bool present;
        size_t incoming;
        int capacity;
        int used;   // the size-used form when >= 0
        bool nullAddress;
        size_t length;
    } kCases[] = {
        {"capacity 100, 10 bytes", true, 10, 100, -1, false, 100},
        {"capacity 100, 300 bytes", true, 300, 100, -1, false, 300},
        {"capacity 4, 10 bytes", true, 10, 4, -1, false, 10},
        {"capacity 100, 0 bytes", true, 0, 100, -1, false, 100},
        {"capacity 100, no atom", false, 0, 100, -1, false, 100},
        {"capacity 0, no atom", false, 0, 0, -1, true, 0},
        {"capacity 0, 0 bytes", true, 0, 0, -1, true, 0},
        {"size used 12 of 64", true, 0, 64, 12, false, 12},
        {"size used 80 of 64", true, 10, 64, 80, false, 80},
        {"size used below 0", true, 10, 64, -5, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MxAtom atom = c.present ? AtomOf(kTag, c.incoming, 0x11) : MxAtom();
        // Done right before the buffer grows, so that memory taken for the growth is likely to
        // hold 0xAB and not zeros by chance.
        DirtyTheHeap();
        uint8_t* address = UQTUtils64::PrepareAtomBuffer(atom, c.capacity);
        EXPECT_EQ(address == nullptr, c.nullAddress);
        if (address) {
            EXPECT_EQ(address, atom.Payload());
            EXPECT_GE(atom.Length(), uint32_t(c.capacity));
        }
        // Only -1 skips this step. The row with -5 does reach the call, to show that a negative
        // size ends as length 0.
        if (c.used != -1)
            UQTUtils64::SetAtomSizeUsed(atom, c.used);
        EXPECT_EQ(atom.Length(), c.length);
        if (atom.IsEmpty())
            continue;
        // A present atom keeps its tag when it grows, and one created from nothing gets the raw
        // data tag.
        EXPECT_EQ(atom.Tag(), c.present ? kTag : kQT64RawDataTag);
        // The incoming bytes survive up to the final length and the rest must be zero. For 10
        // bytes with 80 used of 64, bytes 0 to 9 are 0x11 and bytes 10 to 79 are 0.
        const size_t kept = std::min(c.incoming, size_t(atom.Length()));
        EXPECT_TRUE(AllAre(atom.Payload(), 0, kept, 0x11));
        EXPECT_TRUE(AllAre(atom.Payload(), kept, atom.Length(), 0)) << "bytes nobody wrote reach the client";
    }
}

TEST(UQTUtils64ConventionsTest, AtomBufferEdges)
{
    MxAtom atom = AtomOf(FourCC("zDat"), 10, 1);
    EXPECT_EQ(CodeOf([&] { UQTUtils64::PrepareAtomBuffer(atom, -1); }), kMxErrProtocol);
    EXPECT_EQ(atom.Length(), 10u);   // untouched

    // Up to 24 bytes with the header the atom stays inline, past them it moves to the heap.
    MxAtom small = AtomOf(FourCC("zDat"), 2, 1);
    // The header takes 8 bytes, so a capacity of 16 makes exactly 24 and stays inline, while 17
    // makes 25 and moves. The two original bytes must survive that move.
    UQTUtils64::PrepareAtomBuffer(small, 16);
    EXPECT_TRUE(small.IsInline());
    UQTUtils64::PrepareAtomBuffer(small, 17);
    EXPECT_FALSE(small.IsInline());
    EXPECT_EQ(small.Length(), 17u);
    EXPECT_TRUE(AllAre(small.Payload(), 0, 2, 1));
    EXPECT_TRUE(AllAre(small.Payload(), 2, 17, 0));
}

TEST(UQTUtils64ConventionsTest, StringsBecomePascalStringsOrNull)
{
    Str255 buffer;
    // A null string and an empty one both give a null pointer, not a Pascal string of length 0.
    EXPECT_EQ(UQTUtils64::PascalStringOrNull(TCFString(), buffer), nullptr);
    EXPECT_EQ(UQTUtils64::PascalStringOrNull(TCFString(""), buffer), nullptr);
    const StringPtr p = UQTUtils64::PascalStringOrNull(TCFString("abc"), buffer);
    ASSERT_EQ(p, buffer);
    // Compares four bytes: the length byte 3 and the three characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "\x03"
                                                                "abc");
    // The length byte can hold no more than 255, so 300 characters are cut to that.
    EXPECT_EQ(UQTUtils64::PascalStringOrNull(TCFString(std::string(300, 'x').c_str()), buffer)[0], 255);
    // The 16-bit status is widened with its sign: -50 stays negative and 0x7FFF, the largest
    // value, stays positive.
    EXPECT_EQ(UQTUtils64::StatusOf(OSErr(-50)), -50);
    EXPECT_EQ(UQTUtils64::StatusOf(OSErr(0x7FFF)), 0x7FFF);
}

TEST(UQTUtils64ConventionsTest, RecordsCheckTagAndSize)
{
    // The negative height checks that the sign survives the trip through the element.
    QT64BitMapInfoHeader header{40, 720, -576, 1, 24, FourCC("DIVX"), 0, 0, 0, 0, 0};
    MxElement container(FourCC("Rcal"), 0);
    MxWire<QT64BitMapInfoHeader>::Write(container, header);
    // The container was empty, so its payload begins with the header of the element just written.
    const uint8_t* e = container.Payload();
    EXPECT_EQ(MxTagOf(e), FourCC("qBIH"));
    ASSERT_EQ(MxLengthOf(e), 40u);
    EXPECT_EQ(std::memcmp(MxPayloadOf(e), &header, 40), 0);
    EXPECT_EQ(MxWire<QT64BitMapInfoHeader>::Read(e).height, -576);
    // One byte short of the 40 that the record needs, which is enough for a refusal even though
    // the tag is right. The time record below is likewise one short of 16.
    EXPECT_EQ(CodeOf([] { MxWire<QT64BitMapInfoHeader>::Read(MxElement(FourCC("qBIH"), 39).Bytes()); }),
              kMxErrProtocol);
    EXPECT_EQ(CodeOf([] { MxWire<TimeRecord>::Read(MxElement(FourCC("qTiR"), 15).Bytes()); }), kMxErrProtocol);
    // The size is right and only the tag is wrong. The last check differs from this one in nothing
    // but the tag and succeeds, so the refusal must come from the tag.
    EXPECT_EQ(CodeOf([] { MxWire<AudioStreamBasicDescription>::Read(MxElement(FourCC("qTiR"), 40).Bytes()); }),
              kMxErrProtocol);
    EXPECT_EQ(CodeOf([] { MxWire<AudioStreamBasicDescription>::Read(MxElement(FourCC("qABD"), 40).Bytes()); }), 0);
}

TEST(UQTUtils64ConventionsTest, TrackSetsConvertToReferences)
{
    // The word 0x2000 is given twice and after 0x3000. The set keeps one of the two and orders by
    // word, and both properties must hold again after the round trip.
    std::set<QT64Track> tracks = {QT64Track::FromWord(0x3000), QT64Track::FromWord(0x2000),
                                  QT64Track::FromWord(0x2000)};
    EXPECT_EQ(tracks.size(), 2u);
    MxElement container(FourCC("Rcal"), 0);
    MxWire<std::set<QT64Track>>::Write(container, tracks);
    const std::set<QT64Track> back = MxWire<std::set<QT64Track>>::Read(container.Payload());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.begin()->Word(), 0x2000u);
    EXPECT_EQ(std::next(back.begin())->Word(), 0x3000u);
}

// The message entry in this process: the fraction's cases, refusals and a surplus element.
TEST(UQTUtils64ConventionsTest, DoubleToRationalThroughItsMessageEntry)
{
    const char* kKey = "UQTUtils64::DoubleToRational$st/bool/double/int/int/int &/int &";
    const struct {
        double value;
        int limit1, limit2;
        bool exact;
        int numerator, denominator;
    } kCases[] = {
        {1.5, 255, 255, true, 3, 2},
        {0.3333333, 255, 255, false, 1, 3},
        {1000, 255, 255, false, 1, 1},
        {2.0, 10, 10, true, 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        // The two -7 arguments fill the places of the int references. No row expects -7, so an
        // output that was never assigned would be noticed.
        const QT64TestReply r = QT64CallEntry(
            kKey, {MxMakeTyped(12, c.value), QT64Int(c.limit1), QT64Int(c.limit2), QT64Int(-7), QT64Int(-7)});
        ASSERT_EQ(r.code, 0);
        // The reply carries the bool result first and then the two references in the order of the
        // parameters.
        const std::vector<const uint8_t*> out = r.Children();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(QT64TypedValue<uint8_t>(out[0], 2), c.exact ? 1 : 0);
        EXPECT_EQ(QT64TypedValue<int32_t>(out[1], 8), c.numerator);
        EXPECT_EQ(QT64TypedValue<int32_t>(out[2], 8), c.denominator);
    }
    // The same number as a valid limit, but sent as type 7 in place of the int that the method
    // expects, so only the type can cause the refusal.
    const uint32_t seven = 255;
    EXPECT_EQ(
        QT64CallEntry(kKey, {MxMakeTyped(12, 1.5), MxMakeTyped(7, seven), QT64Int(255), QT64Int(0), QT64Int(0)}).code,
        kMxErrProtocol);
    // One argument too few is refused, whereas the sixth argument in the next call is ignored and
    // the reply keeps its three children.
    EXPECT_EQ(QT64CallEntry(kKey, {MxMakeTyped(12, 1.5), QT64Int(255), QT64Int(255), QT64Int(0)}).code, kMxErrProtocol);
    const QT64TestReply surplus =
        QT64CallEntry(kKey, {MxMakeTyped(12, 1.5), QT64Int(255), QT64Int(255), QT64Int(0), QT64Int(0), QT64Int(9)});
    ASSERT_EQ(surplus.code, 0);
    EXPECT_EQ(surplus.Children().size(), 3u);
}

}   // namespace
