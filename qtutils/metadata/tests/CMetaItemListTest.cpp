/*
 * Pins down the byte layout and reading rules of the item list by building atoms by hand and
 * comparing them with what the list holds. The builders nest from the inside out: a payload goes
 * into a 'data' atom, that into an item, items into an 'ilst', and that into a 'meta' atom, with
 * sizes computed on the way. Reading tests hand such bytes to a borrowed or copied list. Editing
 * tests mostly call setters and compare the whole atom, so a wrong size field or a stray byte
 * fails as well.
 */
#include "qtutils/metadata/CMetaItemList.h"

#include "foundation/LException.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

// Big-endian regardless of the host, as atom sizes, types and version words are stored.
Bytes U32(UInt32 v) { return {UInt8(v >> 24), UInt8(v >> 16), UInt8(v >> 8), UInt8(v)}; }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size field counts its own 8-byte header, so a 4-byte payload gives an atom of 12.
Bytes Atom(OSType type, std::initializer_list<Bytes> parts = {})
{
    const Bytes payload = Cat(parts);
    return Cat({U32(UInt32(payload.size() + 8)), U32(type), payload});
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The zero word after the type holds country and language, 16 bits each. The payload therefore
// starts 16 bytes into the atom, and a one-byte text makes a 'data' of 17 bytes.
Bytes Data(UInt32 type, const Bytes& payload) { return Atom(FourCC("data"), {U32(type), U32(0), payload}); }

// 'meta' {version 0, 'hdlr' 34, children}
Bytes Meta(std::initializer_list<Bytes> children, UInt32 version = 0)
{
    // Eight 4-byte words and two zero bytes make up the 34. With the 8-byte header and the version
    // word before it, the first child lands at offset 46, where the tests look for 'ilst'.
    Bytes hdlr = Cat({U32(34), U32(FourCC("hdlr")), U32(0), U32(0), U32(FourCC("mdir")), U32(FourCC("appl")), U32(0),
                      U32(0), Bytes(2, 0)});
    Bytes payload = Cat({U32(version), hdlr, Cat(children)});
    return Cat({U32(UInt32(payload.size() + 8)), U32(FourCC("meta")), payload});
}

Bytes List(std::initializer_list<Bytes> items) { return Atom(FourCC("ilst"), {Cat(items)}); }

// Consumes the caller's reference, so it can wrap a Copy call directly; a string borrowed from a
// dictionary must be copied first.
std::string Str(CFStringRef s)
{
    char buffer[4096] = "";
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(s);
    return buffer;
}

// Takes only the atom's own size, not the capacity, so unused room at the end of an owned buffer
// does not enter the comparison. A buffer without a 'meta' header yields an empty vector.
Bytes AtomOf(const CMetaItemList& list)
{
    long size = 0;
    const UInt8* p = list.GetMetaAtom(&size);
    return p == nullptr ? Bytes() : Bytes(p, p + size);
}

// The literal can stay in one piece because 'n' is no hex digit. Keys such as "\xA9" "ART" are
// split in two since the escape would otherwise swallow the A as a further digit.
constexpr OSType kName = FourCC("\xA9nam");

TEST(MetaItemListLayout, NewListIsTheFiftyFourByteAtom)
{
    CMetaItemList list;
    const Bytes expected = Meta({List({})});
    // 8 bytes of header, 4 of version, 34 of 'hdlr' and 8 of empty 'ilst' make 54. Checking the
    // builder first keeps a mistake in it from passing as a mistake in the list.
    ASSERT_EQ(expected.size(), 54u);
    EXPECT_EQ(AtomOf(list), expected);
    EXPECT_EQ(Bytes(list.GetBuffer(), list.GetBuffer() + 54), expected);
    EXPECT_TRUE(list.IsValid());
    EXPECT_TRUE(list.IsOwned());
    EXPECT_EQ(list.GetCapacity(), 4096);
}

TEST(MetaItemListLayout, UnusableAtomsStartANewOwnedList)
{
    Bytes short51 = Meta({List({})});
    short51.resize(51);
    // The size field is made to agree with the shortened length, so that the atom is turned down
    // for being under 52 bytes and not for a size mismatch.
    short51[3] = 51;
    // The version is the top byte of the word, so this is version 1 with zero flags.
    const Bytes version1 = Meta({List({})}, 0x01000000);
    const Bytes noList = Meta({Atom(FourCC("free"), {U32(0)})});
    Bytes wrongType = Meta({List({})});
    wrongType[4] = 'x';
    // The bytes are a good 54-byte atom; the case passes a length of 53, which the size field then
    // exceeds.
    Bytes tooLong = Meta({List({})});
    const struct {
        const char* what;
        Bytes atom;
        long length;
    } cases[] = {{"51 bytes", short51, 51},
                 {"version 1", version1, long(version1.size())},
                 {"no ilst", noList, long(noList.size())},
                 {"not meta", wrongType, long(wrongType.size())},
                 {"size past the length", tooLong, long(tooLong.size()) - 1}};
    for (const auto& c : cases) {
        // The fallback does not depend on the copy flag: even a list asked to borrow ends up
        // owning a fresh buffer, and the caller's bytes are not used.
        for (bool copy : {false, true}) {
            CMetaItemList list(c.atom.data(), c.length, copy);
            EXPECT_TRUE(list.IsOwned()) << c.what;
            EXPECT_NE(list.GetBuffer(), c.atom.data()) << c.what;
            EXPECT_EQ(AtomOf(list), Meta({List({})})) << c.what;
        }
    }
}

TEST(MetaItemListLayout, BorrowedAndCopiedLists)
{
    const Bytes atom = Meta({List({Atom(kName, {Data(1, Text("Hi"))})})});
    CMetaItemList borrowed(atom.data(), long(atom.size()), false);
    EXPECT_FALSE(borrowed.IsOwned());
    EXPECT_EQ(borrowed.GetBuffer(), atom.data());
    // A borrowed list has no spare room, so its capacity is the atom's size; the copy further down
    // gets a full 4096-byte step.
    EXPECT_EQ(borrowed.GetCapacity(), long(atom.size()));
    EXPECT_EQ(Str(borrowed.CopyTitle()), "Hi");
    // The inner handler checks the error code and throws again, because EXPECT_THROW looks only at
    // the exception's type.
    EXPECT_THROW(
        {
            try {
                borrowed.SetTitle(CFSTR("x"));
            } catch (const LException& e) {
                EXPECT_EQ(e.GetCode(), -50);
                throw;
            }
        },
        LException);
    // The refused edit must leave the caller's bytes as they were.
    EXPECT_EQ(Bytes(atom.data(), atom.data() + atom.size()), Meta({List({Atom(kName, {Data(1, Text("Hi"))})})}));

    CMetaItemList copied(atom.data(), long(atom.size()), true);
    EXPECT_TRUE(copied.IsOwned());
    EXPECT_EQ(copied.GetCapacity(), 4096);
    EXPECT_EQ(AtomOf(copied), atom);
}

TEST(MetaItemListEditing, TitleItemSizes)
{
    CMetaItemList list;
    list.SetTitle(CFSTR("A"));
    Bytes expected = Meta({List({Atom(kName, {Data(1, Text("A"))})})});
    // The item is 8 bytes of header, 16 of 'data' fields and 1 of text, so 25, and 54 + 25 = 79.
    EXPECT_EQ(expected.size(), 79u);
    EXPECT_EQ(AtomOf(list), expected);
    // Offset 46 is the size field of 'ilst'. An edit has to update it together with the size of
    // 'meta' at offset 0, or look-ups would stop at the wrong place.
    EXPECT_EQ(LoadBE32(list.GetBuffer() + 46), 8u + 25u);
    list.SetTitle(CFSTR("ABC"));
    expected = Meta({List({Atom(kName, {Data(1, Text("ABC"))})})});
    EXPECT_EQ(AtomOf(list), expected);
    EXPECT_EQ(LoadBE32(list.GetBuffer()), 81u);
    // Two more letters than before: the item grows from 25 to 27 bytes, the list from 33 to 35 and
    // the atom from 79 to 81.
    EXPECT_EQ(LoadBE32(list.GetBuffer() + 46), 35u);
    EXPECT_TRUE(list.IsValid());
}

TEST(MetaItemListEditing, ReplacingKeepsTheOtherItemsInOrder)
{
    CMetaItemList list;
    list.SetArtist(CFSTR("Artist"));
    list.SetTitle(CFSTR("T"));
    list.SetTVShow(CFSTR("Show"));
    // The title sits between two other items and gets longer, so the show behind it has to move
    // while the title keeps its place.
    list.SetTitle(CFSTR("Longer title"));
    EXPECT_EQ(AtomOf(list), Meta({List({Atom(FourCC("\xA9"
                                                    "ART"),
                                             {Data(1, Text("Artist"))}),
                                        Atom(kName, {Data(1, Text("Longer title"))}),
                                        Atom(FourCC("tvsh"), {Data(1, Text("Show"))})})}));
}

TEST(MetaItemListEditing, FreeFormItemLayout)
{
    CMetaItemList list;
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    list.SetItem("com.apple.iTunes", 16, "iTunNORM", 8, 1, 0, 0, payload.data(), 10);
    // A free-form item is a '----' atom with 'mean', 'name' and 'data' children. The first two
    // carry a zero word before their text: 8 + 4 + 16 = 28 and 8 + 4 + 8 = 20. With the item's
    // header and a 'data' of 26 that makes 82.
    const Bytes item = Cat({U32(82), Text("----"), U32(28), Text("mean"), U32(0), Text("com.apple.iTunes"), U32(20),
                            Text("name"), U32(0), Text("iTunNORM"), Data(1, payload)});
    ASSERT_EQ(item.size(), 82u);
    EXPECT_EQ(AtomOf(list), Meta({List({item})}));
    UInt32 type = 0;
    // Started at 9 so that the zeros expected below prove that the look-up wrote them.
    UInt16 country = 9, language = 9;
    long length = 0;
    const UInt8* p = list.FindItemData("com.apple.iTunes", 16, "iTunNORM", 8, &type, &country, &language, &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + length), payload);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(country, 0);
    EXPECT_EQ(language, 0);
    // Mean and name must both match in full: one changed letter in the name, or a mean cut by one
    // byte, finds nothing.
    EXPECT_EQ(list.FindItemData("com.apple.iTunes", 16, "iTunNORX", 8, nullptr, nullptr, nullptr, &length), nullptr);
    EXPECT_EQ(list.FindItemData("com.apple.iTune", 15, "iTunNORM", 8, nullptr, nullptr, nullptr, &length), nullptr);
}

