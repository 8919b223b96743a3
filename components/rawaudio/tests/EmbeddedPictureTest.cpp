// Cover pictures of audio files: MP3, AIFF and M4A files that ffmpeg writes around PNG, JPEG and BMP
// covers, files and tags built by hand from them, and the 'meta' atom readers.

#include "components/rawaudio/EmbeddedPicture.h"

#include "RawAudioTestSupport.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"

#include "foundation/CBigFile.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using rawtest::Bytes;

// What a reader gave back, as a value that owns its bytes. found keeps a null result apart from a
// block of no bytes; type stays 0 when nothing was found.
struct Picture {
    bool found = false;
    Bytes bytes;
    OSType type = 0;
};

// Takes a calloc'd picture over; a null one must come with size and type 0.
Picture Take(void* block, UInt32 size, OSType type)
{
    Picture p;
    // The two checks hold the readers to clearing their outputs on failure. They only prove
    // something when the caller passed in variables that were not 0 before the read.
    if (block == nullptr) {
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(type, 0u);   // callers without a type pass 0
        return p;
    }
    p.found = true;
    p.bytes.assign(static_cast<UInt8*>(block), static_cast<UInt8*>(block) + size);
    p.type = type;
    std::free(block);
    return p;
}

// Reads the cover of the file at path through the public entry point.
Picture FromFile(const std::string& path)
{
    // Both outputs start at 1, so a reader that returns null without clearing them fails the
    // checks in Take.
    UInt32 size = 1;
    OSType type = 1;
    void* block = ReadEmbeddedPicture(TFSSpec(path.c_str()), &size, &type);
    return Take(block, size, type);
}

// The tag copied into a buffer of exactly its length, so that asan sees any read past it.
Picture FromTag(const Bytes& tag)
{
    auto exact = std::make_unique<UInt8[]>(tag.size());
    // An empty vector's data pointer may be null, which memcpy must not be given even for a length
    // of 0.
    if (!tag.empty())
        std::memcpy(exact.get(), tag.data(), tag.size());
    UInt32 size = 1;
    OSType type = 1;
    void* block = ReadID3Picture(exact.get(), SInt32(tag.size()), &size, &type);
    return Take(block, size, type);
}

// Hands one frame's payload to the frame reader. The frame header is not part of it, because the
// id goes in as its own argument; the buffer has exactly the payload's length, as in FromTag.
Picture FromFrame(OSType id, const Bytes& payload)
{
    auto exact = std::make_unique<UInt8[]>(payload.size());
    if (!payload.empty())
        std::memcpy(exact.get(), payload.data(), payload.size());
    UInt32 size = 1;
    OSType type = 1;
    void* block = ReadID3PictureFrame(id, exact.get(), SInt32(payload.size()), &size, &type);
    return Take(block, size, type);
}

// Joins the parts in order. A braced part such as {3} is one byte of value 3, while Bytes(7, 0) is
// seven zero bytes.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The characters as bytes, with one zero byte after them when withZero is set. UTF-16 text with
// its two-byte terminator has to be spelled out by the caller.
Bytes Text(const std::string& s, bool withZero = false)
{
    Bytes b(s.begin(), s.end());
    if (withZero)
        b.push_back(0);
    return b;
}

Bytes BE32(UInt32 v) { return {UInt8(v >> 24), UInt8(v >> 16), UInt8(v >> 8), UInt8(v)}; }
Bytes LE32(UInt32 v) { return {UInt8(v), UInt8(v >> 8), UInt8(v >> 16), UInt8(v >> 24)}; }
// Seven bits go into each byte, so the top bit of each is clear. 300 is 2 * 128 + 44 and becomes
// 00 00 02 2C. Only 28 bits fit; higher ones are dropped.
Bytes Syncsafe(UInt32 v)
{
    return {UInt8(v >> 21 & 0x7F), UInt8(v >> 14 & 0x7F), UInt8(v >> 7 & 0x7F), UInt8(v & 0x7F)};
}
// Reads exactly four characters, first one highest, so text must be at least that long.
OSType TypeOf(const char* text) { return LoadBE32(reinterpret_cast<const UInt8*>(text)); }

