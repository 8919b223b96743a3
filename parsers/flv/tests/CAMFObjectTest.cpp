/*
 * Feeds hand-made AMF0 bytes to the parser and checks the value tree that comes back: kinds,
 * contents, sizes, refusals, the nesting limit and the printed text. Small helpers build the
 * input, and the shared constants are built from one another, so their order of definition
 * matters. Cut input has two outcomes here: a string that lacks bytes gives null, while a
 * container keeps the children read before the data ran out.
 */
#include "parsers/flv/CAMFObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ownership of the raw pointer the parser returns. A length n below b.size() offers it a cut
// value.
std::unique_ptr<CAMFObject> Parse(const Bytes& b, size_t n)
{
    return std::unique_ptr<CAMFObject>(CAMFObject::Parse(b.data(), int32_t(n)));
}
std::unique_ptr<CAMFObject> Parse(const Bytes& b) { return Parse(b, b.size()); }

// Builds a 16-bit big-endian length and the characters, without a type marker: "a" becomes 00 01
// 61. Property names use it as it is; a string value needs 0x02 in front.
Bytes Name(const std::string& s)
{
    Bytes b(2 + s.size());
    b[0] = uint8_t(s.size() >> 8);
    b[1] = uint8_t(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 2);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The double 320 is 0x4074000000000000: exponent 0x407 - 1023 = 8 and significand 1.25, so 1.25 *
// 256.
const Bytes kNumber320 = {0x00, 0x40, 0x74, 0, 0, 0, 0, 0, 0};
const Bytes kEnd = {0x00, 0x00, 0x09};

const Bytes kOnMetaData = Cat({{0x02}, Name("onMetaData")});
// Declares two entries but holds one property and the end marker. 24 bytes: 5 for marker and
// count, 7 for the name, 9 for the number, 3 for the end.
const Bytes kArray = Cat({{0x08, 0, 0, 0, 2}, Name("width"), kNumber320, kEnd});
// Object { flag: true, when: Date, list: [1, "a", null], note: LongString, xml: XML, ref: 7, obj: Typed {} }
const Bytes kNested = Cat({{0x03}, Name("flag"), {0x01, 0x01}, Name("when"), {0x0B, 0x42, 0x70, 0, 0, 0, 0, 0, 0, 0xFF, 0xC4},
                           Name("list"), {0x0A, 0, 0, 0, 3}, kNumber320, {0x02}, Name("a"), {0x05},
                           Name("note"), {0x0C, 0, 0, 0, 3, 'l', 'o', 'n'}, Name("xml"), {0x0F, 0, 0, 0, 2, '<', '>'},
                           Name("ref"), {0x07, 0x00, 0x07}, Name("obj"), {0x10}, Name("Cls"), Name("u"), {0x06}, kEnd,
                           kEnd});

TEST(CAMFObjectTest, PartVectors)
{
    auto s = Parse(kOnMetaData);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetKind(), kAMFString);
    EXPECT_EQ(s->GetString(), "onMetaData");
    EXPECT_EQ(s->GetSize(), 13);

    auto a = Parse(kArray);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetKind(), kAMFECMAArray);
    EXPECT_EQ(a->GetArrayCount(), 2u);
    // The end marker is kept as a child with an empty name, so one property gives a count of 2.
    EXPECT_EQ(a->GetCount(), 2);
    EXPECT_EQ(a->GetPropertyName(0), "width");
    EXPECT_EQ(a->GetPropertyName(1), "");
    EXPECT_EQ(a->GetValue(1)->GetKind(), kAMFObjectEnd);
    EXPECT_EQ(a->GetSize(), 24);
    ASSERT_NE(a->GetProperty("width"), nullptr);
    EXPECT_EQ(a->GetProperty("width")->GetNumber(), 320.0);
    EXPECT_EQ(a->GetProperty("height"), nullptr);
    // Indexes outside 0 to GetCount() - 1 give null or an empty name, and a getter meant for
    // another kind gives an empty string or 0.
    EXPECT_EQ(a->GetValue(-1), nullptr);
    EXPECT_EQ(a->GetValue(2), nullptr);
    EXPECT_EQ(a->GetPropertyName(5), "");
    EXPECT_EQ(a->GetString(), "");
    EXPECT_EQ(a->GetNumber(), 0.0);
}

TEST(CAMFObjectTest, NestedValuesAndSizes)
{
    auto o = Parse(kNested);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->GetSize(), int64_t(kNested.size()));
    EXPECT_EQ(o->GetCount(), 8);
    EXPECT_EQ(o->GetProperty("flag")->GetBoolean(), 1);
    int16_t zone = 0;
    // Bytes 42 70 followed by zeros are the double 2^40, and the zone FF C4 is -60 as a signed
    // 16-bit number.
    EXPECT_EQ(o->GetProperty("when")->GetDate(&zone), double(int64_t(1) << 40));
    EXPECT_EQ(zone, -60);
    const CAMFObject* list = o->GetProperty("list");
    EXPECT_EQ(list->GetArrayCount(), 3u);
    EXPECT_EQ(list->GetCount(), 3);
    EXPECT_EQ(list->GetValue(1)->GetString(), "a");
    EXPECT_EQ(list->GetValue(2)->GetKind(), kAMFNull);
    EXPECT_EQ(list->GetSize(), 5 + 9 + 4 + 1);
    EXPECT_EQ(o->GetProperty("note")->GetString(), "lon");
    EXPECT_EQ(o->GetProperty("xml")->GetString(), "<>");
    EXPECT_EQ(o->GetProperty("ref")->GetReference(), 7);
    EXPECT_EQ(o->GetProperty("obj")->GetClassName(), "Cls");
    EXPECT_EQ(o->GetProperty("obj")->GetProperty("u")->GetKind(), kAMFUndefined);
}