TEST(MetaItemListEditing, ChildrenBehindTheListAreDropped)
{
    const Bytes atom = Meta({List({}), Atom(FourCC("free"), {U32(7)})});
    // Copied, since a borrowed list would refuse the edit.
    CMetaItemList list(atom.data(), long(atom.size()), true);
    list.SetTempo(120);
    EXPECT_EQ(AtomOf(list), Meta({List({Atom(FourCC("tmpo"), {Data(21, {0, 120})})})}));
}

TEST(MetaItemListEditing, SmallAtomWithoutHandlerStaysValid)
{
    // 'meta' {version, 'ilst' 8, 'free' 32}: 52 bytes, valid; the edit drops the 'free' atom.
    const Bytes atom = Cat({U32(52), U32(FourCC("meta")), U32(0), List({}), Atom(FourCC("free"), {Bytes(24, 1)})});
    CMetaItemList list(atom.data(), long(atom.size()), true);
    ASSERT_TRUE(list.IsOwned());
    ASSERT_EQ(AtomOf(list), atom);
    list.SetTitle(CFSTR("Tiny"));
    const Bytes item = Atom(kName, {Data(1, Text("Tiny"))});
    // Without the old 'free' the atom would be 8 + 4 + 36 = 48 bytes, below the 52 that a valid
    // atom needs. An empty 'free' of 8 bytes behind the list brings it to 56.
    EXPECT_EQ(AtomOf(list), Cat({U32(56), U32(FourCC("meta")), U32(0), List({item}), Atom(FourCC("free"))}));
    EXPECT_TRUE(list.IsValid());
    list.SetTitle(CFSTR("x"));
    // The filler from the first edit is replaced, not kept beside a second one: 12 + 33 + 8 = 53.
    EXPECT_EQ(AtomOf(list), Cat({U32(53), U32(FourCC("meta")), U32(0), List({Atom(kName, {Data(1, Text("x"))})}),
                                 Atom(FourCC("free"))}));
    EXPECT_EQ(Str(list.CopyTitle()), "x");
}

