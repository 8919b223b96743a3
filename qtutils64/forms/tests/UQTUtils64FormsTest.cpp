// The element forms of the utility interface, byte for byte: what each encoder writes, what each decoder
// accepts and what it refuses.

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Two lowercase digits per byte, high nibble first and in memory order, so multi-byte numbers show
// up little-endian in the expected strings.
std::string Hex(const uint8_t* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}
// Covers the header as well as the payload: an element of length 0 still prints 16 digits.
std::string Hex(const MxElement& e) { return Hex(e.Bytes(), e.WholeSize()); }

// Builds a container by hand from ready-made children, independently of the encoders under test,
// so that it can serve both as the expected layout and as deliberately malformed input.
MxElement Container(const char (&tag)[5], std::initializer_list<MxElement> children)
{
    MxElement c(FourCC(tag), 0);
    for (const MxElement& child : children)
        c.Append(child);
    return c;
}
MxElement Time(int64_t v) { return MxMakeTyped(10, &v, 8); }
MxElement Int8(int32_t v) { return MxMakeTyped(8, &v, 4); }
MxElement Byte3(uint8_t v) { return MxMakeTyped(3, &v, 1); }
MxElement Ref18(uint64_t v) { return MxMakeTyped(18, &v, 8); }

// -10101002 "MxError", or "0" when the call went through.
std::string Outcome(const std::function<void()>& call)
{
    // Only LException is turned into text. Any other exception leaves this function and fails the
    // test by itself.
    try {
        call();
        return "0";
    } catch (const LException& e) {
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}
// Code and text are compared together, so a decoder that fails with some other error does not pass
// as a refusal.
const std::string kRefused = "-10101002 MxError";

// The buffer holds 255 bytes of UTF-8 and the terminator, ample for the short titles compared
// here.
std::string Utf8(CFStringRef s)
{
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

// Each decoder on elements it must refuse: a missing one, another tag, a child of the wrong form,
// bytes that are no whole element.
TEST(UQTUtils64FormsTest, DecodersRefuseMalformedElements)
{
    // Well-formed in itself, so that when it is wrapped in "SSet" below, the outer tag is the only
    // thing left to refuse.
    const MxElement goodChapter = Container("qCMS", {Time(1), Time(2), MxMakeString("t")});
    MxElement trailing = Container("StVc", {Int8(1)});
    // The payload grows from 12 to 15 bytes. The integer before the extra bytes decodes normally,
    // so the refusal must come from the check on the remainder.
    trailing.Resize(trailing.Length() + 3);   // three bytes that are no element
    // Each case breaks one rule and keeps the rest of the element valid where it can, so a failure
    // points to one check. The record cases sit just around the expected size (28 and 36 for 32,
    // 39 for 40), since a record must match its size exactly, not merely reach it.
    const struct {
        const char* name;
        std::function<void()> decode;
    } kCases[] = {
        {"chapters: none", [] { UnmarshalChapterMarkersSamples(nullptr); }},
        {"chapters: another tag", [&] { UnmarshalChapterMarkersSamples(Container("SSet", {goodChapter}).Bytes()); }},
        {"chapters: an item led by a type-8 element",
         [] {
             UnmarshalChapterMarkersSamples(Container("StVc", {Container("qCMS", {Int8(1), Time(2)})}).Bytes());
         }},
        {"chapters: an item with one time",
         [] { UnmarshalChapterMarkersSamples(Container("StVc", {Container("qCMS", {Time(1)})}).Bytes()); }},
        {"chapters: an item under another tag",
         [] {
             // Both times are valid and in place, so only the item's tag is wrong; without the tag
             // check this caption would decode as an untitled chapter.
             UnmarshalChapterMarkersSamples(Container("StVc", {Container("qCCS", {Time(1), Time(2)})}).Bytes());
         }},
        {"captions: none", [] { UnmarshalClosedCaptionSamples(nullptr); }},
        {"captions: no byte vector",
         [] {
             // The same two times under "qCMS" are accepted as an untitled chapter; a caption
             // needs its third field.
             UnmarshalClosedCaptionSamples(Container("StVc", {Container("qCCS", {Time(1), Time(2)})}).Bytes());
         }},
        {"captions: a byte of type 4",
         [] {
             // The payload is one byte, just as for type 3, so the type number alone has to cause
             // the refusal.
             const uint8_t b = 1;
             UnmarshalClosedCaptionSamples(
                 Container("StVc", {Container("qCCS", {Time(1), Time(2), Container("StVc", {MxMakeTyped(4, &b, 1)})})})
                     .Bytes());
         }},
        {"ints: none", [] { UnmarshalIntVector(nullptr); }},
        {"ints: another tag", [] { UnmarshalIntVector(Container("SSet", {Int8(1)}).Bytes()); }},
        {"ints: a type-7 child",
         [] {
             // Four bytes, the same width as type 8: a decoder that checked only the size would
             // let this through.
             const uint32_t v = 1;
             UnmarshalIntVector(Container("StVc", {MxMakeTyped(7, &v, 4)}).Bytes());
         }},
        {"ints: a short type-8 child",
         [] { UnmarshalIntVector(Container("StVc", {MxMakeTyped(8, "ab", 2)}).Bytes()); }},
        {"ints: trailing bytes", [&] { UnmarshalIntVector(trailing.Bytes()); }},
        {"tracks: none", [] { UnmarshalTrackSet(nullptr); }},
        {"tracks: another tag", [] { UnmarshalTrackSet(Container("StVc", {Ref18(1)}).Bytes()); }},
        {"tracks: a type-14 child",
         [] {
             // Eight bytes like a type-18 reference, so again only the type number differs.
             const uint64_t v = 1;
             UnmarshalTrackSet(Container("SSet", {MxMakeTyped(14, &v, 8)}).Bytes());
         }},
        {"array: none", [] { UnmarshalCFArray(nullptr); }},
        {"array: another tag", [] { UnmarshalCFArray(MxElement(FourCC("cfAR"), 0).Bytes()); }},
        {"array: not a property list", [] { UnmarshalCFArray(MxElement(FourCC("cfAr"), 11, "not a plist").Bytes()); }},
        {"qACP of 28", [] { MxWire<TRecordBytes<FourCC("qACP"), 32>>::Read(MxElement(FourCC("qACP"), 28).Bytes()); }},
        {"qACP of 36", [] { MxWire<TRecordBytes<FourCC("qACP"), 32>>::Read(MxElement(FourCC("qACP"), 36).Bytes()); }},
        {"qBIH of 39", [] { MxWire<TRecordBytes<FourCC("qBIH"), 40>>::Read(MxElement(FourCC("qBIH"), 39).Bytes()); }},
        {"qTiR under qABD",
         [] { MxWire<TRecordBytes<FourCC("qTiR"), 16>>::Read(MxElement(FourCC("qABD"), 16).Bytes()); }},
        {"record: none", [] { MxWire<TRecordBytes<FourCC("qAMI"), 8>>::Read(nullptr); }},
    };
    for (const auto& c : kCases) {
        // Names the case in the failure message, as all cases share one expectation line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Outcome(c.decode), kRefused);
    }
}

// What the encoders write, byte for byte, and that the decoders read it back equal.
TEST(UQTUtils64FormsTest, EncodersWriteTheWireLayout)
{
    // One element is reused for all the encoders in this test, which also shows that each of them
    // discards the earlier content.
    MxElement e;
    MarshalChapterMarkersSamples(e, {});
    EXPECT_EQ(Hex(e), "6356745300000000");   // "StVc" as a little-endian word, length 0
    EXPECT_EQ(MxTagOf(e.Bytes()), FourCC("StVc"));
    EXPECT_TRUE(UnmarshalChapterMarkersSamples(e.Bytes()).empty());

    MarshalChapterMarkersSamples(e, {{90000, 180000, TCFString("Ab")}});
    // The expected element is put together from typed elements, so this compares the nesting and
    // the order of the fields; the literal bytes of a time are checked further down.
    const MxElement chapter = Container("StVc", {Container("qCMS", {Time(90000), Time(180000), MxMakeString("Ab")})});
    EXPECT_EQ(Hex(e), Hex(chapter));
    // Start, duration and "Ab\0" inside one 'qCMS' of 16 + 16 + 11 bytes.
    EXPECT_EQ(e.Length(), 8u + 16 + 16 + 11);
    // Skipping 8 bytes passes the item's own header and lands on the start time: type 10, length
    // 8, then 90000, which is 0x15F90, as a little-endian 64-bit value.
    EXPECT_EQ(Hex(e.Payload() + 8, 16), "0a00004408000000905f010000000000");

    // Two times and no title: the empty title.
    const MxElement untitled = Container("StVc", {Container("qCMS", {Time(5), Time(6)})});
    const std::vector<ChapterMarkersSample> read = UnmarshalChapterMarkersSamples(untitled.Bytes());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].start, 5);
    EXPECT_EQ(read[0].duration, 6);
    EXPECT_TRUE(read[0].title.IsEmpty());

    MarshalIntVector(e, {-1, 7});
    // The length 0x18 is 24, two children of 8 + 4 bytes each. The value -1 shows that the sign
    // survives as ffffffff.
    EXPECT_EQ(Hex(e), "6356745318000000"
                      "0800004404000000ffffffff"
                      "080000440400000007000000");
    EXPECT_EQ(UnmarshalIntVector(e.Bytes()), (std::vector<int>{-1, 7}));
    EXPECT_TRUE(UnmarshalIntVector(MxElement(FourCC("StVc"), 0).Bytes()).empty());

    // Ascending, zero high words, each once; the reader keeps the low word only.
    MarshalTrackSet(e, {0x3000, 0x2000, 0x100002000ull});
    // Three tracks go in and two come out: 0x100002000 has the low word 0x2000, which is already
    // there. The length 0x20 is two elements of 16 bytes.
    EXPECT_EQ(Hex(e), "7465535320000000"
                      "12000044080000000020000000000000"
                      "12000044080000000030000000000000");
    // The children are neither ascending nor unique by low word, which the reader accepts:
    // 0xDEAD00003000 and 0x3000 become one member.
    const MxElement highWord = Container("SSet", {Ref18(0xDEAD00003000ull), Ref18(0x3000), Ref18(0x2000)});
    EXPECT_EQ(UnmarshalTrackSet(highWord.Bytes()), (std::set<uint64_t>{0x2000, 0x3000}));
    EXPECT_TRUE(UnmarshalTrackSet(MxElement(FourCC("SSet"), 0).Bytes()).empty());

    // Null travels as length 0 and comes back null.
    MarshalCFArray(e, nullptr);
    EXPECT_EQ(Hex(e), "7241666300000000");
    EXPECT_EQ(UnmarshalCFArray(e.Bytes()).Get(), nullptr);

    // 0x94 has its top bit set, so a byte widened with its sign anywhere on the way would come
    // back different.
    MarshalClosedCaptionSamples(e, {{1, 2, {0x94, 0x20}}});
    const MxElement caption =
        Container("StVc", {Container("qCCS", {Time(1), Time(2), Container("StVc", {Byte3(0x94), Byte3(0x20)})})});
    EXPECT_EQ(Hex(e), Hex(caption));
    const std::vector<ClosedCaptionSample> captions = UnmarshalClosedCaptionSamples(e.Bytes());
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_EQ(captions[0].time, 1);
    EXPECT_EQ(captions[0].duration, 2);
    EXPECT_EQ(captions[0].bytes, (std::vector<unsigned char>{0x94, 0x20}));

    // A record: its tag, its size, its bytes.
    TRecordBytes<FourCC("qAMI"), 8> record;
    // Eight different values, so that swapped or shifted bytes would show in the expected string.
    for (int i = 0; i < 8; ++i)
        record.bytes[i] = uint8_t(0xA0 + i);
    // Write appends to a container, so the record's element begins at the container's payload;
    // that is the address read back below.
    MxElement container(FourCC("Rcal"), 0);
    MxWire<decltype(record)>::Write(container, record);
    EXPECT_EQ(Hex(container.Payload(), container.Length()), "494d417108000000a0a1a2a3a4a5a6a7");
    EXPECT_TRUE(MxWire<decltype(record)>::Read(container.Payload()) == record);
}

