/*
 * Checks DecodeISO6937Text against tables written out here and against ICU. Decode turns bytes
 * into UTF-16 units, Single gives the unit expected for a byte standing alone, and kDiacritics
 * lists the pairs that must merge into one unit. The tests share these tables: one compares the
 * merged letters with ICU's composition, one covers spaces and lone bytes, and the last requires
 * two units for the pairs the table leaves out.
 */
#include "ts/text/TSISO6937.h"

#include "TSTextTestSupport.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

std::u16string Decode(const std::vector<uint8_t>& bytes)
{
    // The allocation ends with the data, so a memory checker can catch a read past a final
    // diacritic byte that has no letter after it.
    std::vector<uint8_t> copy(bytes);   // exact size
    const TCFString s(DecodeISO6937Text(copy.empty() ? nullptr : copy.data(), uint32_t(copy.size())));
    return Units(s);
}

// The letters each diacritic composes with, and its combining mark.
struct Diacritic {
    // The diacritic comes before its letter in the bytes, while Unicode puts the combining mark
    // after it.
    uint8_t byte;
    char16_t mark;
    const char* letters;
    char16_t spacing;   // before a space; 0: none
};
// Letters are listed by case: 0xC2 takes g but not G, so 0xC2 0x47 must stay two units although
// Unicode has a composed form.
const Diacritic kDiacritics[] = {
    {0xC1, 0x0300, "AEIOUaeiou", 0},
    {0xC2, 0x0301, "ACEILNORSUYZacegilnorsuyz", 0x00B4},
    {0xC3, 0x0302, "ACEGHIJOSUWYaceghijosuwy", 0},
    {0xC4, 0x0303, "AINOUainou", 0},
    {0xC5, 0x0304, "AEIOUaeiou", 0},
    {0xC6, 0x0306, "AGUagu", 0x02D8},
    {0xC7, 0x0307, "CEGIZcegz", 0},
    {0xC8, 0x0308, "AEIOUYaeiouy", 0x00A8},
    {0xCA, 0x030A, "AUau", 0x02DA},
    {0xCB, 0x0327, "CGKLNRSTcklnrst", 0x00B8},
    {0xCD, 0x030B, "OUou", 0},
    {0xCE, 0x0328, "AEIUaeiu", 0x02DB},
    {0xCF, 0x030C, "CDELNRSTZcdelnrstz", 0x02C7},
};

// The bytes that do not stand for their own code point.
const std::map<uint8_t, char16_t> kMapped = {
    {0xA8, 0x00A4}, {0xA9, 0x2018}, {0xAA, 0x201C}, {0xAC, 0x2190}, {0xAD, 0x2191}, {0xAE, 0x2192},
    {0xAF, 0x2193}, {0xB4, 0x00D7}, {0xB8, 0x00F7}, {0xB9, 0x2019}, {0xBA, 0x201D}, {0xD0, 0x2015},
    {0xD1, 0x00B9}, {0xD2, 0x2117}, {0xD3, 0x00A9}, {0xD4, 0x00AE}, {0xD5, 0x266A}, {0xD6, 0x00AC},
    {0xD7, 0x00A6}, {0xDC, 0x215B}, {0xDF, 0x215E}, {0xE0, 0x2126}, {0xE1, 0x00C6}, {0xE2, 0x0110},
    {0xE3, 0x00AA}, {0xE4, 0x0126}, {0xE6, 0x0132}, {0xE7, 0x013F}, {0xE8, 0x0141}, {0xE9, 0x00D8},
    {0xEA, 0x0152}, {0xEB, 0x00BA}, {0xEC, 0x00DE}, {0xED, 0x0166}, {0xEE, 0x014A}, {0xEF, 0x0149},
    {0xF0, 0x0138}, {0xF1, 0x00E6}, {0xF2, 0x0111}, {0xF3, 0x00F0}, {0xF4, 0x0127}, {0xF5, 0x0131},
    {0xF6, 0x0133}, {0xF7, 0x0140}, {0xF8, 0x0142}, {0xF9, 0x00F8}, {0xFA, 0x0153}, {0xFB, 0x00DF},
    {0xFC, 0x00FE}, {0xFD, 0x0167}, {0xFE, 0x014B}, {0xFF, 0x00AD},
};