TEST(MetaItemListEditing, GrowthInPageSteps)
{
    CMetaItemList list;
    const Bytes big(5000, 0x41);
    list.SetBytesItem(FourCC("xxxx"), big.data(), long(big.size()));
    // The list needs 54 + 8 + 16 + 5000 = 5078 bytes, which rounds up to two steps of 4096.
    EXPECT_EQ(list.GetCapacity(), 8192);
    long length = 0;
    UInt32 type = 9;
    const UInt8* p = list.FindItem(FourCC("xxxx"), &type, &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(Bytes(p, p + length), big);
    EXPECT_TRUE(list.IsValid());
}

TEST(MetaItemListIntegers, WidthsAndSigns)
{
    CMetaItemList list;
    // Widths of 9 and 0 bytes lie outside what an integer item can hold; the call returns without
    // an exception and writes nothing.
    list.SetIntegerItem(FourCC("tvsn"), 5, 9);
    EXPECT_EQ(AtomOf(list), Meta({List({})}));
    list.SetIntegerItem(FourCC("tvsn"), 5, 0);
    EXPECT_EQ(AtomOf(list), Meta({List({})}));

    // Payloads of 1 to 8 bytes are read big-endian, and the type decides about the sign: FF FF FE
    // is -2 as type 21 but 16777214 as type 22. Nine bytes, none at all, or a text type give no
    // integer.
    const struct {
        Bytes payload;
        UInt32 type;
        bool found;
        SInt64 value;
    } cases[] = {{{0xFF, 0xFF, 0xFE}, 21, true, -2},
                 {{0xFF, 0xFF, 0xFE}, 22, true, 0xFFFFFE},
                 {{0x7F}, 21, true, 127},
                 {{0x80, 0, 0, 0, 0, 0, 0, 0}, 21, true, INT64_MIN},
                 {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 21, false, 0},
                 {{}, 21, false, 0},
                 {{1}, 1, false, 0}};
    for (const auto& c : cases) {
        const Bytes atom = Meta({List({Atom(FourCC("tmpo"), {Data(c.type, c.payload)})})});
        CMetaItemList l(atom.data(), long(atom.size()), false);
        SInt64 value = 12345;
        EXPECT_EQ(l.GetIntegerItem(FourCC("tmpo"), &value), c.found) << c.payload.size();
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }

    list.SetTVSeason(-3);
    list.SetTVEpisode(70000);
    // Only the low byte is kept, so 0x100 is stored as 0 and reads back as no compilation.
    list.SetCompilation(0x100);
    list.SetMediaKind(10);
    EXPECT_EQ(
        AtomOf(list),
        Meta({List({Atom(FourCC("tvsn"), {Data(21, U32(0xFFFFFFFD))}), Atom(FourCC("tves"), {Data(21, U32(70000))}),
                    Atom(FourCC("cpil"), {Data(21, {0})}), Atom(FourCC("stik"), {Data(21, {10})})})}));
    EXPECT_EQ(list.GetTVSeason(), -3);
    EXPECT_EQ(list.GetTVEpisode(), 70000);
    EXPECT_FALSE(list.IsCompilation());
    EXPECT_EQ(list.GetMediaKind(), 10);
}

// Covers how text is cut to the destination's size, with the NUL counted in it, and how the 'data'
// type selects the decoding. The album ends in half a UTF-16 unit, which is ignored, and the
// comment has a picture type, so it reads as empty.
TEST(MetaItemListStrings, BufferSizesAndEncodings)
{
    const Bytes atom = Meta({List({Atom(kName, {Data(1, Text("Sixabc"))}),
                                   Atom(FourCC("\xA9"
                                               "ART"),
                                        {Data(2, {0x00, 0x41, 0x00, 0xE9})}),
                                   Atom(FourCC("\xA9"
                                               "alb"),
                                        {Data(2, {0x20, 0xAC, 0x00})}),
                                   Atom(FourCC("\xA9"
                                               "cmt"),
                                        {Data(13, Text("xyz"))})})});
    CMetaItemList list(atom.data(), long(atom.size()), false);
    char buffer[16];
    std::memset(buffer, 'z', sizeof buffer);
    list.GetStringItem(kName, buffer, 1);
    EXPECT_EQ(buffer[0], 0);
    // The 'z' fill shows that a size of 1 writes the NUL and nothing behind it.
    EXPECT_EQ(buffer[1], 'z');
    list.GetStringItem(kName, buffer, 4);
    EXPECT_STREQ(buffer, "Six");
    std::memset(buffer, 'z', sizeof buffer);
    // With a size of 0 there is no room even for the NUL, so the buffer must stay untouched.
    list.GetStringItem(kName, buffer, 0);
    EXPECT_EQ(buffer[0], 'z');
    list.GetStringItem(FourCC("\xA9"
                              "ART"),
                       buffer, sizeof buffer);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x41, 0xC3, 0xA9, 0}));
    // A three-byte character that leaves no room for the NUL is not begun.
    list.GetStringItem(FourCC("\xA9"
                              "alb"),
                       buffer, 3);
    EXPECT_STREQ(buffer, "");
    // The euro sign takes three bytes in UTF-8, so four is the smallest size that holds it with
    // its NUL.
    list.GetStringItem(FourCC("\xA9"
                              "alb"),
                       buffer, 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xE2, 0x82, 0xAC, 0}));
    list.GetStringItem(FourCC("\xA9"
                              "cmt"),
                       buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Str(list.CopyStringItem(FourCC("none"))), "");
    EXPECT_EQ(Str(list.CopyArtist()), "A\xC3\xA9");
}