TEST(UQTUtils64FormsTest, ArraysTravelAsPropertyLists)
{
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    const int n = 42;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &n);
    CFArrayAppendValue(array, number);
    CFArrayAppendValue(array, CFSTR("zwölf"));
    // The array retains its members through kCFTypeArrayCallBacks, so the local reference can go
    // as soon as the number is appended.
    CFRelease(number);

    MxElement e;
    MarshalCFArray(e, array);
    EXPECT_EQ(e.Tag(), FourCC("cfAr"));
    const std::string xml(reinterpret_cast<const char*>(e.Payload()), e.Length());
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // payload begins with the XML declaration.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    EXPECT_NE(xml.find("<integer>42</integer>"), std::string::npos) << xml;
    const TCFType<CFArrayRef> back = UnmarshalCFArray(e.Bytes());
    ASSERT_TRUE(back);
    // CFEqual compares the contents, so the parsed copy counts as equal although it is another,
    // immutable object.
    EXPECT_TRUE(CFEqual(back.Get(), array));
    CFRelease(array);

    // A dictionary is a property list too: read, and seen as an array it holds nothing.
    const char* kDictionary = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>a</key>"
                              "<integer>1</integer></dict></plist>";
    const TCFType<CFArrayRef> dictionary =
        UnmarshalCFArray(MxElement(FourCC("cfAr"), uint32_t(std::strlen(kDictionary)), kDictionary).Bytes());
    ASSERT_TRUE(dictionary);
    // The root keeps its own type behind the array reference, and its type ID is what reveals it.
    EXPECT_EQ(CFGetTypeID(dictionary.Get()), CFDictionaryGetTypeID());
    EXPECT_EQ(CFArrayGetCount(dictionary.Get()), 0);
}

TEST(UQTUtils64FormsTest, TitlesKeepTheirText)
{
    MxElement e;
    // The first title mixes Latin, punctuation and Japanese characters, so a narrowing to one
    // 8-bit encoding would lose text. The second is left empty and must still yield a sample of
    // its own.
    MarshalChapterMarkersSamples(e, {{0, 1, TCFString("Überfahrt – 日本")}, {1, 2, TCFString()}});
    const std::vector<ChapterMarkersSample> back = UnmarshalChapterMarkersSamples(e.Bytes());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(Utf8(back[0].title), "Überfahrt – 日本");
    EXPECT_TRUE(back[1].title.IsEmpty());
}

}   // namespace