// Image bytes of n: a PNG-looking start, then a counting pattern.
Bytes Image(size_t n)
{
    Bytes b(n);
    // Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, with no value repeated within 256
    // bytes. A shorter image is the start of a longer one, so tests must compare sizes as well as
    // content.
    for (size_t i = 0; i < n; ++i)
        b[i] = UInt8(i * 7 + 3);
    return b;
}

// An ID3v2 frame of the major version: sizes syncsafe in 4, plain in 3, 24-bit in 2.
Bytes Frame(int major, const std::string& id, const Bytes& payload, UInt8 formatFlags = 0)
{
    Bytes f = Text(id);
    const UInt32 n = UInt32(payload.size());
    // A v2.2 frame header has six bytes: a three-character id and the size, with no flags. The
    // later versions have ten, so id must be three characters for major 2 and four otherwise.
    if (major == 2) {
        f.insert(f.end(), {UInt8(n >> 16), UInt8(n >> 8), UInt8(n)});
    } else {
        const Bytes size = major == 4 ? Syncsafe(n) : BE32(n);
        f.insert(f.end(), size.begin(), size.end());
        // The first flag byte stays 0; the second holds the format flags, where the
        // compressed-frame case sets 0x80.
        f.insert(f.end(), {0, formatFlags});
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A ten-byte tag header and the body. The size is syncsafe in all versions and counts the body
// alone, not the header; flags lands at byte 5 and the size at bytes 6 to 9.
Bytes Tag(int major, const Bytes& body, UInt8 flags = 0)
{
    return Cat({Text("ID3"), {UInt8(major), 0, flags}, Syncsafe(UInt32(body.size())), body});
}

// The payload of a picture frame: encoding byte, zero-terminated mime type, picture type 3,
// description, image. The description must bring its own terminator, one zero byte or two
// according to the encoding, which lets a case leave it out.
Bytes APIC(UInt8 encoding, const std::string& mime, const Bytes& description, const Bytes& data)
{
    return Cat({{encoding}, Text(mime, true), {3}, description, data});
}

// A sound frame that holds no picture, 18 bytes with its header, for walks that must step over
// something first.
const Bytes kTitleFrame = Frame(3, "TIT2", Cat({{0}, Text("A title")}));

// ---- Frames and tags in memory ----

TEST(ID3PictureFrame, MimeTypesDescriptionsAndSizes)
{
    // 100 bytes is the smallest picture the reader takes; the row with 99 bytes expects none.
    const Bytes data100 = Image(100);
    // Each row is one payload with the type and size expected from it. The UTF-16 rows contain
    // single zero bytes inside characters, so a search for one zero byte would end the description
    // too early.
    const struct {
        const char* name;
        OSType id;
        Bytes payload;
        OSType type;   // 0: no picture
        size_t bytes;
    } cases[] = {
        {"png", kID3FrameAPIC, APIC(0, "image/png", {0}, data100), kPictureTypePNG, 100},
        {"jpeg", kID3FrameAPIC, APIC(0, "image/jpeg", Cat({Text("front", true)}), data100), kPictureTypeJPG, 100},
        {"bmp", kID3FrameAPIC, APIC(3, "image/bmp", Text("x", true), data100), kPictureTypeBMP, 100},
        {"short jpeg type", kID3FrameAPIC, APIC(0, "image/jpg", {0}, data100), 0, 0},
        {"other type", kID3FrameAPIC, APIC(0, "image/gif", {0}, data100), 0, 0},
        {"99 bytes", kID3FrameAPIC, APIC(0, "image/png", {0}, Image(99)), 0, 0},
        {"utf-16 two characters", kID3FrameAPIC, APIC(1, "image/png", {0xFF, 0xFE, 'a', 0, 'b', 0, 0, 0}, data100),
         kPictureTypePNG, 100},
        {"utf-16 big-endian", kID3FrameAPIC, APIC(2, "image/png", {0, 'a', 0, 0}, data100), kPictureTypePNG, 100},
        {"utf-16 without terminator", kID3FrameAPIC, APIC(1, "image/png", {0xFF, 0xFE, 'a'}, {}), 0, 0},
        {"latin-1 without terminator", kID3FrameAPIC, Cat({{0}, Text("image/png", true), {3}, Text("abc")}), 0, 0},
        {"cut in the mime type", kID3FrameAPIC, Cat({{0}, Text("image/pn")}), 0, 0},
        {"cut before the picture type", kID3FrameAPIC, Cat({{0}, Text("image/png", true)}), 0, 0},
        {"empty", kID3FrameAPIC, {}, 0, 0},
        {"pic png", kID3FramePIC, Cat({{0}, Text("PNG"), {3}, {0}, data100}), kPictureTypePNG, 100},
        {"pic jpg", kID3FramePIC, Cat({{0}, Text("JPG"), {3}, {0}, data100}), kPictureTypeJPG, 100},
        {"pic gif", kID3FramePIC, Cat({{0}, Text("GIF"), {3}, {0}, data100}), 0, 0},
        {"pic short", kID3FramePIC, Cat({{0}, Text("PNG")}), 0, 0},
        {"other frame", FourCC("TIT2"), APIC(0, "image/png", {0}, data100), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = FromFrame(c.id, c.payload);
        ASSERT_EQ(p.found, c.type != 0);
        if (!p.found)
            continue;
        EXPECT_EQ(p.type, c.type);
        ASSERT_EQ(p.bytes.size(), c.bytes);
        // The picture must be the tail of the payload. Together with the size check this shows
        // that the description was skipped to its exact end.
        EXPECT_EQ(Bytes(c.payload.end() - long(c.bytes), c.payload.end()), p.bytes);
    }
}

TEST(ID3Picture, FrameWalksOfEachVersion)
{
    const Bytes data = Image(300);   // frames of 128 bytes and more: syncsafe and plain sizes differ
    const Bytes apic = APIC(0, "image/png", {0}, data);
    const Bytes v4 = Frame(4, "APIC", apic);
    // The payload is 13 bytes of fields and 300 of image, 313 in all. Syncsafe that is 00 00 02
    // 39, which read as a plain number would be 569, so a reader that confuses the versions cannot
    // pass.
    ASSERT_NE(LoadBE32(v4.data() + 4), apic.size()) << "the v2.4 size must not read as a plain number";
    const Bytes pic = Cat({{0}, Text("BMP"), {3}, {0}, data});
    // It differs from the first picture in type and size, so the result tells which of two frames
    // was taken.
    const Bytes second = APIC(0, "image/jpeg", {0}, Image(200));
    // Type 0 means no picture is expected. A v2.3 extended header's size leaves out its own four
    // bytes: 6 covers two flag bytes and the padding count, and the count of 16 matches the 16
    // zeros after the frame. A v2.4 one is syncsafe and counts itself, so 6 is the smallest it can
    // be and 200 is 6 bytes plus 194 zeros.
    const struct {
        const char* name;
        Bytes tag;
        OSType type;
        size_t bytes;
    } cases[] = {
        {"v2.3", Tag(3, Cat({kTitleFrame, Frame(3, "APIC", apic)})), kPictureTypePNG, 300},
        {"v2.4 syncsafe sizes", Tag(4, Cat({Frame(4, "TIT2", Cat({{0}, Text(std::string(200, 't'))})), v4})),
         kPictureTypePNG, 300},
        {"v2.2 PIC", Tag(2, Cat({Frame(2, "TT2", Cat({{0}, Text("T")})), Frame(2, "PIC", pic)})), kPictureTypeBMP,
         300},
        {"v2.2 APIC id is not its picture", Tag(2, Frame(2, "API", apic)), 0, 0},
        {"the first picture frame wins", Tag(3, Cat({Frame(3, "APIC", apic), Frame(3, "APIC", second)})),
         kPictureTypePNG, 300},
        {"a frame that gives none is passed", Tag(3, Cat({Frame(3, "APIC", APIC(0, "image/jpg", {0}, data)),
                                                        Frame(3, "APIC", second)})),
         kPictureTypeJPG, 200},
        {"compressed frame skipped", Tag(3, Frame(3, "APIC", apic, 0x80)), 0, 0},
        {"unsynchronised tag", Tag(3, Frame(3, "APIC", apic), 0x80), 0, 0},
        {"frame claims more than remains",
         [&] {
             Bytes t = Tag(3, Frame(3, "APIC", apic));
             // Byte 17 is the low byte of the frame size: ten bytes of tag header, four of id,
             // then the size at 14 to 17. It goes from 313 to 314, one more than the tag still
             // has.
             t[17] += 1;
             return t;
         }(),
         0, 0},
        {"extended header",
         Tag(3, Cat({BE32(6), {0, 0}, BE32(16), Frame(3, "APIC", apic), Bytes(16, 0)}), 0x40), kPictureTypePNG,
         300},
        {"extended header leaves less than nothing",
         Tag(3, Cat({BE32(6), {0, 0}, BE32(0x7FFFFFF0), Frame(3, "APIC", apic)}), 0x40), 0, 0},
        {"extended header beyond the tag", Tag(3, Cat({BE32(0x40000000), {0, 0}, BE32(0), Frame(3, "APIC", apic)}), 0x40),
         0, 0},
        {"v2.4 extended header", Tag(4, Cat({Syncsafe(6), {1, 0}, v4}), 0x40), kPictureTypePNG, 300},
        {"v2.4 extended header of 200 bytes",
         Tag(4, Cat({Syncsafe(200), {1, 0}, Bytes(194, 0), Frame(4, "APIC", apic)}), 0x40), kPictureTypePNG, 300},
        {"v2.4 extended header beyond the tag", Tag(4, Cat({Syncsafe(0x0FFFFFFF), {1, 0}, v4}), 0x40), 0, 0},
        {"v2.4 extended header too small", Tag(4, Cat({Syncsafe(5), {1, 0}, v4}), 0x40), 0, 0},
        {"extended header cut", Cat({Text("ID3"), {3, 0, 0x40}, Syncsafe(4), BE32(6)}), 0, 0},
        {"not a tag", Cat({Text("ID2"), {3, 0, 0}, Syncsafe(UInt32(v4.size())), Frame(3, "APIC", apic)}), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = FromTag(c.tag);
        ASSERT_EQ(p.found, c.type != 0);
        if (!p.found)
            continue;
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.bytes.size(), c.bytes);
        // Only the frame called second has 200 bytes, so the size is enough to pick the image to
        // compare with.
        EXPECT_EQ(p.bytes, c.bytes == 300 ? data : Image(200));
    }
}

TEST(ID3Picture, TagCutAtEveryLengthReadsNothingPastIt)
{
    // A tag whose size claims the whole frame, handed over with fewer bytes: only the full tag has a picture.
    const Bytes tag = Tag(3, Frame(3, "APIC", APIC(0, "image/jpeg", Text("d", true), Image(100))));
    // The full tag is 135 bytes. Lengths below 10 cut the tag header itself, those below 20 the
    // frame header, and the rest the payload.
    for (size_t n = 0; n <= tag.size(); ++n) {
        SCOPED_TRACE(n);
        const Picture p = FromTag(Bytes(tag.begin(), tag.begin() + long(n)));
        EXPECT_EQ(p.found, n == tag.size());
    }
}

// ---- Files built by hand ----

Bytes AIFF(const std::vector<Bytes>& chunks, const char* form = "AIFF")
{
    Bytes body = Text(form);
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    // The form type is part of the body, so the size written is 4 plus the chunks, without the
    // eight bytes of "FORM" and the size itself.
    return Cat({Text("FORM"), BE32(UInt32(body.size())), body});
}

// One chunk of an AIFF or RIFF file; the two differ only in the byte order of the size.
Bytes Chunk(const std::string& id, const Bytes& data, bool littleEndian = false)
{
    Bytes c = Cat({Text(id), littleEndian ? LE32(UInt32(data.size())) : BE32(UInt32(data.size())), data});
    // Chunks start at even offsets. The size field keeps the true length and the pad byte is not
    // counted: 401 bytes of data take 8 + 401 + 1 = 410.
    if (data.size() & 1)
        c.push_back(0);
    return c;
}

TEST(EmbeddedPictureFile, HandBuiltFiles)
{
    const Bytes data = Image(150);
    const Bytes tag = Tag(3, Frame(3, "APIC", APIC(0, "image/png", {0}, data)));
    // A well-formed tag without a picture, which the reader must pass over and then go on looking.
    const Bytes plainTag = Tag(3, kTitleFrame);
    const Bytes sound(400, 0x11);
    // A v2.2 tag of 122 bytes: a file of it fills to 127 or 128 bytes.
    const Bytes smallTag = Tag(2, Frame(2, "PIC", Cat({{0}, Text("JPG"), {3}, {0}, Image(100)})));
    // Ten bytes of tag header, six of frame header and 106 of payload. The row of 127 bytes and
    // the row of 128 differ by one zero byte after the tag, so only the file's length decides
    // between them.
    ASSERT_EQ(smallTag.size(), 122u);
    // The plain "riff" row holds even chunks only. In the row after it the data size 0x101 is
    // stored as 01 01 00 00, which read big-endian would be 16,842,752, far past the end; being
    // odd, that chunk also needs its pad byte skipped.
    const struct {
        const char* name;
        Bytes file;
        OSType type;
    } cases[] = {
        {"mp3 tag", Cat({tag, sound}), kPictureTypePNG},
        {"two tags, the picture in the second", Cat({plainTag, tag, sound}), kPictureTypePNG},
        {"two tags, neither with a picture", Cat({plainTag, plainTag, sound}), 0},
        {"tag with footer",
         Cat({[&] {
                  Bytes t = plainTag;
                  // Byte 5 holds the tag's flags, and 0x10 says that a footer follows. The ten
                  // footer bytes, "3DI" and seven more, are not in the tag's size, so the next tag
                  // is found only by adding them.
                  t[5] = 0x10;
                  return t;
              }(),
              Text("3DI"), Bytes(7, 0), tag, sound}),
         kPictureTypePNG},
        {"tag claiming more than the file",
         [&] {
             Bytes f = Cat({tag, sound});
             // The size becomes the length of the whole file, so the tag, with its ten header
             // bytes in front, would end ten bytes past the end.
             const Bytes big = Syncsafe(UInt32(f.size()));
             std::copy(big.begin(), big.end(), f.begin() + 6);
             return f;
         }(),
         0},
        {"127 bytes", Cat({smallTag, Bytes(5, 0)}), 0},
        {"128 bytes", Cat({smallTag, Bytes(6, 0)}), kPictureTypeJPG},
        {"aiff after the sound data", AIFF({Chunk("COMM", Bytes(18, 1)), Chunk("SSND", sound), Chunk("ID3 ", tag)}),
         kPictureTypePNG},
        {"aiff after an odd chunk",
         AIFF({Chunk("COMM", Bytes(18, 1)), Chunk("SSND", Bytes(401, 2)), Chunk("ID3 ", tag)}), kPictureTypePNG},
        {"aifc, first chunk without picture",
         AIFF({Chunk("ID3 ", plainTag), Chunk("SSND", sound), Chunk("ID3 ", tag)}, "AIFC"), kPictureTypePNG},
        {"aiff chunk claiming more than remains",
         [&] {
             Bytes f = AIFF({Chunk("SSND", sound), Chunk("ID3 ", tag)});
             // The search needs the space after "ID3", so it finds the chunk id and not the tag
             // inside the chunk, where the version byte follows.
             const long at = std::search(f.begin(), f.end(), "ID3 ", "ID3 " + 4) - f.begin();
             // What follows the chunk's header is the 183-byte tag and its pad byte, 184 in all.
             // The size written is 185, one too many.
             const Bytes big = BE32(UInt32(f.size() - size_t(at) - 8 + 1));
             std::copy(big.begin(), big.end(), f.begin() + at + 4);
             return f;
         }(),
         0},
        {"aiff walk ends at a zero id", AIFF({Chunk("SSND", sound), Bytes(8, 0), Chunk("ID3 ", tag)}), 0},
        {"other form type", AIFF({Chunk("SSND", sound), Chunk("ID3 ", tag)}, "8SVX"), 0},
        {"riff",
         Cat({Text("RIFF"), LE32(UInt32(4 + 8 + 400 + tag.size() + 8)), Text("WAVE"), Chunk("data", sound, true),
              Chunk("ID3 ", tag, true)}),
         kPictureTypePNG},
        {"riff sizes read big-endian would pass the end",
         Cat({Text("RIFF"), LE32(0), Text("WAVE"), Chunk("data", Bytes(0x101, 0), true), Chunk("ID3 ", tag, true)}),
         kPictureTypePNG},
        {"something else", Cat({Text("OggS"), tag, sound}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = FromFile(rawtest::WriteFile("hand.bin", c.file));
        ASSERT_EQ(p.found, c.type != 0);
        if (p.found) {
            EXPECT_EQ(p.type, c.type);
            // The JPEG row is the one built from smallTag; the other rows that give a picture hold
            // the 150-byte image.
            EXPECT_EQ(p.bytes, c.type == kPictureTypeJPG ? Image(100) : data);
        }
    }
    // A file that does not exist gives no picture, and Take checks that size and type are cleared
    // for it as well.
    EXPECT_FALSE(FromFile(rawtest::TempPath("no such file")).found);
}

TEST(EmbeddedPictureFile, InstalledAsTheUtilityLibrarysCoverReader)
{
    // The hook must be the very function tested above, so the call through the utility library
    // below takes the same path.
    EXPECT_EQ(GetQTUtilsComponentHooks().readEmbeddedPicture, &ReadEmbeddedPicture);
    const Bytes file = Cat({Tag(3, Frame(3, "APIC", APIC(0, "image/bmp", {0}, Image(120)))), Bytes(200, 0)});
    UInt32 size = 0;
    OSType type = 0;
    void* p =
        QTUtilsComponents::ReadEmbeddedPicture(TFSSpec(rawtest::WriteFile("hook.mp3", file).c_str()), &size, &type);
    // Take frees the block, so p must not be used after this line. The type variable is a copy and
    // can still be checked.
    EXPECT_EQ(Take(p, size, type).bytes, Image(120));
    EXPECT_EQ(type, kPictureTypeBMP);
}

// ---- Atoms ----

Bytes Atom(const std::string& type, const Bytes& body)
{
    // The size counts its own eight header bytes: an atom without a body has size 8.
    return Cat({BE32(UInt32(8 + body.size())), Text(type), body});
}

TEST(FindAtom, SizesOfEachForm)
{
    // A 32-bit size of 1 means that the real size follows the type as 64 bits. The header is then
    // 16 bytes long, and with 40 bytes of body the atom takes 56.
    const Bytes wide = Cat({BE32(1), Text("mdat"), BE32(0), BE32(16 + 40), Bytes(40, 0)});
    // The atoms start at 0, 20, 76, 84 and 112, and the file ends at 150. The last one has size 0,
    // which means that it reaches to the end of whatever is being walked.
    const Bytes file = Cat({Atom("ftyp", Bytes(12, 1)), wide, Atom("free", {}), Atom("moov", Bytes(20, 2)), BE32(0),
                            Text("skip"), Bytes(30, 3)});
    const std::string path = rawtest::WriteFile("atoms.mp4", file);
    CBigFile f(TFSSpec(path.c_str()));
    f.Open(fsRdPerm);
    const SInt64 size = SInt64(file.size());
    // The same 'skip' atom is 38 bytes long in the whole file and 28 in a region that ends at 140.
    // A walk from 21 starts one byte into 'mdat' and reads 00 00 01 6D, a size of 365, which
    // passes the end.
    const struct {
        const char* type;
        SInt64 offset, length;   // the region walked
        SInt64 found, foundLength;
    } cases[] = {
        {"ftyp", 0, size, 0, 20},   {"mdat", 0, size, 20, 56},  {"free", 0, size, 76, 8},
        {"moov", 0, size, 84, 28},  {"skip", 0, size, 112, 38},   // to the end
        {"skip", 0, 140, 112, 28},                                // to the end of the region
        {"moov", 0, 100, -1, 0},                                  // passes the region's end
        {"moov", 20, size, 84, 28}, {"moov", 21, size, -1, 0},    // out of step: a size past the end
        {"none", 0, size, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " from " + std::to_string(c.offset));
        // FindAtom takes the region through these pointers and leaves the atom's place in them, so
        // each case works on copies.
        SInt64 offset = c.offset, length = c.length;
        EXPECT_EQ(FindAtom(f, &offset, &length, TypeOf(c.type)), c.found);
        if (c.found >= 0) {
            EXPECT_EQ(offset, c.found);
            EXPECT_EQ(length, c.foundLength);
        }
        // A buffer walk has to stay inside the vector, so the length is cut to what lies after the
        // offset: 130 bytes from offset 20, not 150.
        const UInt8* inBuffer =
            FindAtomInBuffer(file.data() + c.offset, SInt32(std::min(c.length, size - c.offset)), TypeOf(c.type));
        // The distance is taken from the start of the file, not of the region, so both walks
        // answer to the same expected offset.
        EXPECT_EQ(inBuffer ? inBuffer - file.data() : -1, c.found);
    }
}

// ---- Files that ffmpeg writes ----

bool FFmpeg(const std::string& args)
{
    // The arguments go to the shell as they are, so paths in them must not need quoting. True
    // means that the command ended with status 0.
    return std::system(("ffmpeg -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

// Makes three covers and puts each into four kinds of song, once for the whole suite. The tests
// share these files and must leave them unchanged.
class FFmpegPictures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rawtest::HaveFfmpeg())
            return;
        for (const char* e : {"png", "jpg", "bmp"}) {
            const std::string cover = rawtest::TempPath(std::string("cover.") + e);
            if (!FFmpeg("-f lavfi -i testsrc=s=64x64 -frames:v 1 " + cover))
                return;
            // The video stream is copied and not encoded again, so each song carries the cover's
            // bytes as they stand in its file. That is why the tests can ask for exact equality.
            const std::string in = "-f lavfi -i sine=d=0.5 -i " + cover + " -map 0 -map 1 -c:v copy ";
            const std::string base = rawtest::TempPath(std::string("song-") + e);
            if (!FFmpeg(in + "-id3v2_version 3 " + base + "-v3.mp3") ||
                !FFmpeg(in + "-id3v2_version 4 " + base + "-v4.mp3") ||
                !FFmpeg(in + "-write_id3v2 1 " + base + ".aiff") ||
                !FFmpeg(in + "-c:a aac -disposition:v attached_pic " + base + ".m4a"))
                return;
        }
        // Reached only after all commands have succeeded. A command that fails returns early and
        // leaves this false, which SetUp turns into a failure of each test.
        sMade = true;
    }
    void SetUp() override
    {
        // No ffmpeg is a reason to skip; an ffmpeg that could not make the files is a failure.
        if (!rawtest::HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg makes the files";
        ASSERT_TRUE(sMade) << "ffmpeg failed to make the files";
    }
    static std::string Cover(const std::string& e) { return rawtest::TempPath("cover." + e); }
    // kind is the rest of the name with its extension: "png" and "-v3.mp3" give song-png-v3.mp3.
    static std::string Song(const std::string& e, const std::string& kind)
    {
        return rawtest::TempPath("song-" + e + kind);
    }
    // Static because googletest makes a new fixture object for each test, while the files are made
    // once.
    static inline bool sMade = false;
};

TEST_F(FFmpegPictures, EachFileGivesItsCoverExactly)
{
    const std::pair<const char*, OSType> covers[] = {
        {"png", kPictureTypePNG}, {"jpg", kPictureTypeJPG}, {"bmp", kPictureTypeBMP}};
    for (const auto& [e, type] : covers) {
        const Bytes cover = rawtest::ReadFile(Cover(e));
        // Pictures under 100 bytes are refused by the reader, so a smaller cover could not be
        // found at all.
        ASSERT_GT(cover.size(), 100u);
        for (const char* kind : {"-v3.mp3", "-v4.mp3", ".aiff", ".m4a"}) {
            SCOPED_TRACE(std::string(e) + kind);
            const Picture p = FromFile(Song(e, kind));
            ASSERT_TRUE(p.found);
            EXPECT_EQ(p.type, type);
            EXPECT_EQ(p.bytes, cover);
        }
    }
    // The v2.4 file's APIC size is one that reads differently as a plain number.
    const Bytes v4 = rawtest::ReadFile(Song("png", "-v4.mp3"));
    // The end of the literal is moved back by one to leave its terminating zero out of the search.
    const auto at = std::search(v4.begin(), v4.end(), std::begin("APIC"), std::end("APIC") - 1) - v4.begin();
    // When "APIC" is not found the offset equals the file's size, and this stops the test before
    // the size field is read.
    ASSERT_LT(size_t(at) + 8, v4.size());
    const UInt8* s = v4.data() + at + 4;
    // The right side puts the size together from seven bits per byte. Both readings agree only for
    // sizes below 128, so this shows that the file really tests the v2.4 rule.
    EXPECT_NE(LoadBE32(s), UInt32(s[0]) << 21 | UInt32(s[1]) << 14 | UInt32(s[2]) << 7 | s[3]);
}

// The file with 'udta' rebuilt from its children: a 'free' atom put first when asked.
Bytes WithAtomBeforeMeta(const Bytes& m4a)
{
    Bytes f = m4a;
    // Returns where the atom starts, which is its size field, four bytes before the type that was
    // searched for.
    const auto find = [&](const char* type, size_t from) {
        return size_t(std::search(f.begin() + long(from), f.end(), type, type + 4) - f.begin()) - 4;
    };
    // 'udta' is looked for from 'moov' on, so equal bytes earlier in the file cannot be taken for
    // it.
    const size_t moov = find("moov", 0), udta = find("udta", moov);
    const Bytes freeAtom = Atom("free", Bytes(4, 0));
    // Eight bytes past the start of 'udta' is where its first child begins, so 'meta' becomes the
    // second child.
    f.insert(f.begin() + long(udta) + 8, freeAtom.begin(), freeAtom.end());
    // Both atoms enclose the new one and must grow by its 12 bytes, or the walk would lose step.
    // They start before the insertion point, so their offsets still hold.
    for (size_t at : {moov, udta}) {
        const Bytes grown = BE32(LoadBE32(&f[at]) + UInt32(freeAtom.size()));
        std::copy(grown.begin(), grown.end(), f.begin() + long(at));
    }
    return f;
}

TEST_F(FFmpegPictures, MPEG4MetaAtom)
{
    const std::string path = Song("png", ".m4a");
    const Bytes file = rawtest::ReadFile(path);
    // The cover is looked for only when 'meta' is the first child of 'udta'; with a 'free' atom
    // ahead of it the file has none.
    EXPECT_FALSE(FromFile(rawtest::WriteFile("moved.m4a", WithAtomBeforeMeta(file))).found);
    UInt32 size = 0;
    void* read = ReadMetaAtomFromFile(TFSSpec(path.c_str()), &size);
    // This reader reports no type, so 0 is passed for it.
    const Bytes meta = Take(read, size, 0).bytes;
    ASSERT_GT(meta.size(), 12u);
    EXPECT_EQ(LoadBE32(meta.data()), meta.size());
    EXPECT_EQ(LoadBE32(meta.data() + 4), TypeOf("meta"));
    // The atom comes back as it stands in the file, header included, so its bytes must occur there
    // unchanged.
    EXPECT_NE(std::search(file.begin(), file.end(), meta.begin(), meta.end()), file.end());
    EXPECT_EQ(ReadMetaAtomFromFile(TFSSpec(rawtest::WriteFile("moved.m4a", WithAtomBeforeMeta(file)).c_str()), &size),
              nullptr);
    // The earlier read left a size above 12 here, so 0 shows that the failed read cleared it.
    EXPECT_EQ(size, 0u);

    // The cover through the item list, and none from an atom that claims more than it is given.
    UInt32 n = 0;
    OSType type = 0;
    void* whole = ReadCoverFromMetaAtom(meta.data(), SInt32(meta.size()), &n, &type);
    const Picture cover = Take(whole, n, type);
    EXPECT_EQ(cover.bytes, rawtest::ReadFile(Cover("png")));
    EXPECT_EQ(cover.type, kPictureTypePNG);
    // One byte less than the atom's own size field claims. n and type still hold the first cover's
    // values, so Take also proves that they are cleared.
    void* cut = ReadCoverFromMetaAtom(meta.data(), SInt32(meta.size() - 1), &n, &type);
    EXPECT_FALSE(Take(cut, n, type).found);
}

}   // namespace