TEST(MetaItemListStrings, OwnConversions)
{
    UInt16 native[8];
    // The count returned is in UTF-16 units, not bytes: six bytes of one-, two- and three-byte
    // characters become three units.
    EXPECT_EQ(CMetaItemList::UTF8ToUTF16("A\xC3\xA9\xE2\x82\xAC", native, 8), 3);
    EXPECT_EQ(native[0], 0x41);
    EXPECT_EQ(native[1], 0xE9);
    EXPECT_EQ(native[2], 0x20AC);
    // A four-byte sequence and a stray continuation byte each become '?'.
    EXPECT_EQ(CMetaItemList::UTF8ToUTF16("\xF0\x9F\x98\x80x\x80y", native, 8), 4);
    EXPECT_EQ(native[0], '?');
    EXPECT_EQ(native[1], 'x');
    EXPECT_EQ(native[2], '?');
    EXPECT_EQ(native[3], 'y');
    UInt8 big[8];
    EXPECT_EQ(CMetaItemList::UTF8ToUTF16BE("A\xC3\xA9", big, 4), 2);
    EXPECT_EQ(Bytes(big, big + 4), (Bytes{0x00, 0x41, 0x00, 0xE9}));
    char out[8];
    // Here the input count is in units and the result in bytes: two units give three bytes, the
    // NUL not counted.
    EXPECT_EQ(CMetaItemList::UTF16BEToUTF8(big, 2, out, 8), 3);
    EXPECT_STREQ(out, "A\xC3\xA9");
}