// Bytes absent from kMapped stand for themselves, so 0x41 gives U+0041, while 0xA9 gives U+2018.
char16_t Single(uint8_t b)
{
    auto it = kMapped.find(b);
    return it != kMapped.end() ? it->second : char16_t(b);
}

TEST(TSISO6937Test, Vectors)
{
    EXPECT_EQ(Decode({0xC8, 0x61, 0xC8}), u"\u00E4\u00C8");
    EXPECT_EQ(Decode({0xC8, 0x20}), u"\u00A8");
    EXPECT_EQ(Decode({0xCA, 0x55}), u"\u016E");
    // A zero byte ends the text, and the 0x42 after it is dropped.
    EXPECT_EQ(Decode({0x41, 0x00, 0x42}), u"A");
    EXPECT_EQ(Decode({}), u"");
}

TEST(TSISO6937Test, CompositionsAgreeWithICU)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    int count = 0;
    for (const Diacritic& d : kDiacritics) {
        for (const char* l = d.letters; *l; l++, count++) {
            icu::UnicodeString pair;
            pair.append(char16_t(*l)).append(d.mark);
            const icu::UnicodeString composed = nfc->normalize(pair, status);
            ASSERT_TRUE(U_SUCCESS(status));
            // Must hold before charAt(0) is compared: two units would mean that ICU has no single
            // composed character for this table entry.
            ASSERT_EQ(composed.length(), 1) << *l;
            EXPECT_EQ(Decode({d.byte, uint8_t(*l)}), std::u16string(1, composed.charAt(0)))
                << std::hex << int(d.byte) << " " << *l;
        }
    }
    // Pins the table's size, so a letter lost from a row can't silently shrink the coverage.
    EXPECT_EQ(count, 155);
}

TEST(TSISO6937Test, SpacingFormsAndSingleBytes)
{
    for (const Diacritic& d : kDiacritics) {
        SCOPED_TRACE(int(d.byte));
        const std::u16string expected =
            d.spacing ? std::u16string(1, d.spacing) : std::u16string{char16_t(d.byte), u' '};
        // Without a spacing form the space survives: 0xC1 0x20 gives U+00C1 and U+0020.
        EXPECT_EQ(Decode({d.byte, 0x20}), expected);
    }
    for (int b = 0x01; b <= 0xFF; b++)
        EXPECT_EQ(Decode({uint8_t(b)}), std::u16string(1, Single(uint8_t(b)))) << std::hex << b;
}

TEST(TSISO6937Test, EveryOtherPairGivesTwoUnits)
{
    std::map<std::pair<uint8_t, uint8_t>, bool> composing;
    for (const Diacritic& d : kDiacritics) {
        for (const char* l = d.letters; *l; l++)
            composing[{d.byte, uint8_t(*l)}] = true;
        if (d.spacing)
            composing[{d.byte, 0x20}] = true;
    }
    for (int d = 0xC0; d <= 0xDF; d++) {
        // The zero ends the text even straight after a diacritic, which then reads as a lone byte.
        EXPECT_EQ(Decode({uint8_t(d), 0x00, 0x41}), std::u16string(1, Single(uint8_t(d))));
        for (int x = 0x01; x <= 0xFF; x++) {
            if (composing.count({uint8_t(d), uint8_t(x)}))
                continue;
            // The second byte is mapped on its own too: 0xC8 0xA9 gives U+00C8 and U+2018.
            const std::u16string expected{Single(uint8_t(d)), Single(uint8_t(x))};
            ASSERT_EQ(Decode({uint8_t(d), uint8_t(x)}), expected) << std::hex << d << " " << x;
        }
    }
}

}   // namespace
