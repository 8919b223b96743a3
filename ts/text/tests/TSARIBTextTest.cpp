/*
 * Checks the ARIB text decoder against short byte sequences, long runs of kanji and two outside
 * references: glibc's EUC-JISX0213 converter for the kanji planes and a data file for the
 * additional symbols. Results are compared as UTF-16 units, so a base letter and its combining
 * mark count separately. The two reference tests skip themselves when the converter or the file is
 * absent.
 */
#include "ts/text/TSARIBText.h"

#include "TSTextTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t ESC = 0x1B;

// previous is what the string holds before the call, and the result begins with it because the
// decoder appends. The exact-size copy lets a memory checker notice a read past the end, and empty
// input goes in as a null pointer.
std::u16string Decode(const std::vector<uint8_t>& bytes, bool variant = false, const char* previous = "")
{
    std::vector<uint8_t> copy(bytes);   // exact size
    TCFString text(previous);
    DecodeARIBText(copy.empty() ? nullptr : copy.data(), text, uint32_t(copy.size()), variant);
    return Units(text);
}

// Each case is a decoder call of its own, so the expected text relies on the initial sets and not
// on shifts or designations from the case before.
struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool variant;
    std::u16string expected;
};

// Without the variant, text starts with kanji in GL and hiragana in GR. Many cases therefore open
// with 0x0E, which brings the alphanumeric set into GL: 41 42 then reads as A and B and not as one
// two-byte cell. With the variant, 0x41 is A from the start.
const std::vector<Case> kCases = {
    {"kanji in GL", {0x30, 0x21}, false, u"\u4E9C"},
    {"hiragana in GR", {0xA2}, false, u"\u3042"},
    {"two hiragana", {0xA4, 0xA2}, false, u"\u3044\u3042"},
    {"LS1 alphanumeric", {0x0E, 0x41, 0x42}, false, u"AB"},
    {"yen sign", {0x0E, 0x5C}, false, u"\u00A5"},
    {"SS2 for one character", {0x19, 0x21, 0x21, 0x21}, false, u"\u3041\u3000"},
    {"SS3 katakana", {0x1D, 0x21, 0x30, 0x21}, false, u"\u30A1\u4E9C"},
    {"designate alphanumeric to G0", {ESC, 0x28, 0x4A, 0x41}, false, u"A"},
    {"designate no set", {ESC, 0x24, 0x42, 0x30, 0x21}, false, u""},
    {"DRCS form", {ESC, 0x28, 0x20, 0x4A, 0x41}, false, u"A"},
    {"two-byte form into G1", {ESC, 0x24, 0x29, 0x39, 0x0E, 0x30, 0x21}, false, u"\u4E9C"},
    {"two-byte DRCS form", {ESC, 0x24, 0x29, 0x20, 0x4A, 0x0E, 0x41}, false, u"A"},
    {"LS2 and LS3", {ESC, 0x6E, 0x22, ESC, 0x6F, 0x22}, false, u"\u3042\u30A2"},
    {"LS1R", {ESC, 0x7E, 0xC1}, false, u"A"},
    {"LS3R", {ESC, 0x7C, 0xA1}, false, u"\u30A1"},
    {"LS0 back to kanji", {0x0E, 0x41, 0x0F, 0x30, 0x21}, false, u"A\u4E9C"},
    {"APR, SP and LF", {0x0D, 0x20, 0x0A}, false, u"\n "},
    {"COL with its 0x20 form", {0x90, 0x20, 0x41}, false, u""},
    {"COL with a parameter", {0x0E, 0x90, 0x41, 0x42}, false, u"B"},
    {"one-parameter controls", {0x0E, 0x8B, 0x41, 0x91, 0x41, 0x93, 0x41, 0x94, 0x41, 0x95, 0x41, 0x97, 0x41, 0x98, 0x41},
     false, u""},
    {"TIME", {0x0E, 0x9D, 0x41, 0x41, 0x42}, false, u"B"},
    {"other controls", {0x0E, 0x00, 0x7F, 0x80, 0xA0, 0xFF, 0x41}, false, u"A"},
    {"unknown escape", {0x0E, ESC, 0x41, 0x42}, false, u"B"},
    {"escape cut off", {0x0E, 0x41, ESC}, false, u"A"},
    {"designation cut off", {0x0E, 0x41, ESC, 0x24, 0x29}, false, u"A"},
    {"TIME cut off", {0x0E, 0x41, 0x9D, 0x41}, false, u"A"},
    {"second byte outside the run", {0x30, 0x21, 0x30, 0x20}, false, u"\u4E9C "},
    {"variant Latin extension", {0xA1}, true, u"\u00A1"},
    {"variant euro", {0xA4}, true, u"\u20AC"},
    {"variant alphanumeric in GL", {0x41}, true, u"A"},
    {"plane 2 outside the BMP", {ESC, 0x24, 0x29, 0x3A, 0x0E, 0x21, 0x21}, false, u"<??? 2>"},
    {"marker ends a single shift", {ESC, 0x24, 0x2A, 0x3A, 0x19, 0x21, 0x21, 0x30, 0x21}, false, u"<??? 2>\u4E9C"},
    {"kanji with a combining mark", {0x24, 0x77}, false, u"\u304B\u309A"},
    {"full-width comma", {0x21, 0x24}, false, u","},
    {"full-width digit", {0x23, 0x30}, false, u"0"},
    {"overline", {0x21, 0x31}, false, u"\u203E"},
    {"dash", {0x21, 0x3D}, false, u"\u2014"},
    {"yen cell", {0x21, 0x6F}, false, u"\u00A5"},
    {"white parentheses", {0x22, 0x56, 0x22, 0x57}, false, u"\uFF5F\uFF60"},
    {"ideographic space", {0x21, 0x21}, false, u"\u3000"},
    {"katakana cells", {ESC, 0x29, 0x31, 0x0E, 0x21, 0x77, 0x79, 0x74}, false, u"\u30A1\u30FD\u30FC "},
    {"hiragana cells", {0xF3, 0xF7, 0xFE}, false, u"\u3093\u309D\u30FB"},
    {"Latin extension cells", {ESC, 0x29, 0x4B, 0x0E, 0x24, 0x3C, 0x41}, false, u"\u20AC\u0152\u00C1"},
    {"additional symbols", {ESC, 0x24, 0x3B, 0x75, 0x21, 0x75, 0x2A, 0x7E, 0x7D, 0x75, 0x22, 0x7E, 0x7E}, false,
     u"\u3402\u351F\u325B\uE081\uE3A6"},
    {"additional symbol without a character", {ESC, 0x24, 0x3B, 0x76, 0x4C}, false, u"<??? 7>"},
};