TEST(CAMFObjectTest, EveryPrefixStaysInside)
{
    for (const Bytes* full : {&kOnMetaData, &kArray, &kNested}) {
        // n runs from an empty input to the full value, so cuts fall inside lengths, names and
        // numbers as well as between values.
        for (size_t n = 0; n <= full->size(); n++) {
            // A copy of exactly n bytes: the sanitizer build sees any read past them.
            const Bytes prefix(full->begin(), full->begin() + long(n));
            auto v = Parse(prefix, n);
            if (v) {
                EXPECT_LE(v->GetSize(), int64_t(full->size()));
                if (v->GetKind() != kAMFObject && v->GetKind() != kAMFECMAArray && v->GetKind() != kAMFStrictArray) {
                    EXPECT_LE(v->GetSize(), int64_t(n));
                }
            }
        }
    }
    // An object cut before its end marker keeps what it read.
    auto cut = Parse(kArray, kArray.size() - 3);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->GetCount(), 1);
    EXPECT_EQ(cut->GetProperty("width")->GetNumber(), 320.0);
}

TEST(CAMFObjectTest, RefusalsAndEdges)
{
    // The ten bytes after the marker make sure that a refusal comes from the marker and not from a
    // lack of data.
    for (uint8_t marker : {4, 14, 17, 18, 255}) {
        const Bytes b = {marker, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(Parse(b), nullptr) << int(marker);
    }
    auto u = Parse(Bytes{13});
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->GetKind(), kAMFUnsupported);
    EXPECT_EQ(u->GetSize(), 1);
    EXPECT_EQ(Parse(Bytes{0x0C, 0x80, 0, 0, 0, 'x'}), nullptr) << "long string length of 2^31";
    EXPECT_EQ(Parse(Bytes{0x02, 0, 5, 'a'}), nullptr);
    EXPECT_EQ(CAMFObject::Parse(nullptr, 5), nullptr);
    // A declared count of 0 leaves the null after it outside the array.
    auto empty = Parse(Bytes{0x0A, 0, 0, 0, 0, 0x05});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetCount(), 0);
    auto five = Parse(Bytes{0x0A, 0, 0, 0, 3});
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->GetCount(), 0);
    auto two = Parse(Cat({{0x0A, 0, 0, 0, 3}, kNumber320, kNumber320}));
    ASSERT_NE(two, nullptr);
    // GetCount tells what was read, GetArrayCount what the data declared.
    EXPECT_EQ(two->GetCount(), 2);
    EXPECT_EQ(two->GetArrayCount(), 3u);
    // A property name running past the data ends the list.
    auto name = Parse(Cat({{0x03}, Name("w"), kNumber320, {0x00, 0x40, 'a'}}));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->GetCount(), 1);
}

TEST(CAMFObjectTest, DeepNestingFails)
{
    // Wraps a null in one-element arrays of five bytes each; a depth of 2 gives 11 bytes.
    auto nested = [](int depth) {
        Bytes b;
        for (int i = 0; i < depth; i++)
            b.insert(b.end(), {0x0A, 0, 0, 0, 1});
        b.push_back(0x05);
        return b;
    };
    auto ok = Parse(nested(CAMFObject::kMaxDepth));
    ASSERT_NE(ok, nullptr);
    const CAMFObject* v = ok.get();
    int depth = 0;
    while (v->GetCount() == 1) {
        v = v->GetValue(0);
        depth++;
    }
    EXPECT_EQ(depth, CAMFObject::kMaxDepth);
    EXPECT_EQ(v->GetKind(), kAMFNull);
    // Deeper: the innermost container that would exceed the limit is left empty instead of recursing on.
    auto deep = Parse(nested(100000));
    ASSERT_NE(deep, nullptr);
    v = deep.get();
    depth = 0;
    // Counted from the root, kMaxDepth steps reach array number kMaxDepth + 1, the one left empty,
    // and its count of 0 ends the descent.
    while (v->GetCount() == 1) {
        v = v->GetValue(0);
        depth++;
    }
    EXPECT_EQ(depth, CAMFObject::kMaxDepth);
    EXPECT_EQ(v->GetKind(), kAMFStrictArray);
    EXPECT_EQ(v->GetCount(), 0);
}

TEST(CAMFObjectTest, PrintFormats)
{
    auto o = Parse(Cat({{0x03}, Name("flag"), {0x01, 0x00}, Name("list"), {0x0A, 0, 0, 0, 2}, kNumber320, {0x02},
                        Name("a"), Name("arr"), {0x08, 0, 0, 0, 1}, Name("r"), {0x07, 0, 9}, kEnd, kEnd}));
    ASSERT_NE(o, nullptr);
    char* text = nullptr;
    size_t length = 0;
    // open_memstream guarantees text and length only after a flush or close, so the stream is
    // closed before they are read. The buffer is the caller's to free.
    FILE* out = open_memstream(&text, &length);
    // The indent of 2 places the outer braces; entries sit four further in, at 6, and those of a
    // nested container at 10. The first line gets no indent.
    o->Print(2, out);
    std::fclose(out);
    const std::string expected = "<Object>\n"
                                 "  {\n"
                                 "      flag: <Boolean> NO\n"
                                 "      list: <StrictArray (2)>\n"
                                 "      (\n"
                                 "          0: <Number> 320.000000\n"
                                 "          1: <String> a\n"
                                 "      )\n"
                                 "      arr: <ECMAArray (1)>\n"
                                 "      {\n"
                                 "          r: <Reference> 9\n"
                                 "          : <ObjectEnd>\n"
                                 "      }\n"
                                 "      : <ObjectEnd>\n"
                                 "  }\n";
    EXPECT_EQ(std::string(text, length), expected);
    std::free(text);
}

}  // namespace