// Each getter falls back to an older key when its main one is absent: 'name' for the title, "\xA9"
// "com" for the writer, and the number in 'gnre' for the genre, where 01 02 reads as 258. The
// setters write the main keys, which must then win.
TEST(MetaItemListStrings, TypedFallbacks)
{
    const Bytes atom = Meta({List({Atom(FourCC("name"), {Data(1, Text("Old title"))}),
                                   Atom(FourCC("\xA9"
                                               "com"),
                                        {Data(1, Text("Composer"))}),
                                   Atom(FourCC("gnre"), {Data(0, {0x01, 0x02})})})});
    CMetaItemList list(atom.data(), long(atom.size()), true);
    EXPECT_EQ(Str(list.CopyTitle()), "Old title");
    EXPECT_EQ(Str(list.CopyWriter()), "Composer");
    EXPECT_EQ(Str(list.CopyGenre()), "258");
    list.SetTitle(CFSTR("New"));
    list.SetWriter(CFSTR("Writer"));
    list.SetGenre(CFSTR("Drama"));
    EXPECT_EQ(Str(list.CopyTitle()), "New");
    EXPECT_EQ(Str(list.CopyWriter()), "Writer");
    EXPECT_EQ(Str(list.CopyGenre()), "Drama");
}

TEST(MetaItemListDates, YearAndReleaseDate)
{
    CFTimeZoneRef utc = CFTimeZoneCreateWithTimeIntervalFromGMT(nullptr, 0);
    // Months and days of 0 go through the same Core Foundation call as real ones, so the expected
    // value for a partial date is whatever that call makes of them.
    auto at = [&](int y, int m, int d) {
        return CFGregorianDateGetAbsoluteTime(CFGregorianDate{y, SInt8(m), SInt8(d), 0, 0, 0}, utc);
    };
    // The year needs exactly four digits, followed by the end or a '-'. Month and day count only
    // with two digits and a proper ending, and parsing stops at the first part that fails:
    // "2008-5-17" keeps just the year, and "2008-05-17x" loses its day. A 'T' or a space may
    // follow the day. Without a usable year both results are 0.
    const struct {
        const char* text;
        int year;
        CFAbsoluteTime date;
    } cases[] = {{"2008-05-17", 2008, at(2008, 5, 17)},
                 {"2008", 2008, at(2008, 0, 0)},
                 {"08-05-17", 0, 0},
                 {"2008-05", 2008, at(2008, 5, 0)},
                 {"2008-05-17T10:00:00Z", 2008, at(2008, 5, 17)},
                 {"2008-05-17 x", 2008, at(2008, 5, 17)},
                 {"2008-5-17", 2008, at(2008, 0, 0)},
                 {"2008-05-17x", 2008, at(2008, 5, 0)},
                 {"2008/05/17", 0, 0},
                 {"20081", 0, 0}};
    for (const auto& c : cases) {
        CMetaItemList list;
        list.SetStringItem(FourCC("\xA9"
                                  "day"),
                           c.text);
        EXPECT_EQ(list.GetYear(), c.year) << c.text;
        EXPECT_EQ(list.GetReleaseDate(), c.date) << c.text;
    }
    CMetaItemList list;
    // One hour into the day, to show that the time is dropped and only the date is stored.
    list.SetReleaseDate(at(1999, 12, 31) + 3600);
    char text[32];
    list.GetStringItem(FourCC("\xA9"
                              "day"),
                       text, sizeof text);
    EXPECT_STREQ(text, "1999-12-31");
    // Years are padded to four digits; a bare "7" would not be read back as a year.
    list.SetYear(7);
    list.GetStringItem(FourCC("\xA9"
                              "day"),
                       text, sizeof text);
    EXPECT_STREQ(text, "0007");
    CFRelease(utc);
}