TEST(TSARIBTextTest, Cases)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.bytes, c.variant), c.expected);
    }
    // Earlier content must survive, even when there are no bytes to decode.
    EXPECT_EQ(Decode({0xA2}, false, "before "), u"before \u3042");
    EXPECT_EQ(Decode({}, false, "kept"), u"kept");
}

TEST(TSARIBTextTest, LongRunsStayAligned)
{
    std::vector<uint8_t> run;
    for (int i = 0; i < 500; i++)
        run.insert(run.end(), {0x30, 0x21});
    EXPECT_EQ(Decode(run), std::u16string(500, u'\u4E9C'));
    // An odd byte in front shifts every pair: it joins the first kanji's bytes.
    run.insert(run.begin(), 0x30);
    run.push_back(0x0D);
    const std::u16string shifted = Decode(run);
    // The shifted run pairs up as 30 30 and then 499 times 21 30, which makes 500 characters. The
    // last 21 is followed only by 0x0D, so it yields nothing, while 0x0D still gives its line
    // feed: 501 units.
    ASSERT_EQ(shifted.size(), 501u);
    EXPECT_EQ(shifted.back(), u'\n');
}

// The kanji planes against glibc's EUC-JISX0213 converter, with the decoder's differences.
TEST(TSARIBTextTest, KanjiCellsAgreeWithGlibc)
{
    // A probe with a cell the converter is sure to have, so no result means that the converter
    // itself is not there.
    if (!Iconv("EUC-JISX0213", {0xA1, 0xA1}))
        GTEST_SKIP() << "no EUC-JISX0213 converter";
    // Indexed by plane, so element 0 stays unused.
    int withCharacter[3] = {0, 0, 0};
    for (int plane = 1; plane <= 2; plane++) {
        for (int b1 = 0x21; b1 <= 0x7E; b1++) {
            for (int b2 = 0x21; b2 <= 0x7E; b2++) {
                std::vector<uint8_t> euc;
                if (plane == 2)
                    euc.push_back(0x8F);
                // EUC sets the top bit of both bytes and puts 0x8F before a plane 2 character:
                // cell 0x2121 becomes A1 A1 in plane 1 and 8F A1 A1 in plane 2.
                euc.insert(euc.end(), {uint8_t(b1 | 0x80), uint8_t(b2 | 0x80)});
                const uint16_t code = uint16_t(b1 << 8 | b2);
                std::u16string expected;
                if (auto got = Iconv("EUC-JISX0213", euc)) {
                    // Counted before expected is adjusted, so the totals below are glibc's
                    // characters, including those outside the BMP for which the decoder returns
                    // nothing.
                    withCharacter[plane]++;
                    expected = *got;
                    // Outside the BMP (a surrogate pair) there is no character.
                    if (!expected.empty() && expected[0] >= 0xD800 && expected[0] <= 0xDBFF)
                        expected.clear();
                    // The decoder gives ASCII for the full-width forms: U+FF10 becomes 0xFF10 -
                    // 0xFF01 + 0x21 = 0x30, the digit 0.
                    if (expected.size() == 1 && expected[0] >= 0xFF01 && expected[0] <= 0xFF5E)
                        expected[0] = char16_t(expected[0] - 0xFF01 + 0x21);
                    // This cell and 0x216F have values of the decoder's own, set last so that they
                    // override both glibc's answer and the full-width step.
                    if (plane == 1 && code == 0x2131)
                        expected = u"\u203E";
                    if (plane == 1 && code == 0x216F)
                        expected = u"\u00A5";
                }
                UniChar units[2];
                // For a cell glibc lacks, expected is still empty: n has to be 0, and the unset
                // units are then not read.
                const int n = TSARIBKanji(plane, code, units);
                // An assertion that stops at the first mismatch, since one wrong table could
                // otherwise report thousands of cells.
                ASSERT_EQ(std::u16string(reinterpret_cast<const char16_t*>(units), size_t(n)), expected)
                    << "plane " << plane << " cell " << std::hex << code;
            }
        }
    }
    EXPECT_EQ(withCharacter[2], 2436);
    EXPECT_GT(withCharacter[1], 8700);
}

