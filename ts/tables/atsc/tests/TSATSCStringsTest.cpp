// Multiple string structures (segment modes, compression types, truncation, GetString) and rating regions.

#include "ts/tables/atsc/TSATSCStrings.h"

#include "foundation/BitStream.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The copy goes one UTF-16 code unit at a time, so a character outside the basic plane would
// compare as its two surrogates. The argument must not be null, because its length is asked for at
// once.
std::u16string Text(CFStringRef s)
{
    std::u16string out;
    for (CFIndex i = 0; i < CFStringGetLength(s); ++i)
        out.push_back(char16_t(CFStringGetCharacterAtIndex(s, i)));
    return out;
}

// A segment is compression type, mode, number_bytes and the data: Segment(0, 0, {0x41}) gives 00
// 00 01 41. The length is cut to eight bits, so keep data to 255 bytes or the count no longer
// matches.
Bytes Segment(uint8_t compression, uint8_t mode, const Bytes& data)
{
    Bytes b{compression, mode, uint8_t(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The count byte at index 3 is the number of elements passed in, whatever they hold. An element
// may be two joined segments or a stub of one, and then the test has to set the count itself or
// rely on the mismatch.
Bytes String(const char* language, const std::vector<Bytes>& segments)
{
    Bytes b{uint8_t(language[0]), uint8_t(language[1]), uint8_t(language[2]), uint8_t(segments.size())};
    for (const Bytes& s : segments)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

// A negative count means the real number of strings. Any other value is written as given, which
// lets a test promise more strings than follow.
Bytes Structure(const std::vector<Bytes>& strings, int count = -1)
{
    Bytes b{uint8_t(count < 0 ? strings.size() : size_t(count))};
    for (const Bytes& s : strings)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Parses from an exact-size heap copy, so that a read past the data shows under ASan.
ATSC_Multiple_String_Structure Parse(const Bytes& bytes)
{
    // The copy is freed when Parse returns, while the tests read the texts afterwards. The
    // structure must therefore hold its own texts and not point into these bytes.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return ATSC_Multiple_String_Structure(TSSectionEnvironmentRef(), int32_t(bytes.size()), copy.get());
}

// Packs the letters with the first one highest, so "eng" is 0x656E67 before conversion. Expected
// values go through the same converter as the parsed ones; LanguageLayout pins the converted
// numbers themselves.
uint32_t Code(const char* language)
{
    return UQTUtils::ISO639_2ToISO639_1(uint32_t(uint8_t(language[0])) << 16 | uint8_t(language[1]) << 8 |
                                        uint8_t(language[2]));
}

TEST(ATSCMultipleString, SegmentTexts)
{
    struct Case {
        const char* name;
        Bytes segments;   // of one string
        std::vector<std::u16string> texts;
    };
    // In the page cases the mode is the high byte of each character: mode 0x04 with 0x10 gives
    // U+0410. With mode 0x33 the bytes 01 00 02 give U+3301 alone, since the zero byte ends the
    // text there too.
    const Case cases[] = {
        {"UTF-8", Segment(0, 0x00, {0x4E, 0xC3, 0xA9}), {u"N\u00E9"}},
        {"not UTF-8, so Windows Latin-1", Segment(0, 0x00, {0x43, 0x61, 0x66, 0xE9}), {u"Caf\u00E9"}},
        {"text ends at a zero byte", Segment(0, 0x00, {0x41, 0x00, 0x42}), {u"A"}},
        {"Cyrillic page", Segment(0, 0x04, {0x10, 0x11}), {u"\u0410\u0411"}},
        {"page 0x33", Segment(0, 0x33, {0x01, 0x00, 0x02}), {u"\u3301"}},
        {"UTF-16 keeps zero bytes", Segment(0, 0x3F, {0x00, 0x41, 0x00, 0x42}), {u"AB"}},
        {"UTF-16 drops an odd last byte", Segment(0, 0x3F, {0x00, 0x41, 0x00}), {u"A"}},
        {"mode 0x3E is empty, next segment right after",
         [] {
             // The two data bytes yield no text but must still be stepped over by number_bytes.
             // Otherwise 0x41 would be taken as the next segment's compression type and "Z" would
             // be lost.
             Bytes b = Segment(0, 0x3E, {0x41, 0x42});
             Bytes n = Segment(0, 0, {0x5A});
             b.insert(b.end(), n.begin(), n.end());
             return b;
         }(),
         {u"", u"Z"}},
        {"mode 0x0F is no page",
         [] {
             Bytes b = Segment(0, 0x0F, {0x41, 0x42, 0x43});
             Bytes n = Segment(0, 0, {0x5A});
             b.insert(b.end(), n.begin(), n.end());
             return b;
         }(),
         {u"", u"Z"}},
        {"compression type 3 is empty, next segment right after",
         [] {
             // The mode is a valid one here, so the empty text comes from the compression type
             // alone.
             Bytes b = Segment(3, 0, {0x41, 0x42});
             Bytes n = Segment(0, 0, {0x5A});
             b.insert(b.end(), n.begin(), n.end());
             return b;
         }(),
         {u"", u"Z"}},
        {"title Huffman", Segment(1, 0, {0x5E, 0x00}), {u"TV"}},
        {"description Huffman", Segment(2, 0, {0x9C, 0xEC, 0xFE, 0xA3, 0x33, 0x2F, 0xF5, 0x80}), {u"Lorem ipsum."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = String("eng", {c.segments});
        // String counted the case's bytes as one segment. Cases that join two segments need 2
        // here, so the count is taken from the number of expected texts.
        s[3] = uint8_t(c.texts.size());
        const ATSC_Multiple_String_Structure m = Parse(Structure({s}));
        ASSERT_EQ(m.strings.size(), 1u);
        EXPECT_EQ(m.strings[0].language, Code("eng"));
        // The sizes are asserted before the loop because it indexes the parsed segments by the
        // expected texts.
        ASSERT_EQ(m.strings[0].segments.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(Text(m.strings[0].segments[i].text), c.texts[i]) << i;
    }
}

TEST(ATSCMultipleString, TruncatedInput)
{
    // number_bytes 40 with 10 bytes left: those 10 are the text.
    Bytes s = String("eng", {Segment(0, 0, Bytes(10, 'x'))});
    // Index 6 is number_bytes of the first segment: three language bytes, the segment count,
    // compression type and mode come before it.
    s[6] = 40;
    ATSC_Multiple_String_Structure m = Parse(Structure({s}));
    ASSERT_EQ(m.strings.size(), 1u);
    ASSERT_EQ(m.strings[0].segments.size(), 1u);
    EXPECT_EQ(Text(m.strings[0].segments[0].text), std::u16string(10, u'x'));

    // number_strings 2 with the bytes of one.
    m = Parse(Structure({String("fra", {Segment(0, 0, {0x41})})}, 2));
    // The data ends right after the French string, so the second promised string gets no entry,
    // not even an empty one.
    EXPECT_EQ(m.strings.size(), 1u);

    // Two segments promised, one complete and a 2-byte tail: one segment.
    Bytes t = String("eng", {Segment(0, 0, {0x41}), {0x00, 0x00}});
    // A segment header takes three bytes. The tail has two, so no length can be read and no
    // segment is added.
    m = Parse(Structure({t}));
    ASSERT_EQ(m.strings.size(), 1u);
    EXPECT_EQ(m.strings[0].segments.size(), 1u);

    // Parse replaces what was there; an empty structure has no strings.
    m.Parse(1, Bytes{0}.data());
    EXPECT_TRUE(m.strings.empty());
}

TEST(ATSCMultipleString, EscapedLatin1CharacterInHuffmanText)
{
    // Escape, 0xE9, then 'e' coded in context 0x69 ('i'), then end: built from the title table's trees.
    int32_t size = 0;
    const uint8_t* t = ATSC_HuffmanTable(1, &size);
    // Returns the bits that lead to character c in the tree used after the character prior. If c
    // is not in that tree, the expectation fails, the path comes back empty and the test goes on.
    auto codeOf = [&](int prior, int c) {
        // Depth-first search of the tree for c's path.
        const int32_t tree = t[2 * prior] << 8 | t[2 * prior + 1];
        std::vector<int> path;
        // A node is a pair of bytes, one for bit 0 and one for bit 1. A set high bit marks a leaf
        // with a 7-bit character, so 0x9B is the leaf for 0x1B; otherwise the byte is the index of
        // the next node in the same tree.
        std::function<bool(int)> find = [&](int node) {
            for (int b = 0; b < 2; ++b) {
                const uint8_t branch = t[tree + 2 * node + b];
                path.push_back(b);
                if ((branch & 0x80) ? (branch & 0x7F) == c : find(branch))
                    return true;
                // The bit is taken back only when its branch failed. On success the function
                // returns first, so path keeps the whole way from the root.
                path.pop_back();
            }
            return false;
        };
        EXPECT_TRUE(find(0)) << prior << " " << c;
        return path;
    };
    // Decoding starts in context 0, so the escape code comes from that tree. The eight raw bits of
    // the character follow, highest first: 0xE9 is 11101001.
    std::vector<int> bits = codeOf(0, 0x1B);
    for (int i = 7; i >= 0; --i)
        bits.push_back((0xE9 >> i) & 1);
    // The context after an escaped character is its low seven bits: 0xE9 & 0x7F is 0x69. Taking
    // the code from another tree would give bits that decode to something else.
    for (int b : codeOf(0x69, 'e'))
        bits.push_back(b);
    // Character 0 ends the text. Without it the padding bits of the last byte could be decoded as
    // further characters.
    for (int b : codeOf('e', 0))
        bits.push_back(b);
    // Rounds up to whole bytes, so 17 bits take 3. Bits fill each byte from the top: bit 9 goes
    // into byte 1 with mask 0x40.
    Bytes data((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        data[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
    const ATSC_Multiple_String_Structure m = Parse(Structure({String("eng", {Segment(1, 0, data)})}));
    ASSERT_EQ(m.strings.size(), 1u);
    ASSERT_EQ(m.strings[0].segments.size(), 1u);
    EXPECT_EQ(Text(m.strings[0].segments[0].text), u"\u00E9e");
}

TEST(ATSCMultipleString, GetString)
{
    struct Case {
        const char* name;
        Bytes structure;
        uint32_t language;
        std::u16string text;
    };
    // Two ways to have no text are kept apart: this string has a segment count of 0, while
    // emptySpanish has one segment whose mode gives an empty text.
    const Bytes noSegment = String("deu", {});
    const Bytes english = String("eng", {Segment(0, 0, {'E', 'n'}), Segment(0, 0, {'X'})});
    const Bytes french = String("fra", {Segment(0, 0, {'F', 'r'})});
    const Bytes emptySpanish = String("spa", {Segment(0, 0x3E, {'E'})});
    // Language 0 asks for any language. With {english, emptySpanish}, asking for Spanish finds a
    // match without text and yields "En"; asking for Italian finds no match, tries the last
    // string, which is empty, and yields "En" as well.
    const Case cases[] = {
        {"any language skips a string without segments", Structure({noSegment, french}), 0, u"Fr"},
        {"first segment only", Structure({english}), 0, u"En"},
        {"the language asked for", Structure({english, french}), Code("fra"), u"Fr"},
        {"an empty match falls back to an earlier text", Structure({english, emptySpanish}), Code("spa"), u"En"},
        {"no such language: the last string's text", Structure({english, french}), Code("ita"), u"Fr"},
        {"no such language, last empty: the first non-empty", Structure({english, emptySpanish}), Code("ita"),
         u"En"},
        {"no segments at all", Structure({noSegment}), 0, u""},
        {"no strings", Structure({}), 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ATSC_Multiple_String_Structure m = Parse(c.structure);
        // The result is an owned reference, hence the release below. A string comes back even when
        // there is no text, and the assertion stops the case before a null could reach Text or
        // CFRelease.
        CFStringRef s = m.GetString(c.language);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Text(s), c.text);
        CFRelease(s);
    }
}

// ---- Rating regions ----

Bytes Region(uint8_t region, const std::vector<std::pair<uint8_t, uint8_t>>& dimensions, const Bytes& description)
{
    // The layout is region, number of dimensions, two bytes per dimension, description length and
    // description. An empty description still writes its length byte, 0.
    Bytes b{region, uint8_t(dimensions.size())};
    for (auto [j, value] : dimensions) {
        b.push_back(j);
        // The upper four bits are reserved and set to ones, so a value of 3 is stored as 0xF3. A
        // parser that failed to mask them would return 0xF3.
        b.push_back(uint8_t(0xF0 | value));
    }
    b.push_back(uint8_t(description.size()));
    b.insert(b.end(), description.begin(), description.end());
    return b;
}

TEST(ATSCRatingRegion, TwoRegionsInARow)
{
    const Bytes description = Structure({String("eng", {Segment(0, 0, Bytes(12, 'r'))})});
    // 20 is one count byte, four bytes of string header, three of segment header and 12 of text.
    // Checking it guards the description length that Region writes.
    ASSERT_EQ(description.size(), 20u);
    Bytes data = Region(0x01, {{0, 3}, {5, 0x0A}}, description);
    const Bytes second = Region(0x02, {{1, 1}}, {});
    data.insert(data.end(), second.begin(), second.end());

    BitStream reader(data.data(), int32_t(data.size()));
    ATSC_Rating_Region first;
    first.Parse(reader);
    ATSC_Rating_Region next;
    // Both calls share one reader, so the second region starts where the first stopped. If the
    // first did not step over exactly its 20 description bytes, region 2 would be read from the
    // wrong place.
    next.Parse(reader);

    EXPECT_EQ(first.rating_region, 0x01);
    ASSERT_EQ(first.dimensions.size(), 2u);
    EXPECT_EQ(first.dimensions[1].rating_dimension_j, 5);
    EXPECT_EQ(first.dimensions[1].rating_value, 0x0A);   // reserved bits masked off
    ASSERT_EQ(first.rating_description.strings.size(), 1u);
    EXPECT_EQ(Text(first.rating_description.strings[0].segments[0].text), std::u16string(12, u'r'));
    EXPECT_EQ(next.rating_region, 0x02);
    ASSERT_EQ(next.dimensions.size(), 1u);
    EXPECT_EQ(next.dimensions[0].rating_value, 1);
    // The first region takes 2 + 4 + 1 + 20 = 27 bytes and the second 2 + 2 + 1 = 5, which uses up
    // all 32.
    EXPECT_EQ(reader.GetBitsLeft(), 0);

    // The copy is deep and shares the texts.
    const ATSC_Rating_Region copy(first);
    // Clearing the source after the copy shows that the copy has its own vectors. The text must
    // also outlive the source's reference to it.
    first.dimensions.clear();
    first.rating_description.strings.clear();
    ASSERT_EQ(copy.dimensions.size(), 2u);
    EXPECT_EQ(copy.dimensions[0].rating_value, 3);
    ASSERT_EQ(copy.rating_description.strings.size(), 1u);
    EXPECT_EQ(Text(copy.rating_description.strings[0].segments[0].text), std::u16string(12, u'r'));
}

TEST(ATSCRatingRegion, ShortData)
{
    struct Case {
        const char* name;
        Bytes data;
        uint8_t region;
        size_t dimensions;
        size_t strings;
    };
    // Five dimensions need 10 bytes but 6 are left, so none is stored, not even the three that
    // would fit. The region number is kept there, whereas with a single byte of input even that
    // stays 0.
    const Case cases[] = {
        {"rated_dimensions 5 with 6 bytes left", {0x07, 0x05, 1, 0xF1, 2, 0xF2, 3, 0xF3}, 0x07, 0, 0},
        {"one byte", {0x07}, 0, 0, 0},
        {"no description length", {0x07, 0x01, 1, 0xF1}, 0x07, 1, 0},
        {"description longer than the data", {0x07, 0x00, 0x09, 0x01, 'e', 'n', 'g'}, 0x07, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.data.size()]);
        std::copy(c.data.begin(), c.data.end(), copy.get());
        BitStream reader(copy.get(), int32_t(c.data.size()));
        const ATSC_Rating_Region r(TSSectionEnvironmentRef(), reader);
        EXPECT_EQ(r.rating_region, c.region);
        EXPECT_EQ(r.dimensions.size(), c.dimensions);
        EXPECT_EQ(r.rating_description.strings.size(), c.strings);
        // The position after short data is left open. The check is that the reader does not report
        // more bits than it was given.
        EXPECT_LE(reader.GetBitsLeft(), int32_t(c.data.size()) * 8);
    }
}

}   // namespace

namespace {

// A string's language is what the language converter makes of its code: a known code its two letters with
// the blank in bits 23-16, an unknown one its three letters as read.
TEST(ATSCMultipleString, LanguageLayout)
{
    struct Case {
        const char* code;
        uint32_t language;
    };
    // 0x20656E is a blank, 'e' and 'n'. "deu" and "ger" are two codes for German and both become a
    // blank, 'd' and 'e', so either finds the same string.
    const Case cases[] = {{"eng", 0x20656E}, {"deu", 0x206465}, {"ger", 0x206465}, {"zzz", 0x7A7A7A}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const ATSC_Multiple_String_Structure m = Parse(Structure({String(c.code, {Segment(0, 0, {'A'})})}));
        ASSERT_EQ(m.strings.size(), 1u);
        EXPECT_EQ(m.strings[0].language, c.language);
        // The language is passed in its converted form, the one stored in the string, and not as
        // the three letters from the data.
        CFStringRef s = m.GetString(c.language);
        EXPECT_EQ(Text(s), u"A");
        CFRelease(s);
    }
}

}   // namespace