TEST(MetaItemListNumbers, DiscAndTrack)
{
    CMetaItemList list;
    list.SetDiskNumber(1, 2);
    list.SetTrackNumber(3, 0x1234);
    // Two zero bytes come first, then number and count as big-endian 16-bit values. The track item
    // has two more zero bytes at its end, the disc item does not.
    EXPECT_EQ(AtomOf(list), Meta({List({Atom(FourCC("disk"), {Data(0, {0, 0, 0, 1, 0, 2})}),
                                        Atom(FourCC("trkn"), {Data(0, {0, 0, 0, 3, 0x12, 0x34, 0, 0})})})}));
    int n = 0, c = 0;
    EXPECT_TRUE(list.GetDiskNumber(&n, &c));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, 2);
    EXPECT_TRUE(list.GetTrackNumber(&n, &c));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(c, 0x1234);
    // Correct values in 8 bytes instead of 6: the disc reader insists on the exact length.
    const Bytes wrong = Meta({List({Atom(FourCC("disk"), {Data(0, {0, 0, 0, 1, 0, 2, 0, 0})})})});
    CMetaItemList l(wrong.data(), long(wrong.size()), false);
    EXPECT_FALSE(l.GetDiskNumber(&n, &c));
}

TEST(MetaItemListCover, KindsAndLengths)
{
    // The type is picked from the picture's first bytes. The 16-byte JPEG is ignored while the
    // same head with 17 bytes is stored, and an unknown head writes nothing at any length tried.
    const struct {
        Bytes head;
        size_t length;
        UInt32 type;   // 0 for nothing written
        OSType kind;
    } cases[] = {{{0xFF, 0xD8, 0xFF}, 16, 0, 0},
                 {{0x89, 'P', 'N', 'G'}, 17, 14, 0x504E4700},
                 {{0xFF, 0xD8, 0xFF}, 17, 13, 0x4A504700},
                 {{'B', 'M'}, 40, 27, 0x424D5000},
                 {{'G', 'I', 'F', '8'}, 40, 0, 0}};
    for (const auto& c : cases) {
        Bytes picture(c.length, 7);
        std::copy(c.head.begin(), c.head.end(), picture.begin());
        CMetaItemList list;
        list.SetCoverArt(picture.data(), long(picture.size()));
        long length = 0;
        OSType kind = 0;
        const UInt8* p = list.GetCoverArt(&length, &kind);
        if (c.type == 0) {
            EXPECT_EQ(AtomOf(list), Meta({List({})})) << c.length;
            EXPECT_EQ(p, nullptr);
            continue;
        }
        EXPECT_EQ(AtomOf(list), Meta({List({Atom(FourCC("covr"), {Data(c.type, picture)})})}));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p, p + length), picture);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(MetaItemListDiscIdentifiers, ParsedFromTheText)
{
    // All three parts are needed and the first must be a number. On failure both strings are still
    // created, empty, which is why they can be compared and released in every case.
    const struct {
        const char* text;
        bool ok;
        int count;
        const char* first;
        const char* second;
    } cases[] = {{"12+abc+def", true, 12, "abc", "def"}, {"12+abc", false, 0, "", ""}, {"x+abc+def", false, 0, "", ""}};
    for (const auto& c : cases) {
        CMetaItemList list;
        list.SetStringItem("com.apple.iTunes", 16, "iTunes_CDDB_IDs", 15, c.text);
        int count = -1;
        CFStringRef first = nullptr, second = nullptr;
        EXPECT_EQ(list.GetCDDBIDs(&count, &first, &second), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(count, c.count);
        }
        EXPECT_EQ(Str(first), c.first);
        EXPECT_EQ(Str(second), c.second);
    }
    CMetaItemList list;
    list.SetCDDBIDs(3, CFSTR("a1"), CFSTR("b2"));
    char text[64];
    list.GetStringItem("com.apple.iTunes", 16, "iTunes_CDDB_IDs", 15, text, sizeof text);
    EXPECT_STREQ(text, "3+a1+b2");
}