TEST(TSARIBTextTest, AdditionalSymbolsOfTheDataFile)
{
    std::ifstream file(KINOPORT_ARIB_SYMBOLS);
    if (!file)
        GTEST_SKIP() << "no " << KINOPORT_ARIB_SYMBOLS;
    std::string line;
    bool header = false;
    int rowcell = 0, code = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The first line that is neither blank nor a comment holds the column titles, not data.
        if (!header) {
            header = true;
            continue;
        }
        std::istringstream fields(line);
        std::string list, key, unicode;
        std::getline(fields, list, '\t');
        std::getline(fields, key, '\t');
        std::getline(fields, unicode, '\t');
        uint16_t k = 0;
        if (list == "rowcell") {
            int row = 0, cell = 0;
            std::sscanf(key.c_str(), "%d %d", &row, &cell);
            // Rows and cells count from 1, and each gets 0x20 added: row 85, cell 1 becomes 0x75
            // and 0x21, the code 0x7521.
            k = uint16_t((row + 0x20) << 8 | (cell + 0x20));
            rowcell++;
        } else {
            k = uint16_t(std::stoul(key, nullptr, 16));
            code++;
        }
        // "none" expects 0, the lookup's answer for a cell without a symbol. Otherwise the
        // two-character prefix is cut off and the rest read as hexadecimal.
        UniChar expected = unicode == "none" ? 0 : UniChar(std::stoul(unicode.substr(2), nullptr, 16));
        if (k == 0x7E7E)
            expected = 0xE3A6;   // the decoder's own value for the last cell
        EXPECT_EQ(TSARIBAdditionalSymbol(k), expected) << line;
    }
    // The totals catch a truncated or misread file, which would otherwise pass simply by checking
    // fewer cells.
    EXPECT_EQ(rowcell, 28);
    EXPECT_EQ(code, 658);
}

}   // namespace
