// Blocks filled in place: where their storage lies, how they grow, and that unwritten bytes are zero.

#include "qt64/QT64Blocks.h"
#include "qt64/QT64AtomContainers.h"
#include "qt64/QT64Components.h"

#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Taken by length, not up to a terminator, so zero bytes count in the comparisons.
std::string BytesOf(const MxElement& e) { return std::string(reinterpret_cast<const char*>(e.Payload()), e.Length()); }

TEST(QT64BlocksTest, StorageIsInlineUpTo16BytesElseExactlyTheSizeNeeded)
{
    struct Case {
        uint64_t capacity;
        bool made, inlined;
        int32_t storage;
    };
    // Storage is the 8-byte element header plus the capacity: 16 gives 24 and is still inline, 17
    // gives 25 on the heap. 0x7FFFFFF7 + 8 is 0x7FFFFFFF, the largest int32_t, so one byte more is
    // refused. The low 32 bits of 1 << 40 are 0; cut to 32 bits it would pass as an empty block,
    // and only the returned false tells the two apart.
    for (const Case k :
         {Case{0, true, true, 8}, Case{16, true, true, 24}, Case{17, true, false, 25}, Case{1000, true, false, 1008},
          Case{0x7FFFFFF7, true, false, 0x7FFFFFFF}, Case{0x7FFFFFF8, false, true, 8}, Case{0xFFFFFFF0, false, true, 8},
          Case{uint64_t(1) << 40, false, true, 8}}) {
        SCOPED_TRACE(k.capacity);
        // The block starts with another tag and 100 bytes, so the checks below also show that old
        // contents are dropped, on a refusal too: it ends as an empty raw-data element with 8
        // bytes of storage.
        MxElement block(FourCC("sent"), 100);
        EXPECT_EQ(QT64PrepareBlock(block, k.capacity), k.made);
        EXPECT_EQ(block.Tag(), kQT64RawDataTag);
        EXPECT_EQ(block.Length(), k.made ? uint32_t(k.capacity) : 0u);
        EXPECT_EQ(block.IsInline(), k.inlined);
        EXPECT_EQ(block.Capacity(), k.storage);
        // The block of nearly 2 GiB is left out here, so its pages are not read one byte at a
        // time.
        if (k.made && k.capacity <= 1000) {
            for (uint64_t i = 0; i < k.capacity; ++i)
                ASSERT_EQ(block.Payload()[i], 0) << i;
        }
    }
}

TEST(QT64BlocksTest, AReportedSizeAboveTheStorageGrowsItKeepingTheBytes)
{
    struct Case {
        uint64_t capacity;
        uint32_t reported;
        bool inlined;
        int32_t storage;
    };
    // Storage grows but never shrinks in these cases: 4 with 2 reported keeps 12, and 17 with 3
    // reported stays on the heap at 25, though 3 bytes would fit inline. Growth goes to exactly 8
    // + reported: 16 gives 24 and stays inline, 40 gives 48 and moves to the heap.
    for (const Case k : {Case{4, 4, true, 12}, Case{4, 2, true, 12}, Case{4, 16, true, 24}, Case{4, 40, false, 48},
                         Case{17, 3, false, 25}, Case{17, 100, false, 108}}) {
        SCOPED_TRACE(std::to_string(k.capacity) + " " + std::to_string(k.reported));
        MxElement block;
        ASSERT_TRUE(QT64PrepareBlock(block, k.capacity));
        // Distinct nonzero values, so that bytes kept from before differ from the zeros that
        // growth adds.
        for (uint64_t i = 0; i < k.capacity; ++i)
            block.Payload()[i] = uint8_t(0x40 + i);
        ASSERT_TRUE(QT64FinishBlock(block, k.reported));
        EXPECT_EQ(block.Length(), k.reported);
        EXPECT_EQ(block.IsInline(), k.inlined);
        EXPECT_EQ(block.Capacity(), k.storage);
        // For capacity 4 and 40 reported, bytes 0 to 3 are 0x40 to 0x43 and bytes 4 to 39 must be
        // zero.
        for (uint32_t i = 0; i < k.reported; ++i)
            ASSERT_EQ(block.Payload()[i], i < k.capacity ? uint8_t(0x40 + i) : 0) << i;
    }
    MxElement block;
    ASSERT_TRUE(QT64PrepareBlock(block, 4));
    // 0xFFFFFFF9 + 8 is 0x100000001, which would wrap to 1 in 32 bits. The size is refused and the
    // block is left empty, without its 4 bytes.
    EXPECT_FALSE(QT64FinishBlock(block, 0xFFFFFFF9u));
    EXPECT_EQ(block.Tag(), kQT64RawDataTag);
    EXPECT_EQ(block.Length(), 0u);
}