// With media kind 10 the episode goes to the title and the show to the artist and 'tvsh'.
// Otherwise the episode goes to 'tven' and the artist, and the show to the title.
TEST(MetaItemListCombined, EpisodeAndShowFollowTheMediaKind)
{
    CMetaItemList music;
    music.SetEpisode(CFSTR("E1"));
    music.SetShow(CFSTR("S1"));
    EXPECT_EQ(Str(music.CopyTVEpisodeID()), "E1");
    EXPECT_EQ(Str(music.CopyArtist()), "E1");
    EXPECT_EQ(Str(music.CopyTitle()), "S1");
    CMetaItemList tv;
    // Has to come before the two setters, as they choose their items by the kind already stored.
    tv.SetMediaKind(10);
    tv.SetEpisode(CFSTR("E1"));
    tv.SetShow(CFSTR("S1"));
    EXPECT_EQ(Str(tv.CopyTitle()), "E1");
    EXPECT_EQ(Str(tv.CopyArtist()), "S1");
    EXPECT_EQ(Str(tv.CopyTVShow()), "S1");
}

TEST(MetaItemListMovieInfo, XMLReadBackAsTheDictionary)
{
    CMetaItemList list;
    // Neither input is taken as a property list: the first breaks off inside "<?xml", the second
    // begins with something else.
    list.SetMovieInfoXML("<?xm", 4);
    list.SetMovieInfoXML("<html>", 6);
    EXPECT_EQ(AtomOf(list), Meta({List({})}));
    // The file size does not fit 32 bits, so a narrowed number would show. The cast mixes a remark
    // in brackets, an empty line, a comma and a line that is only a remark.
    MetaMovieInfo info{123456789012LL,
                       CFSTR("4:640p"),
                       true,
                       CFSTR("widescreen"),
                       CFSTR("Stereo"),
                       CFSTR("Ann Lee (voice)\n\nBob, Jr.\n(uncredited)"),
                       CFSTR(""),
                       CFSTR("Do not copy"),
                       CFSTR("Dee"),
                       CFSTR("P1\nP2"),
                       CFSTR(""),
                       CFSTR("Studio")};
    list.SetMovieInfo(info);
    long length = 0;
    const UInt8* xml = list.GetMovieInfoXML(&length);
    ASSERT_NE(xml, nullptr);
    CFDataRef data = CFDataCreate(nullptr, xml, length);
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, data, 0, nullptr);
    CFRelease(data);
    ASSERT_NE(plist, nullptr);
    auto d = static_cast<CFDictionaryRef>(plist);
    auto asset = static_cast<CFDictionaryRef>(CFDictionaryGetValue(d, CFSTR("asset-info")));
    ASSERT_NE(asset, nullptr);
    SInt64 size = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(asset, CFSTR("file-size"))), kCFNumberSInt64Type,
                     &size);
    EXPECT_EQ(size, 123456789012LL);
    EXPECT_EQ(CFDictionaryGetValue(asset, CFSTR("high-definition")), kCFBooleanTrue);
    auto text = [](CFDictionaryRef dict, CFStringRef key) {
        auto s = static_cast<CFStringRef>(CFDictionaryGetValue(dict, key));
        // The dictionary keeps its own reference, and the helper releases what it is given, hence
        // the copy.
        return s == nullptr ? std::string("(none)") : Str(CFStringCreateCopy(nullptr, s));
    };
    EXPECT_EQ(text(asset, CFSTR("flavor")), "4:640p");
    EXPECT_EQ(text(asset, CFSTR("screen-format")), "widescreen");
    EXPECT_EQ(text(asset, CFSTR("soundtrack")), "Stereo");
    EXPECT_EQ(text(d, CFSTR("copy-warning")), "Do not copy");
    EXPECT_EQ(text(d, CFSTR("studio")), "Studio");
    const struct {
        CFStringRef key;
        std::vector<std::string> names;
    } people[] = {{CFSTR("cast"), {"Ann Lee ", "Bob"}},
                  {CFSTR("codirectors"), {}},
                  {CFSTR("directors"), {"Dee"}},
                  {CFSTR("producers"), {"P1", "P2"}},
                  {CFSTR("screenwriters"), {}}};
    for (const auto& p : people) {
        auto array = static_cast<CFArrayRef>(CFDictionaryGetValue(d, p.key));
        ASSERT_NE(array, nullptr);
        ASSERT_EQ(CFArrayGetCount(array), CFIndex(p.names.size()));
        for (size_t i = 0; i < p.names.size(); ++i) {
            auto person = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, CFIndex(i)));
            EXPECT_EQ(text(person, CFSTR("name")), p.names[i]);
            // Started at -1 so that the expected 0 has to come from the stored number.
            SInt32 id = -1;
            CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(person, CFSTR("adamId"))),
                             kCFNumberSInt32Type, &id);
            EXPECT_EQ(id, 0);
        }
    }
    CFRelease(plist);
}

