/*
 * Pins down the 16-byte form of a pattern data reference: a four-character tag, a 32-bit pattern
 * and a 64-bit signed size. The layout is first compared with hand-written bytes, so the later
 * round trips cannot agree on a wrong order. Write output is then read back through Read, from raw
 * bytes, and through FromHandle, from a Memory Manager handle. Other lengths, other tags, null
 * input and an empty handle must all be refused.
 */
#include "qtutils/movies/PatternDataRef.h"

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

TEST(PatternDataRefTest, WritesTagPatternAndSizeBigEndian)
{
    const PatternDataRef ref{0x11223344, SInt64(0x0102030405060708)};
    Bytes out(16, 0xEE);
    ref.Write(out.data());
    const Bytes expected = {
        'P',  'A',  'T',  'N',    // tag
        0x11, 0x22, 0x33, 0x44,   // pattern
        0x01, 0x02, 0x03, 0x04,   // size, high word
        0x05, 0x06, 0x07, 0x08,   // size, low word
    };
    EXPECT_EQ(out, expected);
}

TEST(PatternDataRefTest, ReadsWhatItWrites)
{
    // Sizes reach past 32 bits, below zero and to the largest SInt64, so a size cut to one word or
    // read as unsigned fails.
    const PatternDataRef cases[] = {{0, 0},
                                    {0xD4227222, 1036800000},
                                    {0xFFFFFFFF, SInt64(0x100000000)},
                                    {0x80808080, -1},
                                    {1, SInt64(0x7FFFFFFFFFFFFFFF)}};
    for (const PatternDataRef& ref : cases) {
        SCOPED_TRACE(ref.size);
        UInt8 bytes[16];
        ref.Write(bytes);
        // No case holds 7 in either field, so a field left unread shows up.
        PatternDataRef back{7, 7};
        ASSERT_TRUE(PatternDataRef::Read(bytes, 16, &back));
        EXPECT_EQ(back, ref);
    }
}

TEST(PatternDataRefTest, RefusesOtherLengthsAndTags)
{
    Bytes good(16);
    PatternDataRef{0x11223344, 10}.Write(good.data());
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    Bytes wrongTag = good;
    wrongTag[3] = 'X';
    Bytes lowerTag = good;
    lowerTag[0] = 'p';
    const Case cases[] = {
        {"16 bytes", good, true},
        {"15 bytes", Bytes(good.begin(), good.end() - 1), false},
        {"17 bytes",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         false},
        {"empty", {}, false},
        {"another tag", wrongTag, false},
        {"lower-case tag", lowerTag, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatternDataRef out{99, 99};
        EXPECT_EQ(PatternDataRef::Read(c.bytes.data(), Size(c.bytes.size()), &out), c.accepted);
        Handle h = nullptr;
        ASSERT_EQ(PtrToHand(c.bytes.data(), &h, Size(c.bytes.size())), noErr);
        // A null output only asks whether the reference is acceptable.
        EXPECT_EQ(PatternDataRef::FromHandle(h, nullptr), c.accepted);
        DisposeHandle(h);
    }
    EXPECT_FALSE(PatternDataRef::Read(nullptr, 16, nullptr));
}

TEST(PatternDataRefTest, HandlesRoundTripAndNullsAreRefused)
{
    const PatternDataRef ref{0x000000C0, 480000};
    Handle h = ref.NewHandle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetHandleSize(h), 16);
    PatternDataRef back;
    ASSERT_TRUE(PatternDataRef::FromHandle(h, &back));
    EXPECT_EQ(back, ref);
    DisposeHandle(h);

    EXPECT_FALSE(PatternDataRef::FromHandle(nullptr, &back));
    // A handle with no block behind it, unlike the null handle above.
    Handle empty = NewEmptyHandle();
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(PatternDataRef::FromHandle(empty, &back));
    DisposeHandle(empty);
}

}   // namespace