// A leaf of 40 bytes copied into blocks of several capacities, in this process.
TEST(QT64BlocksTest, AtomDataIsCopiedIntoTheBlock)
{
    QT64AtomContainer container;
    ASSERT_EQ(QT64::QTNewAtomContainer(container), noErr);
    // No byte of the leaf is zero, so even a partial copy would show against the zeros expected on
    // a refusal.
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(char('a' + i % 26));
    QT64Atom leaf = 0;
    ASSERT_EQ(QT64::QTInsertChild(container, 0, QT64AtomType(FourCC("data")), 1, 0, 40, forty.data(), &leaf), noErr);
    struct Case {
        int capacity;
        uint8_t flag;
        OSErr status;
        bool inlined;
        int32_t storage;
        std::string bytes;
    };
    // Flag 1 accepts a capacity above the leaf's 40 bytes; flag 0 wants exactly 40, so 100 with
    // flag 0 fails. The failed calls with a positive capacity still end with length 40, all zero.
    // Storage is 8 plus the larger of capacity and 40, hence 48 or 108. A negative capacity yields
    // an empty block.
    const Case kCases[] = {
        {16, 1, paramErr, false, 48, std::string(40, '\0')},   // too small: nothing copied, the size learnt
        {17, 0, paramErr, false, 48, std::string(40, '\0')},
        {40, 0, noErr, false, 48, forty},
        {100, 1, noErr, false, 108, forty},
        {100, 0, paramErr, false, 108, std::string(40, '\0')},
        {-5, 1, paramErr, true, 8, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.capacity);
        QT64OutBlock data(MxElement(FourCC("sent"), 30));
        EXPECT_EQ(QT64::QTCopyAtomDataToMxAtom(container, leaf, QT64Byte{k.flag}, k.capacity, data), k.status);
        EXPECT_EQ(data.Tag(), kQT64RawDataTag);
        EXPECT_EQ(BytesOf(data), k.bytes);
        EXPECT_EQ(data.IsInline(), k.inlined);
        EXPECT_EQ(data.Capacity(), k.storage);
    }
    int32_t actual = -1;
    char four[4] = {};
    // The pointer form reports the full size as well when 4 bytes are too few, and 2 serves as a
    // flag just as 1 does.
    EXPECT_EQ(QT64::QTCopyAtomDataToPtr(container, leaf, 2, 4, four, &actual), paramErr);
    EXPECT_EQ(actual, 40);
    EXPECT_EQ(QT64::QTDisposeAtomContainer(container), noErr);
}

// A property read in place: capacity 16 stays inline, 17 takes a heap block of exactly 25 bytes.
TEST(QT64BlocksTest, PropertiesAreReadIntoTheBlock)
{
    TFakeComponent fake({{FourCC("kPrp"), FourCC("blok"), FourCC("test"), 0, 0},
                         "block test",
                         {{kQTGetComponentPropertySelect, 0,
                           [](ComponentParameters* cp, Handle) {
                               // The fake writes at most the capacity it was given but reports 6
                               // in each call, and fails with -2184 when 6 do not fit. That is how
                               // a component tells its caller the size needed.
                               const auto capacity = ByteCount(ComponentParameter(cp, 2));
                               auto* to = reinterpret_cast<uint8_t*>(ComponentParameter(cp, 3));
                               for (ByteCount i = 0; i < capacity && i < 6; ++i)
                                   to[i] = uint8_t('A' + i);
                               *reinterpret_cast<ByteCount*>(ComponentParameter(cp, 4)) = 6;
                               return ComponentResult(capacity < 6 ? -2184 : 0);
                           }}},
                         badComponentSelector,
                         {}});
    ComponentInstance ci = OpenComponent(fake.Component());
    ASSERT_NE(ci, nullptr);
    struct Case {
        unsigned capacity;
        QT64ComponentResult result;
        bool inlined;
        int32_t storage;
        std::string bytes;
    };
    // With capacity 2 the component writes "AB" and reports 6, so the block grows to 8 + 6 = 14
    // bytes and the other four are zero. The component's error is passed on, yet the block keeps
    // the reported length.
    const Case kCases[] = {
        {16, 0, true, 24, "ABCDEF"},
        {17, 0, false, 25, "ABCDEF"},
        {0, -2184, true, 14, std::string(6, '\0')},
        {2, -2184, true, 14, std::string("AB") + std::string(4, '\0')},
        {0xFFFFFFF0u, memFullErr, true, 8, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.capacity);
        fake.ClearCalls();
        QT64OutBlock value(MxElement(FourCC("sent"), 40));
        EXPECT_EQ(QT64::QTGetComponentProperty(ci, 1, 2, k.capacity, value), k.result);
        EXPECT_EQ(BytesOf(value), k.bytes);
        EXPECT_EQ(value.IsInline(), k.inlined);
        EXPECT_EQ(value.Capacity(), k.storage);
        const auto calls = fake.CallsOf(kQTGetComponentPropertySelect);
        // A capacity for which no block can be made ends in memFullErr before the component is
        // called.
        ASSERT_EQ(calls.size(), k.result == memFullErr ? 0u : 1u);
        if (!calls.empty()) {
            EXPECT_EQ(ByteCount(calls[0].arguments[2]), k.capacity);
            EXPECT_NE(calls[0].arguments[3], 0);   // a valid address, also for capacity 0
        }
    }
    EXPECT_EQ(QT64::CloseComponent(ci), noErr);
}

}   // namespace