TEST(MetaItemListLookups, WalksStopAtMalformedAtoms)
{
    // A 'data' of 12 bytes is no data atom; the item's second 'data' is found, and counted.
    Bytes item = Atom(kName, {Atom(FourCC("data"), {U32(1)}), Data(1, Text("ok")), Data(1, Text("two"))});
    Bytes atom = Meta({List({item})});
    CMetaItemList list(atom.data(), long(atom.size()), false);
    EXPECT_EQ(Str(list.CopyTitle()), "ok");
    // Three 'data' children are present, but the one of 12 bytes is too short to count.
    EXPECT_EQ(CMetaItemList::CountDataAtoms(item.data()), 2);
    // An item running past its list ends the walk.
    Bytes broken = Meta({List({Atom(FourCC("tvsh"), {Data(1, Text("a"))}), Atom(kName, {Data(1, Text("b"))})})});
    // The second item starts at 54 + 25 = 79, and this is the low byte of its size, raised from 25
    // to 200. The item now claims to reach past the list, so the show before it is found and the
    // title is not.
    broken[54 + 25 + 3] = 200;
    CMetaItemList b(broken.data(), long(broken.size()), false);
    EXPECT_EQ(Str(b.CopyTVShow()), "a");
    EXPECT_EQ(Str(b.CopyTitle()), "");
}

}   // namespace
